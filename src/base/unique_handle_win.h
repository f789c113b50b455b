#pragma once
// One move-only owner for every Win32 handle kind, with one traits type per
// invalid value and close function, so each path out of a function releases
// what it opened. Header only; a trait's close function is only referenced
// (and its library only needed) where that alias is used.

#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#include <objbase.h>
#include <winhttp.h>

#include <utility>

namespace kaldo::win {

template <typename T, typename Traits>
class UniqueHandle {
 public:
  UniqueHandle() noexcept = default;
  explicit UniqueHandle(T value) noexcept : value_(value) {}
  UniqueHandle(UniqueHandle&& other) noexcept : value_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  [[nodiscard]] T get() const noexcept { return value_; }
  [[nodiscard]] bool valid() const noexcept { return value_ != Traits::invalid(); }
  explicit operator bool() const noexcept { return valid(); }
  T release() noexcept { return std::exchange(value_, Traits::invalid()); }
  // Closes now; false when the close call itself failed, with its error as
  // the last error. A close that succeeds leaves the last error as it was:
  // CloseHandle may set it, and must not hide the error of the call the
  // caller asks about next (ERROR_ALREADY_EXISTS after CreateEventW).
  bool reset(T value = Traits::invalid()) noexcept {
    bool ok = true;
    if (value_ != Traits::invalid()) {
      const DWORD last_error = GetLastError();
      ok = Traits::close(value_);
      if (ok) SetLastError(last_error);
    }
    value_ = value;
    return ok;
  }
  // For out-parameters of the Open/Create calls: closes what is held first.
  [[nodiscard]] T* receive() noexcept {
    reset();
    return &value_;
  }

 private:
  T value_ = Traits::invalid();
};

// CreateFileW and CreateToolhelp32Snapshot: INVALID_HANDLE_VALUE.
struct FileHandleTraits {
  static HANDLE invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static bool close(HANDLE h) noexcept { return CloseHandle(h) != FALSE; }
};
using FileHandle = UniqueHandle<HANDLE, FileHandleTraits>;

// OpenProcess, CreateProcessW results, events: null.
struct KernelHandleTraits {
  static HANDLE invalid() noexcept { return nullptr; }
  static bool close(HANDLE h) noexcept { return CloseHandle(h) != FALSE; }
};
using KernelHandle = UniqueHandle<HANDLE, KernelHandleTraits>;

// FindFirstFileW: INVALID_HANDLE_VALUE, closed with FindClose.
struct FindHandleTraits {
  static HANDLE invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static bool close(HANDLE h) noexcept { return FindClose(h) != FALSE; }
};
using FindHandle = UniqueHandle<HANDLE, FindHandleTraits>;

struct WinHttpHandleTraits {
  static HINTERNET invalid() noexcept { return nullptr; }
  static bool close(HINTERNET h) noexcept { return WinHttpCloseHandle(h) != FALSE; }
};
using WinHttpHandle = UniqueHandle<HINTERNET, WinHttpHandleTraits>;

struct BCryptAlgorithmTraits {
  static BCRYPT_ALG_HANDLE invalid() noexcept { return nullptr; }
  static bool close(BCRYPT_ALG_HANDLE h) noexcept { return BCRYPT_SUCCESS(BCryptCloseAlgorithmProvider(h, 0)); }
};
using BCryptAlgorithm = UniqueHandle<BCRYPT_ALG_HANDLE, BCryptAlgorithmTraits>;

struct BCryptHashTraits {
  static BCRYPT_HASH_HANDLE invalid() noexcept { return nullptr; }
  static bool close(BCRYPT_HASH_HANDLE h) noexcept { return BCRYPT_SUCCESS(BCryptDestroyHash(h)); }
};
using BCryptHash = UniqueHandle<BCRYPT_HASH_HANDLE, BCryptHashTraits>;

struct BCryptKeyTraits {
  static BCRYPT_KEY_HANDLE invalid() noexcept { return nullptr; }
  static bool close(BCRYPT_KEY_HANDLE h) noexcept { return BCRYPT_SUCCESS(BCryptDestroyKey(h)); }
};
using BCryptKey = UniqueHandle<BCRYPT_KEY_HANDLE, BCryptKeyTraits>;

// Memory the system allocated for the caller (CryptDecodeObjectEx with
// CRYPT_DECODE_ALLOC_FLAG, FormatMessageW): LocalFree.
template <typename T>
struct LocalMemoryTraits {
  static T* invalid() noexcept { return nullptr; }
  static bool close(T* p) noexcept { return LocalFree(p) == nullptr; }
};
template <typename T = void>
using LocalMemory = UniqueHandle<T*, LocalMemoryTraits<T>>;

// Memory from COM calls (SHGetKnownFolderPath, IFileDialog results): CoTaskMemFree.
template <typename T>
struct CoTaskMemoryTraits {
  static T* invalid() noexcept { return nullptr; }
  static bool close(T* p) noexcept {
    CoTaskMemFree(p);
    return true;
  }
};
template <typename T = void>
using CoTaskMemory = UniqueHandle<T*, CoTaskMemoryTraits<T>>;

struct SocketTraits {
  static SOCKET invalid() noexcept { return INVALID_SOCKET; }
  static bool close(SOCKET s) noexcept { return closesocket(s) == 0; }
};
using Socket = UniqueHandle<SOCKET, SocketTraits>;

}  // namespace kaldo::win
