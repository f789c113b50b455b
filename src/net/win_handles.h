#pragma once
// Move-only owners for the Win32 handles of the network code, one alias per
// close function, so every path out of a function releases what it opened.

#include <windows.h>
#include <bcrypt.h>
#include <winhttp.h>

#include <utility>

namespace kaldo::net {

template <typename T, typename Traits>
class UniqueHandle {
 public:
  UniqueHandle() noexcept = default;
  explicit UniqueHandle(T value) noexcept : value_(value) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : value_(std::exchange(other.value_, Traits::invalid())) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = std::exchange(other.value_, Traits::invalid());
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  T get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != Traits::invalid(); }
  // Gives the value up without closing it (someone else has closed it).
  T release() noexcept { return std::exchange(value_, Traits::invalid()); }
  void reset(T value = Traits::invalid()) noexcept {
    if (value_ != Traits::invalid()) Traits::close(value_);
    value_ = value;
  }

 private:
  T value_ = Traits::invalid();
};

struct WinHttpHandleTraits {
  static HINTERNET invalid() noexcept { return nullptr; }
  static void close(HINTERNET h) noexcept { WinHttpCloseHandle(h); }
};
using WinHttpHandle = UniqueHandle<HINTERNET, WinHttpHandleTraits>;

// CreateFileW reports failure with INVALID_HANDLE_VALUE, not null.
struct FileHandleTraits {
  static HANDLE invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) noexcept { CloseHandle(h); }
};
using FileHandle = UniqueHandle<HANDLE, FileHandleTraits>;

struct BCryptAlgorithmTraits {
  static BCRYPT_ALG_HANDLE invalid() noexcept { return nullptr; }
  static void close(BCRYPT_ALG_HANDLE h) noexcept { BCryptCloseAlgorithmProvider(h, 0); }
};
using BCryptAlgorithm = UniqueHandle<BCRYPT_ALG_HANDLE, BCryptAlgorithmTraits>;

struct BCryptHashTraits {
  static BCRYPT_HASH_HANDLE invalid() noexcept { return nullptr; }
  static void close(BCRYPT_HASH_HANDLE h) noexcept { BCryptDestroyHash(h); }
};
using BCryptHash = UniqueHandle<BCRYPT_HASH_HANDLE, BCryptHashTraits>;

}  // namespace kaldo::net
