// kaldo-doctor version: the version of the launcher build this doctor
// belongs to, which is the version a launcher release must rise above.
#include "doctor/doctor.h"
#include "trust/launcher_version.h"

namespace kaldo::doctor {
namespace {

int runVersion(const Args& args) {
  if (!args.empty()) return kExitUsage;
  printLine("launcher version: " + std::string(launcherVersion()));
  return kExitOk;
}

Registration version_command{{"version", "", runVersion}};

}  // namespace
}  // namespace kaldo::doctor
