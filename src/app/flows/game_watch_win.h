#pragma once
// Watches whether the game runs, whoever started it (this launcher, the
// update program, the player, a shortcut), so that the page shows
// "游戏运行中" exactly while it does.
//
// While no game runs the watch looks for one at once and then once per
// period; while one runs it waits on that process's handle, and when it
// ends it looks again at once (a second copy keeps the game running).
// `changed` is told every change of the verdict, in order, on the watch's
// thread or on the thread that calls adopt; never two equal verdicts in a
// row, and never after stop() has returned. stop() and destruction end the
// watch at once: the game may run for hours, the launcher's end must not
// wait for it.

#include <chrono>
#include <functional>
#include <memory>

#include "base/unique_handle_win.h"

namespace kaldo {

class GameWatch {
 public:
  // A running game's process (waitable), or an empty handle when none runs.
  using Finder = std::function<win::KernelHandle()>;
  using Changed = std::function<void(bool running)>;

  GameWatch();
  ~GameWatch();
  GameWatch(const GameWatch&) = delete;
  GameWatch& operator=(const GameWatch&) = delete;

  // Starts the watch; false when it is already started or no thread could
  // be started (then only adopt tells, and it tells a game that ran and
  // ended at once: a "running" that nothing would ever end is worse).
  bool start(Finder find, Changed changed, std::chrono::milliseconds period) noexcept;
  // Looks again now rather than at the end of the period (what the game is
  // has changed: another install root, another installed build).
  void lookAgain() noexcept;
  // A game this launcher has just started, or found running when asked to
  // start one. An empty handle is a game that has ended already: the page
  // hears that it ran and that it ended. With tell_again, a verdict of
  // "running" is told even when it is no change (a page that asked to start
  // the game waits for an answer).
  void adopt(win::KernelHandle process, bool tell_again) noexcept;
  [[nodiscard]] bool running() const noexcept;
  void stop() noexcept;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kaldo
