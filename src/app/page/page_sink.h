#pragma once
// Where the flows post their page messages. The launcher implements it; a
// test can stand in. Every post is callable from any thread, never blocks and
// never throws: a message that cannot be delivered is dropped.

#include <cstdint>
#include <string_view>

#include "app/page/page_messages.h"
#include "trust/strict_json.h"

namespace kaldo {

class PageSink {
 public:
  virtual ~PageSink() = default;

  // One message, in the order handed over.
  virtual void postPageMessage(const Json& message) noexcept = 0;

  // The common messages, built here and posted through postPageMessage.
  void postState(const StatusView& view) noexcept;
  void postErrorState(std::string_view detail, bool start_allowed) noexcept;
  void postRecoveryState(std::string_view detail, bool recovery_allowed) noexcept;
  void postConfiguration(std::string_view channel, std::wstring_view install_root) noexcept;
  void postProgress(std::uint64_t downloaded, std::uint64_t total) noexcept;
};

}  // namespace kaldo
