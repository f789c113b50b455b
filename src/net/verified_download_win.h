#pragma once
// The download over a session and a tree shared by a whole run
// (verified_download.h),
// the URL rule, and one request's head. openDownloadRequest and
// downloadVerifiedFile use the network and block the calling thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/download_rules.h"
#include "net/download_session_win.h"
#include "net/download_tree_win.h"
#include "net/verified_download.h"

namespace kaldo::download {

// The head of one GET: its status and "Location" header, or the English
// text of the step that failed.
struct DownloadConnection {
  std::uint16_t status = 0;
  std::optional<std::string> location;  // the "Location" header, UTF-8
  std::string message;                  // English; empty when the head was read

  [[nodiscard]] bool ok() const noexcept { return message.empty(); }
};

// The download of verified_download.h over a session and a tree shared by
// the run; the request's `within` (or, when empty, the destination's folder)
// is the tree's root.
[[nodiscard]] DownloadResult downloadVerifiedFile(DownloadSession& session, DownloadTree& folders,
                                                  const FileDownloadRequest& request, const CancellationToken& token,
                                                  const ProgressCallback& progress) noexcept;

// https for any host and port; http only with allow_http_localhost and a
// host of localhost, 127.0.0.1 or ::1 (ASCII case folded). No credentials.
[[nodiscard]] std::optional<DownloadUrl> parseDownloadUrl(std::string_view url, bool allow_http_localhost) noexcept;

// GET with "Accept-Encoding: identity" and, given a start, "Range: bytes=<start>-".
// Redirects are never followed; the body is left unread.
[[nodiscard]] DownloadConnection openDownloadRequest(DownloadSession& session, std::string_view url,
                                                     bool allow_http_localhost,
                                                     std::optional<std::uint64_t> range_start) noexcept;
// The same on a session of its own.
[[nodiscard]] DownloadConnection openDownloadRequest(std::string_view url, bool allow_http_localhost,
                                                     std::optional<std::uint64_t> range_start,
                                                     const DownloadTimeouts& timeouts = {}) noexcept;

}  // namespace kaldo::download
