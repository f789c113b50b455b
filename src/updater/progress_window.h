#pragma once
// The update program's own small window while it validates and applies a
// build: the build's version, what it is doing and a bar over the files. It
// has no buttons, so nothing can interrupt a move. It runs on a thread of
// its own: the apply never waits for it, and a window that cannot be made
// changes nothing about the update.

#include <cstddef>
#include <memory>
#include <string>

namespace kaldo::updater {

inline constexpr const wchar_t* kProgressWindowClass = L"KaldoUpdateProgress";
inline constexpr const wchar_t* kTitle = L"卡朵更新";
inline constexpr const wchar_t* kFailedTitle = L"卡朵更新未能完成";
inline constexpr const wchar_t* kWaitingForFile = L"正在等待其他程序释放文件：";
// How long a failure stays on screen unless the player closes it first.
inline constexpr unsigned kFailureShownMs = 8000;

class ProgressWindow {
 public:
  explicit ProgressWindow(const std::wstring& version);
  ~ProgressWindow();  // closes the window
  ProgressWindow(const ProgressWindow&) = delete;
  ProgressWindow& operator=(const ProgressWindow&) = delete;

  // The step's text and the bar at done of total.
  void show(const std::wstring& step, std::size_t done, std::size_t total);
  // A line under the bar naming the file another program holds while the
  // update waits for it; an empty path takes the line away.
  void showWaiting(const std::wstring& path);
  // Closes the window now (the game is starting).
  void close();
  // Shows why the update ended, and the diagnostic log when one is written;
  // returns when the player closes it or after kFailureShownMs.
  void showFailure(const std::wstring& reason, const std::wstring& log_path);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The plain Chinese reason for an exit code of the update program.
[[nodiscard]] std::wstring failureReason(int exit_code);

}  // namespace kaldo::updater
