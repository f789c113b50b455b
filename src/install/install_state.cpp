// The schema of state.json. No <windows.h>: the disk check is handed in.

#include "install/install_state.h"

#include <unordered_set>

#include "base/ascii.h"
#include "base/relative_path.h"
#include "trust/strict_json.h"

namespace kaldo {
namespace {

constexpr const char* kStateInvalid = "install state is missing or invalid";
constexpr const char* kValuesInvalid = "install state values are invalid";
constexpr const char* kDeclarationInvalid = "installed file declaration is invalid";
constexpr const char* kFileValuesInvalid = "installed file values are invalid";
constexpr const char* kFileMismatch = "an installed file is missing or has the wrong size";
constexpr const char* kEntryNotDeclared = "install entrypoint is not declared";

// Returns a fresh result, so values parsed before the failure do not reach the caller.
InstallStateResult failure(const char* message) {
  InstallStateResult result;
  result.message = message;
  return result;
}

InstallStateResult parse(std::string_view bytes,
                         const std::function<bool(const std::string&, std::uint64_t)>& file_matches) {
  auto parsed = parseStrictJson(bytes, kInstallStateMaxBytes);
  if (!parsed) return failure(kStateInvalid);
  const Json& doc = *parsed;
  // Checked before any at() call, so each member looked up below is known to exist.
  if (!hasExactMembers(doc, {"schema_version", "build_id", "app_version", "entrypoint", "files"}))
    return failure(kStateInvalid);
  const Json& version = doc.at("schema_version");
  // The integer test is needed because a JSON 1.0 would also compare equal to 1.
  if (!isJsonInteger(version) || version != 1) return failure(kStateInvalid);
  const Json& build_id = doc.at("build_id");
  const Json& app_version = doc.at("app_version");
  const Json& entrypoint = doc.at("entrypoint");
  const Json& files = doc.at("files");
  if (!build_id.is_string() || !app_version.is_string() || !entrypoint.is_string() || !files.is_array() ||
      files.empty() || files.size() > kInstallStateMaxFiles)
    return failure(kStateInvalid);

  InstallStateResult result;
  InstallState& state = result.state;
  state.build_id = build_id.get<std::string>();
  state.app_version = app_version.get<std::string>();
  state.entrypoint = entrypoint.get<std::string>();
  // The types were checked above and the content is checked here, which is why the message
  // differs.
  if (!isValidBuildId(state.build_id) || !isValidAppVersion(state.app_version) ||
      !isSafeRelativePath(state.entrypoint))
    return failure(kValuesInvalid);

  // Holds lower-cased paths, because Windows names ignore case: "Bin/a.dll" and "bin/A.dll" would
  // be the same file and count as a duplicate.
  std::unordered_set<std::string> seen;
  bool entry_declared = false;
  state.files.reserve(files.size());
  for (const Json& element : files) {
    if (!hasExactMembers(element, {"relative_path", "size_bytes", "sha256"}) ||
        !element.at("relative_path").is_string() || !element.at("sha256").is_string())
      return failure(kDeclarationInvalid);
    const Json& size = element.at("size_bytes");
    InstalledFile file;
    file.relative_path = element.at("relative_path").get<std::string>();
    file.sha256 = element.at("sha256").get<std::string>();
    // A negative integer is no size: only the unsigned kind can be in range.
    if (!isJsonInteger(size) || !size.is_number_unsigned()) return failure(kFileValuesInvalid);
    file.size_bytes = size.get<std::uint64_t>();
    // An empty file is refused, as the size must be at least 1. The insert comes last, so a path
    // enters the set only after the other checks pass; it yields false for a path already there.
    if (file.size_bytes < 1 || file.size_bytes > kInstalledFileMaxBytes || !isSafeRelativePath(file.relative_path) ||
        !isLowerHexSha256(file.sha256) || !seen.insert(asciiLowered(file.relative_path)).second)
      return failure(kFileValuesInvalid);
    // The callback gets only paths that passed the safe-path check, and the first mismatch ends
    // the parse without looking at later files.
    if (!file_matches(file.relative_path, file.size_bytes)) return failure(kFileMismatch);
    // Compared with case, unlike the duplicate test: entrypoint "Game.exe" is not declared by a
    // file "game.exe". This must come before the move below, which empties the path.
    if (file.relative_path == state.entrypoint) entry_declared = true;
    state.files.push_back(std::move(file));
  }
  if (!entry_declared) return failure(kEntryNotDeclared);
  result.ok = true;
  return result;
}

}  // namespace

bool isValidBuildId(std::string_view text) noexcept {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    const bool allowed = isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                         c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// In "1.20.3" the two dots close the groups "1" and "20", and "3" is left open at the end. "1..3"
// fails at its second dot, and "1.2." fails at the end because its last group is empty. Leading
// zeros are accepted.
bool isValidAppVersion(std::string_view text) noexcept {
  if (text.empty() || text.size() > 64) return false;
  int dots = 0;
  std::size_t group_length = 0;
  for (char c : text) {
    if (c == '.') {
      if (group_length == 0) return false;
      ++dots;
      group_length = 0;
    } else if (isAsciiDigit(c)) {
      ++group_length;
    } else {
      return false;
    }
  }
  // Two dots alone are not enough: the last group has no dot after it, so its length is checked
  // here.
  return dots == 2 && group_length > 0;
}

InstallStateResult parseInstallState(
    std::string_view bytes,
    const std::function<bool(const std::string& relative_path, std::uint64_t size_bytes)>& file_matches) noexcept {
  try {
    // An exception thrown by file_matches is caught here too and reported as an invalid state.
    return parse(bytes, file_matches);
  } catch (...) {
    InstallStateResult result;
    try {
      // If this copy fails as well, the message stays empty, so callers must go by ok and not by
      // the message.
      result.message = kStateInvalid;
    } catch (...) {
    }
    return result;
  }
}

}  // namespace kaldo
