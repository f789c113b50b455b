/*
 * Performs one GET per call over WinHTTP. send wraps exchange, which checks the request, gets a
 * connection from the pool or from a session opened for this call, opens a request handle, puts a
 * watch on it, sends it and feeds the body to a sink in a read loop. Without a caller's sink the
 * body goes through BoundedBody, so both cases use that one loop. Calls on several threads meet in
 * the pool, whose mutex guards the cached sessions and connections. A failure comes back as an
 * HttpResult that names the step.
 */
#include <windows.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "net/http_transport.h"
#include "base/text.h"
#include "net/request_watch_win.h"
#include "net/winhttp_session_win.h"

namespace kaldo::http {

std::string windowsErrorText(std::string_view operation) noexcept {
  // Read before the strings below are built, since an allocation may change the thread's
  // last-error value.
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
constexpr const char* kInternalText = "HTTP request failed with an internal error";

HttpResult failure(HttpFailure step, std::string message) {
  HttpResult result;
  result.failure = step;
  result.message = std::move(message);
  return result;
}

// Right after the failing call: the text carries its last error.
HttpResult windowsFailure(HttpFailure step, std::string_view operation) {
  // Kept for the numeric field: building the text may change the thread's value.
  const DWORD error = GetLastError();
  HttpResult result = failure(step, windowsErrorText(operation));
  result.windows_error = error;
  return result;
}

// Takes the step that openSession reported: kSession names WinHttpOpen, and any other step is put
// down to WinHttpSetTimeouts.
HttpResult sessionFailure(HttpFailure step) {
  return windowsFailure(step, step == HttpFailure::kSession ? "WinHttpOpen" : "WinHttpSetTimeouts");
}

// Names the proxy the player set (never credentials) when the route has one
// by name; an automatic route's proxy is WinHTTP's to know.
HttpResult proxyAuthenticationFailure(const net::ProxyChoice& proxy) {
  std::string text = "proxy server";
  if (proxy.route == net::ProxyRoute::kNamed) {
    if (auto name = wideToUtf8(proxy.proxy)) text += " " + *name;
  }
  return failure(HttpFailure::kProxyAuthentication, text + " requires authentication (HTTP 407)");
}

// One cached connection with the proxy choice it was opened under, so that a later hit can report
// the proxy without choosing again.
struct Target {
  std::wstring host;
  std::uint16_t port = 0;
  bool secure = false;
  net::ProxyChoice proxy;
  win::WinHttpHandle handle;
};

// One session per distinct proxy choice; targets whose choices compare equal share it.
struct Route {
  net::ProxyChoice proxy;
  win::WinHttpHandle session;
};
}  // namespace

struct WinHttpTransport::Pool {
  ~Pool() {
    // Connections close before the sessions they were opened from.
    targets.clear();
    routes.clear();
  }

  // The connection handle for the URL's host, port and scheme, made on first
  // use and owned here; null with *failed set. The proxy settings are read
  // once per run; each route gets a session of its own.
  HINTERNET connectionFor(const net::CrackedUrl& url, const HttpTimeouts& timeouts, net::ProxyChoice* proxy,
                          HttpResult* failed) {
    // Held until the new entry is stored, so two threads that ask for the same new host cannot
    // both open a connection for it.
    std::lock_guard lock(mutex);
    for (const Target& t : targets) {
      // All three must match: http and https on one host, or two ports of it, get separate
      // connections.
      if (t.port == url.port && t.secure == url.secure && t.host == url.host) {
        *proxy = t.proxy;
        return t.handle.get();
      }
    }
    if (!settings) settings = net::readUserProxySettings();
    Target target;
    target.host = url.host;
    target.port = url.port;
    target.secure = url.secure;
    target.proxy = net::chooseProxy(*settings, url.host, url.secure);
    HINTERNET session = nullptr;
    for (const Route& r : routes) {
      if (r.proxy == target.proxy) session = r.session.get();
    }
    if (!session) {
      HttpFailure step = HttpFailure::kNone;
      Route route{target.proxy, net::openSession(timeouts, target.proxy, &step)};
      if (!route.session) {
        *failed = sessionFailure(step);
        return nullptr;
      }
      session = route.session.get();
      // Stored before the connect is tried, so if that fails the next call with the same proxy
      // choice still finds the session.
      routes.push_back(std::move(route));
    }
    target.handle.reset(WinHttpConnect(session, url.host.c_str(), url.port, 0));
    if (!target.handle) {
      *failed = windowsFailure(HttpFailure::kConnect, "WinHttpConnect");
      return nullptr;
    }
    *proxy = target.proxy;
    // Only a connection that opened is cached; after a failed connect the next call for this host
    // tries again.
    targets.push_back(std::move(target));
    return targets.back().handle.get();
  }

  // Outlives every watch: no call runs while the transport is destroyed.
  net::RequestWatcher watcher;
  std::mutex mutex;
  std::optional<net::ProxySettings> settings;
  std::vector<Route> routes;
  std::vector<Target> targets;
};

namespace {

// The four headers the check reads, by their query ids; the request's own
// names follow, queried by name.
void captureHeaders(HINTERNET handle, const std::vector<std::string>& also, HttpResponse& response) {
  struct Captured {
    DWORD info;
    const char* name;
  };
  static constexpr std::array<Captured, 4> kCaptured{{{WINHTTP_QUERY_CONTENT_TYPE, "Content-Type"},
                                                      {WINHTTP_QUERY_ETAG, "ETag"},
                                                      {WINHTTP_QUERY_LOCATION, "Location"},
                                                      {WINHTTP_QUERY_RETRY_AFTER, "Retry-After"}}};
  for (const auto& captured : kCaptured) {
    if (auto value = net::queryHeaderText(handle, captured.info)) {
      response.headers.push_back({captured.name, std::move(*value)});
    }
  }
  for (const std::string& name : also) {
    const auto wide = utf8ToWide(name);
    // A name that does not convert is skipped and does not fail the exchange.
    if (!wide) continue;
    if (auto value = net::queryHeaderText(handle, WINHTTP_QUERY_CUSTOM, wide->c_str())) {
      response.headers.push_back({name, std::move(*value)});
    }
  }
}

// The body into the response, bounded by the request's limit.
class BoundedBody final : public BodySink {
 public:
  BoundedBody(std::string& body, std::uint64_t limit) : body_(body), limit_(limit) {}
  bool acceptHead(const HttpResponse&) noexcept override { return true; }
  std::span<char> space() noexcept override { return {buffer_.get(), kReadBufferBytes}; }
  bool received(std::size_t bytes) noexcept override {
    // Checked before the append, so the body never grows past the limit and nothing of the read
    // that would overflow it is kept. With a limit of 100000, a first read of 65536 bytes fits,
    // and a second of 40000 is refused because 105536 is too many.
    if (body_.size() + bytes > limit_) {
      too_large_ = true;
      return false;
    }
    try {
      // The append may allocate, and an exception must not leave a noexcept function. The flag
      // lets exchange report an internal error instead of a refusal by the reader.
      body_.append(buffer_.get(), bytes);
      return true;
    } catch (...) {
      out_of_memory_ = true;
      return false;
    }
  }
  [[nodiscard]] bool tooLarge() const { return too_large_; }
  [[nodiscard]] bool outOfMemory() const { return out_of_memory_; }

 private:
  std::string& body_;
  std::uint64_t limit_;
  // One buffer serves every read: space hands out its start each time, so received must copy the
  // bytes out before the next read.
  std::unique_ptr<char[]> buffer_ = std::make_unique_for_overwrite<char[]>(kReadBufferBytes);
  bool too_large_ = false;
  bool out_of_memory_ = false;
};

HttpResult exchange(const HttpRequest& request, const HttpTimeouts& timeouts, WinHttpTransport::Pool* pool);

}  // namespace

WinHttpTransport::WinHttpTransport() noexcept = default;

WinHttpTransport::WinHttpTransport(const HttpTimeouts& timeouts, Reuse reuse) noexcept : timeouts_(timeouts) {
  if (reuse != Reuse::kSessionAndConnections) return;
  try {
    pool_ = std::make_unique<Pool>();
  } catch (...) {
    // Without the pool every call opens its own session, which only costs time.
  }
}

WinHttpTransport::~WinHttpTransport() = default;

namespace {

HttpResult exchange(const HttpRequest& request, const HttpTimeouts& timeouts, WinHttpTransport::Pool* pool) {
  using win::WinHttpHandle;
  // A limit left at its default of 0 is refused, not taken as unlimited.
  if (!request.sink && (request.max_response_bytes == 0 || request.max_response_bytes > kMaxResponseLimit)) {
    return failure(HttpFailure::kInvalidRequest, "HTTP response size limit is invalid");
  }
  if (request.url.empty() || request.url.size() > 2147483647u || !kaldo::utf8ToWide(request.url)) {
    return failure(HttpFailure::kInvalidRequest, "HTTP URL is not valid UTF-8");
  }
  auto url = net::crackHttpUrl(request.url);
  if (!url) return failure(HttpFailure::kInvalidRequest, "HTTP URL is invalid or contains credentials");

  // Handles are declared in opening order so that they close in the reverse
  // order: request, connection, session. A pooled connection stays open.
  WinHttpHandle session;
  WinHttpHandle own_connection;
  HINTERNET connection = nullptr;
  net::ProxyChoice proxy;
  if (pool) {
    HttpResult failed;
    // The pool keeps ownership of this handle, so it is held raw here and must not be closed by
    // this call.
    connection = pool->connectionFor(*url, timeouts, &proxy, &failed);
    if (!connection) return failed;
  } else {
    proxy = net::chooseProxy(net::readUserProxySettings(), url->host, url->secure);
    HttpFailure step = HttpFailure::kNone;
    session = net::openSession(timeouts, proxy, &step);
    if (!session) return sessionFailure(step);
    own_connection.reset(WinHttpConnect(session.get(), url->host.c_str(), url->port, 0));
    if (!own_connection) return windowsFailure(HttpFailure::kConnect, "WinHttpConnect");
    connection = own_connection.get();
  }
  WinHttpHandle handle(WinHttpOpenRequest(connection, L"GET", url->path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, url->secure ? WINHTTP_FLAG_SECURE : 0));
  if (!handle) return windowsFailure(HttpFailure::kOpenRequest, "WinHttpOpenRequest");
  if (!net::applyRequestPolicy(handle.get(), timeouts.receive_ms)) {
    return windowsFailure(HttpFailure::kOptions, "WinHttpSetOption");
  }

  std::string header_error;
  auto block = buildRequestHeaderBlock(request.headers, &header_error);
  if (!block) return failure(HttpFailure::kInvalidRequest, header_error);

  const std::stop_token stop = request.stop;
  const std::function<bool()>& flag = request.cancelled;
  const auto asked_to_end = [&stop, &flag] { return stop.stop_requested() || (flag && flag()); };
  std::function<bool()> should_end;
  // Stays empty when the request has neither a stop token that can fire nor a cancel function.
  if (stop.stop_possible() || flag) should_end = asked_to_end;
  // Declared after the handle: it ends (and gives the handle up) first.
  std::optional<net::RequestWatch> watch;
  if (pool) {
    watch.emplace(pool->watcher, handle, std::move(should_end));
  } else {
    watch.emplace(handle, std::move(should_end));
  }
  // After a failed call only: the watcher ends a request only once the
  // caller asked, which the loop reads between calls without a lock.
  const auto cancelled = [&] { return asked_to_end() || watch->ended(); };
  const auto readFailure = [&](HttpFailure step, std::string_view operation) {
    // The Windows error is taken first, because the checks in cancelled may change it. A request
    // closed under a blocked call also fails with a Windows error, and this is where that becomes
    // kCancelled instead of looking like a network fault.
    HttpResult failed = windowsFailure(step, operation);
    return cancelled() ? failure(HttpFailure::kCancelled, kCancelledText) : failed;
  };

  // The header length is counted in characters, not bytes. The response is waited for only if the
  // send succeeded.
  if (!WinHttpSendRequest(handle.get(), block->c_str(), static_cast<DWORD>(block->size()), WINHTTP_NO_REQUEST_DATA, 0,
                          0, 0) ||
      !WinHttpReceiveResponse(handle.get(), nullptr)) {
    return readFailure(HttpFailure::kExchange, "HTTP request");
  }
  auto status = net::queryStatusCode(handle.get());
  if (!status) return readFailure(HttpFailure::kStatus, "HTTP status query");
  // On a direct route there is no proxy to blame, so a 407 is returned as an ordinary response
  // with its status.
  if (*status == 407 && proxy.route != net::ProxyRoute::kDirect) return proxyAuthenticationFailure(proxy);

  HttpResult result;
  result.response.emplace();
  HttpResponse& response = *result.response;
  response.status = *status;
  captureHeaders(handle.get(), request.also_capture, response);

  std::optional<BoundedBody> bounded;
  BodySink* sink = request.sink;
  // The reader is declared outside this branch so that the pointer stays valid through the loop
  // and its flags can be asked after a refusal. It writes straight into the result's body.
  if (!sink) sink = &bounded.emplace(response.body, request.max_response_bytes);
  if (!sink->acceptHead(response)) return result;
  for (;;) {
    // Asked before every read, so a stop between two reads ends the exchange without waiting for
    // more bytes. What was read so far is dropped with the result.
    if (asked_to_end()) return failure(HttpFailure::kCancelled, kCancelledText);
    const std::span<char> space = sink->space();
    DWORD got = 0;
    // WinHTTP takes a 32-bit size. Without the clamp, a span of 4294967296 bytes would be cut to 0
    // and the read would have no room.
    const DWORD capacity = static_cast<DWORD>(std::min<std::size_t>(space.size(), 0xFFFFFFFFu));
    if (!net::readAvailable(handle.get(), space.data(), capacity, &got)) {
      return readFailure(HttpFailure::kRead, "WinHttpReadData");
    }
    // A space is never empty, so zero bytes means the end of the body and not a lack of room.
    if (got == 0) break;
    if (!sink->received(got)) {
      // Only the built-in reader can say why it refused; a refusal by the caller's own sink falls
      // through to kStopped.
      if (bounded && bounded->tooLarge()) {
        return failure(HttpFailure::kTooLarge, "HTTP response exceeded its size limit");
      }
      if (bounded && bounded->outOfMemory()) return failure(HttpFailure::kInternal, kInternalText);
      return failure(HttpFailure::kStopped, "HTTP response body was refused by its reader");
    }
  }
  return result;
}
}  // namespace

HttpResult WinHttpTransport::send(const HttpRequest& request) noexcept {
  // Strings, vectors and the caller's cancel function may throw inside exchange. Unwinding closes
  // the handles this call owns, and the caller gets kInternal.
  try {
    return exchange(request, timeouts_, pool_.get());
  } catch (...) {
    return failure(HttpFailure::kInternal, kInternalText);
  }
}

}  // namespace kaldo::http
