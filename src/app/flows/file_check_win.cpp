/*
 * Hashes a file through one open handle, slice by slice, and reports the running total after each
 * slice. The length is read once and bounds the loop; a failure or a refusal from the callback
 * gives no digest, not a partial one.
 */
#include "app/flows/file_check_win.h"

#include <windows.h>

#include <algorithm>

#include "base/file_sha256.h"
#include "base/unique_handle_win.h"

namespace kaldo {
namespace {

constexpr std::uint64_t kSliceBytes = 8ULL * 1048576;

}  // namespace

std::optional<std::string> hashFileWithProgress(const std::wstring& path,
                                                const std::function<bool(std::uint64_t)>& on_bytes) noexcept {
  try {
    // Sharing only reads keeps others from opening the file for writing while it is hashed.
    win::FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::nullopt;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size) || size.QuadPart < 0) return std::nullopt;
    const auto length = static_cast<std::uint64_t>(size.QuadPart);
    Sha256Stream hash;
    std::uint64_t done = 0;
    while (done < length) {
      // A 20 MiB file is read as 8, 8 and 4 MiB, so on_bytes hears 8, 16 and 20 MiB; an empty file
      // never calls it.
      const std::uint64_t slice = std::min(kSliceBytes, length - done);
      if (!hash.updateFromOpenFile(file.get(), slice)) return std::nullopt;
      done += slice;
      if (on_bytes && !on_bytes(done)) return std::nullopt;
    }
    // A file that grew since its size was read is not the recorded one.
    char extra = 0;
    DWORD got = 0;
    if (!ReadFile(file.get(), &extra, 1, &got, nullptr) || got != 0) return std::nullopt;
    return hash.finish();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kaldo
