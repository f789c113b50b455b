#pragma once
// Races a program under test: swaps folders for a link to an outside folder
// and back, as fast as it can, until stopped. From outside Wine (a Linux
// python process, which share modes do not stop) or as a Windows process in
// the player's session (a thread of the test program), which cannot rename
// a folder another process holds without delete sharing.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace kaldo::test {

class FolderSwapper {
 public:
  enum class Side { kOutsideWine, kWindowsProcess };
  struct Count {
    std::uint64_t swaps = 0;
    std::uint64_t refused = 0;  // a rename that failed: the folder was held or not there yet
  };

  // work is a folder of the test's own for the stop and report files.
  FolderSwapper(Side side, std::vector<std::wstring> folders, std::wstring outside, std::wstring work);
  ~FolderSwapper();
  FolderSwapper(const FolderSwapper&) = delete;
  FolderSwapper& operator=(const FolderSwapper&) = delete;

  // Empty once it runs, otherwise why it cannot (a reason to skip with).
  [[nodiscard]] std::string start();
  // Waits until the first swap is done (a folder that does not exist yet
  // is never swapped); false when none came.
  [[nodiscard]] bool waitForFirstSwap();
  // Ends the swapping once every folder is back in its place.
  Count stop();

 private:
  void swapFromWindows();

  Side side_;
  std::vector<std::wstring> folders_;
  std::wstring outside_;
  std::wstring work_;
  bool running_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  Count count_;
};

}  // namespace kaldo::test
