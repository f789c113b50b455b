#pragma once
// One move-only owner for Win32 handles, with one alias per kind of invalid
// value and close function. Header only.

#include <windows.h>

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
  // Closes now; false when the close call itself failed.
  bool reset(T value = Traits::invalid()) noexcept {
    bool ok = true;
    if (value_ != Traits::invalid()) ok = Traits::close(value_);
    value_ = value;
    return ok;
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

}  // namespace kaldo::win
