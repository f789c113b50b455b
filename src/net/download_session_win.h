#pragma once
// One WinHTTP session for a whole download run. Every request of the run goes
// through it, so WinHTTP can keep the TCP (and TLS) connection to the file
// endpoint and to the storage host open between files instead of paying a
// new connect and handshake for each request. The session opens lazily on
// the first request; a connection handle per host, port and scheme is kept
// until the session ends.
//
// Thread-safe: requests on different threads may share one session, and
// one watcher thread serves all of them.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/tree_walk_win.h"
#include "base/unique_handle_win.h"
#include "net/request_watch_win.h"
#include "net/verified_download.h"

namespace kaldo::download {

struct DownloadUrl;

class DownloadSession {
 public:
  explicit DownloadSession(const DownloadTimeouts& timeouts = {}) noexcept : timeouts_(timeouts) {}
  DownloadSession(const DownloadSession&) = delete;
  DownloadSession& operator=(const DownloadSession&) = delete;
  // Connection handles close before the session handle.
  ~DownloadSession();

  [[nodiscard]] const DownloadTimeouts& timeouts() const noexcept { return timeouts_; }

  // The connection handle for the URL's host, port and scheme; null with
  // *error set to "could not open WinHTTP session", "could not configure
  // download timeouts" or "could not connect to download service". The
  // handle stays owned by the session.
  [[nodiscard]] HINTERNET connectionFor(const DownloadUrl& url, const char** error) noexcept;

  // One watcher thread ends every blocked request of the run on cancellation.
  [[nodiscard]] net::RequestWatcher& watcher() noexcept { return watcher_; }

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
  struct Target {
    std::wstring host;
    std::uint16_t port = 0;
    bool secure = false;
    win::WinHttpHandle handle;
  };

  DownloadTimeouts timeouts_;
  net::RequestWatcher watcher_;
  std::mutex mutex_;
  win::WinHttpHandle session_;
  std::vector<Target> targets_;
  std::map<std::wstring, std::shared_ptr<const KnownFolder>> folders_;
};

}  // namespace kaldo::download
