// kaldo-doctor config | setting | state | running: what the launcher would
// read from a user's configuration, install-root setting and install root,
// and whether it would see the game running. Reads only; never removes,
// repairs or writes anything.
#include <windows.h>

#include <cstdio>
#include <string>

#include "config/install_root_setting.h"
#include "config/launcher_config.h"
#include "base/text.h"
#include "doctor/doctor.h"
#include "install/game_process.h"
#include "install/install_state.h"

namespace kaldo::doctor {
namespace {

int usageError(const char* command, const char* usage) {
  std::fprintf(stderr, "usage: kaldo-doctor %s %s\n", command, usage);
  return kExitUsage;
}

// Text that cannot be converted becomes an empty path and goes on to the reader, so it ends in
// that reader's answer and not in a usage error.
std::wstring widePath(const std::string& utf8) { return utf8.empty() ? std::wstring() : utf8ToWide(utf8).value_or(L""); }
// The "?" stands in for a path that has no UTF-8 form, so the rest of the line is still printed.
std::string utf8Path(const std::wstring& wide) { return wide.empty() ? std::string() : wideToUtf8(wide).value_or("?"); }

int refused(const std::string& message) {
  printLine("refused: " + message);
  return kExitRefused;
}

int runConfig(const Args& args) {
  if (args.size() != 1 || args[0].empty()) return usageError("config", "FILE");
  const auto result = loadLauncherConfig(widePath(args[0]));
  if (!result.ok) {
    // The first line is what the launcher says; the second tells the editor
    // of the file where to look.
    printLine("refused: " + result.message);
    if (!result.detail.empty()) printLine("detail: " + result.detail);
    return kExitRefused;
  }
  printLine("ok base_url=" + result.config.base_url + " channel=" + result.config.channel +
            " install_root=" + utf8Path(result.config.install_root));
  return kExitOk;
}

// "absent" covers every cause, because readInstallRootSetting reports none: the file may exist and
// still hold a root that is refused.
int runSetting(const Args& args) {
  if (args.size() != 1 || args[0].empty()) return usageError("setting", "LAUNCHER_DIR");
  const auto setting = readInstallRootSetting(widePath(args[0]));
  if (!setting) return refused("absent");
  printLine("ok " + utf8Path(*setting));
  return kExitOk;
}

int runState(const Args& args) {
  if (args.size() != 1 || args[0].empty()) return usageError("state", "INSTALL_ROOT");
  const auto result = readInstallState(widePath(args[0]));
  if (!result.ok) return refused(result.message);
  printLine("ok build_id=" + result.state.build_id + " app_version=" + result.state.app_version +
            " entry=" + utf8Path(result.entry_path));
  return kExitOk;
}

// Prints a bare "true" or "false" without the "ok" prefix of the other commands here. Not running
// returns 1, the same code as a refusal.
int runRunning(const Args& args) {
  if (args.size() != 1 || args[0].empty()) return usageError("running", "EXE_PATH");
  // As the launcher asks: its own process never counts.
  const bool running = isGameRunning(widePath(args[0]), GetCurrentProcessId());
  printLine(running ? "true" : "false");
  return running ? kExitOk : kExitRefused;
}

// These objects exist only for what their constructors do at startup. The usage texts are repeated
// in the usageError calls above, so change both together.
Registration config_registration{{"config", "FILE", runConfig}};
Registration setting_registration{{"setting", "LAUNCHER_DIR", runSetting}};
Registration state_registration{{"state", "INSTALL_ROOT", runState}};
Registration running_registration{{"running", "EXE_PATH", runRunning}};

}  // namespace
}  // namespace kaldo::doctor
