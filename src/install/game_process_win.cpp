// Starting the game and finding it among the running processes.

#include <windows.h>
#include <tlhelp32.h>

#include <vector>

#include "base/path_rules.h"
#include "base/process_win.h"
#include "base/unique_handle_win.h"
#include "base/proved_tree_win.h"
#include "base/win_path.h"
#include "install/game_process_win.h"

namespace kaldo {
namespace {

// Starts the game from a checked entry point and finds running processes by the path of their
// image. A launch resolves the root, resolves the entry point below it, proves that path through
// the tree and only then creates the process. The searches all end in firstProcessImage, which
// hands each image path it can read to a predicate until one matches. On the way back an empty
// optional means the path could not be resolved and an empty handle means no process matched,
// which lets the public functions choose their own answer for the unknown case.
constexpr DWORD kImagePathUnits = 32768;

std::wstring toWindowsRelative(const std::string& relative_path) {
  // Safe relative paths are ASCII only, so a byte-wise widening is exact.
  std::wstring out;
  out.reserve(relative_path.size());
  // "bin/game.exe" becomes "bin\game.exe".
  for (char c : relative_path) out.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(c));
  return out;
}

LaunchResult failure(std::string message) {
  LaunchResult result;
  result.message = std::move(message);
  return result;
}

// The entry point is reached from the real root through the proved tree: no
// element on the way is a link, and the relative form stays inside.
bool isProvedBelowRoot(const std::wstring& real_root, const std::wstring& target) {
  if (!isSameOrInside(real_root, target)) return false;
  const std::wstring relative = winpath::lexicallyRelative(target, real_root);
  // An empty form means the target is the root itself. With root C:\G and target C:\G\bin\a.exe
  // the form is bin\a.exe, which passes.
  if (relative.empty() || relative.starts_with(L"..")) return false;
  tree::ProvedTree proved;
  // The root has to be opened first, since the second open is relative to it.
  return proved.open(real_root).ok() && proved.open(relative, tree::kInspect).ok();
}

LaunchResult launch(const std::wstring& install_root, const std::string& entrypoint) {
  // Must come before toWindowsRelative, whose byte-wise widening holds only for ASCII.
  if (!isSafeRelativePath(entrypoint)) return failure("game entrypoint is not a safe relative path");
  const auto real_root = winpath::canonical(install_root);
  if (!real_root) return failure("install root does not exist");
  // Links are resolved before the containment test, so an entry point that leads out of the root
  // shows up as a target outside it.
  const auto target = winpath::weaklyCanonical(winpath::join(*real_root, toWindowsRelative(entrypoint)));
  if (!target || !isProvedBelowRoot(*real_root, *target))
    return failure("game entrypoint escapes or traverses a reparse point");
  // The proof asks only that the open succeeds, which a directory can also do, so the kind of
  // entry is tested here.
  const DWORD attributes = GetFileAttributesW(target->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
    return failure("game entrypoint is not a regular file");

  const StartedProcess started =
      startProcess(*target, {}, StartOptions{CREATE_UNICODE_ENVIRONMENT, *real_root, nullptr});
  if (!started.ok()) return failure("CreateProcessW failed with Windows error " + std::to_string(started.error));
  // The launcher does not wait for the game or keep it: the record closes both handles.
  LaunchResult result;
  result.ok = true;
  result.process_id = started.process_id;
  return result;
}

// buffer holds kImagePathUnits units.
std::optional<std::wstring> imageOf(HANDLE process, std::vector<wchar_t>& buffer) {
  // Goes in as the buffer's capacity and comes back as the length without the terminating null,
  // which is why it can size the string.
  DWORD units = kImagePathUnits;
  if (!QueryFullProcessImageNameW(process, 0, buffer.data(), &units)) return std::nullopt;
  return std::wstring(buffer.data(), units);
}

// Paths as Windows compares them: case folded over all of UTF-16, not A-Z only.
bool equalsIgnoringCase(std::wstring_view a, std::wstring_view b) {
  // Ordinal folding works unit by unit, so names that are equal apart from case have equal lengths
  // and the size test loses no match.
  return a.size() == b.size() &&
         CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
             CSTR_EQUAL;
}

// Walks the process list; the first process other than the excluded one
// whose image path satisfies matches, opened with `access` before its image
// was asked for; an empty handle when none does.
template <typename Matches>
win::KernelHandle firstProcessImage(std::uint32_t excluded_process_id, DWORD access, Matches matches) {
  win::FileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  // A failed snapshot looks the same to the caller as no match.
  if (!snapshot) return {};
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  std::vector<wchar_t> buffer(kImagePathUnits);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == excluded_process_id) continue;
    // An open handle keeps the process id from being reused, so the image read next and the handle
    // returned belong to the same process. Query access is added here because imageOf needs it,
    // even when the caller asks for 0.
    win::KernelHandle process(OpenProcess(access | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (!process) continue;
    const auto image = imageOf(process.get(), buffer);
    if (image && matches(*image)) return process;
  }
  return {};
}

template <typename Matches>
bool anyProcessImage(std::uint32_t excluded_process_id, Matches matches) {
  // Only the yes or no is kept; the handle closes with the temporary.
  return static_cast<bool>(firstProcessImage(excluded_process_id, 0, matches));
}

std::optional<win::KernelHandle> findRunningProcess(const std::wstring& entry_path, std::uint32_t excluded_process_id,
                                                    DWORD access) {
  const auto canonical_entry = winpath::weaklyCanonical(entry_path);
  // Kept apart from an empty handle, so that callers can tell "could not look" from "looked and
  // found none".
  if (!canonical_entry) return std::nullopt;
  return firstProcessImage(excluded_process_id, access,
                           [&](const std::wstring& image) { return equalsIgnoringCase(image, *canonical_entry); });
}

// Three answers: true for a match, false for none, nothing when entry_path could not be resolved.
std::optional<bool> findRunning(const std::wstring& entry_path, std::uint32_t excluded_process_id) {
  auto found = findRunningProcess(entry_path, excluded_process_id, 0);
  if (!found) return std::nullopt;
  return static_cast<bool>(*found);
}

}  // namespace

LaunchResult launchGame(const std::wstring& install_root, const std::string& entrypoint) noexcept {
  try {
    return launch(install_root, entrypoint);
  } catch (...) {
    LaunchResult result;
    try {
      // Building this text allocates and may throw again. The inner catch then leaves the message
      // empty, with ok still false.
      result.message = "CreateProcessW failed with Windows error " + std::to_string(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
    }
    return result;
  }
}

bool isGameRunning(const std::wstring& entry_path, std::uint32_t excluded_process_id) noexcept {
  try {
    return findRunning(entry_path, excluded_process_id).value_or(false);
  } catch (...) {
    return false;
  }
}

bool isGameRunningOrUnknown(const std::wstring& entry_path, std::uint32_t excluded_process_id) noexcept {
  try {
    // Differs from isGameRunning only in the unknown cases: an unresolved path and an exception
    // both count as running.
    return findRunning(entry_path, excluded_process_id).value_or(true);
  } catch (...) {
    return true;
  }
}

std::optional<std::wstring> processImagePath(HANDLE process) noexcept {
  try {
    std::vector<wchar_t> buffer(kImagePathUnits);
    return imageOf(process, buffer);
  } catch (...) {
    return std::nullopt;
  }
}

std::uint64_t processCreationTime(HANDLE process) noexcept {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  // Joins the two 32-bit halves: high 1 and low 0 give 4294967296. The cast comes before the shift
  // because shifting a 32-bit value by 32 is undefined.
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

win::KernelHandle findGameProcess(const std::wstring& entry_path, std::uint32_t excluded_process_id) noexcept {
  try {
    // SYNCHRONIZE lets the caller wait on the handle for the process to end.
    auto found = findRunningProcess(entry_path, excluded_process_id, SYNCHRONIZE);
    return found ? std::move(*found) : win::KernelHandle{};
  } catch (...) {
    return {};
  }
}

bool isImageRunningBelow(const std::wstring& dir, std::uint32_t excluded_process_id) noexcept {
  try {
    const auto canonical_dir = winpath::weaklyCanonical(dir);
    if (!canonical_dir) return false;
    std::wstring prefix = *canonical_dir;
    if (prefix.empty()) return false;
    if (prefix.back() != L'\\') prefix.push_back(L'\\');
    return anyProcessImage(excluded_process_id, [&](const std::wstring& image) {
      // The image must be longer than the prefix, so something has to follow the folder's own
      // path.
      return image.size() > prefix.size() && equalsIgnoringCase(std::wstring_view(image).substr(0, prefix.size()), prefix);
    });
  } catch (...) {
    return false;
  }
}

}  // namespace kaldo
