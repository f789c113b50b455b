// The staging plan and the disk-space check on real files, and the byte
// sizes as the page writes them.
#include "app/flows/build_staging.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "support/signing.h"
#include "support/temp_dir.h"

namespace kaldo {
namespace {

TEST(FormatByteSize, MatchesThePageUnits) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1024, "1.0 KiB"},
               {1536, "1.5 KiB"},
               {64ULL * 1048576, "64.0 MiB"},
               {5ULL * 1073741824 + 536870912, "5.5 GiB"},
               {3ULL << 40, "3.0 TiB"},
               {2048ULL << 40, "2048.0 TiB"}};
  for (const auto& c : cases) EXPECT_EQ(formatByteSize(c.bytes), c.text) << c.bytes;
}

ManifestFile entry(const std::string& path, const std::string& content) {
  ManifestFile f;
  f.relative_path = path;
  f.size_bytes = content.size();
  f.sha256 = test::sha256Hex(content);
  return f;
}

TEST(PlanStaging, CountsOnlyWhatIsNotOnDiskOrInstalledUnchanged) {
  test::TempDir dir;
  const std::wstring stage = dir.sub(L"stage");
  Manifest manifest;
  manifest.files = {entry("a.bin", std::string(100, 'a')),      // installed, unchanged
                    entry("b.bin", std::string(200, 'b')),      // installed with another digest
                    entry("c/d.bin", std::string(300, 'c')),    // staged before, signed size
                    entry("e.bin", std::string(400, 'e')),      // 150 bytes of it in a .part
                    entry("f.bin", std::string(500, 'f'))};     // a .part longer than signed
  std::vector<InstalledFile> installed = {{"a.bin", 100, manifest.files[0].sha256},
                                          {"b.bin", 200, test::sha256Hex("other")}};
  test::writeFile(stage + L"\\c\\d.bin", std::string(300, '?'));
  test::writeFile(stage + L"\\e.bin.part", std::string(150, 'e'));
  test::writeFile(stage + L"\\f.bin.part", std::string(600, 'f'));

  const StagingPlan plan = planStaging(manifest, installed, stage);
  EXPECT_EQ(plan.total_bytes, 1500u);
  EXPECT_EQ(plan.local_bytes, 100u);
  EXPECT_EQ(plan.download_bytes, 200u + 250u + 500u);
  ASSERT_EQ(plan.reusable.size(), 5u);
  EXPECT_TRUE(plan.reusable[0]);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_FALSE(plan.reusable[i]) << i;
}

TEST(DiskSpaceRefusal, RefusesWhatTheVolumeCannotHold) {
  test::TempDir dir;
  ULARGE_INTEGER available{};
  ASSERT_TRUE(GetDiskFreeSpaceExW(dir.path().c_str(), &available, nullptr, nullptr));
  StagingPlan fits;
  fits.download_bytes = 1024;
  EXPECT_EQ(diskSpaceRefusal(dir.path(), fits), std::nullopt);

  StagingPlan too_big;
  too_big.download_bytes = available.QuadPart;  // the margin tips it over
  const auto refusal = diskSpaceRefusal(dir.path(), too_big);
  ASSERT_TRUE(refusal);
  const std::string expected = "磁盘空间不足：需要 " + formatByteSize(available.QuadPart + kDiskSpaceMarginBytes) + "，可用 ";
  EXPECT_EQ(refusal->substr(0, expected.size()), expected) << *refusal;
}

// What a batch of small files leaves for the report: a file a worker never
// fetched may lie before the one that failed, and must not hide it.
TEST(EarliestFailure, IsTheFirstFetchedFileThatFailedWherePassedOverFilesLie) {
  using download::DownloadResult;
  using download::DownloadStatus;
  const DownloadResult ok{DownloadStatus::Completed, ""};
  const DownloadResult broken{DownloadStatus::Failed, "download SHA-256 does not match the signed manifest"};
  const DownloadResult cancelled{DownloadStatus::Cancelled, ""};
  constexpr int kNone = -1;
  struct Case {
    const char* name;
    std::vector<std::optional<DownloadResult>> results;
    int failure;  // its index, or kNone
  } cases[] = {
      {"every file fetched", {ok, ok, ok}, kNone},
      {"the rest passed over after a failure", {ok, broken, std::nullopt, std::nullopt}, 1},
      {"a file passed over before the failure", {std::nullopt, broken, ok}, 1},
      {"a cancel after files passed over", {ok, std::nullopt, std::nullopt, cancelled}, 3},
      {"the earlier of two", {ok, cancelled, broken}, 1},
      {"nothing fetched", {std::nullopt, std::nullopt}, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DownloadResult* failure = earliestFailure(c.results);
    EXPECT_EQ(failure, c.failure == kNone ? nullptr : &*c.results[static_cast<std::size_t>(c.failure)]);
  }
}

}  // namespace
}  // namespace kaldo
