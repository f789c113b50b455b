// The download flow inside the process: a real configuration, install root
// and loopback release server behind the real WinHTTP code, the staged test
// update program started through the real hand-off, and the page behind the
// scripted view.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/launcher_app_win.h"
#include "base/text.h"
#include "install/install_store.h"
#include "launcher_fixture.h"
#include "local_copy.h"
#include "release_scene.h"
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

// The partial files the build's downloads would leave behind.
std::vector<std::wstring> partFiles(const std::wstring& staging_dir, const std::vector<PayloadFile>& files) {
  std::vector<std::wstring> found;
  for (const PayloadFile& file : files) {
    std::wstring path = staging_dir + L"\\" + *utf8ToWide(file.relative_path) + L".part";
    for (wchar_t& c : path) {
      if (c == L'/') c = L'\\';
    }
    if (std::filesystem::exists(path)) found.push_back(path);
  }
  return found;
}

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

  // Sends startDownload and waits until the window has closed (true) or the
  // worker has ended with the window open (false).
  bool downloadUntilEnd(const std::wstring& update_program_mode = kUpdateProgramSignals) {
    ScopedEnvironmentVariable report(kUpdateProgramReportVariable, report_);
    ScopedEnvironmentVariable mode(kUpdateProgramModeVariable, update_program_mode);
    send(L"startDownload");
    bool quit = false;
    EXPECT_TRUE(pumpUntil([&] { return app_->window() == nullptr || !app_->isBusy(); }, 90000, &quit))
        << "the download did not end";
    // A hand-off clears the busy flag before it posts WM_CLOSE: go on
    // dispatching a little, still noting the end of the message loop.
    const ULONGLONG until = GetTickCount64() + 300;
    pumpUntil([&] { return GetTickCount64() >= until; }, 2000, &quit);
    const bool closed = app_->window() == nullptr;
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
    for (std::size_t i = 1; i + last_states < posted.size(); ++i) {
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
    pumpFor(500);
  }

  std::wstring report_;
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
    std::wstring path = stagingDir() + L"\\" + *utf8ToWide(file.relative_path);
    for (wchar_t& c : path) {
      if (c == L'/') c = L'\\';
    }
    EXPECT_EQ(readFile(path), file.content) << file.relative_path;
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

TEST_F(DownloadFlowTest, CancelKeepsThePartialFileAndTheNextDownloadResumesIt) {
  if (ranFromLocalCopy()) return;
  installOlderBuild(root());
  ReleaseScene scene(buildFiles());
  // The first object request stalls in the middle of the first chunk, long
  // enough for the page to cancel; the cancel ends the read that waits, and
  // what came before the stall is kept.
  scene.answerObject(0, [](const std::string& content, std::optional<std::uint64_t> start) {
    ScriptedResponse response = ReleaseScene::serve(content, start);
    if (!start) response = std::move(response).pauseAfter(100000, 4000);
    return response;
  });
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
  EXPECT_FALSE(app_->heldState().cancellation_registered);
  EXPECT_TRUE(journalFiles(root()).empty()) << "nothing was handed off";

  view_->clearPosted();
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
    EXPECT_FALSE(app_->heldState().cancellation_registered);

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
    EXPECT_FALSE(app_->heldState().cancellation_registered);
    EXPECT_FALSE(std::filesystem::exists(root() + L"\\.update\\staging"));
  }
}

}  // namespace
}  // namespace kaldo::test
