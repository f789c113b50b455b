// The loopback page server on its own, without a window or a browser:
// files and the bridge under the secret, the event stream and the page's
// messages.
#include "app/page_server_win.h"

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/page_client.h"
#include "app/page_http.h"
#include "support/temp_dir.h"

namespace kaldo {
namespace {

using test::Connection;
using test::EventStream;
using test::parseResponse;
using test::Response;

// Polls every 5 ms for up to 5 seconds, testing the condition before the deadline, so one that
// already holds returns without sleeping. The condition runs on the calling thread; state it
// shares with server callbacks needs a lock or an atomic.
bool waitFor(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs a real server on a loopback port for each test. Its callbacks record into messages_ under
// mutex_ and into the atomic streams_, so they may run on another thread than the test's.
class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Winsock must be up before the server or a test client opens a socket.
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    test::writeFile(dir_.sub(L"ui\\index.html"), "<!doctype html><title>Kaldo</title>");
    ASSERT_EQ(server_.listen(), S_OK);
    server_.setFolder(dir_.sub(L"ui"));
    ASSERT_EQ(server_.run(
                  [this](WebMessage message) {
                    std::lock_guard lock(mutex_);
                    messages_.push_back(std::move(message));
                  },
                  [this] { ++streams_; }),
              S_OK);
    // Starts and ends with a slash, so tests append a bare file name.
    prefix_ = "/" + server_.secret() + "/";
  }
  void TearDown() override {
    // Members declared after server_ are destroyed before it, and the callbacks use them, so the
    // server is stopped while they still exist and before Winsock is released.
    server_.stop();
    WSACleanup();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  Response exchange(const std::string& request) {
    Connection c(server_.port());
    EXPECT_TRUE(c.connected());
    c.send(request);
    c.finishSending();
    return parseResponse(c.readAll());
  }
  Response get(const std::string& path) { return exchange("GET " + path + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"); }

  test::TempDir dir_;
  PageServer server_;
  std::string prefix_;
  std::mutex mutex_;
  std::vector<WebMessage> messages_;
  std::atomic<int> streams_{0};
};

TEST_F(PageServerTest, ServesTheFolderAndTheBridgeOnlyUnderItsSecret) {
  EXPECT_EQ(server_.origin(), L"http://127.0.0.1:" + std::to_wstring(server_.port()) + L"/" +
                                  std::wstring(server_.secret().begin(), server_.secret().end()) + L"/");
  const Response page = get(prefix_ + "index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<!doctype html><title>Kaldo</title>");
  EXPECT_EQ(get(prefix_ + kPageBridgeName).status, 200);
  EXPECT_EQ(get(prefix_ + "missing.html").status, 404);
  // The wrong secret has the right length, so only its content can give it away.
  EXPECT_NE(get("/" + std::string(server_.secret().size(), 'A') + "/index.html").status, 200);
  EXPECT_NE(get("/index.html").status, 200);
}

TEST_F(PageServerTest, PostsReachOnlyAConnectedPageAndMessagesComeBackWithTheirSource) {
  // A refused post is not kept for later: the first event read below is {"a":1}, not this one.
  EXPECT_FALSE(server_.post("{\"dropped\":true}")) << "no page is connected yet";
  EventStream stream(server_.port(), prefix_);
  ASSERT_EQ(stream.head().status, 200);
  // The response head alone does not show that the stream callback has run.
  ASSERT_TRUE(waitFor([this] { return streams_.load() == 1; }));
  ASSERT_TRUE(server_.post("{\"a\":1}"));
  EXPECT_EQ(stream.next(), "{\"a\":1}");

  const std::string body = "checkForUpdate";
  const Response answer = exchange("POST " + prefix_ + "message HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" +
                                   host() + "\r\nContent-Type: text/plain;charset=UTF-8\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(answer.status, 204);
  // There is no wait here, so the server must hand the message over before it answers 204. The
  // lock is released when the body ends, before TearDown stops the server.
  std::lock_guard lock(mutex_);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].text, L"checkForUpdate");
  EXPECT_EQ(messages_[0].source, server_.origin() + L"message");
}

TEST(ReadPageFile, RefusesFoldersAndMissingFilesAndReadsPlainOnes) {
  test::TempDir dir;
  test::writeFile(dir.sub(L"ui\\css\\app.css"), "body{margin:0}");
  std::string out;
  EXPECT_EQ(readPageFile(dir.sub(L"ui"), "css/app.css", out), 200);
  EXPECT_EQ(out, "body{margin:0}");
  // The folder exists, since app.css was just read from it, yet it answers 404 like a missing
  // file.
  EXPECT_EQ(readPageFile(dir.sub(L"ui"), "css", out), 404);
  EXPECT_EQ(readPageFile(dir.sub(L"ui"), "css/none.css", out), 404);
  EXPECT_EQ(readPageFile(L"", "css/app.css", out), 404);
}

}  // namespace
}  // namespace kaldo
