#pragma once
// Watches the game process the launcher started last and says when it has
// ended, so that the page can show "游戏运行中" exactly while it runs.
//
// watch() replaces any earlier watch without reporting it. onEnded runs on
// the watch's own thread, once, unless the watch was replaced or stopped
// first. stop() and destruction end the watch at once: the game may run for
// hours, the launcher's end must not wait for it.

#include <cstdint>
#include <functional>
#include <memory>

namespace kaldo {

class GameWatch {
 public:
  GameWatch();
  ~GameWatch();
  GameWatch(const GameWatch&) = delete;
  GameWatch& operator=(const GameWatch&) = delete;

  // False when the process cannot be watched (it has already ended, or it
  // cannot be opened); then onEnded is never called.
  bool watch(std::uint32_t process_id, std::function<void()> on_ended);
  void stop() noexcept;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kaldo
