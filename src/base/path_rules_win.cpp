#include "base/path_rules.h"

#include <windows.h>

#include <cwchar>
#include <exception>
#include <optional>
#include <string_view>

#include "base/ascii.h"
#include "base/win_path.h"

namespace kaldo {
namespace {

constexpr DWORD kLongVolumeBuffer = 32768;
constexpr DWORD kShortVolumeBuffer = MAX_PATH;
constexpr std::wstring_view kWorkspaceSuffix = L".update";

// A NUL would make the file system look at a shorter path than the one tested.
bool isUsable(std::wstring_view path) { return path.find(L'\0') == std::wstring_view::npos; }

// GetVolumePathNameW may spell the drive letter differently from the caller.
std::wstring upperDriveLetter(std::wstring path) {
  if (path.size() >= 2 && path[1] == L':' && path[0] >= L'a' && path[0] <= L'z') {
    path[0] = static_cast<wchar_t>(path[0] - L'a' + L'A');
  }
  return path;
}

std::wstring relativeIgnoringDriveCase(const std::wstring& path, const std::wstring& base) {
  return winpath::lexicallyRelative(upperDriveLetter(path), upperDriveLetter(base));
}

// An empty relative form means different roots; one that begins with ".."
// (on text, so "..cache" too) leaves the base. One with a root of its own
// ("\\x" against a relative base) is not below the base either.
bool namesPlaceBelow(const std::wstring& relative) {
  return !relative.empty() && std::wstring_view(relative).substr(0, 2) != L".." && winpath::rootPath(relative).empty();
}

DWORD attributesOf(const std::wstring& path) { return GetFileAttributesW(path.c_str()); }

bool isOrdinaryDirectoryAttributes(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::optional<std::wstring> volumePathOf(const std::wstring& path, DWORD buffer_units) {
  std::wstring buffer(buffer_units, L'\0');
  if (!GetVolumePathNameW(path.c_str(), buffer.data(), buffer_units)) return std::nullopt;
  buffer.resize(wcsnlen(buffer.c_str(), buffer_units));
  return buffer;
}

bool isFixedDrive(const std::wstring& volume_path) { return GetDriveTypeW(volume_path.c_str()) == DRIVE_FIXED; }

bool isOwnRootPath(const std::wstring& normal) { return normal == winpath::rootPath(normal); }

// The walk starts at base: an ordinary directory, or a drive's root that is
// a mount point itself (every drive under Wine), which is where the drive
// begins, not a link on the way. A volume mounted into a folder is no drive
// root and stays refused at its mount point.
bool isWalkStart(const std::wstring& base) {
  const DWORD attributes = attributesOf(base);
  if (isOrdinaryDirectoryAttributes(attributes)) return true;
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         winpath::isDriveRoot(winpath::lexicallyNormal(base));
}

bool reparseFreeBelow(const std::wstring& base, const std::wstring& target, bool must_exist) {
  if (!isWalkStart(base)) return false;
  const std::wstring normal_base = winpath::lexicallyNormal(base);
  const std::wstring relative = relativeIgnoringDriveCase(winpath::lexicallyNormal(target), normal_base);
  if (!namesPlaceBelow(relative)) return false;
  std::wstring current = normal_base;
  for (const auto& element : winpath::elements(relative)) {
    if (element == L"." || element.empty()) continue;
    // A name Win32 forms would alter ("x.", "a ") is looked at as another
    // entry than the one a later open goes through: nothing is proved.
    if (!winpath::isPlainChildName(element)) return false;
    current = winpath::join(current, element);
    const DWORD attributes = attributesOf(current);
    // A missing tail is fine when the caller will create it.
    if (attributes == INVALID_FILE_ATTRIBUTES) return !must_exist;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
  }
  return true;
}

template <typename Rule>
bool guarded(Rule rule) noexcept {
  try {
    return rule();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool isOrdinaryDirectory(const std::wstring& path) noexcept {
  return isUsable(path) && isOrdinaryDirectoryAttributes(attributesOf(path));
}

bool isSamePath(const std::wstring& a, const std::wstring& b) noexcept {
  return guarded([&] {
    const auto canonical_a = winpath::weaklyCanonical(a);
    const auto canonical_b = winpath::weaklyCanonical(b);
    if (!canonical_a || !canonical_b) return false;
    return asciiLowered(*canonical_a) == asciiLowered(*canonical_b);
  });
}

bool isSameOrInside(const std::wstring& root, const std::wstring& candidate) noexcept {
  return guarded([&] {
    std::wstring lower_root = asciiLowered(root);
    const std::wstring lower_candidate = asciiLowered(candidate);
    if (lower_root == lower_candidate) return true;
    if (lower_root.empty() || lower_root.back() != L'\\') lower_root.push_back(L'\\');
    return std::wstring_view(lower_candidate).substr(0, lower_root.size()) == lower_root;
  });
}

bool isPlainFile(const std::wstring& path) noexcept {
  if (!isUsable(path)) return false;
  const DWORD attributes = attributesOf(path);
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool isOnLocalFixedVolume(const std::wstring& path) noexcept {
  return guarded([&] {
    if (!isUsable(path) || !winpath::isAbsolute(path)) return false;
    const auto volume = volumePathOf(path, kLongVolumeBuffer);
    return volume && isFixedDrive(*volume);
  });
}

bool isReparseFreeBelow(const std::wstring& base, const std::wstring& target, bool must_exist) noexcept {
  return guarded([&] {
    if (!isUsable(base) || !isUsable(target)) return false;
    return reparseFreeBelow(base, target, must_exist);
  });
}

bool isReparseFreeFromVolumeRoot(const std::wstring& path, bool must_exist) noexcept {
  return guarded([&] {
    if (!isUsable(path) || !winpath::isAbsolute(path)) return false;
    const auto volume = volumePathOf(path, kLongVolumeBuffer);
    return volume && reparseFreeBelow(*volume, path, must_exist);
  });
}

bool isAcceptableInstallRoot(const std::wstring& path, bool must_exist) noexcept {
  return guarded([&] {
    if (!isUsable(path)) return false;
    const std::wstring normal = winpath::lexicallyNormal(path);
    if (!winpath::isAbsolute(normal) || isOwnRootPath(normal)) return false;
    const std::wstring last = winpath::filename(normal);
    if (last.empty()) return false;
    if (last.size() >= kWorkspaceSuffix.size() &&
        std::wstring_view(last).substr(last.size() - kWorkspaceSuffix.size()) == kWorkspaceSuffix) {
      return false;
    }
    if (!isOnLocalFixedVolume(normal)) return false;
    if (!isReparseFreeFromVolumeRoot(normal, must_exist)) return false;
    // An install root whose ".update" leads onto the sibling "<root>.update"
    // would let the update workspace and that sibling be one directory.
    const std::wstring workspace = winpath::join(normal, kWorkspaceSuffix);
    const std::wstring sibling = winpath::join(winpath::parentPath(normal), last + std::wstring(kWorkspaceSuffix));
    return !isSamePath(workspace, sibling);
  });
}

bool isSafeLocalDirectory(const std::wstring& path) noexcept {
  return guarded([&] {
    if (!isUsable(path)) return false;
    const std::wstring normal = winpath::lexicallyNormal(path);
    if (!winpath::isAbsolute(normal) || isOwnRootPath(normal) || winpath::filename(normal).empty()) return false;
    const auto volume = volumePathOf(normal, kShortVolumeBuffer);
    if (!volume || !isFixedDrive(*volume)) return false;
    const std::wstring relative = relativeIgnoringDriveCase(normal, winpath::lexicallyNormal(*volume));
    if (!namesPlaceBelow(relative)) return false;
    // Every step down from the volume must be there and be no link; the
    // volume path itself is not examined.
    std::wstring current = winpath::lexicallyNormal(*volume);
    for (const auto& element : winpath::elements(relative)) {
      if (element == L".") continue;
      current = winpath::join(current, element);
      const DWORD attributes = attributesOf(current);
      if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    }
    return isOrdinaryDirectoryAttributes(attributesOf(normal));
  });
}

bool isStrictlyInside(const std::wstring& root, const std::wstring& candidate) noexcept {
  try {
    const auto root_form = winpath::weaklyCanonical(root);
    const auto candidate_form = winpath::weaklyCanonical(candidate);
    if (!root_form || !candidate_form || root_form->empty() || candidate_form->empty()) return false;
    if (!winpath::isAbsolute(*root_form) || !winpath::isAbsolute(*candidate_form)) return false;
    std::wstring prefix = asciiLowered(*root_form);
    const std::wstring inner = asciiLowered(*candidate_form);
    if (prefix.back() != L'\\') prefix.push_back(L'\\');
    // Longer than the prefix: the root itself, written with a trailing
    // separator, is not inside itself.
    return inner.size() > prefix.size() && inner.compare(0, prefix.size(), prefix) == 0;
  } catch (...) {
    return false;
  }
}

}  // namespace kaldo
