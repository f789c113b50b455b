/*
 * Carries out one blocking HTTP GET through WinHTTP and returns either a response or a message
 * that says what failed. Each call opens its own session, connection and request, so a send leaves
 * no connection behind for the next one. The limit and URL are checked before WinHTTP is touched;
 * then the request is sent under a watch that can end a blocked call, and status, selected headers
 * and body are read in that order. The HTTP status is not judged here: a 404 or 500 still comes
 * back as a response.
 */
#include <windows.h>

#include <array>
#include <functional>
#include <memory>

#include "net/http_transport.h"
#include "base/text.h"
#include "net/request_watch_win.h"
#include "net/winhttp_session_win.h"

namespace kaldo::http {

// Must run directly after the failing call: the error code is thread state that a later Windows
// call may overwrite. It is read before the string is built, because allocation could change it.
// Empty when the text cannot be allocated.
std::string windowsErrorText(std::string_view operation) noexcept {
  const DWORD error = GetLastError();
  try {
    return std::string(operation) + " failed with Windows error " + std::to_string(error);
  } catch (...) {
    return std::string();
  }
}

namespace {
constexpr DWORD kReadBufferBytes = 65536;
constexpr const char* kCancelledText = "HTTP request was cancelled";

HttpResult failure(std::string message) {
  HttpResult result;
  result.message = std::move(message);
  return result;
}

HttpResult exchange(const HttpRequest& request, const HttpTimeouts& timeouts) {
  using win::WinHttpHandle;
  if (request.max_response_bytes == 0 || request.max_response_bytes > kMaxResponseLimit) {
    return failure("HTTP response size limit is invalid");
  }
  // The size is tested before the conversion runs. An empty or overlong URL gets the same message
  // as bad UTF-8.
  if (request.url.empty() || request.url.size() > 2147483647u || !kaldo::utf8ToWide(request.url)) {
    return failure("HTTP URL is not valid UTF-8");
  }
  auto url = net::crackHttpUrl(request.url);
  if (!url) return failure("HTTP URL is invalid or contains credentials");

  // Handles are declared in opening order so that they close in the reverse
  // order: request, connection, session.
  WinHttpHandle session(WinHttpOpen(net::kUserAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return failure(windowsErrorText("WinHttpOpen"));
  // Set on the session before the connection and request are opened from it, so that they apply to
  // both.
  if (!WinHttpSetTimeouts(session.get(), timeouts.resolve_ms, timeouts.connect_ms, timeouts.send_ms,
                          timeouts.receive_ms)) {
    return failure(windowsErrorText("WinHttpSetTimeouts"));
  }
  WinHttpHandle connection(WinHttpConnect(session.get(), url->host.c_str(), url->port, 0));
  if (!connection) return failure(windowsErrorText("WinHttpConnect"));
  WinHttpHandle handle(WinHttpOpenRequest(connection.get(), L"GET", url->path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, url->secure ? WINHTTP_FLAG_SECURE : 0));
  if (!handle) return failure(windowsErrorText("WinHttpOpenRequest"));
  if (!net::applyRequestPolicy(handle.get(), timeouts.receive_ms)) return failure(windowsErrorText("WinHttpSetOption"));

  std::string header_error;
  auto block = buildRequestHeaderBlock(request.headers, &header_error);
  if (!block) return failure(header_error);

  // Declared after the handle: it ends (and gives the handle up) first.
  std::stop_token stop = request.stop;
  // A token that can never be stopped gives an empty function, and the watch then starts no
  // thread.
  net::RequestWatch watch(handle, stop.stop_possible() ? std::function<bool()>([stop] { return stop.stop_requested(); })
                                                      : std::function<bool()>());
  // Asks both sources: the token may be set before the watcher's next poll, and ended() tells that
  // the handle is already closed.
  const auto cancelled = [&] { return stop.stop_requested() || watch.ended(); };

  if (!WinHttpSendRequest(handle.get(), block->c_str(), static_cast<DWORD>(block->size()), WINHTTP_NO_REQUEST_DATA, 0,
                          0, 0) ||
      !WinHttpReceiveResponse(handle.get(), nullptr)) {
    // The error text is taken before cancelled() runs, since its locking and callbacks could
    // replace the last error.
    std::string error = windowsErrorText("HTTP request");
    return failure(cancelled() ? kCancelledText : std::move(error));
  }
  auto status = net::queryStatusCode(handle.get());
  if (!status) {
    std::string error = windowsErrorText("HTTP status query");
    return failure(cancelled() ? kCancelledText : std::move(error));
  }

  HttpResponse response;
  response.status = *status;
  struct Captured {
    DWORD info;
    const char* name;
  };
  // Only headers listed here reach callers, under these names; one without a value is left out
  // rather than added empty.
  static constexpr std::array<Captured, 4> kCaptured{{{WINHTTP_QUERY_CONTENT_TYPE, "Content-Type"},
                                                      {WINHTTP_QUERY_ETAG, "ETag"},
                                                      {WINHTTP_QUERY_LOCATION, "Location"},
                                                      {WINHTTP_QUERY_RETRY_AFTER, "Retry-After"}}};
  for (const auto& captured : kCaptured) {
    if (auto value = net::queryHeaderText(handle.get(), captured.info)) {
      response.headers.push_back({captured.name, std::move(*value)});
    }
  }

  auto buffer = std::make_unique_for_overwrite<char[]>(kReadBufferBytes);
  for (;;) {
    if (cancelled()) return failure(kCancelledText);
    DWORD got = 0;
    if (!net::readAvailable(handle.get(), buffer.get(), kReadBufferBytes, &got)) {
      std::string error = windowsErrorText("WinHttpReadData");
      return failure(cancelled() ? kCancelledText : std::move(error));
    }
    if (got == 0) break;
    // Tested before appending, so the body never grows past the limit; reaching it exactly is
    // allowed. With a limit of 100000, a read of 65536 fits, and 40000 more would make 105536 and
    // fails the whole request.
    if (response.body.size() + got > request.max_response_bytes) {
      return failure("HTTP response exceeded its size limit");
    }
    response.body.append(buffer.get(), got);
  }
  HttpResult result;
  result.response = std::move(response);
  return result;
}
}  // namespace

HttpResult WinHttpTransport::send(const HttpRequest& request) noexcept {
  try {
    return exchange(request, timeouts_);
  } catch (...) {
    return failure("HTTP request failed with an internal error");
  }
}

}  // namespace kaldo::http
