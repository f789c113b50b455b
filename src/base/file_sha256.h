#pragma once
// SHA-256 of a whole file through CNG, read in 1 MiB chunks (the file is
// never held in memory), and the same digest taken piece by piece while a
// file is written. Reads the disk; any thread may call it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kaldo {

// 64 lower-case hexadecimal characters; absent when the file cannot be
// opened or read, or a CNG call fails.
[[nodiscard]] std::optional<std::string> computeFileSha256(const std::wstring& path) noexcept;
// The same over a file already open for reading (a HANDLE), from its first
// byte; the file position is left at the end.
[[nodiscard]] std::optional<std::string> computeOpenFileSha256(void* file) noexcept;

// An incremental SHA-256. A failed CNG call poisons it: finish() is then
// absent. One thread at a time.
class Sha256Stream {
 public:
  Sha256Stream() noexcept;
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(const void* data, std::size_t size) noexcept;
  // Hashes the next `length` bytes read from an open file (a HANDLE) at its
  // position (the part a resumed download already holds); false when the
  // file ends sooner or cannot be read.
  [[nodiscard]] bool updateFromOpenFile(void* file, std::uint64_t length) noexcept;
  // The digest as 64 lower-case hexadecimal characters; once only.
  [[nodiscard]] std::optional<std::string> finish() noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kaldo
