/*
 * Exercises downloadPatchedFile, which builds a release's new file from chunks of the installed
 * one and fetches the rest as closed byte ranges. Files are generated from numbered streams, and
 * StorageTransport plays both hosts in-process, so traffic is counted exactly without a network. A
 * test calls makeFiles to write the installed and new files and the index, may then spoil the
 * index or the host, and calls run. The outcome is judged by the staged file's hash, the
 * PatchReport and the transport's byte counters. The fixture's token is shared with the transport,
 * which can set it partway through the object.
 */
#include "net/patch_download_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file_sha256.h"
#include "base/unique_handle_win.h"
#include "net/chunk_index.h"
#include "net/chunk_scan_win.h"
#include "support/temp_dir.h"

namespace kaldo::download {
namespace {

constexpr char kFileId[] = "0b9d7c1e-3f2a-4c5b-9d8e-7f6a5b4c3d2e";
constexpr char kEndpoint[] = "/software-update/v1/builds/b-1/files/0b9d7c1e-3f2a-4c5b-9d8e-7f6a5b4c3d2e";
constexpr char kRelease[] = "https://release.test";
constexpr char kObject[] = "https://storage.test/object";
constexpr char kIndexObject[] = "https://storage.test/object.chunks";
constexpr std::uint64_t kMiB = 1024 * 1024;
// Slack of one chunk in the byte bounds below, for a chunk that was cut off or rejected and has to
// be fetched or made again.
constexpr std::uint64_t kMaxChunk = 256 * 1024;

// Bytes of a file made of pieces of numbered pseudo-random streams: the
// same (seed, offset) always gives the same bytes, so an edit is a list of
// pieces and no file is held in memory.
struct Piece {
  // Seed 1 is the installed file's stream in these tests, so a piece {1, at, n} in the new file
  // repeats n installed bytes from offset at, while another seed gives bytes the installed file
  // does not have.
  std::uint64_t seed;
  std::uint64_t offset;
  std::uint64_t length;
};

std::uint8_t streamByte(std::uint64_t seed, std::uint64_t at) {
  // Eight neighbouring offsets share one mixed 64-bit word, and the last line picks a byte of it:
  // offset 13 uses word 13 / 8 + 1 = 2 and shifts by 8 * 5 = 40. Any offset can be computed
  // without producing the bytes before it.
  std::uint64_t z = seed * 0x632be59bd9b4e019ull + (at / 8 + 1) * 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return static_cast<std::uint8_t>(z >> (8 * (at % 8)));
}

std::uint64_t totalOf(const std::vector<Piece>& pieces);

void writePieces(const std::wstring& path, const std::vector<Piece>& pieces) {
  // The lengths are unsigned, so a wrong subtraction in a fixture would show up as an enormous
  // piece; this stops it before the disk fills. A failed ASSERT leaves this helper alone, and the
  // calling test carries on.
  ASSERT_LE(totalOf(pieces), 1ull << 30) << "a fixture that big is a fault of the fixture";
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  win::FileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(file);
  std::string buffer;
  for (const Piece& piece : pieces) {
    for (std::uint64_t done = 0; done < piece.length;) {
      const std::uint64_t take = std::min<std::uint64_t>(piece.length - done, kMiB);
      buffer.resize(take);
      for (std::uint64_t i = 0; i < take; ++i) buffer[i] = static_cast<char>(streamByte(piece.seed, piece.offset + done + i));
      DWORD written = 0;
      ASSERT_TRUE(WriteFile(file.get(), buffer.data(), static_cast<DWORD>(take), &written, nullptr));
      done += take;
    }
  }
}

std::uint64_t totalOf(const std::vector<Piece>& pieces) {
  std::uint64_t total = 0;
  for (const Piece& piece : pieces) total += piece.length;
  return total;
}

// The index the release tool would write for a file.
std::string indexOf(const std::wstring& path) {
  // Scans with default ChunkParams. Boundaries have to come out the same here as in the installed
  // file's scan, or equal content would not give equal chunks.
  win::FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  const ChunkScan scan = scanOpenFileChunks(file.get(), ChunkParams{}, true);
  ChunkIndex index;
  index.file_size = scan.size;
  index.file_sha256 = scan.sha256;
  index.chunks = scan.chunks;
  return serializeChunkIndex(index);
}

// The two faulty modes affect closed ranges alone. Open ranges and plain requests are still
// answered properly, which is what lets the full download succeed after the patch path gives up.
enum class Ranges { kServed, kWhole200, kWrongContentRange };

// The release server and the storage host in one Transport: the endpoint
// redirects, the object is read from a file on disk and answers open and
// closed ranges (or misbehaves as told), and every body byte is counted.
class StorageTransport final : public http::Transport {
 public:
  std::wstring object_file;
  std::optional<std::string> index;  // absent: the release has none
  Ranges ranges = Ranges::kServed;
  // Set once that many object bytes went out (a player's cancel mid-file).
  std::uint64_t cancel_after = 0;
  // Not owned; the fixture points it at its own token. When it is null, or cancel_after is 0, the
  // transport does not cancel.
  CancellationToken* token = nullptr;

  // Counted as bytes leave the storage host, before the sink has a say, so data the downloader
  // refuses still counts as traffic.
  std::atomic<std::uint64_t> object_bytes{0};
  std::atomic<std::uint64_t> index_bytes{0};
  std::atomic<int> closed_range_requests{0};

  // Object requests stream from disk in object(); the rest get a short answer from route(), whose
  // body is then fed through the sink if there is one. Redirects are returned as they are, so the
  // caller must send the second request itself. The function is noexcept, so an exception becomes
  // a result without a response.
  http::HttpResult send(const http::HttpRequest& request) noexcept override {
    try {
      if (request.url == kObject) return object(request);
      http::HttpResult result = route(request);
      // A short body handed to a sink, as WinHTTP would read it.
      if (result.response && request.sink && request.sink->acceptHead(*result.response)) {
        // Moved out first, so that a caller with a sink receives the body through the sink and
        // finds the response's own body empty.
        const std::string body = std::move(result.response->body);
        result.response->body.clear();
        for (std::size_t at = 0; at < body.size();) {
          const std::span<char> space = request.sink->space();
          const std::size_t take = std::min(space.size(), body.size() - at);
          std::copy_n(body.data() + at, take, space.data());
          at += take;
          if (!request.sink->received(take)) break;
        }
      }
      return result;
    } catch (...) {
      return {};
    }
  }

 private:
  http::HttpResult route(const http::HttpRequest& request) {
    {
      const std::string& url = request.url;
      if (url == std::string(kRelease) + kEndpoint) return redirect(kObject);
      if (url == std::string(kRelease) + kEndpoint + "/chunks") {
        return index ? redirect(kIndexObject) : answer(404);
      }
      if (url == kIndexObject && index) {
        // An index above the caller's limit fails without a response, yet the limit itself is
        // counted as sent, since a real reader would have taken that much before giving up.
        if (index->size() > request.max_response_bytes) {
          http::HttpResult result;
          result.failure = http::HttpFailure::kTooLarge;
          result.message = "too large";
          index_bytes += request.max_response_bytes;
          return result;
        }
        index_bytes += index->size();
        return answer(200, {}, *index);
      }
      return answer(404);
    }
  }

  static http::HttpResult answer(std::uint16_t status, std::vector<http::HttpHeader> headers = {},
                                 std::string body = {}) {
    http::HttpResult result;
    result.response = http::HttpResponse{status, std::move(headers), std::move(body)};
    return result;
  }
  static http::HttpResult redirect(const char* location) { return answer(302, {{"Location", location}}); }

  // Works on a half-open interval [first, end) that starts as the whole file and is narrowed by a
  // Range header. The request must carry a sink, because the body is delivered nowhere else.
  http::HttpResult object(const http::HttpRequest& request) {
    win::FileHandle file(
        CreateFileW(object_file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    LARGE_INTEGER size_value{};
    GetFileSizeEx(file.get(), &size_value);
    const auto size = static_cast<std::uint64_t>(size_value.QuadPart);
    std::uint64_t first = 0, end = size;
    std::uint16_t status = 200;
    for (const auto& header : request.headers) {
      if (header.name != "Range") continue;
      // Dropping the six characters of "bytes=" turns "bytes=100-199" into "100-199": the dash is
      // at 3, a digit follows, so the range is closed with first 100 and end 200. "bytes=100-" has
      // nothing after the dash and runs to the end of the file.
      const std::string spec = header.value.substr(6);
      const std::size_t dash = spec.find('-');
      const bool closed = dash + 1 < spec.size();
      if (closed) ++closed_range_requests;
      // Leaves first, end and status at their defaults, which answers the range with a 200 and the
      // whole object. The request has already been counted as a closed range.
      if (closed && ranges == Ranges::kWhole200) break;
      first = std::stoull(spec.substr(0, dash));
      end = closed ? std::stoull(spec.substr(dash + 1)) + 1 : size;
      status = 206;
      // Shifts the announced range as well as the body: a request for 100-199 is answered with
      // Content-Range 100-200 and one extra byte.
      if (closed && ranges == Ranges::kWrongContentRange) end += 1;
    }
    http::HttpResponse head{status, {}, {}};
    if (status == 206) {
      head.headers.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(end - 1) +
                                                   "/" + std::to_string(size)});
    }
    http::HttpResult result;
    result.response = head;
    if (!request.sink->acceptHead(head)) return result;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(first);
    SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN);
    for (std::uint64_t sent = first; sent < end;) {
      const std::span<char> space = request.sink->space();
      // Capping a read at 64 KiB keeps the cancel point fine-grained: the token is set less than
      // 64 KiB after cancel_after is reached, however large the sink's buffer is.
      const DWORD want = static_cast<DWORD>(std::min<std::uint64_t>({space.size(), end - sent, 65536}));
      DWORD got = 0;
      // A zero read is the end of the file, which the wrong-range mode reaches when its extra byte
      // lies past the last one.
      if (!ReadFile(file.get(), space.data(), want, &got, nullptr) || got == 0) break;
      sent += got;
      // The atomic's += returns the updated value, so total already includes this read.
      const std::uint64_t total = object_bytes += got;
      // The token is set before received() is called, so the sink is handed this read with the
      // cancellation already visible.
      if (token && cancel_after > 0 && total >= cancel_after) token->cancelled.store(true);
      if (!request.sink->received(got)) {
        result.failure = http::HttpFailure::kStopped;
        result.message = "stopped";
        return result;
      }
    }
    return result;
  }
};

// Holds what one scenario needs. makeFiles must come before run, because request() takes the
// expected size and hash from new_size and new_sha. The transport's index survives fresh() and is
// replaced by makeFiles.
class PatchDownload : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }

  // A new folder and a well-behaved storage host with nothing counted yet.
  void fresh() {
    dir_ = std::make_unique<test::TempDir>();
    transport.object_file = dir().sub(L"server\\object");
    transport.token = &token;
    transport.ranges = Ranges::kServed;
    transport.cancel_after = 0;
    transport.object_bytes = 0;
    transport.index_bytes = 0;
    transport.closed_range_requests = 0;
    token.cancelled.store(false);
  }
  const test::TempDir& dir() const { return *dir_; }

  // The installed build's file and the new build's, and the release's index.
  void makeFiles(const std::vector<Piece>& installed, const std::vector<Piece>& fresh) {
    writePieces(dir().sub(L"root\\data\\big.pak"), installed);
    writePieces(transport.object_file, fresh);
    new_size = totalOf(fresh);
    new_sha = computeFileSha256(transport.object_file).value();
    transport.index = indexOf(transport.object_file);
  }

  FileDownloadRequest request() const {
    FileDownloadRequest r;
    r.base_url = kRelease;
    r.file.file_id = kFileId;
    r.file.relative_path = "data/big.pak";
    r.file.size_bytes = new_size;
    r.file.sha256 = new_sha;
    r.file.required = true;
    r.file.download_path = kEndpoint;
    r.destination = dir().sub(L"root\\.update\\stage\\data\\big.pak");
    r.within = dir().sub(L"root");
    return r;
  }

  DownloadResult run(PatchReport& report) {
    // The session and folder tree last for one run, so a later run can resume solely from what the
    // earlier one left on disk.
    DownloadSession session(transport, DownloadTimeouts{}, clock);
    DownloadTree folders;
    progress_seen = 0;
    return downloadPatchedFile(session, folders, request(), L"data\\big.pak", token,
                               [this](std::uint64_t on_disk, std::uint64_t) { progress_seen = on_disk; }, &report);
  }

  bool stagedIsTheNewFile() {
    return computeFileSha256(request().destination) == new_sha;
  }

  std::unique_ptr<test::TempDir> dir_;
  FakeClock clock;
  StorageTransport transport;
  CancellationToken token;
  std::uint64_t new_size = 0;
  std::string new_sha;
  std::uint64_t progress_seen = 0;
};

// A 256 MiB pack whose new version rewrites 8 scattered 64 KiB regions,
// inserts 1 MiB near the start, deletes 512 KiB in the middle and appends
// 2 MiB: only about the changed bytes travel.
std::vector<Piece> editedPack(std::uint64_t size, std::uint64_t& changed) {
  // Here at is a position in the installed file, not in the new one. For 256 MiB the result is 256
  // + 1 - 0.5 + 2 = 258.5 MiB, and changed grows by 1 + 0.5 + 2 = 3.5 MiB. The size should be at
  // least 8 MiB, so that the deletion ends no later than the next rewritten region begins.
  std::vector<Piece> pieces;
  std::uint64_t at = 0;
  const auto keep = [&](std::uint64_t to) {
    if (to > at) pieces.push_back({1, at, to - at});
    at = std::max(at, to);
  };
  // Leaves at alone, so by itself this inserts bytes. A caller that wants to overwrite must also
  // advance at by the same length, as the loop does. The caller also has to start changed at zero,
  // since it is added to.
  const auto rewrite = [&](std::uint64_t seed, std::uint64_t length) {
    pieces.push_back({seed, 0, length});
    changed += length;
  };
  const std::uint64_t eighth = size / 8;
  keep(size / 64);
  rewrite(2, kMiB);
  for (std::uint64_t i = 0; i < 8; ++i) {
    if (i == 4) {
      keep(size / 2);
      // Skipping installed bytes without emitting a piece drops them from the new file. They are
      // not added to changed, because nothing has to travel for them.
      at += 512 * 1024;  // deleted
    }
    keep(i * eighth + eighth / 2);
    rewrite(10 + i, 64 * 1024);
    at += 64 * 1024;
  }
  keep(size);
  rewrite(4, 2 * kMiB);
  return pieces;
}

TEST_F(PatchDownload, A256MiBPackFetchesAboutTheChangedBytes) {
  std::uint64_t changed = 0;
  const std::uint64_t size = 256 * kMiB;
  makeFiles({{1, 0, size}}, editedPack(size, changed));
  PatchReport report;
  const DownloadResult result = run(report);
  ASSERT_EQ(result.status, DownloadStatus::Completed) << result.message;
  EXPECT_TRUE(report.patched) << report.fallback;
  EXPECT_TRUE(stagedIsTheNewFile());
  const std::uint64_t index_size = transport.index->size();
  EXPECT_LE(index_size, new_size / 100);
  EXPECT_EQ(transport.index_bytes.load(), index_size);
  // The extra half covers unchanged bytes that share a chunk with an edit: 3.5 MiB changed allows
  // 5.25 MiB fetched out of 258.5.
  EXPECT_LE(transport.object_bytes.load(), changed + changed / 2);
  EXPECT_EQ(report.fetched_bytes, transport.object_bytes.load());
  // Each byte of the new file is accounted for once, as copied from the installed file or as
  // fetched.
  EXPECT_EQ(report.copied_bytes + report.fetched_bytes, new_size);
  EXPECT_EQ(progress_seen, new_size);
  // Adjacent missing chunks travel together: a request per changed region.
  EXPECT_LE(transport.closed_range_requests.load(), 12);
  std::printf("changed %llu, fetched %llu in %d ranges, index %llu bytes\n",
              static_cast<unsigned long long>(changed), static_cast<unsigned long long>(report.fetched_bytes),
              transport.closed_range_requests.load(), static_cast<unsigned long long>(index_size));
}

// Every failure of the patch path ends with the right file through the full
// download, and wastes at most the index and one chunk.
TEST_F(PatchDownload, FallsBackToTheFullDownloadOnce) {
  struct Case {
    const char* name;
    bool unrelated;  // the new file shares nothing with the installed one
    std::function<void(StorageTransport&)> spoil;
    const char* fallback;
  } cases[] = {
      {"shares nothing", true, [](StorageTransport&) {}, "installed file shares no chunk"},
      {"no index", false, [](StorageTransport& t) { t.index.reset(); }, "no chunk index"},
      {"storage host without closed ranges", false, [](StorageTransport& t) { t.ranges = Ranges::kWhole200; },
       "storage host did not answer the closed range"},
      {"wrong Content-Range", false, [](StorageTransport& t) { t.ranges = Ranges::kWrongContentRange; },
       "storage host did not answer the closed range"},
      {"one wrong chunk hash", false,
       [](StorageTransport& t) {
         // The last chunk is appended data, never local: it must be fetched.
         (*t.index)[t.index->size() - 1] ^= 1;
       },
       "a fetched chunk differs from the index"},
      {"index of another file", false,
       [](StorageTransport& t) { (*t.index)[40] ^= 1; },  // a byte of its whole-file SHA-256
       "chunk index is for another file"},
      // hostile indexes
      {"a billion chunks", false,
       [](StorageTransport& t) {
         // Overwrites the chunk count, eight bytes with the lowest first: 1000000000 is
         // 0x3b9aca00, stored as 00 ca 9a 3b and four zeros. The file behind it stays small, so
         // the count cannot match the records present.
         for (int i = 0; i < 8; ++i) (*t.index)[64 + i] = static_cast<char>((1000000000ull >> (8 * i)) & 0xff);
       },
       "chunk index is invalid"},
      {"zero-length chunk", false,
       [](StorageTransport& t) {
         // The first chunk record starts right after the header with its length; zeroing those
         // four bytes makes a chunk that would never advance through the file.
         for (int i = 0; i < 4; ++i) (*t.index)[kChunkIndexHeaderSize + i] = 0;
       },
       "chunk index is invalid"},
      {"lengths that do not add up", false,
       [](StorageTransport& t) { (*t.index)[kChunkIndexHeaderSize + 1] ^= 1; }, "chunk index is invalid"},
      {"index over its cap", false, [](StorageTransport& t) { t.index = std::string(4 * kMiB, 'K'); },
       "chunk index is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    std::uint64_t changed = 0;
    const std::uint64_t size = 16 * kMiB;
    makeFiles({{1, 0, size}}, c.unrelated ? std::vector<Piece>{{7, 0, size}} : editedPack(size, changed));
    // Taken before spoil, which may remove the index or replace it with a much larger one; the
    // bound below is meant against the genuine size.
    const std::uint64_t index_size = transport.index->size();
    // Runs after makeFiles has recorded the right hash, and alters the index or the host's
    // behaviour but not the object, so the full download can still produce the expected file.
    c.spoil(transport);
    PatchReport report;
    const DownloadResult result = run(report);
    ASSERT_EQ(result.status, DownloadStatus::Completed) << result.message;
    EXPECT_FALSE(report.patched);
    EXPECT_EQ(report.fallback, c.fallback);
    EXPECT_TRUE(stagedIsTheNewFile());
    // The full download continues the verified prefix: all that is wasted
    // is the index and the chunk that failed.
    EXPECT_LE(transport.object_bytes.load() + transport.index_bytes.load(), new_size + index_size + kMaxChunk);
  }
}

TEST_F(PatchDownload, ACancelledPatchResumesWithTheChunksNotYetInThePart) {
  std::uint64_t changed = 0;
  const std::uint64_t size = 32 * kMiB;
  makeFiles({{1, 0, size}}, editedPack(size, changed));
  // What an uninterrupted patch fetches; then the same from the start again.
  PatchReport whole;
  ASSERT_EQ(run(whole).status, DownloadStatus::Completed);
  ASSERT_TRUE(whole.patched);
  // Removes the finished file of the first run. The streams are deterministic, so makeFiles then
  // recreates identical inputs and whole.fetched_bytes stays a valid yardstick.
  fresh();
  makeFiles({{1, 0, size}}, editedPack(size, changed));
  transport.cancel_after = whole.fetched_bytes / 2;
  PatchReport first;
  EXPECT_EQ(run(first).status, DownloadStatus::Cancelled);
  const std::uint64_t part = std::filesystem::file_size(std::filesystem::path(request().destination + L".part"));
  EXPECT_GT(part, 0u);
  EXPECT_LT(part, new_size);

  // The token stays set until cleared and would cancel the second run too. fresh() is not used
  // here, since it would replace the folder holding the part.
  token.cancelled.store(false);
  transport.cancel_after = 0;
  transport.object_bytes = 0;
  PatchReport second;
  ASSERT_EQ(run(second).status, DownloadStatus::Completed);
  EXPECT_TRUE(second.patched) << second.fallback;
  EXPECT_TRUE(stagedIsTheNewFile());
  // Only what the part lacked travels again, give or take the chunk the cancel cut.
  EXPECT_LE(first.fetched_bytes + second.fetched_bytes, whole.fetched_bytes + kMaxChunk);
  // Strictly less than an uninterrupted patch, which shows that fetched bytes in the part were
  // reused.
  EXPECT_LT(second.fetched_bytes, whole.fetched_bytes);
  // The part is continued, not rebuilt: at most its last chunk is made again.
  EXPECT_GE(second.copied_bytes + second.fetched_bytes + kMaxChunk, new_size - part);
  // With a 34.5 MiB new file and, say, a 20 MiB part, the second run has to produce between 14.25
  // and 14.75 MiB.
  EXPECT_LE(second.copied_bytes + second.fetched_bytes, new_size - part + kMaxChunk);
}

}  // namespace
}  // namespace kaldo::download
