#pragma once
// Verified, resumable download of one manifest file: the file endpoint's one
// 302 redirect to a storage object, an open-ended range request that
// continues "<destination>.part", a hard stop at the signed size, SHA-256
// over the finished file, and only then promotion to the destination by
// MoveFileExW. The partial file is never deleted here, so a later call can
// resume it or, when it is complete but wrong, start over.
//
// downloadVerifiedFile and openDownloadRequest use the network and the disk
// and block the calling (download worker) thread; the cancellation token may
// be set from any thread and is read only between blocking calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_handle_win.h"
#include "net/download_rules.h"

namespace kaldo::download {

// Bounds of every wait of one request, in milliseconds. The launcher always
// uses the defaults; tests shorten them.
struct DownloadTimeouts {
  int resolve_ms = 5000;
  int connect_ms = 15000;
  int send_ms = 15000;
  int receive_ms = 30000;
};

// One open GET whose head has been read; the caller reads the body through
// `request`. The handles close when the connection goes away.
struct DownloadConnection {
  win::WinHttpHandle session;
  win::WinHttpHandle connection;
  win::WinHttpHandle request;
  std::uint16_t status = 0;
  std::optional<std::string> location;  // the "Location" header, UTF-8
  std::string message;                  // English; empty when the head was read

  bool ok() const noexcept { return message.empty(); }
  // Closes request, connection and session, in that order.
  void close() noexcept;
  ~DownloadConnection() { close(); }
  DownloadConnection() = default;
  DownloadConnection(DownloadConnection&&) noexcept = default;
  DownloadConnection& operator=(DownloadConnection&& other) noexcept;
};

// Never throws. Completed, Cancelled, or Failed with one fixed English message.
[[nodiscard]] DownloadResult downloadVerifiedFile(const FileDownloadRequest& request, const CancellationToken& token,
                                                  const ProgressCallback& progress,
                                                  const DownloadTimeouts& timeouts = {}) noexcept;

// https for any host and port; http only with allow_http_localhost and a
// host of localhost, 127.0.0.1 or ::1 (ASCII case folded). No credentials.
[[nodiscard]] std::optional<DownloadUrl> parseDownloadUrl(std::string_view url, bool allow_http_localhost) noexcept;

// GET with "Accept-Encoding: identity" and, given a start, "Range: bytes=<start>-".
// Redirects are never followed. No body is read.
[[nodiscard]] DownloadConnection openDownloadRequest(std::string_view url, bool allow_http_localhost,
                                                     std::optional<std::uint64_t> range_start,
                                                     const DownloadTimeouts& timeouts = {}) noexcept;

}  // namespace kaldo::download
