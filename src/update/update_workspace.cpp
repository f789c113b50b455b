// Pure part of the workspace names: no <windows.h>.
#include "update/update_workspace.h"

#include "base/ascii.h"
#include "base/text.h"
#include "base/win_path.h"

namespace kaldo {
namespace {

// The id is ASCII once it passed isOperationId; anything else widens byte
// by byte, which only happens for callers that skipped the test.
std::wstring widenAscii(std::string_view text) {
  // The cast through unsigned char matters where char is signed: byte 0xE9 becomes 0x00E9, while a
  // direct cast would extend the sign and give 0xFFE9.
  std::wstring out;
  out.reserve(text.size());
  for (char c : text) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The one place where the target picks a workspace. The path functions that take a target reach it
// through updateRootFor, so files of the two targets stay in separate folders.
std::wstring_view updateRootNameFor(UpdateTarget target) noexcept {
  return target == UpdateTarget::Launcher ? kLauncherUpdateRootName : kUpdateRootName;
}

// The root is normalised here and then only extended, so the functions built on this one can pass
// install_root as they got it.
std::wstring updateRootFor(const std::wstring& install_root, UpdateTarget target) {
  return winpath::join(winpath::lexicallyNormal(install_root), updateRootNameFor(target));
}

std::wstring manifestCachePathFor(const std::wstring& install_root, UpdateTarget target) {
  return winpath::join(updateRootFor(install_root, target), kManifestCacheName);
}

std::wstring journalDirFor(const std::wstring& install_root, UpdateTarget target) {
  return winpath::join(updateRootFor(install_root, target), kJournalDirName);
}

namespace {

// Empty unless the id names exactly one child of parent.
std::wstring childOf(const std::wstring& parent, const std::wstring& name) {
  // A name that is not a plain child could make the join lead somewhere other than directly below
  // parent.
  if (!winpath::isPlainChildName(name)) return {};
  return winpath::join(parent, name);
}

}  // namespace

std::wstring stagingDirFor(const std::wstring& install_root, std::string_view build_id_utf8, UpdateTarget target) {
  // Invalid UTF-8 and an id that is no plain child name both end in an empty path, so a caller has
  // one failure to test for.
  auto element = utf8ToWide(build_id_utf8);
  if (!element) return {};
  return childOf(winpath::join(updateRootFor(install_root, target), kStagingDirName), *element);
}

std::wstring backupDirFor(const std::wstring& install_root, std::string_view operation_id, UpdateTarget target) {
  return childOf(winpath::join(updateRootFor(install_root, target), kBackupDirName), widenAscii(operation_id));
}

std::wstring journalPathFor(const std::wstring& install_root, std::string_view operation_id, UpdateTarget target) {
  const std::wstring id = widenAscii(operation_id);
  // The bare id is tested, before the suffix goes on: ".." would otherwise turn into "...json" and
  // no longer be the name that needs refusing.
  if (!winpath::isPlainChildName(id)) return {};
  return winpath::join(journalDirFor(install_root, target), id + std::wstring(kOperationFileSuffix));
}

// The length is compared first, so text[14] is read only when there are 36 characters. In
// "123e4567-e89b-42d3-a456-426614174000" that index holds the "4" after the second hyphen.
bool isOperationId(std::string_view text) noexcept {
  // A random (version 4) id, as newOperationId makes them.
  return text.size() == kOperationIdLength && isCanonicalUuid(text) && text[14] == '4';
}

// Stricter than the path functions, which take any plain child name: here the id must pass the
// full test.
std::wstring readyEventNameFor(std::string_view operation_id) {
  if (!isOperationId(operation_id)) return {};
  return std::wstring(kReadyEventPrefix) + widenAscii(operation_id);
}

// The prefix has 27 units and the id 36, so a name that is not empty has 63.
std::wstring launcherStartedEventNameFor(std::string_view operation_id) {
  if (!isOperationId(operation_id)) return {};
  return std::wstring(kLauncherStartedEventPrefix) + widenAscii(operation_id);
}

std::wstring siblingUpdateRootFor(const std::wstring& install_root) {
  std::wstring root = winpath::lexicallyNormal(install_root);
  // Trailing separators are cut so that the last element is not empty, but never into the root
  // path: "C:\" keeps its backslash.
  const std::wstring root_path = winpath::rootPath(root);
  while (root.size() > root_path.size() && (root.back() == L'\\' || root.back() == L'/')) root.pop_back();
  const std::wstring name = winpath::filename(root);
  // A drive root has no last element to extend, so it has no sibling. For "C:\Games\Kaldo\" the
  // name is "Kaldo" and the result "C:\Games\Kaldo.update".
  if (name.empty()) return {};
  return winpath::join(winpath::parentPath(root), name + std::wstring(kUpdateRootName));
}

}  // namespace kaldo
