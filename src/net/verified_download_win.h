#pragma once
// Verified, resumable download of one manifest file: the file endpoint's one
// 302 redirect to a storage object, an open-ended range request that
// continues "<destination>.part", a hard stop at the signed size, SHA-256
// taken while the bytes are written, and only then promotion to the
// destination by MoveFileExW. The partial file is never deleted here, so a later call can
// resume it or, when it is complete but wrong, start over.
//
// downloadVerifiedFile and openDownloadRequest use the network and the disk
// and block the calling (download worker) thread; the cancellation token may
// be set from any thread and is read only between blocking calls.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/download_session_win.h"
#include "base/unique_handle_win.h"
#include "net/download_rules.h"

namespace kaldo::download {

// One open GET whose head has been read; the caller reads the body through
// `request`. Without a shared session the connection owns a session of its
// own; the request handle closes first.
struct DownloadConnection {
  win::WinHttpHandle request;
  std::unique_ptr<DownloadSession> owned_session;
  std::uint16_t status = 0;
  std::optional<std::string> location;  // the "Location" header, UTF-8
  std::string message;                  // English; empty when the head was read

  bool ok() const noexcept { return message.empty(); }
  void close() noexcept;
  ~DownloadConnection() { close(); }
  DownloadConnection() = default;
  DownloadConnection(DownloadConnection&&) noexcept = default;
  DownloadConnection& operator=(DownloadConnection&& other) noexcept;
};

// Never throws. Completed, Cancelled, or Failed with one fixed English message.
// A destination that already holds the signed size and SHA-256 (staged by an
// earlier run) is kept without any request (Completed, resumed); one that
// does not is deleted first ("staged file could not be replaced" when that
// fails). The digest is taken while the bytes are written; the file is
// promoted only when it matches.
[[nodiscard]] DownloadResult downloadVerifiedFile(DownloadSession& session, const FileDownloadRequest& request,
                                                  const CancellationToken& token,
                                                  const ProgressCallback& progress) noexcept;
// The same with a session of its own for this one file.
[[nodiscard]] DownloadResult downloadVerifiedFile(const FileDownloadRequest& request, const CancellationToken& token,
                                                  const ProgressCallback& progress,
                                                  const DownloadTimeouts& timeouts = {}) noexcept;

// https for any host and port; http only with allow_http_localhost and a
// host of localhost, 127.0.0.1 or ::1 (ASCII case folded). No credentials.
[[nodiscard]] std::optional<DownloadUrl> parseDownloadUrl(std::string_view url, bool allow_http_localhost) noexcept;

// GET with "Accept-Encoding: identity" and, given a start, "Range: bytes=<start>-".
// Redirects are never followed. No body is read.
[[nodiscard]] DownloadConnection openDownloadRequest(DownloadSession& session, std::string_view url,
                                                     bool allow_http_localhost,
                                                     std::optional<std::uint64_t> range_start) noexcept;
// The same on a session of its own, owned by the returned connection.
[[nodiscard]] DownloadConnection openDownloadRequest(std::string_view url, bool allow_http_localhost,
                                                     std::optional<std::uint64_t> range_start,
                                                     const DownloadTimeouts& timeouts = {}) noexcept;

}  // namespace kaldo::download
