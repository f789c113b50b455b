/*
 * Runs whole downloads over a loopback HTTP server into a temporary folder, and judges each by its
 * result, by the requests the server saw and by the bytes left on disk. A run asks the file
 * endpoint, follows its redirect to the object, fills a partial file beside the destination and
 * promotes it once size and digest agree. The fixture holds the signed bytes, the served bytes,
 * the queued answers and the token, and these carry over from one run to the next within a test.
 * So a test queues answers before it runs, and clears staged or partial files when a later case
 * must start afresh.
 */
#include "net/verified_download_win.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <thread>

#include "base/file_sha256.h"
#include "base/held_file_retry.h"
#include "base/win_path.h"
#include "net/download_session_win.h"
#include "net/download_tree_win.h"
#include "support/file_holder.h"
#include "support/http_test_server.h"
#include "support/links.h"
#include "support/skip.h"
#include "support/temp_dir.h"

namespace kaldo::download {
namespace {

using namespace std::chrono_literals;
using test::randomBytes;

using test::ReceivedRequest;
using test::reply;
using test::ScriptedResponse;

// The last segment of kEndpoint is this same id. A request whose path ends with another id is
// refused as invalid before any network access, so the two constants must change together.
constexpr char kFileId[] = "0b9d7c1e-3f2a-4c5b-9d8e-7f6a5b4c3d2e";
constexpr char kEndpoint[] = "/software-update/v1/builds/b-1/files/0b9d7c1e-3f2a-4c5b-9d8e-7f6a5b4c3d2e";
constexpr char kObject[] = "/objects/game.pak";

// The object as a storage service serves it: a single open-ended range gives
// 206 with Content-Range, a range at or past the end gives 416.
ScriptedResponse serveObject(const ReceivedRequest& request, const std::string& body) {
  // A missing Range header gives the whole body with 200. An end given in the range is ignored:
  // the answer runs to the last byte whatever the client wrote after the dash.
  auto range = request.header("Range");
  if (!range) return reply(200, body);
  // Six characters are skipped for "bytes=", and stoull stops at the dash. With "bytes=1000-" and
  // a body of 5000 bytes the start is 1000, so the answer carries 4000 bytes and "bytes
  // 1000-4999/5000".
  const std::uint64_t start = std::stoull(range->substr(6));
  // The comparison includes equality, so a start of 5000 in 5000 bytes gets 416. It also catches
  // an empty body, for which size() - 1 below would wrap around.
  if (start >= body.size()) return reply(416, "", {{"Content-Range", "bytes */" + std::to_string(body.size())}});
  return reply(206, body.substr(start),
               {{"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(body.size() - 1) + "/" +
                                      std::to_string(body.size())}});
}

// A release server and storage object on one loopback server. The file
// endpoint redirects to the object; scripted answers replace the normal
// ones, request by request.
class VerifiedDownload : public ::testing::Test {
 protected:
  using Script = std::function<ScriptedResponse(const ReceivedRequest&)>;

  // The handler looks at the queues and at served when a request arrives, not when it is
  // installed. A test can therefore queue answers or change the served bytes after SetUp, and once
  // a queue is empty the normal answer is back. Any target other than the endpoint and the object
  // gets 404.
  void SetUp() override {
    setContent(randomBytes(5000, 1));
    server.setHandler([this](const ReceivedRequest& r) {
      if (r.target == kEndpoint) {
        if (!endpoint_script.empty()) return next(endpoint_script, r);
        return reply(302, "", {{"Location", server.origin() + kObject}});
      }
      if (r.target == kObject) {
        if (!object_script.empty()) return next(object_script, r);
        // Serves served, not content: a test that alters served makes the object differ from the
        // signed digest while the request still describes the signed file.
        return serveObject(r, served);
      }
      return reply(404);
    });
  }

  // The queue must not be empty; the handler checks that first. The script is moved out and popped
  // before it is called, so it answers exactly one request and the next request sees the entry
  // behind it.
  static ScriptedResponse next(std::deque<Script>& script, const ReceivedRequest& r) {
    auto f = std::move(script.front());
    script.pop_front();
    return f(r);
  }

  // Sets the signed and the served bytes to the same value and takes the digest from a probe file,
  // as the hash function reads a path. The probe lies outside the stage folder. Files staged for
  // the earlier content stay where they are.
  void setContent(std::string bytes) {
    content = bytes;
    served = std::move(bytes);
    const std::wstring probe = dir.sub(L"probe.bin");
    test::writeFile(probe, content);
    digest = computeFileSha256(probe).value_or("");
  }

  // Builds the request from the present content and digest, so it has to be called after
  // setContent. The destination lies below within; a test that moves one moves the other too. The
  // loopback flag is needed because the server's origin is plain HTTP.
  FileDownloadRequest request() const {
    FileDownloadRequest r;
    r.base_url = server.origin();
    r.file.file_id = kFileId;
    r.file.relative_path = "data/game.pak";
    r.file.size_bytes = content.size();
    r.file.sha256 = digest;
    r.file.required = true;
    r.file.download_path = kEndpoint;
    r.destination = destination();
    r.within = dir.path();
    r.allow_http_localhost = true;
    return r;
  }

  // Uses the fixture's own token and progress callback. A token cancelled in one run is still
  // cancelled in the next until the test resets it, and the same callback is called again.
  DownloadResult run(const FileDownloadRequest& r) { return downloadVerifiedFile(r, token, progress, kShort); }
  DownloadResult run() { return run(request()); }

  std::wstring destination() const { return dir.sub(L"stage\\data\\game.pak"); }
  // Forgets what an earlier case staged, so that the next one downloads.
  void clearStage() const { DeleteFileW(destination().c_str()); }
  // Tests write this file themselves to set up a resume, so the suffix must match the one the
  // download uses; otherwise the planted bytes would go unnoticed and the run would start from 0.
  std::wstring partial() const { return destination() + L".part"; }
  // The list grows over the whole test. A test with several cases compares against a count taken
  // before the run, or looks at the last entry.
  std::vector<ReceivedRequest> objectRequests() const {
    std::vector<ReceivedRequest> out;
    for (auto& r : server.requests()) {
      if (r.target == kObject) out.push_back(r);
    }
    return out;
  }

  // One try per call: the tests of a single exchange see its own outcome.
  static constexpr DownloadTimeouts kShort{
      .resolve_ms = 2000, .connect_ms = 2000, .send_ms = 2000, .receive_ms = 2000, .retry_attempts = 0};
  test::TempDir dir;
  test::HttpTestServer server;
  std::string content;  // the signed bytes
  std::string served;   // what the object serves by default
  std::string digest;
  // The front entry answers the next request for its target. An entry that no request uses up
  // stays queued and would answer a request of the following case.
  std::deque<Script> endpoint_script;
  std::deque<Script> object_script;
  CancellationToken token;
  ProgressCallback progress;
};

// Uses EXPECT throughout, so one wrong field does not hide the others. The resumed flag tells that
// the run began with usable bytes on disk: it is true for a verified file kept without any
// request, and stays true when a ranged request ends in a fetch from the start. It is false when
// the old bytes were discarded before the first request.
void expectResult(const DownloadResult& r, DownloadStatus status, const std::string& message, bool resumed) {
  EXPECT_EQ(r.status, status) << r.message;
  EXPECT_EQ(r.message, message);
  EXPECT_EQ(r.resumed, resumed);
}

TEST(ParseDownloadUrl, AllowsHttpsAndLoopbackHttpOnlyWithTheFlag) {
  // The last four fields are compared for accepted URLs; rejected rows fill them with
  // placeholders. Hosts are compared exactly, so LOCALHOST has to come back in capitals, and a URL
  // without a port gets 443 or 80 by its scheme.
  struct Case {
    const char* name;
    const char* url;
    bool allow;
    bool accepted;
    const wchar_t* host;
    const wchar_t* path;
    std::uint16_t port;
    bool secure;
  } cases[] = {
      {"https any host", "https://cdn.example.net/obj/1?sig=a%2Fb", false, true, L"cdn.example.net", L"/obj/1?sig=a%2Fb",
       443, true},
      {"https with port, empty path", "https://cdn.example.net:8443", false, true, L"cdn.example.net", L"/", 8443, true},
      {"http loopback with flag", "http://127.0.0.1:8080/o", true, true, L"127.0.0.1", L"/o", 8080, false},
      {"http localhost in capitals", "http://LOCALHOST/o", true, true, L"LOCALHOST", L"/o", 80, false},
      {"http loopback without flag", "http://127.0.0.1:8080/o", false, false, L"", L"", 0, false},
      {"http other loopback address", "http://127.0.0.2/o", true, false, L"", L"", 0, false},
      {"http remote host", "http://cdn.example.net/o", true, false, L"", L"", 0, false},
      {"credentials", "https://user:pw@cdn.example.net/o", true, false, L"", L"", 0, false},
      {"ftp", "ftp://cdn.example.net/o", true, false, L"", L"", 0, false},
      {"relative", "/objects/1", true, false, L"", L"", 0, false},
      {"no host", "https:///o", true, false, L"", L"", 0, false},
      {"invalid UTF-8", "https://cdn.example.net/\xC3", true, false, L"", L"", 0, false},
      {"empty", "", true, false, L"", L"", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = parseDownloadUrl(c.url, c.allow);
    // Must be an ASSERT: it ends the test when a URL is wrongly accepted or refused, so the fields
    // below are read from a value that is there.
    ASSERT_EQ(url.has_value(), c.accepted);
    if (!url) continue;
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->secure, c.secure);
  }
}

TEST_F(VerifiedDownload, DownloadsThroughTheRedirectAndReportsProgress) {
  setContent(randomBytes(700000, 2));  // several network chunks
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  progress = [&](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); };
  expectResult(run(), DownloadStatus::Completed, "", false);
  EXPECT_EQ(test::readFile(destination()), content);
  EXPECT_FALSE(test::fileExists(partial()));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, kEndpoint);
  EXPECT_EQ(seen[1].target, kObject);
  // Nothing was on disk, so the object must be asked for without a range. The identity encoding
  // matters because offsets, size and digest all count the file's own bytes, which a compressed
  // body would not give.
  EXPECT_FALSE(seen[1].header("Range"));
  EXPECT_EQ(seen[1].header("Accept-Encoding"), "identity");

  // Steps of at most 262144 bytes need at least three calls for 700000 bytes: two full steps reach
  // 524288 and the third brings the remaining 175712.
  ASSERT_GE(calls.size(), 3u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].second, content.size());
    // The step is measured from the previous call, and from 0 for the first one. Together with the
    // strict growth below, this rules out repeated reports and jumps larger than one chunk.
    EXPECT_LE(calls[i].first - (i ? calls[i - 1].first : 0), 262144u);
    if (i) {
      EXPECT_GT(calls[i].first, calls[i - 1].first);
    }
  }
  EXPECT_EQ(calls.back().first, content.size());
}

TEST_F(VerifiedDownload, RefusesMalformedRequestsBeforeAnyNetworkAccess) {
  struct Case {
    const char* name;
    void (*change)(FileDownloadRequest&);
  } cases[] = {
      {"path ends with another id",
       [](FileDownloadRequest& r) {
         r.file.download_path = "/software-update/v1/builds/b-1/files/1b9d7c1e-3f2a-4c5b-9d8e-7f6a5b4c3d2e";
       }},
      {"upper-case digest", [](FileDownloadRequest& r) { r.file.sha256[0] = 'A'; }},
      {"unsafe relative path", [](FileDownloadRequest& r) { r.file.relative_path = "a/../b"; }},
      {"no destination", [](FileDownloadRequest& r) { r.destination.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request();
    // A well-formed digest goes in before the change, so that each case breaks one field alone.
    // The upper-case case then spoils just the first of the 64 characters.
    r.file.sha256 = std::string(64, 'a');
    c.change(r);
    expectResult(run(r), DownloadStatus::Failed, "download request is invalid", false);
  }
  // Checked once after the loop: the server's list covers all the cases, so a single request from
  // any of them would show here.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(VerifiedDownload, CompletePartialFileIsPromotedOrStartedOver) {
  // Right digest: no network at all.
  test::writeFile(partial(), content);
  // Reported as resumed although nothing was fetched: the 5000 bytes already on disk are hashed
  // and promoted as they are.
  expectResult(run(), DownloadStatus::Completed, "", true);
  EXPECT_EQ(test::readFile(destination()), content);
  EXPECT_TRUE(server.requests().empty());

  // Wrong digest, or longer than signed: a fresh download from 0.
  struct Case {
    // Both files have to be thrown away, for different reasons: the first has the signed 5000
    // bytes in length but the wrong digest, the second has 5004 bytes and begins with the right
    // ones.
    const char* name;
    std::string stale;
  } cases[] = {{"complete but wrong", std::string(content.size(), 'x')},
               {"longer than signed", content + "tail"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The run before left the signed file at the destination. Left there, it would be accepted
    // without a request and the stale partial file would never be looked at.
    clearStage();
    test::writeFile(partial(), c.stale);
    const auto before = objectRequests().size();
    expectResult(run(), DownloadStatus::Completed, "", false);
    EXPECT_EQ(test::readFile(destination()), content);
    auto objects = objectRequests();
    ASSERT_EQ(objects.size(), before + 1);
    EXPECT_FALSE(objects.back().header("Range"));
  }
}

// A verified partial file that a scanner holds without delete sharing: the
// promotion waits for it and goes on, with no request; held past the bounds
// the run fails and nothing of the verified bytes is lost.
TEST_F(VerifiedDownload, AHeldPartialFileIsPromotedOnceItIsLetGo) {
  {
    SCOPED_TRACE("released once the run waits for it");
    test::writeFile(partial(), content);
    test::FileHolder holder;
    ASSERT_TRUE(holder.hold({partial()}));
    test::ReleasingWait wait(holder);
    DownloadSession session(kShort);
    // The tree is given the test's retry, so that waiting for a held file goes through it and the
    // hold ends as soon as the run really waits.
    DownloadTree folders(&wait.retry());
    expectResult(downloadVerifiedFile(session, folders, request(), token, progress), DownloadStatus::Completed, "",
                 true);
    EXPECT_EQ(test::readFile(destination()), content);
    EXPECT_FALSE(test::fileExists(partial()));
    EXPECT_TRUE(server.requests().empty());
    // Proves that the run met the hold. Without this check the case would also pass if the file
    // had been free from the start. The ASSERT protects the call to front() on the next line.
    ASSERT_FALSE(wait.told().empty());
    EXPECT_NE(wait.told().front().find(L"game.pak.part"), std::wstring::npos);
  }
  {
    SCOPED_TRACE("held past the bounds");
    // The first block promoted its file to the destination. It must go, or this run would finish
    // at once without touching the held partial file.
    clearStage();
    test::writeFile(partial(), content);
    test::FileHolder holder;
    ASSERT_TRUE(holder.hold({partial()}));
    test::InstantWait spent;
    HeldFileRetry& retry = spent.retry();
    DownloadSession session(kShort);
    DownloadTree folders(&retry);
    const auto result = downloadVerifiedFile(session, folders, request(), token, progress);
    EXPECT_EQ(result.status, DownloadStatus::Failed) << result.message;
    // The bound is read from the retry's own account of the waiting: it must not give up before 15
    // seconds are counted.
    EXPECT_GE(retry.waited(), std::chrono::seconds(15));
    holder.release();
    EXPECT_EQ(test::readFile(partial()), content);
    EXPECT_FALSE(test::fileExists(destination()));
  }
}

TEST_F(VerifiedDownload, AStagedFileIsKeptOnlyWhenItIsTheSignedFile) {
  // The signed file, staged by an earlier run: no request at all.
  test::writeFile(destination(), content);
  expectResult(run(), DownloadStatus::Completed, "", true);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(test::readFile(destination()), content);

  // The first case has the signed size, so a check of the size alone would keep it; the digest has
  // to be computed. The other two differ in length, with 10 and 5004 bytes instead of 5000.
  struct Case {
    const char* name;
    std::string staged;
  } cases[] = {{"same size, other bytes", std::string(content.size(), 'x')},
               {"shorter", content.substr(0, 10)},
               {"longer", content + "tail"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(destination(), c.staged);
    const auto before = objectRequests().size();
    expectResult(run(), DownloadStatus::Completed, "", false);
    EXPECT_EQ(objectRequests().size(), before + 1);
    EXPECT_EQ(test::readFile(destination()), content);
  }
}

TEST_F(VerifiedDownload, AResumedPartIsPartOfTheDigest) {
  // The bytes already on disk are wrong; the served rest is right. Hashing
  // only what arrived would promote a corrupt file: the digest fails, and
  // the one fetch from the start that follows brings the signed file.
  std::string stale = content.substr(0, 1000);
  // Flips one bit inside the 1000 bytes kept on disk. With the 4000 served bytes the size comes to
  // 5000 as signed, so the digest is what must notice the damage.
  stale[10] ^= 0x20;
  test::writeFile(partial(), stale);
  expectResult(run(), DownloadStatus::Completed, "", true);
  EXPECT_EQ(test::readFile(destination()), content);
  const auto objects = objectRequests();
  // The first request continues at byte 1000; the second, after the digest failed, asks for the
  // whole file. Another ranged request would keep the bad prefix and fail again.
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].header("Range"), "bytes=1000-");
  EXPECT_FALSE(objects[1].header("Range"));
}

TEST_F(VerifiedDownload, FileEndpointMustRedirectOnceToAnAllowedTarget) {
  // Each case queues one endpoint answer and expects it to decide the run, which holds because
  // kShort allows no second try. A relative target is refused too, although it would lead to this
  // very server.
  struct Case {
    const char* name;
    ScriptedResponse endpoint;
    const char* message;
  } cases[] = {
      {"200", reply(200, "body"), "file endpoint did not return one 302 redirect"},
      {"301", reply(301, "", {{"Location", "http://127.0.0.1:1/objects/game.pak"}}),
       "file endpoint did not return one 302 redirect"},
      {"302 without Location", reply(302), "file endpoint did not return one 302 redirect"},
      {"302 to remote http", reply(302, "", {{"Location", "http://storage.example/objects/game.pak"}}),
       "file redirect target is not allowed"},
      {"302 relative", reply(302, "", {{"Location", "/objects/game.pak"}}), "file redirect target is not allowed"},
      {"302 with credentials", reply(302, "", {{"Location", "https://u:p@storage.example/o"}}),
       "file redirect target is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The response is copied into the closure, which owns it until the server calls it.
    endpoint_script.push_back([response = c.endpoint](const ReceivedRequest&) { return response; });
    expectResult(run(), DownloadStatus::Failed, c.message, false);
  }
  EXPECT_TRUE(objectRequests().empty());

  // Plain HTTP to the loopback server needs the configuration's permission.
  auto r = request();
  // Here the endpoint's own address is refused, hence a message other than the one for a redirect
  // target.
  r.allow_http_localhost = false;
  expectResult(run(r), DownloadStatus::Failed, "download URL is not allowed", false);
}

TEST_F(VerifiedDownload, ObjectStatusOtherThan200Or206Fails) {
  // The partial file is not cleared between cases, yet each expects resumed to be false. That also
  // shows that a refused answer's body, such as "gone", is not written: left on disk, it would
  // turn the next case into a resume. The last case is refused because a 206 was not asked for.
  struct Case {
    const char* name;
    ScriptedResponse object;
    const char* message;
  } cases[] = {
      {"404", reply(404, "gone"), "download object returned unexpected HTTP status 404"},
      {"second redirect", reply(302, "", {{"Location", "http://127.0.0.1:1/x"}}),
       "download object returned unexpected HTTP status 302"},
      {"416 without a range", reply(416), "download object returned unexpected HTTP status 416"},
      {"206 without a range", reply(206, "x", {{"Content-Range", "bytes 0-0/5000"}}),
       "download returned an invalid Content-Range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    object_script.push_back([response = c.object](const ReceivedRequest&) { return response; });
    expectResult(run(), DownloadStatus::Failed, c.message, false);
  }
}

TEST_F(VerifiedDownload, ResumesWithAnOpenEndedRangeAndChecksContentRange) {
  // Makes a 206 that carries the correct remaining 4000 bytes each time, so the header alone
  // decides the outcome. The pointer is captured, not the text, which is fine for the string
  // literals passed here.
  auto answer = [this](const char* content_range) {
    return [this, content_range](const ReceivedRequest&) {
      return reply(206, content.substr(1000), {{"Content-Range", content_range}});
    };
  };
  // Resuming at 1000 of 5000 accepts a range that starts at 1000 and names 5000 as the total. A
  // 200 is also accepted but must replace the first 1000 bytes: appended to them it would give
  // 6000.
  struct Case {
    const char* name;
    Script object;
    DownloadStatus status;
    const char* message;
  } cases[] = {
      {"matching 206 continues", answer("bytes 1000-4999/5000"), DownloadStatus::Completed, ""},
      {"200 rewrites from the start", [this](const ReceivedRequest&) { return reply(200, content); },
       DownloadStatus::Completed, ""},
      {"start of 0", answer("bytes 0-4999/5000"), DownloadStatus::Failed,
       "download returned an invalid Content-Range"},
      {"total of 4999", answer("bytes 1000-4998/4999"), DownloadStatus::Failed,
       "download returned an invalid Content-Range"},
      {"asterisk total", answer("bytes 1000-4999/*"), DownloadStatus::Failed,
       "download returned an invalid Content-Range"},
      {"no Content-Range", [this](const ReceivedRequest&) { return reply(206, content.substr(1000)); },
       DownloadStatus::Failed, "download returned an invalid Content-Range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A completed case leaves a staged file that would end the next one without a request. The
    // partial file is written anew as well, so each case starts from the same 1000 bytes.
    clearStage();
    test::writeFile(partial(), content.substr(0, 1000));
    object_script.push_back(c.object);
    expectResult(run(), c.status, c.message, true);
    EXPECT_EQ(objectRequests().back().header("Range"), "bytes=1000-");
    if (c.status == DownloadStatus::Completed) {
      EXPECT_EQ(test::readFile(destination()), content);
    } else {
      EXPECT_EQ(test::readFile(partial()), content.substr(0, 1000));  // kept for the next run
    }
  }
}

TEST_F(VerifiedDownload, A416RestartsOnceFromTheBeginning) {
  test::writeFile(partial(), content.substr(0, 1000));
  object_script.push_back([](const ReceivedRequest&) { return reply(416); });
  // One 416 is queued, so the second object request falls through to the normal answer. The result
  // still counts as resumed, although the file came whole in the end.
  expectResult(run(), DownloadStatus::Completed, "", true);
  EXPECT_EQ(test::readFile(destination()), content);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);  // endpoint, ranged object, endpoint again, whole object
  EXPECT_EQ(seen[1].header("Range"), "bytes=1000-");
  EXPECT_EQ(seen[2].target, kEndpoint);
  EXPECT_FALSE(seen[3].header("Range"));

  // With two 416 answers the restart is used up: the second one answers a request without a range
  // and is reported like any other unexpected status, not followed by a third fetch.
  clearStage();
  test::writeFile(partial(), content.substr(0, 1000));
  object_script.push_back([](const ReceivedRequest&) { return reply(416); });
  object_script.push_back([](const ReceivedRequest&) { return reply(416); });
  expectResult(run(), DownloadStatus::Failed, "download object returned unexpected HTTP status 416", true);
}

TEST_F(VerifiedDownload, BodyLengthOtherThanSignedNeverPromotes) {
  // The sizes are 5001, 305000 and 4999 against 5000 signed. Without Content-Length the excess
  // shows only while the body is read, so the limit has to hold during writing too. Each case
  // expects resumed to be false with no cleanup in between, so an answer that is too long must
  // leave nothing the next run would continue from.
  struct Case {
    const char* name;
    Script object;
    const char* message;
  } cases[] = {
      {"one byte longer", [this](const ReceivedRequest&) { return reply(200, content + "!"); },
       "download exceeded the signed file size"},
      {"longer, without Content-Length",
       [this](const ReceivedRequest&) { return reply(200, content + std::string(300000, '!')).withoutLength(); },
       "download exceeded the signed file size"},
      {"one byte shorter", [this](const ReceivedRequest&) { return reply(200, content.substr(1)); },
       "download size does not match the signed manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    object_script.push_back(c.object);
    expectResult(run(), DownloadStatus::Failed, c.message, false);
    EXPECT_FALSE(test::fileExists(destination()));
    // Whatever is kept may not grow beyond the signed size, even when the server goes on sending.
    EXPECT_LE(test::readFile(partial()).size(), content.size());
  }
}

TEST_F(VerifiedDownload, CorruptedBodyFailsTheDigestAndTheNextRunStartsOver) {
  // One flipped bit leaves the length at 5000, so the size check passes and the digest is the last
  // guard. The request still carries the digest of content.
  served[2500] ^= 0x01;
  expectResult(run(), DownloadStatus::Failed, "download SHA-256 does not match the signed manifest", false);
  EXPECT_FALSE(test::fileExists(destination()));
  // Fetched twice from the start, then discarded: nothing of it is a prefix to resume.
  const auto objects = objectRequests();
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_FALSE(objects[0].header("Range"));
  EXPECT_FALSE(objects[1].header("Range"));
  // The damaged bytes must not survive: a full-length partial file or a prefix of it would be
  // taken up by the next run.
  EXPECT_EQ(test::readFile(partial()).size(), 0u);

  served = content;
  expectResult(run(), DownloadStatus::Completed, "", false);
  EXPECT_EQ(test::readFile(destination()), content);
  EXPECT_FALSE(objectRequests().back().header("Range"));
}

TEST_F(VerifiedDownload, DroppedConnectionsAtRandomOffsetsResumeToTheRightFile) {
  setContent(randomBytes(1 << 20, 3));
  // The seed is fixed, so the 16 offsets are the same on each run and a failing trial can be
  // repeated.
  std::mt19937 gen(20261220);
  for (int trial = 0; trial < 16; ++trial) {
    // Gives 1 to 1048575 for the 1048576 bytes: at least one byte is sent and at least one is left
    // out, so the first run can never complete.
    const std::size_t drop = 1 + gen() % (content.size() - 1);
    // Odd trials reset the connection, which may also lose bytes in flight.
    const bool reset = trial % 2 == 1;
    SCOPED_TRACE("trial " + std::to_string(trial) + ", drop after " + std::to_string(drop));
    DeleteFileW(destination().c_str());
    DeleteFileW(partial().c_str());
    object_script.push_back([this, drop, reset](const ReceivedRequest&) {
      return reset ? reply(200, content).resetAfter(drop) : reply(200, content).dropAfter(drop);
    });
    auto first = run();
    EXPECT_EQ(first.status, DownloadStatus::Failed);
    // Wine ends the body at the reset, Windows fails the read: either way
    // nothing is promoted.
    EXPECT_TRUE(first.message == "download stream read failed" ||
                first.message == "download size does not match the signed manifest")
        << first.message;
    EXPECT_FALSE(test::fileExists(destination()));
    const std::string kept = test::readFile(partial());
    // After an orderly close all the sent bytes must be on disk. After a reset fewer may have
    // arrived, so just the upper limit can be asked for.
    if (reset) {
      ASSERT_LE(kept.size(), drop);
    } else {
      ASSERT_EQ(kept.size(), drop);
    }
    // Checked before the resume: the second run appends to these bytes, so they have to be an
    // exact prefix of the signed file.
    ASSERT_EQ(kept, content.substr(0, kept.size()));

    auto second = run();
    // A reset can lose everything. Then there is nothing to resume, and the run has to count as
    // fresh and send no Range.
    expectResult(second, DownloadStatus::Completed, "", !kept.empty());
    auto last = objectRequests().back();
    if (kept.empty()) {
      EXPECT_FALSE(last.header("Range"));
    } else {
      EXPECT_EQ(last.header("Range"), "bytes=" + std::to_string(kept.size()) + "-");
    }
    EXPECT_EQ(test::readFile(destination()), content);
  }
}

TEST_F(VerifiedDownload, CancellationStopsAfterTheCurrentChunkAndKeepsItsBytes) {
  setContent(randomBytes(1 << 20, 4));
  std::uint64_t on_disk = 0;
  // Cancels from inside the first progress call and notes how far that call said the file had
  // come. A chunk is at most 262144 bytes, so a file of 1 MiB is certainly unfinished at that
  // point.
  progress = [&](std::uint64_t done, std::uint64_t) {
    on_disk = done;
    token.cancelled = true;
  };
  expectResult(run(), DownloadStatus::Cancelled, "", false);
  ASSERT_GT(on_disk, 0u);
  ASSERT_LT(on_disk, content.size());
  EXPECT_EQ(test::readFile(partial()), content.substr(0, on_disk));

  // A cancelled token stops the next run before any request.
  const auto before = server.requests().size();
  // Not counted as resumed, although the partial file is there: the cancelled token ends the run
  // before it takes up those bytes.
  expectResult(run(), DownloadStatus::Cancelled, "", false);
  EXPECT_EQ(server.requests().size(), before);

  // A fresh token resumes where the cancelled run stopped.
  token.cancelled = false;
  // The old callback would cancel the token again at its first call.
  progress = nullptr;
  expectResult(run(), DownloadStatus::Completed, "", true);
  EXPECT_EQ(objectRequests().back().header("Range"), "bytes=" + std::to_string(on_disk) + "-");
  EXPECT_EQ(test::readFile(destination()), content);
}

TEST_F(VerifiedDownload, StallsAreWaitedOutWithinTheTimeoutsAndBoundedBeyond) {
  setContent(randomBytes(600000, 5));
  // The pause of 800 ms is shorter than the receive timeout of 2000 ms, so the read simply waits
  // and the run completes without a second try.
  object_script.push_back([this](const ReceivedRequest&) { return reply(200, content).pauseAfter(300000, 800); });
  expectResult(run(), DownloadStatus::Completed, "", false);

  // A storage service that never answers cannot hold the worker past the
  // receive timeout.
  DeleteFileW(destination().c_str());
  // The head is held back for 15 seconds, the receive timeout is 2 and kShort allows no retry. The
  // limit of 6 seconds below leaves room for a slow machine and still fails if the run waits for
  // the server.
  object_script.push_back([this](const ReceivedRequest&) { return reply(200, content).pauseHead(15000); });
  const auto start = std::chrono::steady_clock::now();
  expectResult(run(), DownloadStatus::Failed, "download HTTP request failed", false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
}

// A server that sends one byte every five seconds: cancelling does not wait
// for a chunk to fill, and what came is kept for the resume.
TEST_F(VerifiedDownload, CancellationEndsAReadBlockedOnASlowServer) {
  setContent(randomBytes(300000, 6));
  object_script.push_back([this](const ReceivedRequest&) { return reply(200, content).drip(100000, 5000); });
  // The 700 ms let the first 100000 bytes arrive, so that the cancel meets a read that is waiting
  // for the next byte. They are taken off the measured time below.
  std::thread canceller([this] {
    Sleep(700);
    token.cancelled = true;
  });
  const auto start = std::chrono::steady_clock::now();
  // Runs with the default timeouts instead of kShort, whose receive limit of 2 seconds is shorter
  // than the 5 seconds between bytes and could end the read before the cancel does.
  const DownloadResult result = downloadVerifiedFile(request(), token, progress);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start) - 700ms;
  // Joined before the checks and before the token is reset: the thread writes the token, and a
  // thread object destroyed while joinable ends the process.
  canceller.join();
  expectResult(result, DownloadStatus::Cancelled, "", false);
  const std::string kept = test::readFile(partial());
  EXPECT_GE(kept.size(), 100000u);
  EXPECT_EQ(kept, content.substr(0, kept.size()));
  EXPECT_LT(elapsed, 5500ms) << "never later than the server's next byte";

  token.cancelled = false;
  expectResult(run(), DownloadStatus::Completed, "", true);
  EXPECT_EQ(test::readFile(destination()), content);
  // Comes after the other checks, so that they count under Wine as well; just the tighter limit on
  // the time is skipped there.
  if (elapsed >= 2000ms && test::isWine()) {
    KALDO_SKIP_BECAUSE("under Wine closing a WinHTTP request does not end a blocked read; cancelling took " +
                       std::to_string(elapsed.count()) + " ms, until the server's next byte");
  }
  // The next byte is due about 4300 ms after the cancel, 5000 less the 700 already gone. A limit
  // of 2000 therefore tells a read that was ended from one that waited for the server.
  EXPECT_LT(elapsed, 2000ms);
}

// Below the minimum rate for a whole window the body fails like a broken
// stream; a later run resumes from what came.
TEST_F(VerifiedDownload, ABodyBelowTheMinimumRateFailsAndResumes) {
  setContent(randomBytes(200000, 7));
  // After 50000 bytes one byte comes every 100 ms, about 10 in a window of 1000 ms against the
  // 4096 required. Each gap is far below the receive timeout, so the rate rule is what has to end
  // this body.
  object_script.push_back([this](const ReceivedRequest&) { return reply(200, content).drip(50000, 100); });
  DownloadTimeouts slow_rule = kShort;
  slow_rule.slow_body_ms = 1000;
  slow_rule.slow_body_bytes = 4096;
  const auto start = std::chrono::steady_clock::now();
  expectResult(downloadVerifiedFile(request(), token, progress, slow_rule), DownloadStatus::Failed,
               "download stream read failed", false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  const std::string kept = test::readFile(partial());
  EXPECT_GE(kept.size(), 50000u);
  EXPECT_EQ(kept, content.substr(0, kept.size()));

  // The same window is met by a body that pauses but then comes quickly.
  object_script.push_back([this](const ReceivedRequest&) { return reply(200, content).pauseAfter(1000, 600); });
  // Removes the kept bytes so that this run starts from 0; the queued answer is a 200 with the
  // whole file. Its pause of 600 ms fits within the window of 1000 ms.
  DeleteFileW(partial().c_str());
  expectResult(downloadVerifiedFile(request(), token, progress, slow_rule), DownloadStatus::Completed, "", false);
  EXPECT_EQ(test::readFile(destination()), content);
}

// A storage host that sends the first MiB and then nothing, to that request
// or any later one: the download tries again within its bounds, through
// fresh redirects of the file endpoint, gives up with the text of the last
// try and keeps the MiB for the next run. The bounds are shortened; the
// time is real, as the host's silence is.
TEST_F(VerifiedDownload, AHostThatFallsSilentIsGivenUpWithinTheBoundAndThePartKept) {
  constexpr std::size_t kMiB = 1048576;
  setContent(randomBytes(6 * kMiB, 8));
  // The storage host answers one connection at a time: held here, it
  // accepts no later one until it stops, after the download's session has
  // closed its requests (a release would send the rest to a client that
  // no longer reads).
  test::HttpTestServer storage;
  auto silence = std::make_shared<test::AnswerHold>();
  // Gives the same answer to each request, ranged or not: the whole file, stopping after the first
  // MiB. No retry can get further than the first try did.
  storage.setHandler([&](const ReceivedRequest&) { return reply(200, content).holdAfter(kMiB, silence); });
  // Eight redirects are more than the first try and five retries can use. If they ran out, the
  // normal endpoint answer would lead to the fixture's own object and the download would succeed.
  endpoint_script.assign(8, [&](const ReceivedRequest&) {
    return reply(302, "", {{"Location", storage.origin() + kObject}});
  });
  DownloadTimeouts bounds = kShort;
  bounds.receive_ms = 1000;
  bounds.slow_body_ms = 1000;
  bounds.retry_attempts = 5;
  bounds.retry_stall_ms = 4000;
  bounds.backoff_first_ms = 100;
  bounds.backoff_max_ms = 1600;
  DownloadSession session(bounds);
  std::vector<unsigned> notices;
  session.setRetryNotice([&](unsigned attempt) { notices.push_back(attempt); });
  DownloadTree folders;
  const auto start = std::chrono::steady_clock::now();
  const DownloadResult result = downloadVerifiedFile(session, folders, request(), token, progress);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("[ measured ] gave up after %lld ms and %zu waits\n", static_cast<long long>(took.count()),
              notices.size());
  // The text is that of a request without an answer, not of a broken stream: the later tries wait
  // for a host still busy with the first connection. The run began without a partial file, so it
  // does not count as resumed whatever its retries asked for.
  expectResult(result, DownloadStatus::Failed, "download HTTP request failed", false);
  EXPECT_EQ(test::readFile(partial()), content.substr(0, kMiB));
  EXPECT_FALSE(test::fileExists(destination()));
  // Every wait is told and none starts past the 4 s without a byte: the
  // last try ends within its receive timeout after that.
  ASSERT_FALSE(notices.empty());
  // The attempts are numbered from 1 without gaps: the first notice says 1, the second 2.
  for (std::size_t i = 0; i < notices.size(); ++i) EXPECT_EQ(notices[i], i + 1);
  // Comes to 8000 ms: 4000 without a byte, two receive timeouts of 1000, and 2000 to spare for a
  // slow machine.
  EXPECT_LT(took, std::chrono::milliseconds(bounds.retry_stall_ms + 2 * bounds.receive_ms + 2000));
}

TEST_F(VerifiedDownload, PromotionFailureKeepsTheVerifiedPartialFile) {
  // A folder in the destination's place cannot be replaced by a file.
  test::makeDirectories(destination());
  // The file inside keeps the folder from being empty, so it cannot simply be removed to make way.
  test::writeFile(destination() + L"\\keep.txt", "x");
  expectResult(run(), DownloadStatus::Failed, "verified download could not be promoted", false);
  // All 5000 verified bytes stay in the partial file, from which a later run can promote them
  // without a request.
  EXPECT_EQ(test::readFile(partial()), content);
}

// The staging folders are writable by other programs of the player: a link
// or a second name there must never let the download write elsewhere.
TEST_F(VerifiedDownload, WritesNothingThroughALinkOrIntoAFileWithASecondName) {
  const std::string document = "a player's document, not to be touched";
  struct Case {
    const char* name;
    // Makes the obstacle below the case's base folder, linking to outside;
    // empty on success, otherwise a reason to skip.
    std::function<std::string(const std::wstring& base, const std::wstring& outside)> make;
    const char* message;
  } cases[] = {
      {"partial file linked to a document",
       [](const std::wstring& base, const std::wstring& outside) {
         // The folders above are real, so the link in the partial file's place is the one obstacle
         // in this case.
         test::makeDirectories(base + L"\\stage\\data");
         return test::makeUnixLink(outside + L"\\document.txt", base + L"\\stage\\data", L"game.pak.part");
       },
       "partial download file could not be opened"},
      {"partial file with a second name",
       [](const std::wstring& base, const std::wstring& outside) {
         test::makeDirectories(base + L"\\stage\\data");
         // The first argument is the new name and the second the existing file. Both names then
         // share the same data, so writing to the partial file would change the document itself.
         return CreateHardLinkW((base + L"\\stage\\data\\game.pak.part").c_str(),
                                (outside + L"\\document.txt").c_str(), nullptr)
                    ? std::string()
                    : "CreateHardLinkW failed with " + std::to_string(GetLastError());
       },
       "partial download file could not be opened"},
      {"destination folder linked",
       [](const std::wstring& base, const std::wstring& outside) {
         test::makeDirectories(base + L"\\stage");
         return test::makeUnixLink(outside, base + L"\\stage", L"data");
       },
       "download directory could not be created"},
      {"staged build folder linked",
       [](const std::wstring& base, const std::wstring& outside) {
         test::makeDirectories(base);
         return test::makeUnixLink(outside, base, L"stage");
       },
       "download directory could not be created"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own pair of folders, so a link made by one cannot stand in the way of
    // another.
    const std::wstring base = dir.sub(L"case" + std::to_wstring(++n));
    const std::wstring outside = dir.sub(L"outside" + std::to_wstring(n));
    test::writeFile(outside + L"\\document.txt", document);
    const std::string why = c.make(base, outside);
    // An obstacle that cannot be made here skips its case with a printed reason; the remaining
    // cases still run.
    if (!why.empty()) {
      std::printf("[  SKIP    ] %s: %s\n", c.name, why.c_str());
      continue;
    }
    auto r = request();
    // The base moves together with the destination, so the links of the last two cases lie below
    // it, on the way to the file.
    r.within = base;
    r.destination = base + L"\\stage\\data\\game.pak";
    expectResult(run(r), DownloadStatus::Failed, c.message, false);
    EXPECT_EQ(test::readFile(outside + L"\\document.txt"), document);
    // Besides the document, the names a run could have created outside are looked for: the file,
    // its partial file, and the data folder it would make through a linked stage folder.
    for (const wchar_t* name : {L"game.pak", L"game.pak.part", L"data"}) {
      EXPECT_FALSE(test::fileExists(outside + L"\\" + name)) << "written outside: " << name;
    }
  }
  EXPECT_TRUE(server.requests().empty()) << "a request was sent before the place was proved";
}

// A run proves its folder once, holds it, and asks the way again by path
// before each file: what a process outside Windows (which the held handle
// does not stop) changed on the way since is walked afresh, so a link put in
// the folder's place is never written through, and a folder moved away is
// made again.
TEST_F(VerifiedDownload, AFolderChangedDuringARunIsWalkedAfresh) {
  const std::string document = "a player's document, not to be touched";
  // The change happens between two downloads of one run. It returns a reason when the move or the
  // link fails, and a failed move is not followed by an attempt to link.
  struct Case {
    const char* name;
    // Changes stage\data after the first file; empty, or a reason to skip.
    std::function<std::string(const std::wstring& stage, const std::wstring& outside)> change;
    const char* message;  // of the second file; empty when it completes
  } cases[] = {
      {"folder replaced by a link to outside",
       [](const std::wstring& stage, const std::wstring& outside) {
         const std::string why = test::moveOutsideWindows(stage + L"\\data", stage + L"\\data-old");
         return why.empty() ? test::makeUnixLink(outside, stage, L"data") : why;
       },
       "download directory could not be created"},
      {"build folder replaced by a link to outside",
       [](const std::wstring& stage, const std::wstring& outside) {
         // The stage folder itself is moved here, so its new name and the link both belong in its
         // parent.
         const std::wstring base = winpath::parentPath(stage);
         const std::string why = test::moveOutsideWindows(stage, base + L"\\stage-old");
         return why.empty() ? test::makeUnixLink(outside, base, L"stage") : why;
       },
       "download directory could not be created"},
      {"folder moved away",
       [](const std::wstring& stage, const std::wstring&) {
         return test::moveOutsideWindows(stage + L"\\data", stage + L"\\data-gone");
       },
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring base = dir.sub(L"run" + std::to_wstring(++n));
    const std::wstring outside = dir.sub(L"outside" + std::to_wstring(n));
    test::writeFile(outside + L"\\document.txt", document);
    test::makeDirectories(base);
    // One session and one tree serve both files of a case. That is the point of the test: the tree
    // still holds what it proved for the first file when the second one is asked for.
    DownloadSession session(kShort);
    DownloadTree folders;
    auto r = request();
    r.within = base;
    r.destination = base + L"\\stage\\data\\first.pak";
    // Must complete, so that the folder has been made and proved before it is changed.
    expectResult(downloadVerifiedFile(session, folders, r, token, progress), DownloadStatus::Completed, "", false);
    const std::string why = c.change(base + L"\\stage", outside);
    if (!why.empty()) {
      std::printf("[  SKIP    ] %s: %s\n", c.name, why.c_str());
      continue;
    }
    r.destination = base + L"\\stage\\data\\second.pak";
    // An empty message marks the case where the folder is gone but nothing stands in its place:
    // the second file then has to arrive in a folder made anew.
    if (*c.message == '\0') {
      expectResult(downloadVerifiedFile(session, folders, r, token, progress), DownloadStatus::Completed, "", false);
      EXPECT_EQ(test::readFile(r.destination), content);
    } else {
      expectResult(downloadVerifiedFile(session, folders, r, token, progress), DownloadStatus::Failed, c.message, false);
    }
    EXPECT_EQ(test::readFile(outside + L"\\document.txt"), document);
    for (const wchar_t* name : {L"second.pak", L"second.pak.part", L"data"}) {
      EXPECT_FALSE(test::fileExists(outside + L"\\" + name)) << "written outside: " << name;
    }
  }
}

TEST(OpenDownloadRequest, ReadsTheHeadAndReportsEachFailingStep) {
  test::HttpTestServer server;
  // Each answer is queued before the call that uses it. The redirect is reported, not followed:
  // the status and the target come back to the caller, and the storage host is never asked.
  server.enqueue(reply(302, "", {{"Location", "https://storage.example/o?sig=1"}}));
  auto redirect = openDownloadRequest(server.origin() + "/f", true, std::nullopt);
  ASSERT_TRUE(redirect.ok()) << redirect.message;
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.location, "https://storage.example/o?sig=1");

  server.enqueue(reply(206, "tail", {{"Content-Range", "bytes 4-7/8"}}));
  // A start of 4 is sent as "bytes=4-", open-ended, while nullopt above sends no Range header. An
  // answer without a Location leaves that field unset rather than empty.
  auto ranged = openDownloadRequest(server.origin() + "/o", true, 4);
  ASSERT_TRUE(ranged.ok()) << ranged.message;
  EXPECT_EQ(ranged.status, 206);
  EXPECT_FALSE(ranged.location);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].header("Range"));
  EXPECT_EQ(seen[1].header("Range"), "bytes=4-");
  EXPECT_EQ(seen[1].header("Accept-Encoding"), "identity");

  std::uint16_t closed = 0;
  {
    // Starts a server just to learn a port and lets it stop at the end of the block, so that
    // nothing listens there when the third case connects. The port is read while the server still
    // exists.
    test::HttpTestServer gone;
    closed = gone.port();
  }
  struct Case {
    const char* name;
    std::string url;
    bool allow;
    const char* error;
  } cases[] = {
      {"http without permission", server.origin() + "/o", false, "download URL is not allowed"},
      {"credentials", "https://u:p@storage.example/o", true, "download URL is not allowed"},
      {"nothing listening", "http://127.0.0.1:" + std::to_string(closed) + "/o", true, "download HTTP request failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = openDownloadRequest(c.url, c.allow, std::nullopt);
    EXPECT_EQ(connection.message, c.error);
    // The status stays 0 in each case as no head was read, both where the URL is refused and where
    // the connection fails.
    EXPECT_EQ(connection.status, 0);
  }
}

}  // namespace
}  // namespace kaldo::download
