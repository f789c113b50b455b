/*
 * Sets up a run's session around a WinHTTP transport it owns or one borrowed from the caller; both
 * are reached through the same pointer.
 */
#include "net/download_session_win.h"

namespace kaldo::download {

namespace {
http::HttpTimeouts httpTimeouts(const DownloadTimeouts& t) {
  return http::HttpTimeouts{t.resolve_ms, t.connect_ms, t.send_ms, t.receive_ms};
}
}  // namespace

DownloadSession::DownloadSession(const DownloadTimeouts& timeouts, Clock& clock) noexcept
    : timeouts_(timeouts), clock_(clock) {
  own_.emplace(httpTimeouts(timeouts), http::WinHttpTransport::Reuse::kSessionAndConnections);
  // Points into this object, which holds because a session cannot be copied or moved.
  transport_ = &*own_;
}

DownloadSession::DownloadSession(http::Transport& transport, const DownloadTimeouts& timeouts, Clock& clock) noexcept
    : timeouts_(timeouts), clock_(clock), transport_(&transport) {}

}  // namespace kaldo::download
