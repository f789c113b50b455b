#pragma once
// The test lock holder (kaldo-test-lock-holder.exe) as a running process: it
// holds the update lock's mutex from the moment the object is made until it
// is destroyed. A holder that cannot be started or does not get the mutex
// fails the calling test (ADD_FAILURE); holding() says which.

#include <cstdint>
#include <string>

#include "base/unique_handle_win.h"

namespace kaldo::test {

class LockHolder {
 public:
  // Takes the lock of install_root as the update program does. With a
  // staged build id the holder runs as that build's update program, from a
  // copy at R\.update\staging\<build>\UpdateHelper.exe; without one, from
  // where it was built.
  static LockHolder taking(const std::wstring& install_root, const std::wstring& staged_build = {});
  // Creates and owns a plain mutex of this name.
  static LockHolder forging(const std::wstring& mutex_name);

  LockHolder(LockHolder&&) noexcept = default;
  ~LockHolder();  // lets go and waits for the holder's end

  [[nodiscard]] bool holding() const noexcept { return holding_; }
  [[nodiscard]] std::uint32_t pid() const noexcept { return pid_; }
  // Lets go now; waits until the holder has ended.
  void release();

 private:
  LockHolder() = default;
  void start(const std::wstring& program, const std::wstring& mode, const std::wstring& target);

  win::KernelHandle process_;
  win::KernelHandle end_;
  std::uint32_t pid_ = 0;
  bool holding_ = false;
};

}  // namespace kaldo::test
