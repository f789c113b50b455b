// The figure a download shows before its first byte against what the
// storage host then really sends, and the indexes kept for the next update,
// over the development release server and the real staging.
#include <windows.h>

#include <gtest/gtest.h>

#include <set>

#include "app/flows/build_staging.h"
#include "app/flows/chunk_index_cache_win.h"
#include "support/chunk_index_of.h"
#include "support/release_server_process.h"
#include "support/release_server_stats.h"
#include "support/signing.h"
#include "support/temp_dir.h"

namespace kaldo {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// A build of one large pack, published with its chunk index.
struct PublishedPack {
  Manifest manifest;
  std::string content;
};

PublishedPack publishPack(test::ReleaseServerProcess& server, const std::string& content) {
  const Json payload =
      server.publish({{"Kaldo.exe", "game"}, {"UpdateHelper.exe", "helper"}, {"data/big.pak", content}}, "build-9");
  test::writeFile(server.releaseDir() + L"\\stable\\chunks\\data\\big.pak",
                  download::serializeChunkIndex(test::chunkIndexOf(server.releaseDir() + L"\\stable\\files\\data\\big.pak")));
  PublishedPack pack;
  pack.content = content;
  pack.manifest.build_id = payload["build_id"].get<std::string>();
  for (const Json& entry : payload["files"]) {
    ManifestFile file;
    file.file_id = entry["file_id"].get<std::string>();
    file.relative_path = entry["relative_path"].get<std::string>();
    file.size_bytes = entry["size_bytes"].get<std::uint64_t>();
    file.sha256 = entry["sha256"].get<std::string>();
    file.required = entry["required"].get<bool>();
    file.download_path = entry["download_path"].get<std::string>();
    pack.manifest.files.push_back(file);
  }
  return pack;
}

StagingRequest stagingOf(const test::ReleaseServerProcess& server, const PublishedPack& pack, const StagingPlan& plan,
                         const test::TempDir& root, const std::wstring& staging_dir) {
  StagingRequest request;
  request.base_url = server.origin();
  request.allow_http_localhost = true;
  request.manifest = &pack.manifest;
  request.plan = &plan;
  request.install_root = root.path();
  request.staging_dir = staging_dir;
  return request;
}

std::vector<InstalledFile> installedBuild(const std::string& game, const std::string& pack) {
  return {{"Kaldo.exe", game.size(), test::sha256Hex(game)},
          {"UpdateHelper.exe", 6, test::sha256Hex("helper")},
          {"data/big.pak", pack.size(), test::sha256Hex(pack)}};
}

// The installed pack, its next version (an insertion and a rewrite), and
// what the cache holds of the installed one when the update is planned.
TEST(PatchPlanning, TheFigureIsWhatTheStorageHostSendsAndTheNextIndexIsKept) {
  const std::string installed = test::randomBytes(6 * kMiB, 21);
  std::string changed = installed;
  changed.insert(kMiB, test::randomBytes(100000, 22));
  const std::string rewritten = test::randomBytes(64 * 1024, 23);
  changed.replace(4 * kMiB, rewritten.size(), rewritten);

  enum class Cached { kNothing, kInstalledIndex, kIndexOfAnotherFile, kInstalledIndexButTheFileChanged };
  const struct {
    const char* name;
    Cached cached;
    bool figure_is_patched;
  } cases[] = {
      {"no index kept: counted whole", Cached::kNothing, false},
      {"the installed file's index kept", Cached::kInstalledIndex, true},
      {"another file's index under its name", Cached::kIndexOfAnotherFile, false},
      {"the installed file changed after its index", Cached::kInstalledIndexButTheFileChanged, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ReleaseServerProcess server;
    const PublishedPack pack = publishPack(server, changed);
    ASSERT_TRUE(server.start());
    test::TempDir root;
    test::writeFile(root.sub(L"Kaldo.exe"), "old game");
    test::writeFile(root.sub(L"UpdateHelper.exe"), "helper");
    test::writeFile(root.sub(L"data\\big.pak"), installed);
    const std::vector<InstalledFile> files = installedBuild("old game", installed);

    tree::ProvedTree tree;
    ASSERT_TRUE(tree.open(root.path()).ok());
    const download::ChunkIndex held = test::chunkIndexOf(root.sub(L"data\\big.pak"));
    if (c.cached == Cached::kInstalledIndex || c.cached == Cached::kInstalledIndexButTheFileChanged) {
      ASSERT_TRUE(storeChunkIndex(tree, held, download::serializeChunkIndex(held)));
    }
    if (c.cached == Cached::kIndexOfAnotherFile) {
      // The bytes of the new file's index, under the installed file's name.
      download::ChunkIndex other = test::chunkIndexOf(server.releaseDir() + L"\\stable\\files\\data\\big.pak");
      test::writeFile(root.sub(L".update\\chunks\\" + std::wstring(held.file_sha256.begin(), held.file_sha256.end()) +
                               L".chunks"),
                      download::serializeChunkIndex(other));
    }
    // A stale index of a file neither installed nor offered goes.
    test::writeFile(root.sub(L".update\\chunks\\" + std::wstring(64, L'0') + L".chunks"), "stale");
    if (c.cached == Cached::kInstalledIndexButTheFileChanged) {
      std::string damaged = installed;
      damaged[2 * kMiB] ^= 0x5a;
      test::writeFile(root.sub(L"data\\big.pak"), damaged);
    }

    const std::wstring staging_dir = root.sub(L".update\\staging\\build-9");
    StagingPlan plan = planStaging(pack.manifest, files, staging_dir);
    const StagingRequest request = stagingOf(server, pack, plan, root, staging_dir);
    download::CancellationToken token;
    planPatches(request, files, plan, token);

    // The new game and the pack; the update program is installed unchanged.
    const std::uint64_t whole = std::string("game").size() + changed.size();
    EXPECT_EQ(plan.download_bytes, whole) << "the space check keeps whole files";
    if (c.figure_is_patched) {
      EXPECT_LT(plan.fetch_bytes, whole / 2);
    } else {
      EXPECT_EQ(plan.fetch_bytes, whole);
    }
    EXPECT_FALSE(test::fileExists(root.sub(L".update\\chunks\\" + std::wstring(64, L'0') + L".chunks")));

    const StagingResult staged = stageBuild(request, token, nullptr);
    ASSERT_EQ(staged.status, download::DownloadStatus::Completed) << staged.message;
    EXPECT_EQ(test::readFile(root.sub(L".update\\staging\\build-9\\data\\big.pak")), changed);
    const Json stats = test::releaseServerStats(server.origin());
    const std::uint64_t sent = stats["storage_bytes"].get<std::uint64_t>();
    if (c.cached == Cached::kInstalledIndexButTheFileChanged) {
      // The changed chunk is found as it is copied; the rest comes whole.
      EXPECT_GT(sent, plan.fetch_bytes);
    } else if (c.figure_is_patched) {
      // Planning fetched the index, staging only the missing chunks: the
      // figure was exact, and the index was fetched once.
      EXPECT_EQ(sent, plan.fetch_bytes);
    } else {
      EXPECT_LT(sent, whole) << "the patch still fetched less than whole, scanning the installed file";
    }
    // The staged pack's index is kept for the update after this one.
    const std::string next_sha = test::sha256Hex(changed);
    const auto kept = readCachedChunkIndex(tree, changed.size(), next_sha);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->chunks.size(), test::chunkIndexOf(root.sub(L".update\\staging\\build-9\\data\\big.pak")).chunks.size());
  }
}

// A first install fetches large files whole and keeps their indexes, so
// that the first update already knows what its installed files hold; a
// release without indexes leaves nothing behind.
TEST(PatchPlanning, AFirstInstallKeepsTheIndexOfEveryLargeFile) {
  for (const bool with_index : {true, false}) {
    SCOPED_TRACE(with_index ? "release with indexes" : "release without indexes");
    test::ReleaseServerProcess server;
    const std::string content = test::randomBytes(2 * kMiB, 31);
    const PublishedPack pack = publishPack(server, content);
    if (!with_index) DeleteFileW((server.releaseDir() + L"\\stable\\chunks\\data\\big.pak").c_str());
    ASSERT_TRUE(server.start());
    test::TempDir root;
    const std::wstring staging_dir = root.sub(L".update\\staging\\build-9");
    StagingPlan plan = planStaging(pack.manifest, {}, staging_dir);
    const StagingRequest request = stagingOf(server, pack, plan, root, staging_dir);
    download::CancellationToken token;
    planPatches(request, {}, plan, token);
    EXPECT_EQ(plan.fetch_bytes, plan.download_bytes);
    const StagingResult staged = stageBuild(request, token, nullptr);
    ASSERT_EQ(staged.status, download::DownloadStatus::Completed) << staged.message;
    tree::ProvedTree tree;
    ASSERT_TRUE(tree.open(root.path()).ok());
    EXPECT_EQ(readCachedChunkIndex(tree, content.size(), test::sha256Hex(content)).has_value(), with_index);
  }
}

}  // namespace
}  // namespace kaldo
