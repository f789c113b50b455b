/*
 * Serves the page and its messages over loopback HTTP with blocking sockets. One thread accepts
 * connections into a bounded queue, server threads take them out, route and answer them, and a
 * single writer thread owns the open event stream. A stream request's socket is not answered by
 * its server thread but passed through `incoming` to the writer, which then sends what post() has
 * queued. One mutex guards the shared state and is released for sends, receives and handlers. The
 * order is listen, run, stop; once running threads have been stopped, listen refuses.
 */
#include "app/page_server_win.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/page_http.h"
#include "app/webview_bridge_js.h"
#include "base/base64url.h"
#include "base/file_io.h"
#include "base/text.h"
#include "base/tree_walk_win.h"
#include "base/unique_handle_win.h"

namespace kaldo {
namespace {

using Socket = win::Socket;

// Bounds one blocking recv or send on a served connection, so a silent client gives its server
// thread back.
constexpr DWORD kSocketTimeoutMs = 2000;
// A file is held in memory whole before it is sent, because the response head carries its size.
constexpr std::size_t kPageFileLimit = 16u * 1024 * 1024;
// Browsers open spare connections that may stay silent until the timeout:
// a few servers keep one such socket from holding up the page.
constexpr int kServerThreads = 4;
constexpr size_t kWaitingConnectionLimit = 64;
// How often the writer looks whether the page has closed its stream.
constexpr auto kStreamCheckInterval = std::chrono::milliseconds(250);

// send may take only part of the bytes, so the loop drops what was taken and goes on: 2.5 MiB
// needs at least three calls, as one is offered at most 1 MiB. False means the peer is gone or the
// send timed out, possibly after part was sent. Empty input succeeds without a call.
bool sendAll(SOCKET s, std::string_view bytes) {
  while (!bytes.empty()) {
    const int chunk = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20));
    const int sent = send(s, bytes.data(), chunk, 0);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// Ends a connection so that the peer reads the whole answer: closing with
// unread request bytes would reset it instead.
// The page's end of an event stream never sends anything: a readable
// socket means it has closed (or broken) the stream.
bool peerClosed(const Socket& s) {
  // The zero timeout makes select a poll that returns at once. Winsock ignores its first argument.
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s.get(), &readable);
  timeval no_wait{0, 0};
  if (select(0, &readable, nullptr, nullptr, &no_wait) != 1) return false;
  char byte;
  // Peeking leaves a byte in place if there is one; 0 means an orderly close and a negative result
  // a broken connection.
  return recv(s.get(), &byte, 1, MSG_PEEK) <= 0;
}

// Sends the end of the stream first, then discards what the peer still sends until it closes,
// stays silent for 200 ms or has sent 64 KiB. An invalid socket is left alone, which the writer
// relies on when no stream is open yet.
void finish(Socket& s) {
  if (!s.valid()) return;
  shutdown(s.get(), SD_SEND);
  const DWORD short_wait = 200;
  setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&short_wait), sizeof short_wait);
  char discard[4096];
  size_t total = 0;
  while (total < 65536) {
    const int got = recv(s.get(), discard, sizeof discard, 0);
    if (got <= 0) break;
    total += static_cast<size_t>(got);
  }
  s.reset();
}

// For answers without a body. The result of the send is ignored because the connection ends either
// way.
void answer(Socket& s, int status) {
  sendAll(s.get(), pageResponseHead(status, "", 0));
  finish(s);
}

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
  // Pipes and devices are refused too; reading one could block the server thread.
  if (GetFileType(file.node->handle.get()) != FILE_TYPE_DISK) return 404;
  FileReadResult read = readOpenFileBounded(file.node->handle.get(), kPageFileLimit);
  if (!read.ok()) return 500;
  out = std::move(read.bytes);
  return 200;
}

// `listener`, `port`, `secret` and the handlers are read by the threads without the lock. That
// holds because they are set before the threads start and the listener is reset only after all are
// joined.
struct PageServer::Impl {
  // --- the owner's thread only ---
  bool wsa_started = false;
  Socket listener;
  std::uint16_t port = 0;
  std::string secret;
  std::wstring origin;
  MessageHandler on_message;
  StreamHandler on_stream;
  StreamHandler on_closed;
  std::thread acceptor;
  std::thread writer;
  std::vector<std::thread> servers;

  // --- shared with the server threads, under `mutex` ---
  std::mutex mutex;
  // Wakes the writer for a new stream, a queued event or the stop; `accepted_ready` does the same
  // for the server threads.
  std::condition_variable wake;
  bool stopping = false;
  std::wstring folder;
  Socket incoming;             // a new event stream the writer has not adopted yet
  bool page_connected = false; // an event stream is open (the writer owns it)
  std::deque<std::string> outbox;
  std::deque<std::function<void()>> for_ui;
  std::deque<Socket> accepted;  // waiting for a server thread
  std::condition_variable accepted_ready;

  void acceptLoop() {
    while (true) {
      Socket s(accept(listener.get(), nullptr, nullptr));
      {
        std::lock_guard lock(mutex);
        // Checked before the socket itself, so both the connection made by stop() and a failed
        // accept end the loop once stopping is set.
        if (stopping) return;
      }
      if (!s.valid()) {
        Sleep(10);  // a failed accept (e.g. out of buffers) must not spin
        continue;
      }
      std::lock_guard lock(mutex);
      if (accepted.size() >= kWaitingConnectionLimit) continue;  // closed unanswered
      accepted.push_back(std::move(s));
      accepted_ready.notify_one();
    }
  }

  // The lock is dropped while a connection is served, so the server threads work side by side.
  // Connections still queued at the stop are left for stop() to close.
  void serveLoop() {
    std::unique_lock lock(mutex);
    while (true) {
      accepted_ready.wait(lock, [&] { return stopping || !accepted.empty(); });
      if (stopping) return;
      Socket s = std::move(accepted.front());
      accepted.pop_front();
      lock.unlock();
      serve(std::move(s));
      lock.lock();
    }
  }

  // Owns the socket: a plain return closes it without an answer, while answer() and finish() let
  // the peer read the reply first.
  void serve(Socket s) {
    setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&kSocketTimeoutMs),
               sizeof kSocketTimeoutMs);
    setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&kSocketTimeoutMs),
               sizeof kSocketTimeoutMs);
    std::string received;
    size_t head_end = std::string::npos;
    char buffer[4096];
    while (head_end == std::string::npos) {
      if (received.size() > kPageRequestHeadLimit) return answer(s, 431);
      const int got = recv(s.get(), buffer, sizeof buffer, 0);
      if (got <= 0) return;  // closed or too slow: nothing to answer
      // The blank line may be split between two reads, so the search starts three bytes back: with
      // 100 bytes held, it starts at 97.
      const size_t search_from = received.size() >= 3 ? received.size() - 3 : 0;
      received.append(buffer, static_cast<size_t>(got));
      head_end = received.find("\r\n\r\n", search_from);
    }
    head_end += 4;
    // The last read can carry the head past the limit after the check in the loop, so the final
    // length is checked as well.
    if (head_end > kPageRequestHeadLimit) return answer(s, 431);
    const PageRequest request = routePageRequest(std::string_view(received).substr(0, head_end), secret, port);
    switch (request.route) {
      case PageRoute::Refused:
        return answer(s, request.status);
      case PageRoute::Bridge: {
        const std::string_view script = kWebViewBridgeScript;
        if (sendAll(s.get(), pageResponseHead(200, pageContentType(kPageBridgeName), script.size()))) {
          sendAll(s.get(), script);
        }
        return finish(s);
      }
      case PageRoute::File: {
        // The folder is copied under the lock so that reading the file does not hold up the other
        // threads.
        std::wstring root;
        {
          std::lock_guard lock(mutex);
          root = folder;
        }
        std::string body;
        const int status = readPageFile(root, request.relative_path, body);
        if (status != 200) return answer(s, status);
        if (sendAll(s.get(), pageResponseHead(200, pageContentType(request.relative_path), body.size()))) {
          sendAll(s.get(), body);
        }
        return finish(s);
      }
      case PageRoute::Events: {
        std::lock_guard lock(mutex);
        if (stopping) return;
        incoming = std::move(s);  // an older stream still waiting is closed here
        outbox.clear();           // what was meant for the page before is not for this one
        // Set before the writer has adopted the socket, so post() accepts events from here on.
        // They wait in the outbox until the stream's head is sent.
        page_connected = true;
        wake.notify_all();
        return;
      }
      case PageRoute::Message: {
        // Body bytes may have arrived together with the head; only the rest is read here.
        std::string body = received.substr(head_end);
        while (body.size() < request.body_length) {
          const int got = recv(s.get(), buffer, sizeof buffer, 0);
          if (got <= 0) return;
          body.append(buffer, static_cast<size_t>(got));
        }
        // More bytes than announced are refused: 12 received for a body_length of 10 gives 400.
        if (body.size() != request.body_length) return answer(s, 400);
        WebMessage message;
        const auto source = utf8ToWide(request.origin + request.path);
        if (!source) return answer(s, 400);
        message.source = *source;
        if (request.body_is_string) {
          if (body.empty()) {
            message.text = std::wstring();
          } else {
            auto text = utf8ToWide(body);
            if (!text) return answer(s, 400);
            message.text = std::move(*text);
          }
        }
        // Handed over before the answer, so that the page's next command
        // cannot overtake this one.
        on_message(std::move(message));
        return answer(s, 204);
      }
    }
  }

  // With `lock` held: the page's stream is gone and no newer one waits. The
  // handler runs without the lock.
  void streamEnded(std::unique_lock<std::mutex>& lock) {
    // The state is settled before the lock is released, so a post() from the handler returns false
    // instead of deadlocking. Another stream may arrive meanwhile, so callers must look at the
    // shared state afresh afterwards.
    page_connected = false;
    outbox.clear();
    if (!on_closed) return;
    lock.unlock();
    on_closed();
    lock.lock();
  }

  void writeLoop() {
    Socket current;
    std::unique_lock lock(mutex);
    while (true) {
      // False only when the interval passes with nothing to do; that idle moment is when the
      // page's end of the stream is checked. While events flow, a failed send reveals the closed
      // stream instead.
      const bool woken = wake.wait_for(lock, kStreamCheckInterval,
                                       [&] { return stopping || incoming.valid() || !outbox.empty(); });
      if (stopping) break;
      if (!woken) {
        if (!current.valid()) continue;
        lock.unlock();
        const bool closed = peerClosed(current);
        lock.lock();
        if (closed) {
          current.reset();
          if (!incoming.valid()) streamEnded(lock);
        }
        continue;
      }
      // A new stream goes before the outbox, because the queued events are meant for it and must
      // follow its head.
      if (incoming.valid()) {
        Socket next = std::move(incoming);
        lock.unlock();
        finish(current);  // the older page's stream ends
        current = std::move(next);
        const bool ok = sendAll(current.get(), pageEventStreamHead());
        if (!ok) current.reset();
        else on_stream();
        lock.lock();
        // With a newer stream already waiting, page_connected and the outbox belong to that one
        // and must not be cleared.
        if (!ok && !incoming.valid()) streamEnded(lock);
        continue;
      }
      const std::string event = pageEvent(outbox.front());
      outbox.pop_front();
      lock.unlock();
      // The event has already left the outbox, so one that fails to send is lost, not retried on
      // the next stream.
      const bool ok = current.valid() && sendAll(current.get(), event);
      lock.lock();
      if (!ok) {
        current.reset();
        if (!incoming.valid()) streamEnded(lock);
      }
    }
    lock.unlock();
    finish(current);
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      // Set under the mutex, so that no thread can test its wait condition, miss the change and
      // then sleep through the notification.
      stopping = true;
      incoming.reset();
    }
    wake.notify_all();
    accepted_ready.notify_all();
    if (acceptor.joinable()) {
      // A connection of our own wakes the blocking accept.
      Socket wake_up(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (wake_up.valid()) connect(wake_up.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
      acceptor.join();
    }
    if (writer.joinable()) writer.join();
    for (std::thread& t : servers) {
      if (t.joinable()) t.join();
    }
    accepted.clear();
    listener.reset();
  }
};

PageServer::PageServer() : impl_(std::make_unique<Impl>()) {}

PageServer::~PageServer() {
  stop();
  // Must follow stop(), since the sockets have to be closed while Winsock is still loaded. It
  // balances the single WSAStartup in listen().
  if (impl_->wsa_started) WSACleanup();
}

HRESULT PageServer::listen() {
  Impl& m = *impl_;
  // A second listen is refused while a listener is open, and so is one after a stop that ended
  // threads, as `stopping` is never reset.
  if (m.listener.valid() || m.stopping) return E_UNEXPECTED;
  WSADATA wsa{};
  if (!m.wsa_started) {
    const int error = WSAStartup(MAKEWORD(2, 2), &wsa);
    if (error != 0) return HRESULT_FROM_WIN32(static_cast<DWORD>(error));
    m.wsa_started = true;
  }
  Socket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!listener.valid()) return HRESULT_FROM_WIN32(static_cast<DWORD>(WSAGetLastError()));
  // Nobody else may take over the port while the launcher runs.
  BOOL exclusive = TRUE;
  setsockopt(listener.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
             sizeof exclusive);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the system choose a free port; getsockname below reads back which one it was.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    return HRESULT_FROM_WIN32(static_cast<DWORD>(WSAGetLastError()));
  }
  int length = sizeof address;
  if (getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return HRESULT_FROM_WIN32(static_cast<DWORD>(WSAGetLastError()));
  }
  unsigned char random[32];
  const NTSTATUS status = BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) return HRESULT_FROM_NT(status);
  m.secret = encodeBase64Url(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
  SecureZeroMemory(random, sizeof random);
  m.port = ntohs(address.sin_port);
  // The secret is the first path segment of the origin. Its base64url characters are ASCII, so
  // widening them one by one is exact.
  m.origin = L"http://127.0.0.1:" + std::to_wstring(m.port) + L"/" + std::wstring(m.secret.begin(), m.secret.end()) +
             L"/";
  m.listener = std::move(listener);
  return S_OK;
}

// `on_message` and `on_stream` must be callable, as they are invoked unchecked; only `on_closed`
// may be empty. `on_message` runs on several server threads, possibly at once, and the other two
// on the writer.
HRESULT PageServer::run(MessageHandler on_message, StreamHandler on_stream, StreamHandler on_closed) {
  Impl& m = *impl_;
  if (!m.listener.valid() || m.acceptor.joinable()) return E_UNEXPECTED;
  m.on_message = std::move(on_message);
  m.on_stream = std::move(on_stream);
  m.on_closed = std::move(on_closed);
  try {
    m.writer = std::thread([&m] { m.writeLoop(); });
    for (int i = 0; i < kServerThreads; ++i) m.servers.emplace_back([&m] { m.serveLoop(); });
    m.acceptor = std::thread([&m] { m.acceptLoop(); });
  } catch (...) {
    // Joins the threads that did start; destroying a joinable std::thread would end the process.
    stop();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// May be called repeatedly, as joined threads are skipped. It must not be called from a handler,
// which runs on one of the threads joined here.
void PageServer::stop() {
  Impl& m = *impl_;
  if (m.acceptor.joinable() || m.writer.joinable() || !m.servers.empty()) {
    m.stop();
  } else {
    m.listener.reset();  // never served: it may listen again
  }
  m.origin.clear();
}

std::uint16_t PageServer::port() const { return impl_->port; }
const std::string& PageServer::secret() const { return impl_->secret; }
std::wstring PageServer::origin() const { return impl_->origin; }

void PageServer::setFolder(const std::wstring& folder) {
  std::lock_guard lock(impl_->mutex);
  impl_->folder = folder;
}

// True means queued, not delivered: the stream may still break, or a newer one may clear the
// outbox, before the writer gets to the event.
bool PageServer::post(std::string utf8_json) {
  Impl& m = *impl_;
  std::lock_guard lock(m.mutex);
  if (!m.page_connected || m.stopping) return false;
  m.outbox.push_back(std::move(utf8_json));
  m.wake.notify_all();
  return true;
}

}  // namespace kaldo
