// The download flow inside the process: a real configuration, install root
// and loopback release server behind the real WinHTTP code, the staged test
// update program started through the real hand-off, and the page behind the
// scripted view.

#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/flows/build_staging.h"
#include "app/flows/file_check_win.h"
#include "app/host/launcher_app_win.h"
#include "app/page/page_messages.h"
#include "base/text.h"
#include "base/unique_handle_win.h"
#include "install/game_process.h"
#include "install/install_store.h"
#include "launcher_fixture.h"
#include "local_copy.h"
#include "release_scene.h"
#include "running_program.h"
#include "support/links.h"
#include "support/process.h"
#include "support/release_server_process.h"
#include "support/signing.h"
#include "support/skip.h"
#include "support/temp_dir.h"
#include "support/update_program.h"
#include "trust/manifest_cache.h"
#include "update/update_operation.h"
#include "update/update_workspace.h"

namespace kaldo::test {
namespace {

constexpr std::uint64_t kChunkLimit = 262144;

std::string utf8(const std::wstring& text) { return wideToUtf8(text).value_or("<not UTF-16>"); }

Json stateOf(const char* mode, const std::string& title, const std::string& detail, bool start, bool cancel) {
  return Json{{"type", "state"},      {"mode", mode},       {"title", title},        {"detail", detail},
              {"showDownload", false}, {"showUpdate", false}, {"showStart", start},    {"startEnabled", start},
              {"showCancel", cancel}};
}

const Json kDownloading = stateOf("Downloading", "正在下载", "正在校验并写入暂存目录", false, true);
const Json kApplying = stateOf("Applying", "正在安装", "正在安全替换游戏文件", false, false);

Json errorOf(const std::string& detail, bool start) { return stateOf("Error", "操作未完成", detail, start, false); }

// An older build, installed: marker, state.json and its one file.
void installOlderBuild(const std::wstring& root) {
  writeFile(root + L"\\.kaldo-install-root", std::string(kInstallMarkerBytes));
  writeFile(root + L"\\Kaldo.exe", "old game");
  const Json state = {{"schema_version", 1},
                      {"build_id", "build-1"},
                      {"app_version", "1.0.0"},
                      {"entrypoint", "Kaldo.exe"},
                      {"files", Json::array({Json{{"relative_path", "Kaldo.exe"},
                                                  {"size_bytes", 8},
                                                  {"sha256", sha256Hex("old game")}}})}};
  writeFile(root + L"\\.update\\state.json", state.dump());
}

std::vector<std::wstring> journalFiles(const std::wstring& root) {
  std::vector<std::wstring> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(journalDirFor(root), ec)) {
    names.push_back(entry.path().wstring());
  }
  return names;
}

// A manifest path ('/' separated) under a Windows folder.
std::wstring under(const std::wstring& dir, const std::string& relative_path) {
  std::wstring path = dir + L"\\" + *utf8ToWide(relative_path);
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

// Dispatches for a while of real time. Only for the stalls below: closing a
// request does not end a blocked WinHTTP read under Wine, so the cancel is
// seen when the server's pause ends, and the test must cancel inside it.
void dispatchFor(DWORD ms) {
  const ULONGLONG until = GetTickCount64() + ms;
  pumpUntil([&] { return GetTickCount64() >= until; }, ms + 1000);
}

// The first object request of file `index` stalls in the middle of its
// first chunk, long enough for the page to cancel; the cancel ends the read
// that waits, and what came before the stall is kept.
void stallFirstChunk(ReleaseScene& scene, std::size_t index) {
  scene.answerObject(index, [](const std::string& content, std::optional<std::uint64_t> start) {
    ScriptedResponse response = ReleaseScene::serve(content, start);
    if (!start) response = std::move(response).pauseAfter(100000, 4000);
    return response;
  });
}

// The partial files the build's downloads would leave behind.
std::vector<std::wstring> partFiles(const std::wstring& staging_dir, const std::vector<PayloadFile>& files) {
  std::vector<std::wstring> found;
  for (const PayloadFile& file : files) {
    const std::wstring path = under(staging_dir, file.relative_path) + L".part";
    if (std::filesystem::exists(path)) found.push_back(path);
  }
  return found;
}

// The build of `files` as installed by an update program (defined below).
void installBuild(const std::wstring& root, const std::vector<PayloadFile>& files, const std::string& build_id);

class DownloadFlowTest : public LauncherFixture {
 protected:
  void SetUp() override {
    if (!builtInKeyIsDevelopmentKey()) {
      KALDO_SKIP_BECAUSE("the built-in release key is not the development key: test builds cannot be verified");
    }
    report_ = dir_->sub(L"update-program-report.txt");
  }

  void TearDown() override {
    LauncherFixture::TearDown();
    // An update program left running by a failed hand-off.
    const auto seen = readUpdateProgramReport(report_);
    if (auto it = seen.find("pid"); it != seen.end()) {
      terminateProcessIfImage(std::stoul(it->second), stagingDir() + L"\\UpdateHelper.exe");
    }
  }

  std::wstring root() const { return dir_->sub(L"Game"); }
  std::wstring stagingDir() const { return root() + L"\\.update\\staging\\build-2"; }

  // The files of the build: a 300,000-byte entry point, the test update
  // program, a 100,000-byte data file.
  static std::vector<PayloadFile> buildFiles() {
    return {{"Kaldo.exe", patternBytes(300000, 1)},
            {"UpdateHelper.exe", testUpdateProgramBytes()},
            {"data/level1.pak", patternBytes(100000, 2)}};
  }

  // The build of `files` installed and checked against its release: what
  // the check posted.
  std::vector<Json> verifyInstalled(const std::vector<PayloadFile>& files, ReleaseScene& scene) {
    installBuild(root(), files, "build-2");
    writeFile(dir_->sub(L"launcher-config.json"), launcherConfigText(scene.server().origin(), root()));
    startAndLoad();
    EXPECT_EQ(messages().back()["mode"], "Ready") << messages().back().dump();
    view_->clearPosted();
    send(L"verifyGame");
    settle();
    return messages();
  }

  // Configuration, the first page load and its check, which must offer the build.
  void loadWith(ReleaseScene& scene) {
    writeFile(dir_->sub(L"launcher-config.json"), launcherConfigText(scene.server().origin(), root()));
    startAndLoad();
    const auto posted = messages();
    ASSERT_FALSE(posted.empty());
    ASSERT_EQ(posted.back()["type"], "state");
    ASSERT_TRUE(posted.back()["showDownload"] == true || posted.back()["showUpdate"] == true) << posted.back().dump();
    view_->clearPosted();
  }

  // Sends startDownload, runs `meanwhile` (if any) while the worker runs, and
  // waits until the window has closed (true) or the worker has ended with the
  // window open (false).
  bool downloadUntilEnd(const std::wstring& update_program_mode = kUpdateProgramSignals,
                        const std::function<void()>& meanwhile = {}) {
    ScopedEnvironmentVariable report(kUpdateProgramReportVariable, report_);
    ScopedEnvironmentVariable mode(kUpdateProgramModeVariable, update_program_mode);
    send(L"startDownload");
    if (meanwhile) meanwhile();
    bool quit = false;
    const bool closed = untilWorkerEnded(90000, &quit);
    EXPECT_EQ(closed, quit) << "the window closes exactly when the message loop is told to end";
    return closed;
  }

  // The progress messages of the posted sequence, which must be the
  // Downloading state, progress only, then `last` states.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progressBetween(const std::vector<Json>& posted,
                                                                        std::size_t last_states) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    EXPECT_GE(posted.size(), 1 + last_states);
    if (posted.size() < 1 + last_states) return progress;
    EXPECT_EQ(posted.front(), kDownloading);
    std::size_t first = 1;
    // Once the worker knows what is on disk, the Downloading state names the
    // bytes still to fetch.
    if (posted.size() > 1 + last_states && posted[1]["type"] == "state") {
      Json expected = kDownloading;
      expected["detail"] = kDownloading["detail"].get<std::string>() + "（需下载 " + download_bytes_text_ + "）";
      if (!download_bytes_text_.empty()) {
        EXPECT_EQ(posted[1], expected);
      }
      first = 2;
    }
    for (std::size_t i = first; i + last_states < posted.size(); ++i) {
      const Json& message = posted[i];
      EXPECT_EQ(message.size(), 3u) << message.dump();
      EXPECT_EQ(message["type"], "progress") << message.dump();
      if (message["type"] != "progress") continue;
      progress.emplace_back(message["downloaded"].get<std::uint64_t>(), message["total"].get<std::uint64_t>());
    }
    return progress;
  }

  // Until the downloader is reading the body of the first file, which the
  // server stalls: the partial file exists, and the checks before the first
  // read have had time to pass.
  void waitInsideFirstChunk() {
    const std::wstring part = stagingDir() + L"\\Kaldo.exe.part";
    ASSERT_TRUE(pumpUntil([&] { return GetFileAttributesW(part.c_str()) != INVALID_FILE_ATTRIBUTES; }))
        << "the first file was not opened";
    dispatchFor(500);
  }

  // Starts the download and cancels it inside the stall of the file whose
  // partial file is `part`, then waits for the worker's end.
  void cancelInsideStall(const std::wstring& part) {
    send(L"startDownload");
    ASSERT_TRUE(pumpUntil([&] { return GetFileAttributesW(part.c_str()) != INVALID_FILE_ATTRIBUTES; }));
    dispatchFor(500);
    send(L"cancelDownload");
    settle();
  }

  std::wstring report_;
  // What the second Downloading state must say; empty: not checked.
  std::string download_bytes_text_;
};

// Every progress message carries the total of the build; downloaded rises
// by at most one chunk per message, reaches the end of each file in
// manifest order and ends at the total.
void expectRunningTotals(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& progress,
                         const std::vector<PayloadFile>& files, std::uint64_t start) {
  std::uint64_t total = 0;
  std::vector<std::uint64_t> file_ends;
  for (const PayloadFile& file : files) {
    total += file.content.size();
    file_ends.push_back(total);
  }
  ASSERT_FALSE(progress.empty());
  std::uint64_t previous = start;
  std::size_t next_end = 0;
  while (next_end < file_ends.size() && file_ends[next_end] <= start) ++next_end;
  for (const auto& [downloaded, message_total] : progress) {
    EXPECT_EQ(message_total, total);
    EXPECT_GT(downloaded, previous);
    EXPECT_LE(downloaded - previous, kChunkLimit) << "from " << previous << " to " << downloaded;
    // A message never skips over the end of a file: each file reports its own last chunk.
    if (next_end < file_ends.size()) {
      EXPECT_LE(downloaded, file_ends[next_end]) << "the end of file " << next_end << " was not reported";
      if (downloaded == file_ends[next_end]) ++next_end;
    }
    previous = downloaded;
  }
  EXPECT_EQ(next_end, file_ends.size());
  EXPECT_EQ(progress.back().first, total);
}

TEST_F(DownloadFlowTest, StagesEveryFileWithRunningTotalsAndClosesAfterTheHandOff) {
  if (ranFromLocalCopy()) return;
  ReleaseScene scene(buildFiles());
  loadWith(scene);
  std::uint64_t total = 0;
  for (const PayloadFile& file : scene.files()) total += file.content.size();
  download_bytes_text_ = formatByteSize(total);

  ASSERT_TRUE(downloadUntilEnd()) << (messages().empty() ? std::string() : messages().back().dump());
  const auto posted = messages();
  ASSERT_FALSE(posted.empty());
  // The Applying state is the last message: the window closes without another.
  EXPECT_EQ(posted.back(), kApplying);
  expectRunningTotals(progressBetween(posted, 1), scene.files(), 0);
  // Nothing on disk: every object was fetched whole.
  for (std::size_t i = 0; i < scene.files().size(); ++i) {
    EXPECT_EQ(scene.objectRanges(i), std::vector<std::string>{""}) << "file " << i;
  }

  // The staged build, with no partial file left.
  for (const PayloadFile& file : scene.files()) {
    EXPECT_EQ(readFile(under(stagingDir(), file.relative_path)), file.content) << file.relative_path;
  }
  EXPECT_TRUE(partFiles(stagingDir(), scene.files()).empty());
  EXPECT_EQ(readFile(root() + L"\\.kaldo-install-root"), std::string(kInstallMarkerBytes));

  // The manifest cache holds the envelope the download worked from.
  const auto cache = readManifestCache(manifestCachePathFor(root()));
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ(cache->etag, ReleaseScene::kEtag);
  EXPECT_EQ(cache->envelope_json, scene.envelope());

  // The first revision of the operation file, which the update program read.
  const auto operations = journalFiles(root());
  ASSERT_EQ(operations.size(), 1u);
  const OperationLoadResult loaded = loadOperation(operations[0]);
  ASSERT_TRUE(loaded.ok) << loaded.message;
  EXPECT_EQ(loaded.operation.phase, JournalPhase::Prepared);
  EXPECT_EQ(loaded.operation.revision, 0u);
  EXPECT_EQ(loaded.operation.schema_version, 3);
  EXPECT_EQ(loaded.operation.expected_current_build_id, std::nullopt);
  EXPECT_EQ(loaded.operation.target_manifest_envelope, scene.envelope());

  const auto report = readUpdateProgramReport(report_);
  ASSERT_FALSE(report.empty()) << "the update program did not run";
  EXPECT_EQ(report.at("command_line"), "\"" + utf8(stagingDir() + L"\\UpdateHelper.exe") + "\" --request \"" +
                                           utf8(operations[0]) + "\"");
  EXPECT_EQ(report.at("current_directory"), utf8(root()));
  EXPECT_EQ(report.at("phase"), "PREPARED");
  EXPECT_EQ(report.at("revision"), "0");
}

// A storage host that closes the connection after every MiB, and one whose
// links also serve one request each: one click installs, the host sends
// each byte about once, and the page shows the wait with the progress kept.
TEST_F(DownloadFlowTest, ABrokenStorageHostIsResumedToTheEndWithOneClick) {
  if (ranFromLocalCopy()) return;
  constexpr std::size_t kMiB = 1048576;
  struct Case {
    const char* name;
    bool links_expire;
  } cases[] = {
      {"the connection closes after every MiB", false},
      {"each link expires after its first use", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    report_ = dir_->sub(L"update-program-report.txt");
    std::vector<PayloadFile> files = buildFiles();
    files[2].content = patternBytes(6 * kMiB, 3);
    ReleaseScene scene(files);
    if (c.links_expire) scene.expireLinksAfterFirstUse();
    std::atomic<std::uint64_t> sent{0};
    std::atomic<unsigned> drops{0};
    scene.answerObject(2, [&](const std::string& content, std::optional<std::uint64_t> start) {
      const std::uint64_t from = start.value_or(0);
      const std::uint64_t rest = from < content.size() ? content.size() - from : 0;
      sent += std::min<std::uint64_t>(rest, kMiB);
      if (rest > kMiB) ++drops;
      return ReleaseScene::serve(content, start).dropAfter(kMiB);
    });
    loadWith(scene);

    ASSERT_TRUE(downloadUntilEnd()) << (messages().empty() ? std::string() : messages().back().dump());
    EXPECT_EQ(readFile(under(stagingDir(), files[2].relative_path)), files[2].content);
    EXPECT_EQ(drops.load(), 5u);
    std::printf("[ measured ] %s: %llu bytes sent for a %zu-byte file, %u drops\n", c.name,
                static_cast<unsigned long long>(sent.load()), files[2].content.size(), drops.load());
    EXPECT_LE(sent.load(), 6 * kMiB + drops.load() * kChunkLimit);
    EXPECT_EQ(scene.expiredAnswers(), 0u) << "a link was used twice";
    const auto ranges = scene.objectRanges(2);
    ASSERT_EQ(ranges.size(), 6u);
    for (std::size_t i = 1; i < ranges.size(); ++i) {
      EXPECT_EQ(ranges[i], "bytes=" + std::to_string(i * kMiB) + "-");
    }

    // Each wait is told with its number, between progress that never goes back.
    const auto posted = messages();
    unsigned waits = 0;
    std::uint64_t last = 0;
    for (const Json& message : posted) {
      if (message["type"] == "progress") {
        EXPECT_GE(message["downloaded"].get<std::uint64_t>(), last);
        last = message["downloaded"].get<std::uint64_t>();
      }
      if (message["type"] != "state" || message["detail"].get<std::string>().rfind("网络中断", 0) != 0) continue;
      ++waits;
      Json expected = kDownloading;
      expected["detail"] = "网络中断，正在重试（第 " + std::to_string(waits) + " 次）";
      EXPECT_EQ(message, expected);
    }
    EXPECT_EQ(waits, 5u);
    EXPECT_EQ(posted.back(), kApplying);
  }
}

TEST_F(DownloadFlowTest, CancelKeepsThePartialFileAndTheNextDownloadResumesIt) {
  if (ranFromLocalCopy()) return;
  installOlderBuild(root());
  ReleaseScene scene(buildFiles());
  stallFirstChunk(scene, 0);
  loadWith(scene);

  send(L"startDownload");
  waitInsideFirstChunk();
  // A second start while the download runs posts nothing.
  send(L"startDownload");
  send(L"cancelDownload");
  settle();

  const auto first_run = messages();
  ASSERT_GE(first_run.size(), 2u);
  // A build is installed: the error state offers the start button.
  EXPECT_EQ(first_run.back(), errorOf("下载已取消，已保留续传文件", true));
  const auto first_progress = progressBetween(first_run, 1);
  ASSERT_FALSE(first_progress.empty());
  const std::wstring part = stagingDir() + L"\\Kaldo.exe.part";
  const std::string kept = readFile(part);
  EXPECT_EQ(kept.size(), first_progress.back().first) << "the last progress message counts what is on disk";
  EXPECT_GE(kept.size(), 100000u) << "the bytes before the stall";
  EXPECT_LT(kept.size(), kChunkLimit) << "not a chunk filled after the cancel";
  EXPECT_EQ(kept, scene.files()[0].content.substr(0, kept.size()));
  EXPECT_FALSE(app_->cancellationRegistered());
  EXPECT_TRUE(journalFiles(root()).empty()) << "nothing was handed off";

  view_->clearPosted();
  std::uint64_t total = 0;
  for (const PayloadFile& file : scene.files()) total += file.content.size();
  download_bytes_text_ = formatByteSize(total - kept.size());
  ASSERT_TRUE(downloadUntilEnd());
  const auto second_run = messages();
  EXPECT_EQ(second_run.back(), kApplying);
  const auto progress = progressBetween(second_run, 1);
  ASSERT_FALSE(progress.empty());
  // The first message already counts the resumed bytes.
  EXPECT_GT(progress.front().first, kept.size());
  expectRunningTotals(progress, scene.files(), kept.size());
  EXPECT_EQ(scene.objectRanges(0), (std::vector<std::string>{"", "bytes=" + std::to_string(kept.size()) + "-"}));
  EXPECT_EQ(readFile(stagingDir() + L"\\Kaldo.exe"), scene.files()[0].content);

  const auto operations = journalFiles(root());
  ASSERT_EQ(operations.size(), 1u);
  const OperationLoadResult loaded = loadOperation(operations[0]);
  ASSERT_TRUE(loaded.ok) << loaded.message;
  EXPECT_EQ(loaded.operation.expected_current_build_id, std::optional<std::string>("build-1"));
}

TEST_F(DownloadFlowTest, ClosingTheWindowStopsTheDownloadAtItsNextRead) {
  ReleaseScene scene(buildFiles());
  scene.answerObject(0, [](const std::string& content, std::optional<std::uint64_t> start) {
    return ReleaseScene::serve(content, start).pauseAfter(100000, 4000);
  });
  loadWith(scene);

  send(L"startDownload");
  waitInsideFirstChunk();
  send(L"close");
  bool quit = false;
  ASSERT_TRUE(pumpUntil([&] { return app_->window() == nullptr; }, 30000, &quit)) << "the window did not close";
  EXPECT_TRUE(quit);
  EXPECT_FALSE(app_->isBusy()) << "the worker was joined";
  // What came before the stall was written and kept; nothing was handed off.
  const std::string kept = readFile(stagingDir() + L"\\Kaldo.exe.part");
  EXPECT_GE(kept.size(), 100000u);
  EXPECT_LT(kept.size(), kChunkLimit);
  EXPECT_EQ(kept, scene.files()[0].content.substr(0, kept.size()));
  EXPECT_TRUE(journalFiles(root()).empty());
  for (const Json& message : messages()) EXPECT_NE(message, kApplying);
}

// An installed build: marker, state.json and its files, as a finished
// install of `files` under build_id leaves them.
void installBuild(const std::wstring& root, const std::vector<PayloadFile>& files, const std::string& build_id) {
  writeFile(root + L"\\.kaldo-install-root", std::string(kInstallMarkerBytes));
  Json list = Json::array();
  for (const PayloadFile& file : files) {
    writeFile(under(root, file.relative_path), file.content);
    list.push_back(Json{{"relative_path", file.relative_path},
                        {"size_bytes", file.content.size()},
                        {"sha256", sha256Hex(file.content)}});
  }
  const Json state = {{"schema_version", 1}, {"build_id", build_id}, {"app_version", "1.0.0"},
                      {"entrypoint", files.front().relative_path}, {"files", list}};
  writeFile(root + L"\\.update\\state.json", state.dump());
}

std::uint64_t peakPrivateBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.PeakPagefileUsage;
}

// Entry point, update program, then `count - 2` small data files.
std::vector<PayloadFile> manyFiles(std::size_t count, unsigned seed) {
  std::vector<PayloadFile> files = {{"Kaldo.exe", patternBytes(3000, seed)},
                                    {"UpdateHelper.exe", testUpdateProgramBytes()}};
  for (std::size_t i = 2; i < count; ++i) {
    files.push_back({"data/part" + std::to_string(i) + ".pak", patternBytes(1000 + i * 7, seed * 1000 + i)});
  }
  return files;
}

TEST_F(DownloadFlowTest, AnUpdateDownloadsOnlyTheFilesThatChanged) {
  if (ranFromLocalCopy()) return;
  const std::vector<PayloadFile> old_files = manyFiles(200, 1);
  std::vector<PayloadFile> new_files = old_files;
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < new_files.size(); i += 20) {
    new_files[i].content = patternBytes(new_files[i].content.size(), 777 + static_cast<unsigned>(i));
    changed.push_back(i);
  }
  // A changed size counts as a change too.
  new_files[199].content += "grown";
  changed.push_back(199);
  installBuild(root(), old_files, "build-1");
  // The player's edit of an installed file (same size, other bytes): that
  // file is fetched again although state.json still lists its old digest.
  std::string edited = old_files[3].content;
  edited[0] ^= 0x01;
  writeFile(root() + L"\\data\\part3.pak", edited);
  changed.push_back(3);

  ReleaseScene scene(new_files);
  loadWith(scene);
  std::uint64_t fetched = 0;
  for (std::size_t i : changed) fetched += new_files[i].content.size();
  download_bytes_text_ = formatByteSize(fetched - new_files[3].content.size());  // the edit is found by hashing
  ASSERT_TRUE(downloadUntilEnd()) << (messages().empty() ? std::string() : messages().back().dump());
  EXPECT_EQ(messages().back(), kApplying);

  for (std::size_t i = 0; i < new_files.size(); ++i) {
    const bool is_changed = std::find(changed.begin(), changed.end(), i) != changed.end();
    EXPECT_EQ(scene.objectRanges(i), is_changed ? std::vector<std::string>{""} : std::vector<std::string>{})
        << "file " << i;
    EXPECT_EQ(readFile(under(stagingDir(), new_files[i].relative_path)), new_files[i].content) << "file " << i;
  }
  // The installed game is untouched until the update program runs.
  EXPECT_EQ(readFile(root() + L"\\data\\part3.pak"), edited);
  EXPECT_EQ(readFile(root() + L"\\data\\part2.pak"), old_files[2].content);
}

TEST_F(DownloadFlowTest, AThousandFileBuildDownloadsInLittleMemory) {
  if (ranFromLocalCopy()) return;
  const std::vector<PayloadFile> files = manyFiles(1024, 6);
  // The development release server keeps connections open as a real one
  // does; the scripted server closes every connection, and Wine keeps each
  // closed connection's buffers for a while, which would be measured here.
  ReleaseServerProcess server;
  writeFile(server.releaseDir() + L"\\stable\\envelope.json",
            signedEnvelope(*toCompactJson(manifestPayload(files, "build-2", "2.0.0"))));
  for (const PayloadFile& file : files) writeFile(under(server.releaseDir() + L"\\stable\\files", file.relative_path), file.content);
  ASSERT_TRUE(server.start());
  writeFile(dir_->sub(L"launcher-config.json"), launcherConfigText(server.origin(), root()));
  startAndLoad();
  ASSERT_EQ(messages().back()["showDownload"], true) << messages().back().dump();
  view_->clearPosted();
  // Measured from here: what the process held before (the launcher, the
  // check, the test framework) is not the download's.
  const std::uint64_t before = peakPrivateBytes();
  ASSERT_TRUE(downloadUntilEnd()) << (messages().empty() ? std::string() : messages().back().dump());
  EXPECT_EQ(messages().back(), kApplying);
  EXPECT_EQ(readFile(under(stagingDir(), files.back().relative_path)), files.back().content);
  const std::uint64_t after = peakPrivateBytes();
  std::printf("peak private bytes %llu before the download, %llu after\n", static_cast<unsigned long long>(before),
              static_cast<unsigned long long>(after));
  // Small buffers per file and nothing kept per file: a file held in memory
  // or a buffer left behind per file would show here. Wine's "peak" is no
  // peak: it falls by what another thread (the game watch's process
  // snapshot) held at the first reading, which is no growth.
  EXPECT_LT(after > before ? after - before : 0, 32u * 1048576);
}

// The entry point, the update program and data files 2 to 9 (data/f<i>.pak).
std::vector<PayloadFile> tenFiles(std::size_t entry_bytes, std::size_t data_bytes) {
  std::vector<PayloadFile> files = {{"Kaldo.exe", patternBytes(entry_bytes, 1)},
                                    {"UpdateHelper.exe", testUpdateProgramBytes()}};
  for (unsigned i = 2; i < 10; ++i) files.push_back({"data/f" + std::to_string(i) + ".pak", patternBytes(data_bytes, i)});
  return files;
}

TEST_F(DownloadFlowTest, ACancelDuringFileFiveFetchesOnlyTheRestOfItAndTheFilesAfterIt) {
  if (ranFromLocalCopy()) return;
  const std::vector<PayloadFile> files = tenFiles(300000, 300000);
  ReleaseScene scene(files);
  stallFirstChunk(scene, 4);
  loadWith(scene);

  const std::wstring part = stagingDir() + L"\\data\\f4.pak.part";
  ASSERT_NO_FATAL_FAILURE(cancelInsideStall(part));
  EXPECT_EQ(messages().back(), errorOf("下载已取消，已保留续传文件", false));
  // The cancel ends the read that waits: the bytes before the stall are kept.
  const std::size_t kept = readFile(part).size();
  ASSERT_GE(kept, 100000u);
  ASSERT_LT(kept, kChunkLimit);

  view_->clearPosted();
  ASSERT_TRUE(downloadUntilEnd());
  EXPECT_EQ(messages().back(), kApplying);
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::vector<std::string> expected{""};
    if (i == 4) expected.push_back("bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(scene.objectRanges(i), expected) << "file " << i;
  }
}

// Small files go several at a time; a cancel while one of them stalls still
// reaches the page as the cancel, with nothing handed off.
TEST_F(DownloadFlowTest, ACancelDuringABatchOfSmallFilesEndsWithTheCancelMessage) {
  if (ranFromLocalCopy()) return;
  // Every data file fits one network chunk.
  const std::vector<PayloadFile> files = tenFiles(3000, 200000);
  ReleaseScene scene(files);
  stallFirstChunk(scene, 4);
  loadWith(scene);

  ASSERT_NO_FATAL_FAILURE(cancelInsideStall(stagingDir() + L"\\data\\f4.pak.part"));
  ASSERT_FALSE(messages().empty());
  EXPECT_EQ(messages().back(), errorOf("下载已取消，已保留续传文件", false));
  EXPECT_FALSE(app_->cancellationRegistered());
  EXPECT_TRUE(journalFiles(root()).empty()) << "nothing was handed off";
  EXPECT_FALSE(std::filesystem::exists(under(stagingDir(), files[4].relative_path))) << "the stalled file is not done";
}

TEST_F(DownloadFlowTest, ABuildLargerThanTheFreeSpaceIsRefusedBeforeAnyByte) {
  std::vector<PayloadFile> files = buildFiles();
  std::uint64_t declared = 0;
  for (unsigned i = 0; i < 300; ++i) {
    PayloadFile huge{"data/huge" + std::to_string(i) + ".pak", "x"};
    huge.declared_size = 4999999999ULL;
    declared += *huge.declared_size;
    files.push_back(huge);
  }
  for (std::size_t i = 0; i < 3; ++i) declared += files[i].content.size();
  ULARGE_INTEGER available{};
  ASSERT_TRUE(GetDiskFreeSpaceExW(dir_->path().c_str(), &available, nullptr, nullptr));
  if (available.QuadPart > declared) {
    KALDO_SKIP_BECAUSE("this volume has more free space than the largest build a manifest can declare");
  }
  installOlderBuild(root());
  ReleaseScene scene(files);
  loadWith(scene);

  EXPECT_FALSE(downloadUntilEnd());
  const auto posted = messages();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted.front(), kDownloading);
  const std::string detail = posted.back()["detail"].get<std::string>();
  const std::string expected = "磁盘空间不足：需要 " + formatByteSize(declared + kDiskSpaceMarginBytes) + "，可用 ";
  EXPECT_EQ(detail.substr(0, expected.size()), expected) << detail;
  EXPECT_EQ(posted.back(), errorOf(detail, true));
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_TRUE(scene.objectRanges(i).empty()) << "file " << i;
}

// A small volume of its own (a tmpfs) as a drive letter of the prefix, so
// that a test can fill it; `reason` says why there is none (not Wine, not
// allowed to mount). Unmounted and unmapped on destruction.
class SmallVolume {
 public:
  explicit SmallVolume(unsigned mebibytes) : bytes_(static_cast<std::uint64_t>(mebibytes) << 20) {
    if (!isWine()) {
      reason = "not Wine: no tmpfs to mount as a drive";
      return;
    }
    wchar_t prefix[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"WINEPREFIX", prefix, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
      reason = "WINEPREFIX is not set: the prefix's drive folder is unknown";
      return;
    }
    mount_point_ = dir_.sub(L"volume");
    makeDirectories(mount_point_);
    unix_mount_point_ = unixPathOf(mount_point_);
    unix(L"mount", {L"-t", L"tmpfs", L"-o", L"size=" + std::to_wstring(mebibytes) + L"m", L"kaldo-small-volume",
                    wide(unix_mount_point_)});
    if (!until([&] { return isMounted(); })) {
      reason = "mounting a small tmpfs is not permitted here";
      return;
    }
    // Wine shows a mount point as a reparse point, which no install root may
    // have on its way: the drive is a folder inside the volume.
    const std::wstring marker = L"kaldo-small-volume";
    writeFile(mount_point_ + L"\\drive\\" + marker, "");
    dosdevices_ = utf8(std::wstring(prefix, n)) + "/dosdevices";
    for (wchar_t letter = L'K'; letter <= L'Y'; ++letter) {
      const std::wstring drive = std::wstring(1, letter) + L":\\";
      if (GetFileAttributesW(drive.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
      const std::string name = std::string(1, static_cast<char>(letter - L'A' + L'a')) + ":";
      unix(L"ln", {L"-s", wide(unix_mount_point_ + "/drive"), wide(dosdevices_ + "/" + name)});
      // Another test may take the letter meanwhile: ours shows the marker.
      if (until([&] { return GetFileAttributesW((drive + marker).c_str()) != INVALID_FILE_ATTRIBUTES; })) {
        link_name_ = name;
        root = drive;
        return;
      }
    }
    reason = "no free drive letter in the prefix";
  }
  ~SmallVolume() {
    // Wine hands a Unix program the target of a path through a link, and
    // its DeleteFileW would empty the target: find removes the link by name.
    if (!link_name_.empty()) {
      unix(L"find", {wide(dosdevices_), L"-maxdepth", L"1", L"-type", L"l", L"-name", wide(link_name_), L"-delete"});
      (void)until([&] { return GetFileAttributesW(root.c_str()) == INVALID_FILE_ATTRIBUTES; });
    }
    // The mount point goes with the volume: to the temporary folder's
    // removal it would look like a link.
    if (unix_mount_point_.empty()) return;
    unix(L"umount", {L"-l", wide(unix_mount_point_)});
    (void)until([&] { return !isMounted(); });
    unix(L"rmdir", {wide(unix_mount_point_)});
    (void)until([&] { return GetFileAttributesW(mount_point_.c_str()) == INVALID_FILE_ATTRIBUTES; });
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;

  // Writes a file until the volume has no room left.
  void fill() const {
    kaldo::win::FileHandle file(CreateFileW((root + L"filler.bin").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file.valid());
    const std::string block(1 << 16, 'f');
    DWORD written = 0;
    while (WriteFile(file.get(), block.data(), static_cast<DWORD>(block.size()), &written, nullptr) &&
           written == block.size()) {
    }
    ULARGE_INTEGER available{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(root.c_str(), &available, nullptr, nullptr));
    ASSERT_LT(available.QuadPart, 1u << 16) << "the volume is not full";
  }

  std::wstring root;  // "K:\" and so on
  std::string reason;

 private:
  static std::wstring wide(const std::string& text) { return utf8ToWide(text).value_or(L""); }
  // Wine neither waits for a Unix program nor reports its exit code: each
  // step is waited for by what it makes, up to a bound for one that failed.
  static void unix(const std::wstring& program, const std::vector<std::wstring>& args) {
    (void)runProgram(L"Z:\\usr\\bin\\" + program, args);
  }
  // Each step's bound only ends a step that failed.
  static bool until(const std::function<bool()>& done) { return waitUntil(done, 20000); }
  bool isMounted() const {
    ULARGE_INTEGER total{};
    return GetDiskFreeSpaceExW(mount_point_.c_str(), nullptr, &total, nullptr) && total.QuadPart == bytes_;
  }

  std::uint64_t bytes_;
  TempDir dir_;
  std::wstring mount_point_;
  std::string unix_mount_point_;
  std::string dosdevices_;
  std::string link_name_;
};

// The volume fills up after the download has begun: the failure names the
// missing space, with the very figure the offer named beforehand.
TEST_F(DownloadFlowTest, AVolumeThatFillsDuringTheDownloadIsToldAsFullWithTheOffersFigure) {
  const SmallVolume volume(80);
  if (!volume.reason.empty()) KALDO_SKIP_BECAUSE(volume.reason);
  ReleaseScene scene(buildFiles());
  // The first object request fills the volume before any byte is answered:
  // every file meets the full volume, none has its first bytes yet.
  std::once_flag filled;
  for (std::size_t i = 0; i < scene.files().size(); ++i) {
    scene.answerObject(i, [&](const std::string& content, std::optional<std::uint64_t> start) {
      std::call_once(filled, [&] { volume.fill(); });
      return ReleaseScene::serve(content, start);
    });
  }
  const std::wstring game = volume.root + L"Game";
  writeFile(dir_->sub(L"launcher-config.json"), launcherConfigText(scene.server().origin(), game));
  startAndLoad();
  const auto checked = messages();
  const auto offer = std::find_if(checked.begin(), checked.end(), [](const Json& m) { return m["type"] == "release"; });
  ASSERT_NE(offer, checked.end()) << "no offer";
  ASSERT_TRUE(offer->contains("neededBytes") && offer->contains("availableBytes")) << offer->dump();
  const std::uint64_t needed = (*offer)["neededBytes"].get<std::uint64_t>();
  ASSERT_GE((*offer)["availableBytes"].get<std::uint64_t>(), needed) << "the build must fit when it is offered";
  ASSERT_EQ(checked.back()["showDownload"], true) << checked.back().dump();
  view_->clearPosted();

  EXPECT_FALSE(downloadUntilEnd());
  const auto posted = messages();
  ASSERT_FALSE(posted.empty());
  const std::string detail = posted.back()["detail"].get<std::string>();
  const std::string expected = "磁盘空间不足：需要 " + formatByteSize(needed) + "，可用 ";
  EXPECT_EQ(detail.substr(0, expected.size()), expected) << detail;
  EXPECT_EQ(posted.back(), errorOf(detail, false));
  EXPECT_TRUE(journalFiles(game).empty()) << "nothing was handed off";
  close();
}

// --- checking the installed game ---

const Json kVerifying = stateOf("Downloading", "正在校验游戏文件", "正在核对已安装文件的 SHA-256", false, true);

TEST_F(DownloadFlowTest, AVerifyOfAnIntactGameSaysSoWithoutAnyDownload) {
  const std::vector<PayloadFile> files = manyFiles(20, 3);
  ReleaseScene scene(files);
  const auto posted = verifyInstalled(files, scene);
  ASSERT_GE(posted.size(), 3u);
  EXPECT_EQ(posted.front(), kVerifying);
  std::uint64_t total = 0;
  for (const PayloadFile& file : files) total += file.content.size();
  EXPECT_EQ(posted[posted.size() - 2], progressMessage(total, total));
  Json intact = stateOf("Ready", "游戏文件完整", "版本 1.0.0，20 个文件与记录一致", true, false);
  EXPECT_EQ(posted.back(), intact);
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_TRUE(scene.objectRanges(i).empty()) << "file " << i;
  EXPECT_FALSE(app_->isBusy());
  EXPECT_FALSE(app_->cancellationRegistered());
}

// A large pack moves the bar on its way through, not in one jump at its end.
TEST_F(DownloadFlowTest, AVerifyReportsProgressInsideALargeFile) {
  std::vector<PayloadFile> files = manyFiles(3, 5);
  files.push_back({"data/large.pak", std::string(150u * 1048576, 'k')});
  ReleaseScene scene(files);
  const auto posted = verifyInstalled(files, scene);
  ASSERT_GE(posted.size(), 3u);
  EXPECT_EQ(posted.front(), kVerifying);
  std::uint64_t before_large = 0;
  for (std::size_t i = 0; i + 1 < files.size(); ++i) before_large += files[i].content.size();
  const std::uint64_t total = before_large + files.back().content.size();
  std::uint64_t previous = 0;
  std::size_t inside = 0;
  for (std::size_t i = 1; i + 1 < posted.size(); ++i) {
    ASSERT_EQ(posted[i]["type"], "progress") << posted[i].dump();
    const std::uint64_t downloaded = posted[i]["downloaded"].get<std::uint64_t>();
    EXPECT_EQ(posted[i]["total"].get<std::uint64_t>(), total);
    EXPECT_GE(downloaded, previous);
    EXPECT_LE(downloaded - previous, kCheckProgressBytes) << "from " << previous << " to " << downloaded;
    if (downloaded > before_large && downloaded < total) ++inside;
    previous = downloaded;
  }
  EXPECT_GE(inside, 2u) << "150 MiB at most 64 MiB apart";
  EXPECT_EQ(previous, total);
  EXPECT_EQ(posted.back(), stateOf("Ready", "游戏文件完整", "版本 1.0.0，4 个文件与记录一致", true, false));
}

TEST_F(DownloadFlowTest, AVerifyRepairsOnlyTheDamagedFilesOfTheInstalledBuild) {
  if (ranFromLocalCopy()) return;
  const std::vector<PayloadFile> files = manyFiles(20, 4);
  installBuild(root(), files, "build-2");
  // Changed in place with the same size, and missing: the usual read of the
  // installed state refuses the second, the check of the files repairs both.
  std::string edited = files[5].content;
  edited[100] ^= 0x10;
  writeFile(root() + L"\\data\\part5.pak", edited);
  ASSERT_TRUE(DeleteFileW((root() + L"\\data\\part9.pak").c_str()));
  ReleaseScene scene(files);
  loadWith(scene);

  ScopedEnvironmentVariable report(kUpdateProgramReportVariable, report_);
  ScopedEnvironmentVariable mode(kUpdateProgramModeVariable, kUpdateProgramSignals);
  send(L"verifyGame");
  bool quit = false;
  ASSERT_TRUE(pumpUntil([&] { return app_->window() == nullptr; }, 90000, &quit))
      << (messages().empty() ? std::string() : messages().back().dump());
  Json repairing = kApplying;
  repairing["detail"] = "正在修复 2 个损坏或缺失的游戏文件";
  EXPECT_EQ(messages().back(), repairing);
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(scene.objectRanges(i), (i == 5 || i == 9) ? std::vector<std::string>{""} : std::vector<std::string>{})
        << "file " << i;
    EXPECT_EQ(readFile(under(stagingDir(), files[i].relative_path)), files[i].content) << "file " << i;
  }
  // Handed off as the installed build over itself; with a file missing the
  // installed state does not read, so no installed build is named.
  const auto operations = journalFiles(root());
  ASSERT_EQ(operations.size(), 1u);
  const OperationLoadResult loaded = loadOperation(operations[0]);
  ASSERT_TRUE(loaded.ok) << loaded.message;
  EXPECT_EQ(loaded.operation.expected_current_build_id, std::nullopt);
  EXPECT_EQ(loaded.operation.target_manifest_envelope, scene.envelope());
}

TEST_F(DownloadFlowTest, AVerifyNeedsTheSignedManifestOfTheInstalledBuild) {
  installOlderBuild(root());  // build-1; the server offers build-2
  ReleaseScene scene(buildFiles());
  loadWith(scene);
  send(L"verifyGame");
  settle();
  const auto posted = messages();
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back(), errorOf("没有已安装版本的已验签 Manifest，请先检查更新", true));
  for (std::size_t i = 0; i < scene.files().size(); ++i) EXPECT_TRUE(scene.objectRanges(i).empty());
  EXPECT_FALSE(app_->isBusy());
}

// Failures end with one error state, leave nothing busy or registered, and
// the launcher open; the next start is accepted at once.
TEST_F(DownloadFlowTest, FailuresEndWithTheirMessageAndAllowANewStart) {
  if (ranFromLocalCopy()) return;
  struct Case {
    const char* name;
    bool installed;
    std::function<void(ReleaseScene&)> breakIt;
    std::wstring update_program_mode;
    std::string detail;
    bool handed_off;  // the operation file was written
  } cases[] = {
      {"a file whose bytes differ from the signed digest", false,
       [](ReleaseScene& scene) {
         scene.answerObject(2, [](const std::string& content, std::optional<std::uint64_t> start) {
           std::string wrong = content;
           wrong[5000] ^= 0x55;
           return ReleaseScene::serve(wrong, start);
         });
       },
       kUpdateProgramSignals, "download SHA-256 does not match the signed manifest", false},
      {"a storage object that is gone", true,
       [](ReleaseScene& scene) {
         scene.answerObject(1, [](const std::string&, std::optional<std::uint64_t>) { return reply(404); });
       },
       kUpdateProgramSignals, "download object returned unexpected HTTP status 404", false},
      {"an update program that exits before it signals", true, [](ReleaseScene&) {},
       updateProgramExitsWith(0xC0000005u), "UpdateHelper.exe 在准备完成前退出，退出码 3221225477", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    report_ = dir_->sub(L"update-program-report.txt");
    if (c.installed) installOlderBuild(root());
    ReleaseScene scene(buildFiles());
    c.breakIt(scene);
    loadWith(scene);

    EXPECT_FALSE(downloadUntilEnd(c.update_program_mode)) << "the window closed";
    const auto posted = messages();
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted.back(), errorOf(c.detail, c.installed));
    EXPECT_EQ(posted.front(), kDownloading);
    EXPECT_EQ(journalFiles(root()).size(), c.handed_off ? 1u : 0u);
    EXPECT_FALSE(app_->isBusy());
    EXPECT_FALSE(app_->cancellationRegistered());

    view_->clearPosted();
    send(L"startDownload");
    ASSERT_TRUE(pumpUntil([&] { return !messages().empty(); }));
    EXPECT_EQ(messages().front(), kDownloading);
    send(L"cancelDownload");
    settle();
  }
}

TEST_F(DownloadFlowTest, WithoutAVerifiedManifestNothingIsDownloaded) {
  struct Case {
    const char* name;
    bool check_first;
    bool installed;
    std::optional<ScriptedResponse> manifest_answer;
  } cases[] = {
      {"before any check", false, false, std::nullopt},
      {"after a check without a release, nothing installed", true, false,
       reply(404, "{\"error\":{\"code\":\"SOFTWARE_UPDATE_RELEASE_NOT_FOUND\"}}",
             {{"Content-Type", "application/json"}})},
      {"after a check that could not verify, a build installed", true, true,
       reply(200, "{\"request_id\":\"r-1\",\"data\":{\"manifest\":{}}}", {{"Content-Type", "application/json"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    HttpTestServer server;
    if (c.manifest_answer) server.setHandler([&](const ReceivedRequest&) { return *c.manifest_answer; });
    if (c.installed) installOlderBuild(root());
    writeFile(dir_->sub(L"launcher-config.json"), launcherConfigText(server.origin(), root()));
    if (c.check_first) {
      startAndLoad();
    } else {
      startView();
    }
    view_->clearPosted();
    send(L"startDownload");
    settle();
    EXPECT_EQ(messages(), std::vector<Json>{errorOf("没有可下载的已验签 Manifest", c.installed)});
    EXPECT_FALSE(app_->cancellationRegistered());
    EXPECT_FALSE(std::filesystem::exists(root() + L"\\.update\\staging"));
  }
}

TEST_F(DownloadFlowTest, ARunningGameRefusesTheUpdateBeforeTheDownloadAndAtTheHandOff) {
  if (ranFromLocalCopy()) return;
  const std::string refusal = "游戏正在运行，请先退出游戏再更新";
  const std::wstring game_path = root() + L"\\Kaldo.exe";
  installOlderBuild(root());
  // The installed entry point is a program that stays alive when started.
  writeFile(game_path, readFile(builtProgram(L"kaldo-test-game.exe")));
  Json state = Json::parse(readFile(root() + L"\\.update\\state.json"));
  state["files"][0]["size_bytes"] = std::filesystem::file_size(game_path);
  writeFile(root() + L"\\.update\\state.json", state.dump());
  ReleaseScene scene(buildFiles());
  loadWith(scene);

  {
    // Before: nothing is asked of the server's storage, nothing staged.
    RunningProgram game(game_path);
    ASSERT_TRUE(game.started());
    ASSERT_TRUE(pumpUntil([&] { return isGameRunning(game_path, GetCurrentProcessId()); }, 20000));
    ASSERT_TRUE(untilPageHearsGame(true));
    view_->clearPosted();
    const std::size_t requests = scene.server().requests().size();
    EXPECT_FALSE(downloadUntilEnd());
    EXPECT_EQ(messages(), std::vector<Json>{errorOf(refusal, true)});
    EXPECT_EQ(scene.server().requests().size(), requests);
    EXPECT_FALSE(std::filesystem::exists(stagingDir()));
  }

  // Started while the build downloads: the hand-off refuses, the staged
  // files stay and no operation is written. The first file's answer waits
  // until the game shows as running, so the check at the hand-off must see
  // it however slowly the game starts (and the page has heard of it, so
  // that the refusal is the last word); the test's thread starts and owns it.
  view_->clearPosted();
  const auto first_file = std::make_shared<AnswerHold>();
  scene.answerObject(0, [first_file](const std::string& content, std::optional<std::uint64_t> start) {
    return ReleaseScene::serve(content, start).holdHead(first_file);
  });
  std::optional<RunningProgram> late;
  bool seen_running = false;
  EXPECT_FALSE(downloadUntilEnd(kUpdateProgramSignals, [&] {
    if (pumpUntil([&] { return first_file->reached() > 0; })) {
      late.emplace(game_path);
      seen_running = late->started() &&
                     pumpUntil([&] { return isGameRunning(game_path, GetCurrentProcessId()); }, 20000) &&
                     untilPageHearsGame(true);
    }
    first_file->release();
  }));
  ASSERT_TRUE(late && late->started()) << "the first file was not asked for, or the game did not start";
  EXPECT_TRUE(seen_running) << "the started game was not found running";
  ASSERT_FALSE(messages().empty());
  EXPECT_EQ(messages().back(), errorOf(refusal, true));
  for (const PayloadFile& file : buildFiles()) {
    std::wstring staged = stagingDir() + L"\\" + *utf8ToWide(file.relative_path);
    for (wchar_t& c : staged) {
      if (c == L'/') c = L'\\';
    }
    EXPECT_TRUE(std::filesystem::exists(staged)) << utf8(staged);
  }
  EXPECT_TRUE(journalFiles(root()).empty());
  EXPECT_TRUE(readUpdateProgramReport(report_).empty());

  // Once the game has ended the update goes ahead.
  late.reset();
  view_->clearPosted();
  scene.answerObject(0, ReleaseScene::serve);
  EXPECT_TRUE(downloadUntilEnd()) << (messages().empty() ? std::string() : messages().back().dump());
  EXPECT_FALSE(readUpdateProgramReport(report_).empty());
}

}  // namespace
}  // namespace kaldo::test
