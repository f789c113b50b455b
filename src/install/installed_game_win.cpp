// Whether the installed game runs, from every entry point it may have been
// started through.
#include <windows.h>

#include <vector>

#include "base/path_rules.h"
#include "base/text.h"
#include "base/win_path.h"
#include "install/game_process_win.h"
#include "install/install_state.h"
#include "base/file_io.h"
#include "install/install_store.h"

namespace kaldo {
namespace {

// The entry point state.json declares, without the file checks of the
// installed-state reader.
std::optional<std::string> declaredEntrypoint(const std::wstring& install_root) {
  const std::wstring state_path =
      winpath::join(winpath::join(winpath::lexicallyNormal(install_root), kUpdateWorkspaceDirName), kInstallStateFileName);
  const auto bytes = readFileLimited(state_path, kInstallStateMaxBytes);
  if (!bytes) return std::nullopt;
  // The callback answers true for each file it is asked about, so it never turns a state down and
  // the entry point can be read even when the files on disk no longer match.
  const auto parsed = parseInstallState(*bytes, [](const std::string&, std::uint64_t) { return true; });
  if (!parsed.ok) return std::nullopt;
  return parsed.state.entrypoint;
}

}  // namespace

win::KernelHandle findInstalledGameProcess(const std::wstring& install_root,
                                           const std::optional<std::string>& entrypoint_override,
                                           const std::optional<std::string>& installed_entrypoint) noexcept {
  try {
    std::vector<std::string> entries;
    if (entrypoint_override) entries.push_back(*entrypoint_override);
    if (installed_entrypoint) entries.push_back(*installed_entrypoint);
    if (auto declared = declaredEntrypoint(install_root)) entries.push_back(std::move(*declared));
    const std::wstring root = winpath::lexicallyNormal(install_root);
    for (const std::string& entry : entries) {
      // Entries are joined to the install root below, so one that fails the relative path rule is
      // passed over and the next candidate still gets its turn.
      if (!isSafeRelativePath(entry)) continue;
      auto wide = utf8ToWide(entry);
      if (!wide) continue;
      // Entries may be written with forward slashes: bin/game.exe becomes bin\game.exe before it
      // is joined and looked up.
      for (wchar_t& c : *wide) {
        if (c == L'/') c = L'\\';
      }
      if (win::KernelHandle found = findGameProcess(winpath::join(root, *wide), GetCurrentProcessId())) return found;
    }
    return {};
  } catch (...) {
    return {};
  }
}

bool isInstalledGameRunning(const std::wstring& install_root, const std::optional<std::string>& entrypoint_override,
                            const std::optional<std::string>& installed_entrypoint) noexcept {
  return static_cast<bool>(findInstalledGameProcess(install_root, entrypoint_override, installed_entrypoint));
}

}  // namespace kaldo
