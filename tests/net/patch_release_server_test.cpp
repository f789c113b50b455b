// The patch path against the development release server over WinHTTP: its
// closed ranges, its chunk index redirect and its byte counters, as a real
// storage host answers them.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/unique_handle_win.h"
#include "net/chunk_index.h"
#include "net/chunk_scan_win.h"
#include "net/http_transport.h"
#include "net/patch_download_win.h"
#include "support/release_server_process.h"
#include "support/signing.h"
#include "support/temp_dir.h"
#include "trust/strict_json.h"

namespace kaldo {
namespace {

Json statsOf(const test::ReleaseServerProcess& server) {
  http::WinHttpTransport transport;
  http::HttpRequest request;
  request.url = server.origin() + "/__control/stats";
  request.max_response_bytes = 65536;
  const http::HttpResult result = transport.send(request);
  EXPECT_TRUE(result.response) << result.message;
  return result.response ? Json::parse(result.response->body) : Json::object();
}

// The index the release tool writes, beside the release's files.
void writeIndex(const std::wstring& file, const std::wstring& index) {
  win::FileHandle handle(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(handle);
  const download::ChunkScan scan = scanOpenFileChunks(handle.get(), download::ChunkParams{}, true);
  download::ChunkIndex record;
  record.file_size = scan.size;
  record.file_sha256 = scan.sha256;
  record.chunks = scan.chunks;
  test::writeFile(index, download::serializeChunkIndex(record));
}

TEST(PatchReleaseServer, FetchesOnlyTheChangedChunksOrFallsBackWithoutClosedRanges) {
  const std::string installed = test::randomBytes(6 * 1024 * 1024, 3);
  std::string changed = installed;
  const std::string inserted = test::randomBytes(100000, 4);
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
    test::ReleaseServerProcess server;
    const Json payload = server.publish({{"Kaldo.exe", "game"}, {"UpdateHelper.exe", "helper"},
                                         {"data/big.pak", changed}});
    writeIndex(server.releaseDir() + L"\\stable\\files\\data\\big.pak",
               server.releaseDir() + L"\\stable\\chunks\\data\\big.pak");
    ASSERT_TRUE(server.start(c.server_args));
    test::TempDir root;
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
    const Json stats = statsOf(server);
    const std::uint64_t sent = stats["storage_bytes"].get<std::uint64_t>();
    if (c.patched) {
      // The insertion and the chunks around it, plus the index.
      EXPECT_LE(sent, inserted.size() + 3 * 256 * 1024 + report.index_bytes);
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

}  // namespace
}  // namespace kaldo
