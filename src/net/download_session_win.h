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

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/tree_walk_win.h"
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
  // The slow-body window's time.
  [[nodiscard]] Clock& clock() const noexcept { return clock_; }

  // A folder the run writes into, reached once from its base rather than
  // once per file, with the names it held then. Its nodes are only read.
  struct KnownFolder {
    tree::Node base;
    tree::Node folder;
    std::set<std::wstring> names;
  };
  [[nodiscard]] std::shared_ptr<const KnownFolder> knownFolder(const std::wstring& key);
  void rememberFolder(const std::wstring& key, std::shared_ptr<const KnownFolder> folder);

 private:
  DownloadTimeouts timeouts_;
  Clock& clock_;
  std::optional<http::WinHttpTransport> own_;
  http::Transport* transport_ = nullptr;
  std::mutex mutex_;
  std::map<std::wstring, std::shared_ptr<const KnownFolder>> folders_;
};

}  // namespace kaldo::download
