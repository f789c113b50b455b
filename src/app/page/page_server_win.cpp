// One thread serves every connection of the page server, so a client can
// only ever hold a connection slot, never the thread the page needs.
#define FD_SETSIZE 128  // the held connections, the stream, the listener and the wake socket fit
#include "app/page/page_server_win.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "app/page/page_http.h"
#include "app/page/webview_bridge_js.h"
#include "base/base64url.h"
#include "base/file_io.h"
#include "base/text.h"
#include "base/tree_walk_win.h"
#include "base/unique_handle_win.h"

namespace kaldo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kPageFileLimit = 16u * 1024 * 1024;
// A page that stops reading its stream loses it instead of growing memory.
constexpr std::size_t kStreamBacklogLimit = 8u * 1024 * 1024;
constexpr std::size_t kDrainLimit = 65536;
constexpr auto kIdleWait = std::chrono::milliseconds(250);

using Socket = win::Socket;

bool setNonBlocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

HRESULT socketError() { return HRESULT_FROM_WIN32(static_cast<DWORD>(WSAGetLastError())); }

std::optional<std::string> randomToken() {
  unsigned char random[32];
  if (BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) return std::nullopt;
  std::string token = encodeBase64Url(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
  SecureZeroMemory(random, sizeof random);
  return token;
}

enum class Phase {
  Head,    // reading the request head
  Body,    // reading a message body
  Answer,  // sending the answer
  Drain,   // answer sent and our side shut: reading what the client still sends
  Stream,  // the page's event stream
};

struct Connection {
  Socket socket;
  Phase phase = Phase::Head;
  Clock::time_point deadline;
  std::string in;
  std::string out;
  std::size_t sent = 0;
  std::size_t drained = 0;
  PageRequest request;
  bool peer_done = false;  // the client shut its side: nothing more to read
  bool closed = false;
};

}  // namespace

// Reads a regular file of the page folder through the tree walker, so that
// no link and no name Win32 would alter inside the folder leads elsewhere.
int readPageFile(const std::wstring& folder, const std::string& relative, std::string& out) {
  if (folder.empty()) return 404;
  const auto wide = utf8ToWide(relative);
  if (!wide) return 404;
  const tree::Opened root = tree::openRoot(folder);
  if (!root.ok()) return 404;
  const tree::Opened file =
      tree::openBelow(*root.node, *wide, tree::OpenMode{GENERIC_READ | FILE_READ_ATTRIBUTES, FILE_SHARE_READ});
  if (!file.ok() || file.node->isDirectory()) return 404;
  if (GetFileType(file.node->handle.get()) != FILE_TYPE_DISK) return 404;
  FileReadResult read = readOpenFileBounded(file.node->handle.get(), kPageFileLimit);
  if (!read.ok()) return 500;
  out = std::move(read.bytes);
  return 200;
}

struct PageServer::Impl {
  // --- the owner's thread only ---
  bool wsa_started = false;
  std::wstring origin;
  MessageHandler on_message;
  StreamHandler on_stream;
  StreamHandler on_closed;
  StreamHandler on_launch_refused;
  PageServerLimits limits;
  Socket listener;
  Socket wake_in;   // UDP, in the select set
  Socket wake_out;  // UDP, connected to wake_in
  std::uint16_t port = 0;
  std::string secret;
  std::thread thread;
  std::atomic<bool> stopping{false};

  // Shared with the callers' threads, under `mutex`.
  std::mutex mutex;
  std::wstring folder;
  std::string launch_token;
  std::string launch_target;
  bool page_connected = false;
  std::deque<std::string> outbox;

  // Server thread only.
  std::list<Connection> connections;  // oldest first
  Connection* stream = nullptr;

  void wake() {
    const char byte = 0;
    send(wake_out.get(), &byte, 1, 0);
  }

  void queueAnswer(Connection& c, std::string bytes) {
    c.out = std::move(bytes);
    c.sent = 0;
    c.phase = Phase::Answer;
    c.deadline = Clock::now() + limits.answer;
    onWritable(c);  // most answers fit the socket's buffer: no wait for the next round
  }

  void refuse(Connection& c, int status) { queueAnswer(c, pageResponseHead(status, "", 0)); }

  void startDrain(Connection& c) {
    shutdown(c.socket.get(), SD_SEND);
    c.phase = Phase::Drain;
    c.deadline = Clock::now() + limits.drain;
  }

  // A stream replaced by a newer one is no longer `stream`: only the page's
  // current stream ending tells the owner.
  void endStream(Connection& c) {
    if (stream != &c) return;
    stream = nullptr;
    {
      std::lock_guard lock(mutex);
      page_connected = false;
      outbox.clear();
    }
    if (on_closed && !stopping.load()) on_closed();
  }

  void close(Connection& c) {
    endStream(c);
    c.closed = true;
    c.socket.reset();
  }

  void adoptStream(Connection& c) {
    if (stream != nullptr) {
      // The older page's stream ends; what it still had to take is dropped.
      Connection& old = *stream;
      stream = nullptr;
      old.out.clear();
      old.sent = 0;
      startDrain(old);
    }
    c.phase = Phase::Stream;
    c.out = pageEventStreamHead();
    c.sent = 0;
    stream = &c;
    {
      std::lock_guard lock(mutex);
      outbox.clear();  // what was meant for the page before is not for this one
      page_connected = true;
    }
    onWritable(c);
    if (on_stream && stream == &c) on_stream();
  }

  void launch(Connection& c) {
    std::string target;
    bool live = false;
    bool page_there = false;
    {
      std::lock_guard lock(mutex);
      live = !launch_token.empty() && equalsInConstantTime(c.request.launch_token, launch_token);
      if (live) {
        launch_token.clear();  // spent
        target = launch_target;
      }
      page_there = page_connected;
    }
    if (!live) {
      // With no page connected this may be the player's browser, left out
      // by whoever spent its token first: the owner can open the page anew.
      if (!page_there && on_launch_refused && !stopping.load()) on_launch_refused();
      return refuse(c, 403);
    }
    queueAnswer(c, pageLaunchAnswer(target, secret, port));
  }

  void serveFile(Connection& c) {
    std::wstring root;
    {
      std::lock_guard lock(mutex);
      root = folder;
    }
    std::string body;
    const int status = readPageFile(root, c.request.relative_path, body);
    if (status != 200) return refuse(c, status);
    queueAnswer(c, pageResponseHead(200, pageContentType(c.request.relative_path), body.size()) + body);
  }

  void deliverMessage(Connection& c) {
    if (c.in.size() != c.request.body_length) return refuse(c, 400);
    const std::string& body = c.in;
    WebMessage message;
    const auto source = utf8ToWide(c.request.origin + c.request.path);
    if (!source) return refuse(c, 400);
    message.source = *source;
    if (c.request.body_is_string) {
      if (body.empty()) {
        message.text = std::wstring();
      } else {
        auto text = utf8ToWide(body);
        if (!text) return refuse(c, 400);
        message.text = std::move(*text);
      }
    }
    // Handed over before the answer, so that the page's next command cannot
    // overtake this one.
    if (on_message) on_message(std::move(message));
    refuse(c, 204);
  }

  void route(Connection& c, std::size_t head_end) {
    c.request = routePageRequest(std::string_view(c.in).substr(0, head_end), secret, port);
    c.in.erase(0, head_end);
    switch (c.request.route) {
      case PageRoute::Refused:
        return refuse(c, c.request.status);
      case PageRoute::Launch:
        return launch(c);
      case PageRoute::Bridge: {
        const std::string_view script = kWebViewBridgeScript;
        return queueAnswer(c, pageResponseHead(200, pageContentType(kPageBridgeName), script.size()) +
                                  std::string(script));
      }
      case PageRoute::File:
        return serveFile(c);
      case PageRoute::Events:
        return adoptStream(c);
      case PageRoute::Message:
        c.phase = Phase::Body;
        c.deadline = Clock::now() + limits.body;
        if (c.in.size() >= c.request.body_length) deliverMessage(c);
        return;
    }
  }

  void onReadable(Connection& c) {
    char buffer[4096];
    const int got = recv(c.socket.get(), buffer, sizeof buffer, 0);
    if (got < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return;
    if (got <= 0) {
      // The client is gone or has shut its side: nothing left to answer.
      if (c.phase == Phase::Answer && got == 0) {
        c.peer_done = true;  // a half-close still takes its answer
        return;
      }
      return close(c);
    }
    const std::string_view bytes(buffer, static_cast<std::size_t>(got));
    switch (c.phase) {
      case Phase::Head: {
        const std::size_t search_from = c.in.size() >= 3 ? c.in.size() - 3 : 0;
        c.in.append(bytes);
        const std::size_t end = c.in.find("\r\n\r\n", search_from);
        if (end == std::string::npos) {
          if (c.in.size() > kPageRequestHeadLimit) refuse(c, 431);
          return;
        }
        if (end + 4 > kPageRequestHeadLimit) return refuse(c, 431);
        return route(c, end + 4);
      }
      case Phase::Body:
        c.in.append(bytes);
        if (c.in.size() >= c.request.body_length) deliverMessage(c);
        return;
      case Phase::Answer:
      case Phase::Drain:
        // The rest of a request answered regardless: read and dropped, up to a bound.
        c.drained += bytes.size();
        if (c.drained > kDrainLimit) close(c);
        return;
      case Phase::Stream:
        return;
    }
  }

  void onWritable(Connection& c) {
    while (c.sent < c.out.size()) {
      const int chunk = static_cast<int>(std::min<std::size_t>(c.out.size() - c.sent, 1 << 20));
      const int n = send(c.socket.get(), c.out.data() + c.sent, chunk, 0);
      if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) break;
      if (n <= 0) return close(c);
      c.sent += static_cast<std::size_t>(n);
    }
    if (c.sent == c.out.size()) {
      c.out.clear();
      c.sent = 0;
      // Closing with unread request bytes would reset the connection and
      // lose the answer: our side is shut, the client's is read to its end.
      if (c.phase == Phase::Answer) startDrain(c);
    } else if (c.sent > (1u << 20)) {
      c.out.erase(0, c.sent);
      c.sent = 0;
    }
  }

  void takeOutbox() {
    std::deque<std::string> events_for_page;
    {
      std::lock_guard lock(mutex);
      events_for_page.swap(outbox);
    }
    if (stream == nullptr) return;
    for (const std::string& text : events_for_page) stream->out += pageEvent(text);
    if (stream->out.size() - stream->sent > kStreamBacklogLimit) return close(*stream);
    if (!events_for_page.empty()) onWritable(*stream);
  }

  void acceptAll() {
    while (true) {
      Socket s(accept(listener.get(), nullptr, nullptr));
      if (!s.valid()) return;  // WSAEWOULDBLOCK: no more waiting, or a failed accept
      if (!setNonBlocking(s.get())) continue;
      connections.remove_if([](const Connection& c) { return c.closed; });
      std::size_t held = connections.size() - (stream != nullptr ? 1 : 0);
      while (held >= limits.connections) {
        // Make room: the oldest connection that has not sent its head yet,
        // otherwise the oldest of all; never the page's stream.
        auto victim = std::find_if(connections.begin(), connections.end(),
                                   [](const Connection& c) { return c.phase == Phase::Head; });
        if (victim == connections.end()) {
          victim = std::find_if(connections.begin(), connections.end(),
                                [this](const Connection& c) { return &c != stream; });
        }
        if (victim == connections.end()) break;
        close(*victim);
        connections.erase(victim);
        --held;
      }
      Connection& c = connections.emplace_back();
      c.socket = std::move(s);
      c.deadline = Clock::now() + limits.head;
      onReadable(c);  // the request often came with the connection
    }
  }

  void run() {
    while (!stopping.load()) {
      connections.remove_if([](const Connection& c) { return c.closed; });
      fd_set readable;
      fd_set writable;
      FD_ZERO(&readable);
      FD_ZERO(&writable);
      FD_SET(listener.get(), &readable);
      FD_SET(wake_in.get(), &readable);
      auto next = Clock::now() + kIdleWait;
      for (Connection& c : connections) {
        if (!c.peer_done) FD_SET(c.socket.get(), &readable);
        if (c.sent < c.out.size()) FD_SET(c.socket.get(), &writable);
        if (c.phase != Phase::Stream) next = std::min(next, c.deadline);
      }
      const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(next - Clock::now());
      timeval timeout{};
      const long long micros = std::max<long long>(0, wait.count());
      timeout.tv_sec = static_cast<long>(micros / 1000000);
      timeout.tv_usec = static_cast<long>(micros % 1000000);
      const int ready = select(0, &readable, &writable, nullptr, &timeout);
      if (stopping.load()) break;
      if (ready == SOCKET_ERROR) {
        Sleep(10);  // never spin on a persistent failure
        continue;
      }
      if (FD_ISSET(wake_in.get(), &readable)) {
        char drain[64];
        while (recv(wake_in.get(), drain, sizeof drain, 0) > 0) {
        }
      }
      takeOutbox();
      for (Connection& c : connections) {
        if (!c.closed && FD_ISSET(c.socket.get(), &readable)) onReadable(c);
        if (!c.closed && FD_ISSET(c.socket.get(), &writable)) onWritable(c);
      }
      const auto now = Clock::now();
      for (Connection& c : connections) {
        if (!c.closed && c.phase != Phase::Stream && now >= c.deadline) close(c);
      }
      if (FD_ISSET(listener.get(), &readable)) acceptAll();
    }
    stream = nullptr;
    connections.clear();
  }
};

PageServer::PageServer() : impl_(std::make_unique<Impl>()) {}

PageServer::~PageServer() {
  stop();
  if (impl_->wsa_started) WSACleanup();
}

HRESULT PageServer::listen() {
  Impl& m = *impl_;
  if (m.listener.valid() || m.thread.joinable()) return E_UNEXPECTED;
  if (!m.wsa_started) {
    WSADATA wsa{};
    const int error = WSAStartup(MAKEWORD(2, 2), &wsa);
    if (error != 0) return HRESULT_FROM_WIN32(static_cast<DWORD>(error));
    m.wsa_started = true;
  }
  Socket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!listener.valid()) return socketError();
  // Nobody else may take over the port while the launcher runs.
  BOOL exclusive = TRUE;
  setsockopt(listener.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
             sizeof exclusive);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0 || !setNonBlocking(listener.get())) {
    return socketError();
  }
  int length = sizeof address;
  if (getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return socketError();

  // The server thread waits in select on this datagram socket too, so that
  // a post or a stop wakes it at once.
  Socket wake_in(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  Socket wake_out(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (!wake_in.valid() || !wake_out.valid()) return socketError();
  sockaddr_in wake_address{};
  wake_address.sin_family = AF_INET;
  wake_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int wake_length = sizeof wake_address;
  if (bind(wake_in.get(), reinterpret_cast<const sockaddr*>(&wake_address), sizeof wake_address) != 0 ||
      getsockname(wake_in.get(), reinterpret_cast<sockaddr*>(&wake_address), &wake_length) != 0 ||
      connect(wake_out.get(), reinterpret_cast<const sockaddr*>(&wake_address), sizeof wake_address) != 0 ||
      !setNonBlocking(wake_in.get()) || !setNonBlocking(wake_out.get())) {
    return socketError();
  }
  auto secret = randomToken();
  if (!secret) return NTE_FAIL;

  m.listener = std::move(listener);
  m.wake_in = std::move(wake_in);
  m.wake_out = std::move(wake_out);
  m.port = ntohs(address.sin_port);
  m.secret = std::move(*secret);
  m.origin = L"http://127.0.0.1:" + std::to_wstring(m.port) + L"/";
  return S_OK;
}

HRESULT PageServer::run(MessageHandler on_message, StreamHandler on_stream, StreamHandler on_closed,
                        PageServerLimits limits) {
  Impl& m = *impl_;
  if (!m.listener.valid() || m.thread.joinable()) return E_UNEXPECTED;
  m.on_message = std::move(on_message);
  m.on_stream = std::move(on_stream);
  m.on_closed = std::move(on_closed);
  m.limits = limits;
  m.limits.connections = std::clamp<std::size_t>(limits.connections, 1, FD_SETSIZE - 8);
  m.stopping.store(false);
  try {
    m.thread = std::thread([&m] { m.run(); });
  } catch (...) {
    stop();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void PageServer::stop() {
  Impl& m = *impl_;
  m.stopping.store(true);
  if (m.thread.joinable()) {
    m.wake();
    m.thread.join();  // it waits in select for at most kIdleWait; every socket closes with it
  }
  m.connections.clear();
  m.listener.reset();
  m.wake_in.reset();
  m.wake_out.reset();
  m.origin.clear();
  std::lock_guard lock(m.mutex);
  m.page_connected = false;
  m.outbox.clear();
}

std::uint16_t PageServer::port() const { return impl_->port; }
const std::string& PageServer::secret() const { return impl_->secret; }
std::wstring PageServer::origin() const { return impl_->origin; }

void PageServer::setLaunchRefusedHandler(StreamHandler handler) { impl_->on_launch_refused = std::move(handler); }

void PageServer::setFolder(const std::wstring& folder) {
  std::lock_guard lock(impl_->mutex);
  impl_->folder = folder;
}

std::string PageServer::issueLaunchPath(const std::string& target) {
  auto token = randomToken();
  if (!token) return {};
  std::lock_guard lock(impl_->mutex);
  impl_->launch_token = *token;
  impl_->launch_target = target;
  return kPageLaunchPrefix + *token;
}

bool PageServer::post(std::string utf8_json) {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mutex);
    if (!m.page_connected || m.stopping.load()) return false;
    m.outbox.push_back(std::move(utf8_json));
  }
  m.wake();
  return true;
}

}  // namespace kaldo
