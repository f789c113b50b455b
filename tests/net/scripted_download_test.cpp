// The download's redirect, range, resume and body rules against a scripted
// transport: hostile or slow answers that a loopback server shows only with
// real waiting, and a stall measured on a fake clock instead of slept.

#include <windows.h>

#include <chrono>
#include <deque>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <thread>

#include "net/download_session_win.h"
#include "net/scripted_transport.h"
#include "net/verified_download_win.h"
#include "support/links.h"
#include "support/signing.h"
#include "support/skip.h"
#include "support/temp_dir.h"

namespace kaldo::download {
namespace {

using namespace std::chrono_literals;
using test::namesInFolder;
using test::randomBytes;
using http::HttpFailure;
using test::ScriptedAnswer;
using test::ScriptedPiece;

constexpr char kOrigin[] = "https://updates.example";
constexpr char kEndpoint[] = "/software-update/v1/builds/b-1/files/0b9d7c1e-3f2a-4c5b-9d8e-7f6a5b4c3d2e";
constexpr char kObject[] = "https://storage.example/objects/game.pak?sig=1";
// Longer than two network chunks, so that the writer and hasher lanes run.
constexpr std::size_t kSize = 600000;

std::string contentRange(std::size_t first, std::size_t total) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(total - 1) + "/" + std::to_string(total);
}

class ScriptedDownload : public ::testing::Test {
 protected:
  ScriptedAnswer answer(const http::HttpRequest& request) {
    if (request.url == std::string(kOrigin) + kEndpoint) {
      endpoint_times.push_back(clock.now());
      if (endpoint) return *endpoint;
      // Each redirect names a link of its own, as signed storage links do.
      const std::string link = fresh_links ? kObject + std::string("&link=") + std::to_string(++links) : kObject;
      return ScriptedAnswer::head(302, {{"Location", link}}, "redirect body");
    }
    if (!isObject(request.url) || objects.empty()) return ScriptedAnswer::failed(HttpFailure::kExchange);
    ScriptedAnswer next = std::move(objects.front());
    objects.pop_front();
    return next;
  }

  FileDownloadRequest request(const std::wstring& base) const {
    FileDownloadRequest r;
    r.base_url = kOrigin;
    r.file.file_id = "0b9d7c1e-3f2a-4c5b-9d8e-7f6a5b4c3d2e";
    r.file.relative_path = "data/game.pak";
    r.file.size_bytes = content.size();
    r.file.sha256 = test::sha256Hex(content);
    r.file.required = true;
    r.file.download_path = kEndpoint;
    r.destination = base + L"\\stage\\data\\game.pak";
    r.within = base;
    return r;
  }

  // The Range header of every object request, "" where none was sent.
  std::vector<std::string> objectRanges() const {
    std::vector<std::string> ranges;
    for (const auto& r : transport.requests()) {
      if (!isObject(r.url)) continue;
      std::string range;
      for (const auto& h : r.headers) {
        if (h.name == "Range") range = h.value;
      }
      ranges.push_back(range);
    }
    return ranges;
  }

  // What a run with retries came to: its result, each wait between two
  // tries (from its notice to the start of the next try) and the notices.
  struct RetriedRun {
    DownloadResult result;
    std::vector<Clock::Duration> waits;
    std::vector<unsigned> notices;
  };

  // Runs the download with the launcher's retry rules on a thread of its
  // own and ends every wait it begins on the fake clock as soon as it begins.
  RetriedRun runWithRetries(const FileDownloadRequest& r, CancellationToken& cancel) {
    RetriedRun run;
    // Both on the download's thread: when a wait began, and how many tries had.
    std::vector<std::pair<Clock::TimePoint, std::size_t>> told;
    DownloadSession session(transport, DownloadTimeouts{}, clock);
    session.setRetryNotice([&](unsigned attempt) {
      run.notices.push_back(attempt);
      if (attempt != 0) told.emplace_back(clock.now(), endpoint_times.size());
    });
    std::atomic<bool> done{false};
    {
      std::jthread worker([&] {
        DownloadTree folders;
        run.result = downloadVerifiedFile(session, folders, r, cancel, nullptr);
        done = true;
      });
      // Only a wait between two tries sleeps on the clock.
      while (!done) (void)clock.advanceToNextDeadline(std::chrono::milliseconds(20));
    }
    for (const auto& [at, tries] : told) {
      if (tries < endpoint_times.size()) run.waits.push_back(endpoint_times[tries] - at);
    }
    return run;
  }

  // A completed file stands alone; otherwise nothing is promoted and the
  // part holds `kept` bytes of the signed file for the resume.
  void expectOnDisk(const FileDownloadRequest& r, DownloadStatus status, std::size_t kept_bytes) const {
    if (status == DownloadStatus::Completed) {
      EXPECT_TRUE(test::readFile(r.destination) == content);
      EXPECT_FALSE(test::fileExists(r.destination + L".part"));
      return;
    }
    EXPECT_FALSE(test::fileExists(r.destination));
    const std::string kept = test::readFile(r.destination + L".part");
    EXPECT_EQ(kept.size(), kept_bytes);
    EXPECT_TRUE(kept == content.substr(0, kept.size())) << "the part is not a prefix of the signed file";
  }

  static bool isObject(const std::string& url) { return url.rfind(kObject, 0) == 0; }

  // The URL of every object request, in order.
  std::vector<std::string> objectUrls() const {
    std::vector<std::string> urls;
    for (const auto& r : transport.requests()) {
      if (isObject(r.url)) urls.push_back(r.url);
    }
    return urls;
  }

  const std::string content = randomBytes(kSize, 11);
  bool fresh_links = false;
  int links = 0;
  // When each try began: the file endpoint is its first request.
  std::vector<Clock::TimePoint> endpoint_times;
  test::TempDir dir;
  FakeClock clock;
  std::optional<ScriptedAnswer> endpoint;
  std::deque<ScriptedAnswer> objects;
  test::ScriptedTransport transport{clock, [this](const http::HttpRequest& r) { return answer(r); }};
  CancellationToken token;
};

// The tables of one exchange's rules: no second try.
constexpr DownloadTimeouts kOneTry{.retry_attempts = 0};

ScriptedAnswer whole(std::string body) { return ScriptedAnswer::head(200, {}, std::move(body)); }

ScriptedAnswer inPieces(std::vector<ScriptedPiece> pieces, bool read_fails_at_end = false) {
  ScriptedAnswer a = ScriptedAnswer::head(200);
  a.body = std::move(pieces);
  a.read_fails_at_end = read_fails_at_end;
  return a;
}

TEST_F(ScriptedDownload, RedirectRangeResumeAndHostileBodies) {
  struct Case {
    const char* name;
    std::size_t part;  // bytes of the signed file already in the .part
    std::function<std::vector<ScriptedAnswer>(const std::string& content, CancellationToken& token)> objects;
    DownloadStatus status;
    const char* message;
    bool resumed;
    std::vector<std::string> ranges;  // of the object requests, in order
    std::size_t kept = 0;             // the .part's length after a failure or cancel
  } cases[] = {
      // The normal roads.
      {"one redirect, then the whole object", 0,
       [](const std::string& c, CancellationToken&) { return std::vector{whole(c)}; },
       DownloadStatus::Completed, "", false, {""}},
      {"range resume continues the part", 1000,
       [](const std::string& c, CancellationToken&) {
         return std::vector{ScriptedAnswer::head(206, {{"Content-Range", contentRange(1000, c.size())}}, c.substr(1000))};
       },
       DownloadStatus::Completed, "", true, {"bytes=1000-"}},
      {"200 answering a range rewrites from the start", 1000,
       [](const std::string& c, CancellationToken&) { return std::vector{whole(c)}; },
       DownloadStatus::Completed, "", true, {"bytes=1000-"}},
      {"416 to the range starts once more from 0", 1000,
       [](const std::string& c, CancellationToken&) { return std::vector{ScriptedAnswer::head(416), whole(c)}; },
       DownloadStatus::Completed, "", true, {"bytes=1000-", ""}},

      // Bodies that must never be promoted; what came stays for the resume.
      {"short body", 0,
       [](const std::string& c, CancellationToken&) { return std::vector{whole(c.substr(0, 300000))}; },
       DownloadStatus::Failed, "download size does not match the signed manifest", false, {""}, 300000},
      {"connection broken after part of the body", 0,
       [](const std::string& c, CancellationToken&) { return std::vector{inPieces({{c.substr(0, 300000)}}, true)}; },
       DownloadStatus::Failed, "download stream read failed", false, {""}, 300000},
      {"body above the signed size", 0,
       [](const std::string& c, CancellationToken&) { return std::vector{whole(c + "!")}; },
       DownloadStatus::Failed, "download exceeded the signed file size", false, {""}, 2 * 262144},
      {"Content-Range with another start", 1000,
       [](const std::string& c, CancellationToken&) {
         return std::vector{ScriptedAnswer::head(206, {{"Content-Range", contentRange(0, c.size())}}, c)};
       },
       DownloadStatus::Failed, "download returned an invalid Content-Range", true, {"bytes=1000-"}, 1000},
      {"Content-Range with another total", 1000,
       [](const std::string& c, CancellationToken&) {
         return std::vector{
             ScriptedAnswer::head(206, {{"Content-Range", contentRange(1000, c.size() + 1)}}, c.substr(1000))};
       },
       DownloadStatus::Failed, "download returned an invalid Content-Range", true, {"bytes=1000-"}, 1000},
      {"a second 416", 1000,
       [](const std::string&, CancellationToken&) {
         return std::vector{ScriptedAnswer::head(416), ScriptedAnswer::head(416)};
       },
       DownloadStatus::Failed, "download object returned unexpected HTTP status 416", true, {"bytes=1000-", ""}, 1000},

      // Cancelled between two reads: every byte that came is on disk.
      {"cancellation mid-body", 0,
       [](const std::string& c, CancellationToken& token) {
         return std::vector{inPieces({{c.substr(0, 300000)}, {c.substr(300000), {}, [&token] { token.cancelled = true; }}})};
       },
       DownloadStatus::Cancelled, "", false, {""}, 300000},

      // The slow-body window (20 s, 16,384 bytes) on the session's clock.
      {"a stall past the slow-body window", 0,
       [](const std::string& c, CancellationToken&) {
         return std::vector{inPieces({{c.substr(0, 1000)}, {c.substr(1000, 1000), 21s}, {c.substr(2000)}})};
       },
       DownloadStatus::Failed, "download stream read failed", false, {""}, 2000},
      {"a stall within the window", 0,
       [](const std::string& c, CancellationToken&) {
         return std::vector{inPieces({{c.substr(0, 1000)}, {c.substr(1000, 1000), 19s}, {c.substr(2000)}})};
       },
       DownloadStatus::Completed, "", false, {""}},
      {"slow, but enough bytes in every window", 0,
       [](const std::string& c, CancellationToken&) {
         std::vector<ScriptedPiece> pieces;
         for (std::size_t at = 0; at < c.size(); at += 20000) pieces.push_back({c.substr(at, 20000), 15s});
         return std::vector{inPieces(std::move(pieces))};
       },
       DownloadStatus::Completed, "", false, {""}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring base = dir.sub(L"case" + std::to_wstring(++n));
    test::makeDirectories(base);
    const FileDownloadRequest r = request(base);
    if (c.part > 0) test::writeFile(r.destination + L".part", content.substr(0, c.part));
    token.cancelled = false;
    objects.clear();
    for (auto& a : c.objects(content, token)) objects.push_back(std::move(a));
    const auto before = objectRanges().size();

    DownloadSession session(transport, kOneTry, clock);
    DownloadTree folders;
    const DownloadResult result = downloadVerifiedFile(session, folders, r, token, nullptr);
    EXPECT_EQ(result.status, c.status) << result.message;
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.resumed, c.resumed);
    auto ranges = objectRanges();
    ranges.erase(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(ranges, c.ranges);
    expectOnDisk(r, c.status, c.kept);
  }
}

// Each step of an exchange that fails before its head keeps the text the
// download has always reported for it.
TEST_F(ScriptedDownload, AFailureBeforeTheHeadCarriesTheDownloadsText) {
  struct Case {
    HttpFailure failure;
    const char* message;
  } cases[] = {
      {HttpFailure::kSession, "could not open WinHTTP session"},
      {HttpFailure::kTimeouts, "could not configure download timeouts"},
      {HttpFailure::kConnect, "could not connect to download service"},
      {HttpFailure::kOpenRequest, "could not create download request"},
      {HttpFailure::kOptions, "could not apply download request security options"},
      {HttpFailure::kExchange, "download HTTP request failed"},
      {HttpFailure::kStatus, "download HTTP status is invalid"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::wstring base = dir.sub(L"case" + std::to_wstring(++n));
    test::makeDirectories(base);
    endpoint = ScriptedAnswer::failed(c.failure);
    DownloadSession session(transport, kOneTry, clock);
    DownloadTree folders;
    const DownloadResult result = downloadVerifiedFile(session, folders, request(base), token, nullptr);
    EXPECT_EQ(result.status, DownloadStatus::Failed);
    EXPECT_EQ(result.message, c.message);
  }
  EXPECT_TRUE(objectRanges().empty());
}


ScriptedAnswer rest(const std::string& c, std::size_t from) {
  return ScriptedAnswer::head(206, {{"Content-Range", contentRange(from, c.size())}}, c.substr(from));
}

std::vector<std::string> repeated(std::string first, std::size_t count, const std::string& then) {
  std::vector<std::string> out{std::move(first)};
  out.insert(out.end(), count, then);
  return out;
}

// A transfer that breaks tries again by itself: a fresh redirect each time,
// a range from what is on disk, waits of 1, 2, 4, 8, 16 s on the run's clock
// (or the storage's Retry-After, capped), and a bound; a plainly wrong
// answer is never tried again blindly.
TEST_F(ScriptedDownload, ABrokenTransferTriesAgainFromThePartThroughAFreshRedirect) {
  using Pieces = std::vector<ScriptedAnswer>;
  const auto short_body = [](const std::string& c) { return whole(c.substr(0, 300000)); };
  const auto status = [](std::uint16_t code, std::vector<http::HttpHeader> headers = {}) {
    return ScriptedAnswer::head(code, std::move(headers), "storage says no");
  };
  const auto slow_failure = [] {
    ScriptedAnswer a = ScriptedAnswer::failed(HttpFailure::kExchange);
    a.head_stall = 25s;  // a receive timeout
    return a;
  };
  struct Case {
    const char* name;
    std::function<Pieces(const std::string& c)> objects;
    DownloadStatus status;
    const char* message;
    std::vector<std::string> ranges;
    std::vector<Clock::Duration> waits;
    std::vector<unsigned> notices;
    std::size_t kept = 0;
  } cases[] = {
      // Broken transfers resume from the part.
      {"a body that ends short", [&](const std::string& c) { return Pieces{short_body(c), rest(c, 300000)}; },
       DownloadStatus::Completed, "", {"", "bytes=300000-"}, {1s}, {1, 0}},
      {"a dropped connection",
       [](const std::string& c) { return Pieces{inPieces({{c.substr(0, 300000)}}, true), rest(c, 300000)}; },
       DownloadStatus::Completed, "", {"", "bytes=300000-"}, {1s}, {1, 0}},
      {"a read stalled past the slow-body window",
       [](const std::string& c) {
         return Pieces{inPieces({{c.substr(0, 1000)}, {c.substr(1000, 1000), 21s}, {c.substr(2000)}}), rest(c, 2000)};
       },
       DownloadStatus::Completed, "", {"", "bytes=2000-"}, {1s}, {1, 0}},
      {"no answer before the head, then the rest",
       [](const std::string& c) {
         return Pieces{ScriptedAnswer::failed(HttpFailure::kExchange), whole(c)};
       },
       DownloadStatus::Completed, "", {"", ""}, {1s}, {1, 0}},

      // Storage answers to a resume that a fresh link and a wait may cure.
      {"403 to the resume", [&](const std::string& c) { return Pieces{short_body(c), status(403), rest(c, 300000)}; },
       DownloadStatus::Completed, "", {"", "bytes=300000-", "bytes=300000-"}, {1s, 2s}, {1, 2, 0}},
      {"404 to the resume", [&](const std::string& c) { return Pieces{short_body(c), status(404), rest(c, 300000)}; },
       DownloadStatus::Completed, "", {"", "bytes=300000-", "bytes=300000-"}, {1s, 2s}, {1, 2, 0}},
      {"408 to the resume", [&](const std::string& c) { return Pieces{short_body(c), status(408), rest(c, 300000)}; },
       DownloadStatus::Completed, "", {"", "bytes=300000-", "bytes=300000-"}, {1s, 2s}, {1, 2, 0}},
      {"502 to the resume", [&](const std::string& c) { return Pieces{short_body(c), status(502), rest(c, 300000)}; },
       DownloadStatus::Completed, "", {"", "bytes=300000-", "bytes=300000-"}, {1s, 2s}, {1, 2, 0}},
      {"429 with Retry-After 7",
       [&](const std::string& c) { return Pieces{short_body(c), status(429, {{"Retry-After", "7"}}), rest(c, 300000)}; },
       DownloadStatus::Completed, "", {"", "bytes=300000-", "bytes=300000-"}, {1s, 7s}, {1, 2, 0}},
      {"503 with a Retry-After above the cap",
       [&](const std::string& c) { return Pieces{short_body(c), status(503, {{"Retry-After", "120"}}), rest(c, 300000)}; },
       DownloadStatus::Completed, "", {"", "bytes=300000-", "bytes=300000-"}, {1s, 30s}, {1, 2, 0}},
      {"503 with a Retry-After date",
       [&](const std::string& c) {
         return Pieces{short_body(c), status(503, {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}), rest(c, 300000)};
       },
       DownloadStatus::Completed, "", {"", "bytes=300000-", "bytes=300000-"}, {1s, 2s}, {1, 2, 0}},
      {"403 to a first request is no resume", [&](const std::string&) { return Pieces{status(403)}; },
       DownloadStatus::Failed, "download object returned unexpected HTTP status 403", {""}, {}, {}},

      // The bounds: five retries in a row without a new byte, or a wait
      // that would pass 60 s without one. Today's text, the part kept.
      {"five retries without a new byte", [&](const std::string& c) { return Pieces{short_body(c)}; },
       DownloadStatus::Failed, "download HTTP request failed", repeated("", 5, "bytes=300000-"),
       {1s, 2s, 4s, 8s, 16s}, {1, 2, 3, 4, 5}, 300000},
      {"60 s without a new byte",
       [&](const std::string& c) { return Pieces{short_body(c), slow_failure(), slow_failure(), slow_failure()}; },
       DownloadStatus::Failed, "download HTTP request failed", repeated("", 3, "bytes=300000-"), {1s, 2s, 4s},
       {1, 2, 3}, 300000},

      // Plainly wrong answers.
      {"a digest mismatch fetches once more from the start",
       [](const std::string& c) {
         std::string wrong = c;
         wrong[4000] ^= 0x10;
         return Pieces{whole(wrong), whole(c)};
       },
       DownloadStatus::Completed, "", {"", ""}, {}, {}},
      {"a second digest mismatch fails and discards the part",
       [](const std::string& c) {
         std::string wrong = c;
         wrong[4000] ^= 0x10;
         return Pieces{whole(wrong), whole(wrong)};
       },
       DownloadStatus::Failed, "download SHA-256 does not match the signed manifest", {"", ""}, {}, {}, 0},
      {"a bad Content-Range after a break",
       [&](const std::string& c) {
         return Pieces{short_body(c), ScriptedAnswer::head(206, {{"Content-Range", contentRange(0, c.size())}}, c)};
       },
       DownloadStatus::Failed, "download returned an invalid Content-Range", {"", "bytes=300000-"}, {1s}, {1},
       300000},
      {"a body above the signed size", [](const std::string& c) { return Pieces{whole(c + "!")}; },
       DownloadStatus::Failed, "download exceeded the signed file size", {""}, {}, {}, 2 * 262144},
  };
  fresh_links = true;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring base = dir.sub(L"retry" + std::to_wstring(++n));
    test::makeDirectories(base);
    const FileDownloadRequest r = request(base);
    objects.clear();
    for (auto& a : c.objects(content)) objects.push_back(std::move(a));
    const auto before = objectUrls().size();
    CancellationToken fresh;

    const RetriedRun run = runWithRetries(r, fresh);
    EXPECT_EQ(run.result.status, c.status) << run.result.message;
    EXPECT_EQ(run.result.message, c.message);
    EXPECT_FALSE(run.result.resumed);
    auto ranges = objectRanges();
    ranges.erase(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_EQ(run.waits, c.waits);
    EXPECT_EQ(run.notices, c.notices);
    // Never the link of an earlier redirect: it may have expired.
    const auto urls = objectUrls();
    EXPECT_EQ(std::set<std::string>(urls.begin(), urls.end()).size(), urls.size());
    expectOnDisk(r, c.status, c.kept);
  }
}

// A cancel during the wait between two tries ends it at once: the fake
// clock is never moved, so only the cancel can end the wait.
TEST_F(ScriptedDownload, ACancelDuringTheWaitBetweenTriesEndsItAtOnce) {
  const std::wstring base = dir.sub(L"run");
  test::makeDirectories(base);
  const FileDownloadRequest r = request(base);
  objects.push_back(whole(content.substr(0, 300000)));
  objects.push_back(rest(content, 300000));
  CancellationToken fresh;
  DownloadSession session(transport, DownloadTimeouts{}, clock);
  DownloadResult result;
  std::jthread worker([&] {
    DownloadTree folders;
    result = downloadVerifiedFile(session, folders, r, fresh, nullptr);
  });
  ASSERT_TRUE(clock.waitForSleepers(1)) << "the download did not wait to try again";
  const Clock::TimePoint waiting_since = clock.now();
  fresh.cancel();
  worker.join();
  EXPECT_EQ(result.status, DownloadStatus::Cancelled) << result.message;
  EXPECT_EQ(clock.now(), waiting_since);
  EXPECT_EQ(objectRanges(), std::vector<std::string>{""});
  EXPECT_EQ(test::readFile(r.destination + L".part").size(), 300000u);
}

// stage\data, proved and held by the run, is moved aside and replaced by a
// link to outside, as a process outside Windows can do under a held handle.
std::string swapForLink(const std::wstring& base, const std::wstring& outside) {
  const std::string why = test::moveOutsideWindows(base + L"\\stage\\data", base + L"\\stage\\data-old");
  return why.empty() ? test::makeUnixLink(outside, base + L"\\stage", L"data") : why;
}

// The swap comes while the body is written, after every check before the
// rename: the written .part is renamed through its handle, and only the
// tree's check of where it lands can see the link.
TEST_F(ScriptedDownload, TheRenameOfTheWrittenPartMeetsAFolderSwappedForALink) {
  const std::wstring base = dir.sub(L"run");
  const std::wstring outside = dir.sub(L"outside");
  test::writeFile(outside + L"\\document.txt", "a player's document");
  test::makeDirectories(base);
  std::string why;
  objects.push_back(inPieces({{content.substr(0, 300000)},
                              {content.substr(300000), {}, [&] { why = swapForLink(base, outside); }}}));
  DownloadSession session(transport, DownloadTimeouts{}, clock);
  DownloadTree folders;
  const FileDownloadRequest r = request(base);
  const DownloadResult result = downloadVerifiedFile(session, folders, r, token, nullptr);
  if (!why.empty()) KALDO_SKIP_BECAUSE("no swap: " + why);
  EXPECT_EQ(result.status, DownloadStatus::Failed);
  EXPECT_EQ(result.message, "verified download could not be promoted");
  EXPECT_EQ(namesInFolder(outside), std::vector<std::wstring>{L"document.txt"});
  EXPECT_EQ(test::readFile(outside + L"\\document.txt"), "a player's document");
  // The verified part stays where it was written, for the next run.
  EXPECT_TRUE(test::readFile(base + L"\\stage\\data-old\\game.pak.part") == content);
}

// Between two files of a run: the complete .part of the second file (and a
// bait outside, which a promotion by path would take) meets the swapped
// folder. Nothing outside is hashed, moved or replaced.
TEST_F(ScriptedDownload, APartPromotionMeetsAFolderSwappedForALinkSinceItsProof) {
  const std::wstring base = dir.sub(L"run");
  const std::wstring outside = dir.sub(L"outside");
  test::writeFile(outside + L"\\second.pak.part", content);
  test::makeDirectories(base);
  DownloadSession session(transport, DownloadTimeouts{}, clock);
  DownloadTree folders;
  FileDownloadRequest first = request(base);
  objects.push_back(whole(content));
  ASSERT_EQ(downloadVerifiedFile(session, folders, first, token, nullptr).status, DownloadStatus::Completed);

  FileDownloadRequest second = request(base);
  second.destination = base + L"\\stage\\data\\second.pak";
  test::writeFile(second.destination + L".part", content);
  const std::string why = swapForLink(base, outside);
  if (!why.empty()) KALDO_SKIP_BECAUSE("no swap: " + why);
  const DownloadResult result = downloadVerifiedFile(session, folders, second, token, nullptr);
  EXPECT_EQ(result.status, DownloadStatus::Failed);
  EXPECT_EQ(result.message, "download directory could not be created");
  EXPECT_EQ(namesInFolder(outside), std::vector<std::wstring>{L"second.pak.part"});
  EXPECT_TRUE(test::readFile(outside + L"\\second.pak.part") == content);
  EXPECT_TRUE(test::readFile(base + L"\\stage\\data-old\\second.pak.part") == content);
}

}  // namespace
}  // namespace kaldo::download
