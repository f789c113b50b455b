#pragma once
// Owners for COM references and COM task-memory strings, so that every COM
// object and every string the shell hands out is released on every path.
// Header only.

#include <objbase.h>

#include "base/unique_handle_win.h"

#include <utility>

namespace kaldo {

// One reference to a COM object; Release on destruction.
template <class T>
class ComPtr {
 public:
  ComPtr() noexcept = default;
  ComPtr(ComPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) {
      reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() { reset(); }

  [[nodiscard]] T* get() const noexcept { return ptr_; }
  T* operator->() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  // For an out-parameter: drops the current reference first.
  [[nodiscard]] T** put() noexcept {
    reset();
    return &ptr_;
  }
  [[nodiscard]] void** putVoid() noexcept { return reinterpret_cast<void**>(put()); }
  void reset() noexcept {
    if (ptr_ != nullptr) std::exchange(ptr_, nullptr)->Release();
  }

 private:
  T* ptr_ = nullptr;
};

// A string allocated by the callee with CoTaskMemAlloc; CoTaskMemFree on
// destruction (also when the call that filled it failed).
using CoTaskString = win::CoTaskMemory<wchar_t>;

}  // namespace kaldo
