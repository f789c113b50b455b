#pragma once
// kaldo-test-file-holder run by a test: another process that holds files
// open without write or delete sharing until the test lets them go. No
// sleeps: it is held once the holder says so, and released by an event.

#include <string>
#include <vector>

#include "base/unique_handle_win.h"

namespace kaldo::test {

class FileHolder {
 public:
  FileHolder() = default;
  ~FileHolder();  // releases
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;

  // Starts the holder on the files and waits until it holds every one;
  // false (with a test failure) when it could not.
  bool hold(const std::vector<std::wstring>& files);
  // Lets the files go and waits for the holder to end.
  void release();

 private:
  win::KernelHandle held_;
  win::KernelHandle release_;
  win::KernelHandle process_;
};

}  // namespace kaldo::test
