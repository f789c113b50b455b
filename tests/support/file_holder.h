#pragma once
// kaldo-test-file-holder run by a test: another process that holds files
// open without write or delete sharing until the test lets them go. No
// sleeps: it is held once the holder says so, and released by an event.

#include <string>
#include <vector>

#include "base/held_file_retry.h"
#include "base/unique_handle_win.h"
#include "support/recording_clock.h"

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

// The wait a test hands to the code under test: the first wait that code
// begins lets the holder go, so that it shows it waits and then goes on.
// Must outlive the holder's use.
class ReleasingWait {
 public:
  explicit ReleasingWait(FileHolder& holder);
  [[nodiscard]] HeldFileRetry& retry() { return retry_; }
  // The paths the waits named, and "" at the end of each.
  [[nodiscard]] const std::vector<std::wstring>& told() const { return told_; }

 private:
  std::vector<std::wstring> told_;
  HeldFileRetry retry_;
};

// A wait whose bounds pass at once (the player's 15 s per file spent on a
// fake clock): the code under test gives a held file up without a real
// second passing.
class InstantWait {
 public:
  [[nodiscard]] HeldFileRetry& retry() { return retry_; }
  [[nodiscard]] std::vector<Clock::Duration> sleeps() const { return clock_.sleeps(); }

 private:
  RecordingClock clock_;
  HeldFileRetry retry_{clock_};
};

}  // namespace kaldo::test
