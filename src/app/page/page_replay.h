#pragma once
// What a page that connects (the first load or a reload) is told again at
// once, so that it never waits on "正在连接启动器" for the next change: the
// last configuration and chosen directory, the release on offer, the state
// with the download's last progress, whether the game runs, and the speed
// limit in force. Results of
// single commands are not repeated. Pure; the host feeds it every message it
// delivers, on one thread.

#include <optional>
#include <string_view>
#include <vector>

#include "trust/strict_json.h"

namespace kaldo {

class PageReplay {
 public:
  // Every message as it reaches the page; unknown ones are ignored.
  void remember(const Json& message);
  // The messages to send again, in an order the page can take them.
  [[nodiscard]] std::vector<Json> replay() const;
  // The last settled state (one the player acts from: not Checking,
  // Downloading, Applying, ReadyToApply or Error) when the page shows, as
  // its state now, the error with exactly this detail; otherwise nothing.
  // For refusals that hold only while something lasts (the game runs): once
  // it is over, the page goes back to what it offered.
  [[nodiscard]] std::optional<Json> settledStateBehindError(std::string_view detail) const;

 private:
  std::optional<Json> configuration_;
  std::optional<Json> chosen_root_;
  std::optional<Json> release_;
  std::optional<Json> state_;
  std::optional<Json> settled_state_;
  std::optional<Json> progress_;
  std::optional<Json> game_running_;
  std::optional<Json> speed_limit_;
};

}  // namespace kaldo
