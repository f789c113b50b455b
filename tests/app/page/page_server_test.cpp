// The loopback page server on its own, without a window or a browser: the
// launch URL and the cookie, files and the bridge, the event stream and the
// page's messages, and its bounds against clients that are silent, slow or
// many (with short limits, so that the deadlines show in a short test).
#include "app/page/page_server_win.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/page/page_client.h"
#include "app/page/page_http.h"
#include "support/temp_dir.h"

namespace kaldo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Connection;
using test::EventStream;
using test::parseResponse;
using test::Response;

// Tests use this for events that the server reports through callbacks. The condition is tried
// before the clock is read, so one that already holds succeeds without a sleep; after about five
// seconds the answer is false and the caller's assertion fails.
bool waitFor(const std::function<bool()>& done) {
  const auto end = Clock::now() + 5s;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Winsock has to be started before any socket is made, by the server or by the test's own
    // clients; TearDown gives it back.
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    test::writeFile(dir_.sub(L"ui\\index.html"), "<!doctype html>");
  }
  void TearDown() override {
    // The server goes first, while Winsock is still up. Its callbacks also use the mutex, the
    // message list and the counters, which are declared after server_ and would be destroyed
    // before it if this were left to the destructor.
    server_.reset();
    WSACleanup();
  }

  // Brings the server up and signs in as a page. The port is known once listen() has succeeded,
  // and the launch path is traded for the cookie that the later requests carry. The ASSERT macros
  // need a function returning void, so the result is left in cookie_.
  void start(PageServerLimits limits) {
    server_ = std::make_unique<PageServer>();
    ASSERT_EQ(server_->listen(), S_OK);
    ASSERT_EQ(server_->run(
                  [this](WebMessage message) {
                    // The test body reads the same list, so both sides take this lock.
                    std::lock_guard lock(mutex_);
                    messages_.push_back(std::move(message));
                  },
                  [this] { ++streams_; }, [this] { ++closed_streams_; }, limits),
              S_OK);
    server_->setFolder(dir_.sub(L"ui"));
    const std::string launch = server_->issueLaunchPath("/index.html");
    const auto answer = exchange("GET " + launch + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    const std::string set = answer.header("Set-Cookie");
    // Keeps the name and value and cuts the attributes: "k=v; Path=/" becomes "k=v". Without a
    // semicolon the whole header value is kept.
    cookie_ = set.substr(0, set.find(';'));
    // Checks that the text starts with the cookie name, which depends on the port; an answer
    // without a Set-Cookie header fails here and not in some later request.
    ASSERT_EQ(cookie_.rfind(pageCookieName(server_->port()) + "=", 0), 0u) << set;
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  std::string fileRequest() const {
    return "GET /index.html HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie_ + "\r\n\r\n";
  }
  // Each call opens a connection of its own, which also counts towards the server's connection
  // limit.
  Response exchange(const std::string& request) {
    Connection c(server_->port());
    c.send(request);
    return parseResponse(c.readAll());
  }

  std::size_t messageCount() {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }
  // With an empty cookie the header is left out altogether, not sent with an empty value.
  Response get(const std::string& path, const std::string& cookie) {
    return exchange("GET " + path + " HTTP/1.1\r\nHost: " + host() + "\r\n" +
                    (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") + "\r\n");
  }

  test::TempDir dir_;
  std::unique_ptr<PageServer> server_;
  std::string cookie_;
  std::mutex mutex_;
  std::vector<WebMessage> messages_;
  std::atomic<int> streams_{0};
  std::atomic<int> closed_streams_{0};
};

TEST_F(PageServerTest, ServesTheFolderAndTheBridgeOnlyWithThePageCookie) {
  start({});
  EXPECT_EQ(server_->origin(), L"http://127.0.0.1:" + std::to_wstring(server_->port()) + L"/");
  const Response page = get("/index.html", cookie_);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<!doctype html>");
  // The folder holds only index.html, so the bridge must come from the server itself.
  EXPECT_EQ(get(std::string("/") + kPageBridgeName, cookie_).status, 200);
  EXPECT_EQ(get("/missing.html", cookie_).status, 404);
  EXPECT_EQ(get("/index.html", "").status, 403);
  // The forged value has the length of the real secret, so it has to be refused for its content.
  EXPECT_EQ(get("/index.html", pageCookieName(server_->port()) + "=" + std::string(server_->secret().size(), 'A')).status, 403);
  // Knowing the secret is not enough when it comes in the path; it counts only as the cookie.
  EXPECT_EQ(get("/" + server_->secret() + "/index.html", "").status, 403);
}

TEST_F(PageServerTest, PostsReachOnlyAConnectedPageAndMessagesComeBackWithTheirSource) {
  start({});
  EXPECT_FALSE(server_->post("{\"dropped\":true}")) << "no page is connected yet";
  EventStream stream(server_->port(), cookie_);
  ASSERT_EQ(stream.head().status, 200);
  // The client can have the response head before the stream callback has run, so the test waits
  // for the count before it posts.
  ASSERT_TRUE(waitFor([this] { return streams_.load() == 1; }));
  ASSERT_TRUE(server_->post("{\"a\":1}"));
  EXPECT_EQ(stream.next(), "{\"a\":1}");

  const std::string body = "checkForUpdate";
  const Response answer = exchange("POST /message HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie_ +
                                   "\r\nOrigin: http://" + host() +
                                   "\r\nContent-Type: text/plain;charset=UTF-8\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(answer.status, 204);
  std::lock_guard lock(mutex_);
  // Nothing waits here: the message must have been handed over before the 204 was sent.
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].text, L"checkForUpdate");
  EXPECT_EQ(messages_[0].source, server_->origin() + L"message");
}

// The owner learns that the page has gone only when its stream ends with no
// newer one in its place: a newer page taking over is no such end.
TEST_F(PageServerTest, TellsWhenThePagesStreamEndsButNotWhenANewerOneTakesOver) {
  start({});
  // Held by pointer so that the test chooses the moment at which each stream closes.
  auto first = std::make_unique<EventStream>(server_->port(), cookie_);
  ASSERT_TRUE(waitFor([this] { return streams_.load() == 1; }));
  auto second = std::make_unique<EventStream>(server_->port(), cookie_);
  ASSERT_TRUE(waitFor([this] { return streams_.load() == 2; }));
  EXPECT_TRUE(first->endedByServer(3000));
  first.reset();
  // One thread serves every socket: the round that answers the second of two
  // requests sent after the close comes after a round that saw the close.
  for (int round = 0; round < 2; ++round) ASSERT_EQ(exchange(fileRequest()).status, 200);
  EXPECT_EQ(closed_streams_.load(), 0) << "the older stream was replaced, the page is still there";

  second.reset();  // the player closed the window
  ASSERT_TRUE(waitFor([this] { return closed_streams_.load() == 1; })) << "the page's own close was not told";
  EXPECT_FALSE(server_->post("{}")) << "no page is connected any more";
  server_->stop();
  EXPECT_EQ(closed_streams_.load(), 1) << "the server's own stop is no page leaving";
}

TEST(ReadPageFile, RefusesFoldersAndMissingFilesAndReadsPlainOnes) {
  test::TempDir dir;
  test::writeFile(dir.sub(L"ui\\css\\app.css"), "body{margin:0}");
  std::string out;
  // The result is an HTTP status, and the content comes back through the last argument.
  EXPECT_EQ(readPageFile(dir.sub(L"ui"), "css/app.css", out), 200);
  EXPECT_EQ(out, "body{margin:0}");
  EXPECT_EQ(readPageFile(dir.sub(L"ui"), "css", out), 404);
  EXPECT_EQ(readPageFile(dir.sub(L"ui"), "css/none.css", out), 404);
  // Without a folder nothing is served, even for a path that exists under the real one.
  EXPECT_EQ(readPageFile(L"", "css/app.css", out), 404);
}

// Each kind of slow client is dropped by its own deadline, however it keeps
// sending; the page's own request meanwhile is answered at once.
TEST_F(PageServerTest, EveryPhaseHasADeadline) {
  // Short limits keep the test quick; the bounds below, 550 and 1500 ms, are set around these 600
  // ms.
  PageServerLimits limits;
  limits.head = 600ms;
  limits.body = 600ms;
  limits.drain = 600ms;
  start(limits);
  const std::string post_head = "POST /message HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie_ +
                                "\r\nOrigin: http://" + host() + "\r\nContent-Type: text/plain\r\nContent-Length: 14\r\n\r\n";
  struct Case {
    const char* name;
    std::string first;     // sent at once
    // Both drips would outlast the deadline. The file request has more than 50 bytes, over five
    // seconds at this pace; the body lacks 9 of its 14 bytes, and the ninth would go out only
    // after about 800 ms. A deadline that started again with each byte would let them go on.
    std::string dripped;   // then one byte every 100 ms
  };
  const Case cases[] = {
      {"silent", "", ""},
      {"head dripped", "", fileRequest()},
      {"body never complete", post_head + "check", std::string(100, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection slow(server_->port());
    ASSERT_TRUE(slow.connected());
    const auto start = Clock::now();
    slow.send(c.first);
    std::atomic<bool> done{false};
    // From here until the join only EXPECT is used: an ASSERT would return with the thread still
    // joinable, and its destructor would end the whole program.
    std::thread dripper([&] {
      for (char byte : c.dripped) {
        if (done.load()) return;
        if (!slow.send(std::string(1, byte))) return;
        Sleep(100);
      }
    });
    EXPECT_EQ(exchange(fileRequest()).status, 200) << "the page is not held up";
    std::string got;
    const bool ended = slow.readUntilClosed(got, 3000);
    // Taken before the join, which can add up to one more sleep of 100 ms.
    const auto elapsed = Clock::now() - start;
    // Set before the join so that the thread stops at its next byte and not at the end of its
    // text.
    done = true;
    dripper.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(got, "") << "hung up without an answer";
    EXPECT_GE(elapsed, 550ms);
    EXPECT_LT(elapsed, 1500ms);
  }
  // The body that was cut short must not have been passed on as a message.
  EXPECT_EQ(messageCount(), 0u);
}

// Past the limit the oldest connection gives way; the newest is served.
TEST_F(PageServerTest, HoldsAtMostTheConnectionLimit) {
  PageServerLimits limits;
  limits.connections = 4;
  start(limits);
  std::vector<std::unique_ptr<Connection>> idle;
  // With a limit of 4, the fifth and sixth connections push out numbers 0 and 1. The request below
  // is the seventh and pushes out number 2, which leaves 3, 4 and 5.
  for (int i = 0; i < 6; ++i) {
    idle.push_back(std::make_unique<Connection>(server_->port()));
    ASSERT_TRUE(idle.back()->connected());
    Sleep(50);  // accepted in this order
  }
  EXPECT_EQ(exchange(fileRequest()).status, 200);
  std::string got;
  EXPECT_TRUE(idle[0]->readUntilClosed(got, 2000)) << "the oldest was dropped";
  EXPECT_TRUE(idle[2]->readUntilClosed(got, 2000));
  // Here the wait is meant to run out: no close within 300 ms means that the connection is still
  // held.
  EXPECT_FALSE(idle[5]->readUntilClosed(got, 300)) << "the newest idle one is still held";
}

TEST_F(PageServerTest, StopClosesEverySocketAtOnce) {
  start({});
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 8; ++i) held.push_back(std::make_unique<Connection>(server_->port()));
  held[0]->send("GET /index.html HTTP/1.1\r\nHost: ");  // half a head
  // Gives the server time to accept the connections and read the half head, so that stop() meets
  // them in use.
  Sleep(100);
  const auto start = Clock::now();
  server_->stop();
  // Stopping must not wait for the unfinished request or for the silent clients.
  EXPECT_LT(Clock::now() - start, 1s);
  for (auto& c : held) {
    std::string got;
    EXPECT_TRUE(c->readUntilClosed(got, 1000));
  }
  EXPECT_FALSE(server_->post("{}")) << "no page after stop";
}

}  // namespace
}  // namespace kaldo
