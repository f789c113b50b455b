// The development release server against the launcher's real download code:
// what later end-to-end flows and the demo rely on.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

#include <chrono>


#include "base/file_sha256.h"
#include "base/unique_handle_win.h"
#include "net/chunk_index.h"
#include "net/chunk_scan_win.h"
#include "net/http_transport.h"
#include "net/patch_download_win.h"
#include "net/manifest_client.h"
#include "net/download_session_win.h"
#include "net/verified_download_win.h"
#include "support/chunk_index_of.h"
#include "support/release_server_process.h"
#include "support/release_server_stats.h"
#include "support/signing.h"
#include "support/temp_dir.h"
#include "trust/strict_json.h"

namespace kaldo {
namespace {

// Publishes small builds to a real release server process, downloads from it through the
// launcher's own code, and compares the bytes on disk with the bytes published. The published
// payload supplies the file ids, paths, sizes and digests that go into each download request, so
// client and server describe the same build. Each test puts its release in place before it starts
// the server. Where the way of transfer matters as well as the result, the server's counters show
// how many requests, connections and bytes it took.
struct PublishedFile {
  ManifestFile file;
  std::string content;
};

// Publishes a signed build on the stable channel and returns its files.
std::vector<PublishedFile> publish(test::ReleaseServerProcess& server, const std::vector<test::PayloadFile>& files) {
  // The payload lists the files in the order they were passed in, and the loop below relies on
  // that to pair entry i with the content of files[i].
  const Json payload = server.publish(files, "build-7");
  std::vector<PublishedFile> out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Json& entry = payload["files"][i];
    PublishedFile published;
    published.file.file_id = entry["file_id"].get<std::string>();
    published.file.relative_path = entry["relative_path"].get<std::string>();
    published.file.size_bytes = entry["size_bytes"].get<std::uint64_t>();
    published.file.sha256 = entry["sha256"].get<std::string>();
    published.file.required = entry["required"].get<bool>();
    published.file.download_path = entry["download_path"].get<std::string>();
    // Taken from the input and not read back from the release folder, so a file damaged while
    // publishing would also show up as a difference.
    published.content = files[i].content;
    out.push_back(published);
  }
  return out;
}

TEST(ReleaseServer, ServesFilesThroughTheRedirectWithRangeResume) {
  test::ReleaseServerProcess server;
  // The cases below pick these files by position: 0 is the 300,000-byte program, 1 the small
  // helper and 2 the 70,000-byte data file.
  auto files = publish(server, {{"Kaldo.exe", std::string(300000, 'k')},
                                {"UpdateHelper.exe", "update program"},
                                {"data/level1.pak", std::string(70000, 'p')}});
  ASSERT_TRUE(server.start());
  test::TempDir stage;
  download::CancellationToken token;

  struct Case {
    const char* name;
    std::size_t file;
    std::size_t partial_bytes;  // a prefix left by an earlier run
    bool resumed;
  } cases[] = {
      {"fresh download", 0, 0, false},
      {"resumed from a prefix", 2, 1000, true},
      {"small file", 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PublishedFile& f = files[c.file];
    download::FileDownloadRequest request;
    request.base_url = server.origin();
    request.file = f.file;
    request.destination = stage.sub(L"file" + std::to_wstring(c.file));
    request.allow_http_localhost = true;
    // The downloader looks for an earlier run's bytes in the destination's name plus .part. The
    // second case leaves 1,000 of 70,000 bytes there, so 69,000 are still to come.
    if (c.partial_bytes) test::writeFile(request.destination + L".part", f.content.substr(0, c.partial_bytes));
    auto result = download::downloadVerifiedFile(request, token, nullptr);
    EXPECT_EQ(result.status, download::DownloadStatus::Completed) << result.message;
    // A full download would give the same content as a resumed one, so this flag is what tells the
    // two apart.
    EXPECT_EQ(result.resumed, c.resumed);
    EXPECT_EQ(test::readFile(request.destination), f.content);
  }

  // A file id the published manifest does not list is no redirect.
  download::FileDownloadRequest unknown;
  unknown.base_url = server.origin();
  unknown.file = files[0].file;
  // The id and the path built from it change together, so the request still agrees with itself;
  // size and digest stay those of a real file. What is left to fail is the server's lookup of the
  // id.
  unknown.file.file_id = "9b9d7c1e-3f2a-4c5b-9d8e-7f6a5b4c3d2e";
  unknown.file.download_path = "/software-update/v1/builds/build-7/files/" + unknown.file.file_id;
  unknown.destination = stage.sub(L"unknown");
  unknown.allow_http_localhost = true;
  auto result = download::downloadVerifiedFile(unknown, token, nullptr);
  // The exact text matters: a bare failure could also come from a broken connection or a wrong
  // digest.
  EXPECT_EQ(result.message, "file endpoint did not return one 302 redirect");
}

// The server's counters, from its control endpoint.
Json serverStats(const test::ReleaseServerProcess& server) { return test::releaseServerStats(server.origin()); }

TEST(ReleaseServer, OneSessionServesEveryFileOfARunOverOneConnection) {
  test::ReleaseServerProcess server;
  std::vector<test::PayloadFile> build = {{"Kaldo.exe", std::string(5000, 'k')}, {"UpdateHelper.exe", "helper"}};
  // Sizes run from 3,000 to 3,007 bytes, so these eight files differ in length and, with the two
  // programs, make ten files of 29,034 bytes together.
  for (int i = 0; i < 8; ++i) build.push_back({"data/f" + std::to_string(i), std::string(3000 + i, 'd')});
  auto files = publish(server, build);
  ASSERT_TRUE(server.start());
  test::TempDir stage;
  download::CancellationToken token;

  // One session for the run: the file endpoint and the storage object share
  // a host here, so every request can go over one kept-alive connection.
  download::DownloadSession session;
  // Shared by the whole run like the session, since the files go into the same run folder.
  download::DownloadTree folders;
  for (std::size_t i = 0; i < files.size(); ++i) {
    download::FileDownloadRequest request;
    request.base_url = server.origin();
    request.file = files[i].file;
    request.destination = stage.sub(L"run\\f" + std::to_wstring(i));
    request.allow_http_localhost = true;
    // This overload takes the caller's session. A session made anew for each file could not carry
    // a connection over to the next one.
    auto result = download::downloadVerifiedFile(session, folders, request, token, nullptr);
    ASSERT_EQ(result.status, download::DownloadStatus::Completed) << result.message;
    EXPECT_EQ(test::readFile(request.destination), files[i].content);
  }
  const Json stats = serverStats(server);
  // Two requests for each file, the endpoint that redirects and the object it points to: 20 for
  // these ten files. The query for the counters is not part of the number.
  EXPECT_EQ(stats["requests"], 2 * files.size());
  EXPECT_EQ(stats["connections"], 1) << stats.dump();
  std::uint64_t bytes = 0;
  for (const auto& f : files) bytes += f.content.size();
  // Counts the object bodies alone, 29,034 bytes here; redirects add nothing, and a file sent
  // twice would push it over.
  EXPECT_EQ(stats["storage_bytes"], bytes);
}

TEST(ReleaseServer, LatestManifestIsCachedThenServedAsNotModified) {
  test::ReleaseServerProcess server;
  publish(server, {{"Kaldo.exe", "game"}, {"UpdateHelper.exe", "update program"}});
  ASSERT_TRUE(server.start());
  test::TempDir root;
  const std::wstring cache = root.sub(L".update\\manifest-cache.json");
  http::WinHttpTransport transport;
  LauncherConfig config;
  config.base_url = server.origin();
  config.channel = "stable";
  config.allow_http_localhost = true;

  // The folder is new, so there is no cache file yet and this fetch has to bring the whole
  // manifest.
  ManifestClient first(transport, config, test::developmentTrustedKeys(), cache);
  auto fresh = first.fetchLatestManifest({});
  ASSERT_EQ(fresh.outcome, LatestOutcome::ManifestAvailable) << fresh.message;
  EXPECT_FALSE(fresh.from_cache);
  EXPECT_EQ(fresh.manifest->build_id, "build-7");
  // The ETag is kept with its quotes, the form in which HTTP sends it and expects it back in a
  // conditional request.
  EXPECT_EQ(fresh.etag.front(), '"');

  // A new client on the same cache path stands for the next start of the launcher: what it knows
  // of the first fetch comes from the file.
  ManifestClient second(transport, config, test::developmentTrustedKeys(), cache);
  auto cached = second.fetchLatestManifest({});
  ASSERT_EQ(cached.outcome, LatestOutcome::ManifestAvailable) << cached.message;
  EXPECT_TRUE(cached.from_cache);
  EXPECT_EQ(cached.etag, fresh.etag);
  // The cached envelope must match byte for byte, since a signature covers exact bytes and not
  // just equal JSON values.
  EXPECT_EQ(cached.envelope_json, fresh.envelope_json);

  config.channel = "beta";
  ManifestClient beta(transport, config, test::developmentTrustedKeys(), L"");
  auto none = beta.fetchLatestManifest({});
  // The build went to the stable channel, so beta is empty. That is an outcome of its own and not
  // a failed fetch.
  EXPECT_EQ(none.outcome, LatestOutcome::NoRelease);
  EXPECT_EQ(none.message, "server has no published release");
}

// The patch path against this server over WinHTTP: its closed ranges, its
// chunk index redirect and its byte counters.
// The index the release tool writes, beside the release's files.
void writeIndex(const std::wstring& file, const std::wstring& index) {
  // The index is computed from the file's present bytes, so the file must already be in its final
  // state when this runs.
  test::writeFile(index, download::serializeChunkIndex(test::chunkIndexOf(file)));
}

TEST(PatchReleaseServer, FetchesOnlyTheChangedChunksOrFallsBackWithoutClosedRanges) {
  const std::string installed = test::randomBytes(6 * 1024 * 1024, 3);
  std::string changed = installed;
  const std::string inserted = test::randomBytes(100000, 4);
  // Everything after the first MiB moves by 100,000 bytes. A comparison at equal offsets would
  // find the last 5 MiB changed, so the patch must recognise chunks by content wherever they now
  // lie.
  changed.insert(1024 * 1024, inserted);
  struct Case {
    const char* name;
    const wchar_t* server_args;
    bool patched;
  } cases[] = {
      {"closed ranges served", L"", true},
      {"closed ranges answered whole", L"--no-closed-ranges", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and, below, a new session for each case, so that the counters start from zero
    // and no connection is carried over.
    test::ReleaseServerProcess server;
    const Json payload = server.publish({{"Kaldo.exe", "game"}, {"UpdateHelper.exe", "helper"},
                                         {"data/big.pak", changed}});
    writeIndex(server.releaseDir() + L"\\stable\\files\\data\\big.pak",
               server.releaseDir() + L"\\stable\\chunks\\data\\big.pak");
    ASSERT_TRUE(server.start(c.server_args));
    test::TempDir root;
    // The installed copy is the source of the unchanged chunks. The new file is built in the stage
    // folder, so the two never share a path.
    test::writeFile(root.sub(L"data\\big.pak"), installed);

    const Json& entry = payload["files"][2];
    download::FileDownloadRequest request;
    request.base_url = server.origin();
    request.file.file_id = entry["file_id"].get<std::string>();
    request.file.relative_path = "data/big.pak";
    request.file.size_bytes = entry["size_bytes"].get<std::uint64_t>();
    request.file.sha256 = entry["sha256"].get<std::string>();
    request.file.required = true;
    request.file.download_path = entry["download_path"].get<std::string>();
    request.destination = root.sub(L".update\\stage\\data\\big.pak");
    request.within = root.path();
    request.allow_http_localhost = true;
    download::CancellationToken token;
    download::DownloadSession session;
    download::DownloadTree folders;
    download::PatchReport report;
    const auto result =
        download::downloadPatchedFile(session, folders, request, L"data\\big.pak", token, nullptr, &report);
    ASSERT_EQ(result.status, download::DownloadStatus::Completed) << result.message;
    EXPECT_EQ(test::readFile(request.destination), changed);
    EXPECT_EQ(report.patched, c.patched) << report.fallback;
    const Json stats = serverStats(server);
    const std::uint64_t sent = stats["storage_bytes"].get<std::uint64_t>();
    if (c.patched) {
      // The insertion and the chunks around it, plus the index.
      EXPECT_LE(sent, inserted.size() + 3 * 256 * 1024 + report.index_bytes);
      // The client's own account must agree with what the server sent; a chunk fetched twice or
      // left out of the report would break the equality.
      EXPECT_EQ(sent, report.fetched_bytes + report.index_bytes);
    } else {
      EXPECT_EQ(report.fallback, "storage host did not answer the closed range");
      // The full download continues after the chunks already copied.
      EXPECT_LE(sent, changed.size() - report.copied_bytes + report.index_bytes + 256 * 1024);
    }
    // Index and ranges go over one kept-alive connection; a whole body sent
    // for a range is left unread, which costs that connection only.
    EXPECT_EQ(stats["connections"], c.patched ? 1 : 2) << stats.dump();
  }
}


// A file above 2 GiB in one download call. Under Wine a body of that size
// ends after exactly 2,147,483,647 bytes without an error; the download
// resumes it from there by itself. The served file is sparse apart from a
// few marks (one on each side of that boundary), so that only the staged
// copy takes real disk space.
TEST(ReleaseServer, AFileAbove2GiBInstallsInOneDownloadCall) {
  constexpr std::uint64_t kSize = 2500000000ull;
  constexpr std::uint64_t kNeeded = 8ull << 30;
  test::ReleaseServerProcess server;
  // The one-byte big.pak gives the server a listed id and path; its content is replaced below,
  // before the server starts.
  auto files = publish(server, {{"Kaldo.exe", "game"}, {"UpdateHelper.exe", "update program"}, {"data/big.pak", "x"}});
  test::TempDir stage;
  ULARGE_INTEGER free_here{}, free_there{};
  // The two folders may lie on different volumes, so each is asked for its free space. A query
  // that fails skips the test as well.
  if (!GetDiskFreeSpaceExW(stage.path().c_str(), &free_here, nullptr, nullptr) ||
      !GetDiskFreeSpaceExW(server.releaseDir().c_str(), &free_there, nullptr, nullptr) ||
      free_here.QuadPart < kNeeded || free_there.QuadPart < kNeeded) {
    GTEST_SKIP() << "needs 8 GiB free on the staging and release volumes; " << free_here.QuadPart / 1048576
                 << " MiB and " << free_there.QuadPart / 1048576 << " MiB are";
  }
  const std::wstring served = server.releaseDir() + L"\\stable\\files\\data\\big.pak";
  {
    // Opened without sharing, so the handle has to close at the end of this block before the file
    // can be hashed and served.
    win::FileHandle file(CreateFileW(served.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(file.valid());
    // The middle mark covers offsets 2,147,483,640 to 2,147,483,647, so its last byte is the first
    // one after the boundary and a resume that is off by one changes the digest. The last mark
    // ends at kSize and gives the file its full length.
    for (const std::uint64_t at : {0ull, 2147483640ull, kSize - 8}) {
      LARGE_INTEGER position;
      position.QuadPart = static_cast<LONGLONG>(at);
      DWORD written = 0;
      ASSERT_TRUE(SetFilePointerEx(file.get(), position, nullptr, FILE_BEGIN));
      ASSERT_TRUE(WriteFile(file.get(), "KALDO-2G", 8, &written, nullptr) && written == 8);
    }
  }
  const auto digest = computeFileSha256(served);
  ASSERT_TRUE(digest.has_value());
  ASSERT_TRUE(server.start());

  download::FileDownloadRequest request;
  request.base_url = server.origin();
  request.file = files[2].file;
  // The published entry still describes the one-byte file, so size and digest are replaced by
  // those of the large one; id and download path stay valid.
  request.file.size_bytes = kSize;
  request.file.sha256 = *digest;
  request.destination = stage.sub(L"data\\big.pak");
  request.allow_http_localhost = true;
  download::DownloadSession session;
  // Where each wait to resume began: the partial file's length then.
  std::vector<std::uint64_t> resumed_at;
  session.setRetryNotice([&](unsigned attempt) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // Attempt 0 reports that the waiting is over, so the length is taken at the other notices,
    // when a wait begins.
    if (attempt != 0 && GetFileAttributesExW((request.destination + L".part").c_str(), GetFileExInfoStandard, &data)) {
      resumed_at.push_back((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    }
  });
  download::DownloadTree folders;
  download::CancellationToken token;
  const auto start = std::chrono::steady_clock::now();
  const auto result = download::downloadVerifiedFile(session, folders, request, token, nullptr);
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  std::string at;
  for (const std::uint64_t length : resumed_at) at += " " + std::to_string(length);
  // Printed and not checked, because whether and where the body breaks off depends on the
  // platform; after an unbroken transfer the list is empty.
  std::printf("[ measured ] %llu bytes in %lld s, resumed from:%s\n", static_cast<unsigned long long>(kSize),
              static_cast<long long>(took.count()), at.c_str());
  EXPECT_EQ(result.status, download::DownloadStatus::Completed) << result.message;
  // The digest is known to hold a value, so a destination that is missing or unreadable fails here
  // too.
  EXPECT_EQ(computeFileSha256(request.destination), digest);
  DeleteFileW(request.destination.c_str());
  // Left behind when the download failed; after a success there is nothing to delete and the
  // call's result does not matter.
  DeleteFileW((request.destination + L".part").c_str());
  DeleteFileW(served.c_str());
}

}  // namespace
}  // namespace kaldo
