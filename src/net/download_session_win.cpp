/*
 * Holds what the requests of one download run share: a WinHTTP session, its connection handles and
 * the folders already reached. connectionFor() opens the session on first need, then reuses a
 * matching connection or adds one. The folder methods store and hand out shared pointers to
 * constant records, so a record stays alive for its holder even after its entry is replaced. One
 * mutex guards all of this during the calls.
 */
#include "net/download_session_win.h"

#include "net/download_rules.h"
#include "net/winhttp_session_win.h"

namespace kaldo::download {

std::shared_ptr<const DownloadSession::KnownFolder> DownloadSession::knownFolder(const std::wstring& key) {
  std::lock_guard lock(mutex_);
  const auto found = folders_.find(key);
  return found == folders_.end() ? nullptr : found->second;
}

void DownloadSession::rememberFolder(const std::wstring& key, std::shared_ptr<const KnownFolder> folder) {
  std::lock_guard lock(mutex_);
  folders_[key] = std::move(folder);
}

DownloadSession::~DownloadSession() {
  targets_.clear();
  session_.reset();
}

HINTERNET DownloadSession::connectionFor(const DownloadUrl& url, const char** error) noexcept {
  try {
    std::lock_guard lock(mutex_);
    if (!session_) {
      // The session stays in a local until its timeouts are set. If either step fails, session_
      // remains empty and the next call starts again.
      win::WinHttpHandle session(WinHttpOpen(net::kUserAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
      if (!session) {
        *error = "could not open WinHTTP session";
        return nullptr;
      }
      if (!WinHttpSetTimeouts(session.get(), timeouts_.resolve_ms, timeouts_.connect_ms, timeouts_.send_ms,
                              timeouts_.receive_ms)) {
        *error = "could not configure download timeouts";
        return nullptr;
      }
      session_ = std::move(session);
    }
    for (const Target& t : targets_) {
      // WinHttpConnect takes no scheme, so the secure flag is compared here to keep separate
      // handles for http and https on one port.
      if (t.port == url.port && t.secure == url.secure && t.host == url.host) return t.handle.get();
    }
    Target target;
    target.host = url.host;
    target.port = url.port;
    target.secure = url.secure;
    target.handle.reset(WinHttpConnect(session_.get(), url.host.c_str(), url.port, 0));
    if (!target.handle) {
      *error = "could not connect to download service";
      return nullptr;
    }
    targets_.push_back(std::move(target));
    // The caller gets the raw handle, not a reference into the vector, so later growth of targets_
    // does not affect it.
    return targets_.back().handle.get();
  } catch (...) {
    *error = "could not connect to download service";
    return nullptr;
  }
}

}  // namespace kaldo::download
