// The pace of the check's progress messages, and the hash that reports its
// way through a file and stops when asked.
#include "app/flows/file_check_win.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file_sha256.h"
#include "support/temp_dir.h"

namespace kaldo {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t MiB = 1048576;

TEST(ProgressPacer, DueEvery64MiBOrEvery250ms) {
  const Clock::TimePoint t0 = Clock::TimePoint{} + 1h;
  struct Step {
    std::uint64_t done;
    Clock::Duration at;
    bool due;
  } steps[] = {
      {8 * MiB, 10ms, false},    {56 * MiB, 20ms, false}, {64 * MiB, 30ms, true},    // 64 MiB since the start
      {100 * MiB, 40ms, false},  {127 * MiB, 279ms, false}, {127 * MiB, 280ms, true},  // 250 ms since the last
      {191 * MiB, 300ms, true},  {191 * MiB, 549ms, false}, {200 * MiB, 560ms, true},
  };
  ProgressPacer pacer(t0);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.done);
    EXPECT_EQ(pacer.due(s.done, t0 + s.at), s.due);
  }
  pacer.sent(300 * MiB, t0 + 600ms);  // a message of its own, at a file's end
  EXPECT_FALSE(pacer.due(301 * MiB, t0 + 610ms));
  EXPECT_TRUE(pacer.due(364 * MiB, t0 + 620ms));
}

TEST(HashFileWithProgress, ReportsEachSliceAndStopsWhenAsked) {
  test::TempDir dir;
  const std::wstring path = dir.sub(L"large.pak");
  test::writeFile(path, std::string(20 * MiB + 5, 'k'));
  std::vector<std::uint64_t> seen;
  const auto digest = hashFileWithProgress(path, [&](std::uint64_t done) {
    seen.push_back(done);
    return true;
  });
  EXPECT_EQ(digest, computeFileSha256(path));
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{8 * MiB, 16 * MiB, 20 * MiB + 5}));

  seen.clear();
  EXPECT_FALSE(hashFileWithProgress(path, [&](std::uint64_t done) {
    seen.push_back(done);
    return false;
  }));
  EXPECT_EQ(seen, std::vector<std::uint64_t>{8 * MiB}) << "stopped after the first slice";
  EXPECT_FALSE(hashFileWithProgress(dir.sub(L"missing.pak"), nullptr));
  const std::wstring empty = dir.sub(L"empty.pak");
  test::writeFile(empty, "");
  EXPECT_EQ(hashFileWithProgress(empty, nullptr), computeFileSha256(empty));
}

}  // namespace
}  // namespace kaldo
