// The page server's bounds against clients that are silent, slow or many,
// with short limits so that the deadlines show in a short test.
#include "app/page_server_win.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/page_client.h"
#include "support/temp_dir.h"

namespace kaldo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Connection;
using test::parseResponse;

class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    test::writeFile(dir_.sub(L"ui\\index.html"), "<!doctype html>");
  }
  void TearDown() override {
    server_.reset();
    WSACleanup();
  }

  void start(PageServerLimits limits) {
    server_ = std::make_unique<PageServer>();
    ASSERT_EQ(server_->listen(), S_OK);
    ASSERT_EQ(server_->run([this](WebMessage) { ++messages_; }, nullptr, limits), S_OK);
    server_->setFolder(dir_.sub(L"ui"));
    const std::string launch = server_->issueLaunchPath("/index.html");
    const auto answer = exchange("GET " + launch + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    const std::string set = answer.header("Set-Cookie");
    cookie_ = set.substr(0, set.find(';'));
    ASSERT_EQ(cookie_.rfind("kaldo_page=", 0), 0u) << set;
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  std::string fileRequest() const {
    return "GET /index.html HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie_ + "\r\n\r\n";
  }
  test::Response exchange(const std::string& request) {
    Connection c(server_->port());
    c.send(request);
    return parseResponse(c.readAll());
  }

  test::TempDir dir_;
  std::unique_ptr<PageServer> server_;
  std::string cookie_;
  std::atomic<int> messages_{0};
};

// Each kind of slow client is dropped by its own deadline, however it keeps
// sending; the page's own request meanwhile is answered at once.
TEST_F(PageServerTest, EveryPhaseHasADeadline) {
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
    const auto elapsed = Clock::now() - start;
    done = true;
    dripper.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(got, "") << "hung up without an answer";
    EXPECT_GE(elapsed, 550ms);
    EXPECT_LT(elapsed, 1500ms);
  }
  EXPECT_EQ(messages_.load(), 0);
}

// Past the limit the oldest connection gives way; the newest is served.
TEST_F(PageServerTest, HoldsAtMostTheConnectionLimit) {
  PageServerLimits limits;
  limits.connections = 4;
  start(limits);
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 6; ++i) {
    idle.push_back(std::make_unique<Connection>(server_->port()));
    ASSERT_TRUE(idle.back()->connected());
    Sleep(50);  // accepted in this order
  }
  EXPECT_EQ(exchange(fileRequest()).status, 200);
  std::string got;
  EXPECT_TRUE(idle[0]->readUntilClosed(got, 2000)) << "the oldest was dropped";
  EXPECT_TRUE(idle[2]->readUntilClosed(got, 2000));
  EXPECT_FALSE(idle[5]->readUntilClosed(got, 300)) << "the newest idle one is still held";
}

TEST_F(PageServerTest, StopClosesEverySocketAtOnce) {
  start({});
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 8; ++i) held.push_back(std::make_unique<Connection>(server_->port()));
  held[0]->send("GET /index.html HTTP/1.1\r\nHost: ");  // half a head
  Sleep(100);
  const auto start = Clock::now();
  server_->stop();
  EXPECT_LT(Clock::now() - start, 1s);
  for (auto& c : held) {
    std::string got;
    EXPECT_TRUE(c->readUntilClosed(got, 1000));
  }
  EXPECT_FALSE(server_->post("{}")) << "no page after stop";
}

}  // namespace
}  // namespace kaldo
