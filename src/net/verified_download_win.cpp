#include <windows.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "base/file_sha256.h"
#include "base/tree_walk_win.h"
#include "base/win_path.h"
#include "net/request_watch_win.h"
#include "net/verified_download_win.h"
#include "net/winhttp_session_win.h"

namespace kaldo::download {

void DownloadConnection::close() noexcept {
  request.reset();
  connection.reset();
  session.reset();
}

DownloadConnection& DownloadConnection::operator=(DownloadConnection&& other) noexcept {
  if (this != &other) {
    close();
    session = std::move(other.session);
    connection = std::move(other.connection);
    request = std::move(other.request);
    status = other.status;
    location = std::move(other.location);
    message = std::move(other.message);
  }
  return *this;
}

std::optional<DownloadUrl> parseDownloadUrl(std::string_view url, bool allow_http_localhost) noexcept {
  try {
    auto cracked = net::crackHttpUrl(url);
    if (!cracked) return std::nullopt;
    if (!cracked->secure && !(allow_http_localhost && isLoopbackHost(cracked->host))) return std::nullopt;
    DownloadUrl result;
    result.host = std::move(cracked->host);
    result.path = std::move(cracked->path);
    result.port = cracked->port;
    result.secure = cracked->secure;
    return result;
  } catch (...) {
    return std::nullopt;
  }
}

namespace {
constexpr const char* kCancelledText = "HTTP request was cancelled";

DownloadConnection failedConnection(const char* message) {
  DownloadConnection c;
  c.message = message;
  return c;
}

DownloadConnection openRequest(std::string_view url, bool allow_http_localhost,
                               std::optional<std::uint64_t> range_start, const DownloadTimeouts& timeouts,
                               const std::function<bool()>& should_end = {}) {
  auto target = parseDownloadUrl(url, allow_http_localhost);
  if (!target) return failedConnection("download URL is not allowed");
  DownloadConnection c;
  c.session.reset(WinHttpOpen(net::kUserAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0));
  if (!c.session) return failedConnection("could not open WinHTTP session");
  if (!WinHttpSetTimeouts(c.session.get(), timeouts.resolve_ms, timeouts.connect_ms, timeouts.send_ms,
                          timeouts.receive_ms)) {
    return failedConnection("could not configure download timeouts");
  }
  c.connection.reset(WinHttpConnect(c.session.get(), target->host.c_str(), target->port, 0));
  if (!c.connection) return failedConnection("could not connect to download service");
  c.request.reset(WinHttpOpenRequest(c.connection.get(), L"GET", target->path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, target->secure ? WINHTTP_FLAG_SECURE : 0));
  if (!c.request) return failedConnection("could not create download request");
  if (!net::applyRequestPolicy(c.request.get(), timeouts.receive_ms)) {
    return failedConnection("could not apply download request security options");
  }
  std::wstring headers = L"Accept-Encoding: identity\r\n";
  if (range_start) headers += L"Range: bytes=" + std::to_wstring(*range_start) + L"-\r\n";
  {
    // A server that is slow to answer must not hold up a cancellation.
    net::RequestWatch watch(c.request, should_end);
    const bool sent = WinHttpSendRequest(c.request.get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                                         WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
                      WinHttpReceiveResponse(c.request.get(), nullptr);
    if (watch.ended() || (should_end && should_end())) return failedConnection(kCancelledText);
    if (!sent) return failedConnection("download HTTP request failed");
  }
  auto status = net::queryStatusCode(c.request.get());
  if (!status) return failedConnection("download HTTP status is invalid");
  c.status = *status;
  c.location = net::queryHeaderText(c.request.get(), WINHTTP_QUERY_LOCATION);
  return c;
}
}  // namespace

DownloadConnection openDownloadRequest(std::string_view url, bool allow_http_localhost,
                                       std::optional<std::uint64_t> range_start,
                                       const DownloadTimeouts& timeouts) noexcept {
  try {
    return openRequest(url, allow_http_localhost, range_start, timeouts);
  } catch (...) {
    return failedConnection("download HTTP request failed");
  }
}

namespace {
constexpr DWORD kNetworkBufferBytes = 262144;

DownloadResult outcome(DownloadStatus status, bool resumed, std::string message = {}) {
  DownloadResult result;
  result.status = status;
  result.resumed = resumed;
  result.message = std::move(message);
  return result;
}

DownloadResult failed(bool resumed, std::string message) {
  return outcome(DownloadStatus::Failed, resumed, std::move(message));
}

bool isSet(const CancellationToken& token) { return token.cancelled.load(); }

DownloadConnection openWatched(std::string_view url, bool allow_http_localhost,
                               std::optional<std::uint64_t> range_start, const DownloadTimeouts& timeouts,
                               const CancellationToken& token) {
  try {
    return openRequest(url, allow_http_localhost, range_start, timeouts, [&token] { return isSet(token); });
  } catch (...) {
    return failedConnection("download HTTP request failed");
  }
}

constexpr const char* kDirectoryFailed = "download directory could not be created";
constexpr const char* kPartialFailed = "partial download file could not be opened";

// The destination's folder, reached from the base without following a link
// (made where missing), and the partial file's name in it.
struct Place {
  tree::Opened base;
  tree::Opened folder;
  std::wstring partial_name;
};

std::optional<Place> placeOf(const FileDownloadRequest& request) {
  const std::wstring destination = winpath::lexicallyNormal(request.destination);
  const std::wstring folder = winpath::parentPath(destination);
  const std::wstring name = winpath::filename(destination);
  if (folder.empty() || name.empty() || folder == destination) return std::nullopt;
  std::wstring base = request.within.empty() ? folder : winpath::lexicallyNormal(request.within);
  if (request.within.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(folder), ec);
    if (ec) return std::nullopt;
  }
  std::wstring relative = winpath::lexicallyRelative(folder, base);
  if (relative.empty() || relative == L".." || relative.rfind(L"..\\", 0) == 0) return std::nullopt;
  if (relative == L".") relative.clear();
  Place place;
  place.base = tree::openRoot(base);
  if (!place.base.ok()) return std::nullopt;
  place.folder = tree::createDirectories(*place.base.node, relative);
  if (!place.folder.ok()) return std::nullopt;
  place.partial_name = name + L".part";
  return place;
}

// What is on disk of the partial file: 0 when there is none. Absent when
// the name holds anything but a plain file with one link.
std::optional<std::uint64_t> partialLength(const Place& place) {
  const tree::Opened part = tree::openChild(*place.folder.node, place.partial_name);
  if (part.failure.kind == tree::Refusal::kMissing) return 0;
  if (!part.ok() || part.node->isDirectory() || part.node->links != 1) return std::nullopt;
  return part.node->size;
}

bool promote(const std::wstring& partial, const std::wstring& destination) {
  return MoveFileExW(partial.c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
         FALSE;
}

bool writeAll(HANDLE file, const char* data, DWORD size) {
  DWORD written = 0;
  return WriteFile(file, data, size, &written, nullptr) && written == size;
}

DownloadResult download(const FileDownloadRequest& request, const CancellationToken& token,
                        const ProgressCallback& progress, const DownloadTimeouts& timeouts) {
  if (!isValidDownloadRequest(request)) return failed(false, "download request is invalid");
  if (isSet(token)) return outcome(DownloadStatus::Cancelled, false);

  // Nothing is written, and no request sent, through a link or into a file
  // that has a second name elsewhere.
  const std::optional<Place> place = placeOf(request);
  if (!place) return failed(false, kDirectoryFailed);
  const std::wstring partial = request.destination + L".part";
  const std::uint64_t size = request.file.size_bytes;
  const std::optional<std::uint64_t> on_disk = partialLength(*place);
  if (!on_disk) return failed(false, kPartialFailed);
  std::uint64_t offset = *on_disk;
  if (offset > size) offset = 0;

  if (offset == size) {
    // A complete partial file from an earlier run: promote it if it is right,
    // otherwise start over.
    auto digest = computeFileSha256(partial);
    if (digest && *digest == request.file.sha256) {
      if (!promote(partial, request.destination)) return failed(true, "verified download could not be promoted");
      return outcome(DownloadStatus::Completed, true);
    }
    offset = 0;
  }

  const bool resumed = offset > 0;
  if (isSet(token)) return outcome(DownloadStatus::Cancelled, resumed);

  DownloadConnection object;
  for (int pass = 0;; ++pass) {
    DownloadConnection endpoint = openWatched(request.base_url + request.file.download_path,
                                              request.allow_http_localhost, std::nullopt, timeouts, token);
    if (isSet(token)) return outcome(DownloadStatus::Cancelled, resumed);
    if (!endpoint.ok()) return failed(resumed, endpoint.message);
    if (endpoint.status != 302 || !endpoint.location) {
      return failed(resumed, "file endpoint did not return one 302 redirect");
    }
    const std::string location = *endpoint.location;
    if (!parseDownloadUrl(location, request.allow_http_localhost)) {
      return failed(resumed, "file redirect target is not allowed");
    }
    endpoint.close();
    object = openWatched(location, request.allow_http_localhost,
                         offset > 0 ? std::optional<std::uint64_t>(offset) : std::nullopt, timeouts, token);
    if (isSet(token)) return outcome(DownloadStatus::Cancelled, resumed);
    if (!object.ok()) return failed(resumed, object.message);
    if (object.status == 416 && offset > 0 && pass == 0) {
      // The object no longer satisfies our range (it changed or the partial
      // file is not a prefix of it): one fresh start from the beginning.
      object.close();
      offset = 0;
      if (isSet(token)) return outcome(DownloadStatus::Cancelled, resumed);
      continue;
    }
    break;
  }

  bool continuing = false;
  if (object.status == 206) {
    auto range = net::queryHeaderText(object.request.get(), WINHTTP_QUERY_CUSTOM, L"Content-Range");
    if (!range || offset == 0 || !isValidContentRange(*range, offset, size)) {
      return failed(resumed, "download returned an invalid Content-Range");
    }
    continuing = true;
  } else if (object.status == 200) {
    offset = 0;
  } else {
    return failed(resumed, "download object returned unexpected HTTP status " + std::to_string(object.status));
  }

  // Checked again right before the open: the folder is writable by others.
  tree::Opened part = tree::openFileForWriting(*place->folder.node, place->partial_name);
  if (!part.ok()) return failed(resumed, kPartialFailed);
  win::FileHandle file = std::move(part.node->handle);
  {
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(continuing ? offset : 0);
    if (!SetFilePointerEx(file.get(), position, nullptr, FILE_BEGIN) || !SetEndOfFile(file.get())) {
      return failed(resumed, continuing ? "partial download could not be resumed" : kPartialFailed);
    }
  }

  auto buffer = std::make_unique<char[]>(kNetworkBufferBytes);
  if (isSet(token)) {
    FlushFileBuffers(file.get());
    return outcome(DownloadStatus::Cancelled, resumed);
  }

  {
    // Closes the request under a blocked read once the token is set; the
    // token itself is read between reads, never only per chunk.
    net::RequestWatch watch(object.request, [&token] { return isSet(token); });
    // A stalled or dripping server fails like a broken stream.
    const auto window = std::chrono::milliseconds(timeouts.slow_body_ms);
    auto window_start = std::chrono::steady_clock::now();
    std::uint64_t window_bytes = 0;
    for (;;) {
      // One chunk: as much as fits in the buffer, gathered from WinHTTP's
      // smaller reads, ending early at the end of the body, on an error, on
      // cancellation or on a body too slow to be waited for.
      DWORD filled = 0;
      bool read_failed = false;
      bool end_of_body = false;
      bool cancelled = false;
      while (filled < kNetworkBufferBytes) {
        if (isSet(token)) {
          cancelled = true;
          break;
        }
        DWORD got = 0;
        if (!net::readAvailable(object.request.get(), buffer.get() + filled, kNetworkBufferBytes - filled, &got)) {
          read_failed = true;
          break;
        }
        if (got == 0) {
          end_of_body = true;
          break;
        }
        filled += got;
        window_bytes += got;
        const auto now = std::chrono::steady_clock::now();
        if (now - window_start >= window) {
          if (window_bytes < timeouts.slow_body_bytes) {
            read_failed = true;
            break;
          }
          window_start = now;
          window_bytes = 0;
        }
      }
      if (filled > 0) {
        if (offset + filled > size) {
          FlushFileBuffers(file.get());
          return failed(resumed, "download exceeded the signed file size");
        }
        // Bytes received before a failure or a cancellation are kept for
        // the next resume.
        if (!writeAll(file.get(), buffer.get(), filled)) return failed(resumed, "partial download write failed");
        offset += filled;
        if (progress) progress(offset, size);
      }
      if (cancelled || ((read_failed || filled > 0) && isSet(token))) {
        FlushFileBuffers(file.get());
        return outcome(DownloadStatus::Cancelled, resumed);
      }
      if (read_failed) {
        FlushFileBuffers(file.get());
        return failed(resumed, "download stream read failed");
      }
      if (end_of_body) break;
    }
  }

  const bool flushed = FlushFileBuffers(file.get()) != FALSE;
  file.reset();
  object.close();
  if (!flushed || offset != size) return failed(resumed, "download size does not match the signed manifest");

  auto digest = computeFileSha256(partial);
  if (!digest || *digest != request.file.sha256) {
    return failed(resumed, "download SHA-256 does not match the signed manifest");
  }
  if (!promote(partial, request.destination)) return failed(resumed, "verified download could not be promoted");
  return outcome(DownloadStatus::Completed, resumed);
}
}  // namespace

DownloadResult downloadVerifiedFile(const FileDownloadRequest& request, const CancellationToken& token,
                                    const ProgressCallback& progress, const DownloadTimeouts& timeouts) noexcept {
  try {
    return download(request, token, progress, timeouts);
  } catch (...) {
    return failed(false, "download stream read failed");
  }
}

}  // namespace kaldo::download
