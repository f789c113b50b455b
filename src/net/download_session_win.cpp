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
  transport_ = &*own_;
}

DownloadSession::DownloadSession(http::Transport& transport, const DownloadTimeouts& timeouts, Clock& clock) noexcept
    : timeouts_(timeouts), clock_(clock), transport_(&transport) {}

std::shared_ptr<const DownloadSession::KnownFolder> DownloadSession::knownFolder(const std::wstring& key) {
  std::lock_guard lock(mutex_);
  const auto found = folders_.find(key);
  return found == folders_.end() ? nullptr : found->second;
}

void DownloadSession::rememberFolder(const std::wstring& key, std::shared_ptr<const KnownFolder> folder) {
  std::lock_guard lock(mutex_);
  folders_[key] = std::move(folder);
}

}  // namespace kaldo::download
