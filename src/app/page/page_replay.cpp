/*
 * Keeps the latest message of each lasting kind and hands them back in a fixed order. remember
 * sorts messages by "type" into slots, and state changes also decide whether stored progress is
 * still valid. replay and settledStateBehindError only read those slots.
 */
#include "app/page/page_replay.h"

#include <string>

namespace kaldo {
namespace {

// A missing member and one that is not a string both read as "", so odd messages never throw here.
std::string memberText(const Json& message, const char* name) {
  const auto it = message.find(name);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool isDownloading(const std::optional<Json>& state) {
  return state && memberText(*state, "mode") == "Downloading";
}

bool isSettled(const Json& state) {
  const std::string mode = memberText(state, "mode");
  for (const char* passing : {"Checking", "Downloading", "Applying", "READY_TO_APPLY", "Error"}) {
    if (mode == passing) return false;
  }
  // A state without a readable mode does not count as settled.
  return !mode.empty();
}

}  // namespace

void PageReplay::remember(const Json& message) {
  if (!message.is_object()) return;
  const std::string type = memberText(message, "type");
  if (type == "configuration") {
    configuration_ = message;
    chosen_root_.reset();  // the configuration names the directory in use
  } else if (type == "installRootSelected") {
    chosen_root_ = message;
  } else if (type == "release") {
    release_ = message;
  } else if (type == "state") {
    // Progress belongs to the download it was counted in.
    const bool was_downloading = isDownloading(state_);
    state_ = message;
    if (isSettled(message)) settled_state_ = message;
    // Progress survives only a step from Downloading to Downloading; Checking to Downloading
    // clears it.
    if (!was_downloading || !isDownloading(state_)) progress_.reset();
  } else if (type == "progress") {
    // Progress arriving after the download state has ended is dropped.
    if (isDownloading(state_)) progress_ = message;
  } else if (type == "gameRunning") {
    game_running_ = message;
  } else if (type == "speedLimit") {
    speed_limit_ = message;
  }
}

std::optional<Json> PageReplay::settledStateBehindError(std::string_view detail) const {
  if (!state_ || !settled_state_ || memberText(*state_, "mode") != "Error" || memberText(*state_, "detail") != detail)
    return std::nullopt;
  // Returns a copy; the error stays the current state until remember is given another.
  return settled_state_;
}

std::vector<Json> PageReplay::replay() const {
  std::vector<Json> out;
  // The release before the state that shows it; progress after the state
  // that starts its bar.
  for (const auto* kept : {&configuration_, &chosen_root_, &release_, &state_, &progress_, &game_running_, &speed_limit_}) {
    if (*kept) out.push_back(**kept);
  }
  return out;
}

}  // namespace kaldo
