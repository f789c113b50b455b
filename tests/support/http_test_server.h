#pragma once
// A loopback HTTP/1.1 server on Winsock for tests of the real WinHTTP code.
// Every request is answered by the next scripted response (or by a handler),
// one connection at a time, each closed after its answer. A response can
// declare a length other than its body, pause before its head or in its
// body, or drop the connection after a number of body bytes.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kaldo::test {

struct ReceivedRequest {
  std::string method;
  std::string target;  // as sent on the request line
  std::vector<std::pair<std::string, std::string>> headers;
  // First header of that name, compared ignoring ASCII case.
  std::optional<std::string> header(const std::string& name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Holds answers of the server until the test releases it, so that a worker
// waiting for the answer stays busy exactly as long as the test needs,
// however fast or slow the machine is. An answer waits at most a minute (or
// until the server stops), so a test that forgets to release cannot hang.
class AnswerHold {
 public:
  // Lets every waiting and every later answer go on.
  void release();
  // How many answers have come to the hold (waiting or let through).
  unsigned reached() const;
  // Server side: counts the answer in, then waits for release() or until
  // keep_waiting() turns false. False when it stopped without a release.
  bool wait(const std::function<bool()>& keep_waiting);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  unsigned reached_ = 0;
};

struct ScriptedResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Content-Length to declare; body.size() when absent. Declaring less than
  // the body sends the extra bytes anyway; declaring more ends the body early.
  std::optional<std::uint64_t> declared_length;
  bool send_content_length = true;  // false: the body ends when the connection closes
  unsigned pause_before_head_ms = 0;
  // After this many body bytes, wait pause_in_body_ms, then go on.
  std::optional<std::size_t> pause_after_bytes;
  unsigned pause_in_body_ms = 0;
  // After this many body bytes, close the connection: an orderly close, or a
  // reset (which may also discard bytes still in flight to the client).
  std::optional<std::size_t> drop_after_bytes;
  bool reset_on_drop = false;
  // Held before the head, or after hold_after_bytes body bytes, until the
  // test releases the hold.
  std::shared_ptr<AnswerHold> head_hold;
  std::shared_ptr<AnswerHold> body_hold;
  std::size_t hold_after_bytes = 0;
  // After drip_after_bytes body bytes, the rest one byte every drip_ms (a
  // slow server); the drip ends as soon as the client goes away.
  std::size_t drip_after_bytes = 0;
  unsigned drip_ms = 0;

  // Chained set-up of a temporary: reply(200, body).dropAfter(10).
  ScriptedResponse declare(std::uint64_t length) && { declared_length = length; return std::move(*this); }
  ScriptedResponse withoutLength() && { send_content_length = false; return std::move(*this); }
  ScriptedResponse pauseHead(unsigned ms) && { pause_before_head_ms = ms; return std::move(*this); }
  ScriptedResponse pauseAfter(std::size_t bytes, unsigned ms) && {
    pause_after_bytes = bytes;
    pause_in_body_ms = ms;
    return std::move(*this);
  }
  ScriptedResponse holdHead(std::shared_ptr<AnswerHold> hold) && { head_hold = std::move(hold); return std::move(*this); }
  ScriptedResponse holdAfter(std::size_t bytes, std::shared_ptr<AnswerHold> hold) && {
    hold_after_bytes = bytes;
    body_hold = std::move(hold);
    return std::move(*this);
  }
  ScriptedResponse drip(std::size_t after, unsigned ms) && {
    drip_after_bytes = after;
    drip_ms = ms;
    return std::move(*this);
  }
  ScriptedResponse dropAfter(std::size_t bytes) && { drop_after_bytes = bytes; return std::move(*this); }
  ScriptedResponse resetAfter(std::size_t bytes) && {
    drop_after_bytes = bytes;
    reset_on_drop = true;
    return std::move(*this);
  }
};

inline ScriptedResponse reply(int status, std::string body = {}, HeaderList headers = {}) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

class HttpTestServer {
 public:
  using Handler = std::function<ScriptedResponse(const ReceivedRequest&)>;

  HttpTestServer();  // listens on 127.0.0.1 with a free port
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string origin() const;

  // Answers, in order; a request beyond them gets 500 "no scripted response".
  void enqueue(ScriptedResponse response);
  // Computes every answer not taken from the queue.
  void setHandler(Handler handler);
  // Every request seen so far, in arrival order.
  std::vector<ReceivedRequest> requests() const;

 private:
  void run();
  void serve(std::uintptr_t client);
  bool sleepUnlessStopping(unsigned ms);
  bool waitForHold(AnswerHold& hold);
  // Waits `ms`; false when stopping or when the client has closed its side.
  bool waitWhileClientStays(std::uintptr_t client, unsigned ms);

  std::uintptr_t listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable stop_signal_;
  std::deque<ScriptedResponse> queue_;
  Handler handler_;
  std::vector<ReceivedRequest> requests_;
  std::thread thread_;
};

}  // namespace kaldo::test
