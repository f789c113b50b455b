/*
 * Builds each common page message and hands it to the virtual postPageMessage. A failure while
 * building, such as running out of memory, drops that message, since an exception leaving a
 * noexcept method would end the process.
 */
#include "app/page/page_sink.h"

#include <string>

#include "trust/launcher_version.h"

namespace kaldo {

void PageSink::postState(const StatusView& view) noexcept {
  try {
    postPageMessage(stateMessage(view));
  } catch (...) {
  }
}

// The string copy of `detail` is made inside this try, because postState guards only its own body.
void PageSink::postErrorState(std::string_view detail, bool start_allowed) noexcept {
  try {
    postState(errorView(std::string(detail), start_allowed));
  } catch (...) {
  }
}

void PageSink::postRecoveryState(std::string_view detail, bool recovery_allowed) noexcept {
  try {
    postPageMessage(recoveryStateMessage(detail, recovery_allowed));
  } catch (...) {
  }
}

void PageSink::postConfiguration(std::string_view channel, std::wstring_view install_root) noexcept {
  try {
    postPageMessage(configurationMessage(channel, install_root, launcherVersion()));
  } catch (...) {
  }
}

void PageSink::postProgress(std::uint64_t downloaded, std::uint64_t total) noexcept {
  try {
    postPageMessage(progressMessage(downloaded, total));
  } catch (...) {
  }
}

}  // namespace kaldo
