#pragma once
// The WinHTTP side of the verified download (verified_download.h): the URL
// rule and one open request with its handles. openDownloadRequest uses the
// network and blocks the calling thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_handle_win.h"
#include "net/download_rules.h"
#include "net/verified_download.h"

namespace kaldo::download {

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

// https for any host and port; http only with allow_http_localhost and a
// host of localhost, 127.0.0.1 or ::1 (ASCII case folded). No credentials.
[[nodiscard]] std::optional<DownloadUrl> parseDownloadUrl(std::string_view url, bool allow_http_localhost) noexcept;

// GET with "Accept-Encoding: identity" and, given a start, "Range: bytes=<start>-".
// Redirects are never followed. No body is read.
[[nodiscard]] DownloadConnection openDownloadRequest(std::string_view url, bool allow_http_localhost,
                                                     std::optional<std::uint64_t> range_start,
                                                     const DownloadTimeouts& timeouts = {}) noexcept;

}  // namespace kaldo::download
