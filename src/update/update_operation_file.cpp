// Reading one operation file: a bounded binary read, then the pure parser.
#include <filesystem>
#include <fstream>

#include "update/update_operation.h"

namespace kaldo {

OperationLoadResult loadOperation(const std::wstring& path) noexcept {
  // Prepared for the read failures, which share one message; only the size test replaces it.
  OperationLoadResult failure;
  failure.ok = false;
  failure.error_kind = kOperationErrorKindInvalid;
  failure.message = "request file could not be read";
  try {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(std::filesystem::path(path), ec);
    // The limit is applied before the buffer is allocated, so an oversized file costs no memory.
    if (ec || size == 0 || size > kOperationFileMaxBytes) {
      failure.message = "request file is missing or exceeds its size limit";
      return failure;
    }
    std::ifstream in(std::filesystem::path(path), std::ios::in | std::ios::binary);
    if (!in) return failure;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    // A file that shrank after the size was taken gives a short read and is refused, not parsed
    // with trailing zero bytes.
    if (in.gcount() != static_cast<std::streamsize>(size)) return failure;
    return parseOperation(bytes, path);
  } catch (...) {
    return failure;
  }
}

}  // namespace kaldo
