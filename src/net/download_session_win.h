#pragma once
// The network side of a download run: every request of the run goes
// through one transport. By default that is WinHTTP with one session for the
// whole run and a connection handle per host, port and scheme, so that
// WinHTTP keeps the TCP (and TLS) connection to the file endpoint and to the
// storage host open between files instead of paying a new connect and
// handshake for each request, and one watcher thread ends every blocked
// request of the run on cancellation. Tests hand in a scripted transport
// and a fake clock instead.
//
// Thread-safe: requests on different threads may share one session.

#include <functional>
#include <optional>

#include "base/clock.h"
#include "net/http_transport.h"
#include "net/verified_download.h"

namespace kaldo::download {

class DownloadSession {
 public:
  explicit DownloadSession(const DownloadTimeouts& timeouts = {}, Clock& clock = steadyClock()) noexcept;
  // Requests go through `transport`, which must outlive the session.
  DownloadSession(http::Transport& transport, const DownloadTimeouts& timeouts, Clock& clock) noexcept;
  DownloadSession(const DownloadSession&) = delete;
  DownloadSession& operator=(const DownloadSession&) = delete;

  [[nodiscard]] const DownloadTimeouts& timeouts() const noexcept { return timeouts_; }
  [[nodiscard]] http::Transport& transport() noexcept { return *transport_; }
  // The slow-body window's and the waits between tries' time.
  [[nodiscard]] Clock& clock() const noexcept { return clock_; }

  // Told on the thread that downloads the file: attempt 1, 2, ... when a
  // file waits to try again, 0 when the bytes of a file that waited flow
  // again. Set before the run's first file.
  using RetryNotice = std::function<void(unsigned attempt)>;
  void setRetryNotice(RetryNotice notice) { notice_ = std::move(notice); }
  void noticeRetry(unsigned attempt) const {
    if (notice_) notice_(attempt);
  }

 private:
  DownloadTimeouts timeouts_;
  Clock& clock_;
  std::optional<http::WinHttpTransport> own_;
  http::Transport* transport_ = nullptr;
  RetryNotice notice_;
};

}  // namespace kaldo::download
