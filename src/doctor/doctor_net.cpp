// kaldo-doctor sha256 FILE: the digest the downloader and the hand-off would
// compute for a file.
#include <string>

#include "config/text.h"
#include "doctor/doctor.h"
#include "net/file_hash.h"

namespace kaldo::doctor {
namespace {

int runSha256(const Args& args) {
  if (args.size() != 1) return kExitUsage;
  auto path = utf8ToWide(args[0]);
  auto digest = path ? computeFileSha256(*path) : std::nullopt;
  if (!digest) {
    printLine("refused: file could not be hashed");
    return kExitRefused;
  }
  printLine("ok sha256=" + *digest);
  return kExitOk;
}

Registration sha256_command{{"sha256", "FILE", runSha256}};

}  // namespace
}  // namespace kaldo::doctor
