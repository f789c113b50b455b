// The update check end to end inside the process: a real configuration file,
// install root, operation journal and a loopback release server answering
// the real WinHTTP transport, with the page behind the scripted view.

#include <winsock2.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "trust/launcher_version.h"
#include "app/flows/update_check.h"
#include "app/flows/build_staging.h"
#include "app/host/launcher_app_win.h"
#include "install/install_store.h"
#include "launcher_fixture.h"
#include "support/http_test_server.h"
#include "support/lock_holder.h"
#include "support/signing.h"
#include "support/skip.h"
#include "support/temp_dir.h"
#include "update/update_operation.h"
#include "update/update_workspace.h"

namespace kaldo::test {
namespace {

// Runs the launcher's update check against a loopback server and compares the messages the page
// receives. A test lays out configuration, install root and journal on disk, queues the server's
// answers, loads the page and reads the messages in order: Checking, then configuration, then a
// release when another build is offered, then the final state. Files and answers must be in place
// before the check starts, since its worker begins with the page load. Later parts replace the
// clock, the server or the worker's host, and the last test calls the outcome table directly.
constexpr const char* kCancelled = "software update check was cancelled";

// Dumping through Json adds the quotes and escapes what needs it, so the result can be pasted into
// hand-written JSON text.
std::string jsonPath(const std::wstring& path) {
  return Json(pathForPage(path)).dump();
}

// Built as text so that a test can damage one spot of it, as the invalid channel case does by
// replacing the quoted word stable. Plain HTTP is allowed because the test server's origin is a
// loopback address.
std::string configText(const std::string& base_url, const std::wstring& install_root) {
  return "{\"schema_version\":1,\"base_url\":\"" + base_url + "\",\"channel\":\"stable\",\"install_root\":" +
         jsonPath(install_root) +
         ",\"trusted_key_id\":\"\",\"trusted_public_key_path\":\"\",\"entrypoint_override\":\"\","
         "\"allow_http_localhost\":true}";
}

// A complete installation of one build: marker, state.json and its file.
void install(const std::wstring& root, const std::string& build_id, const std::string& version) {
  writeFile(root + L"\\.kaldo-install-root", std::string(kInstallMarkerBytes));
  writeFile(root + L"\\Kaldo.exe", "game");
  // The size 4 and the hash describe the same four bytes, game, that were written to Kaldo.exe
  // above. Change them together, or the state no longer matches the disk.
  const Json state = {{"schema_version", 1},
                      {"build_id", build_id},
                      {"app_version", version},
                      {"entrypoint", "Kaldo.exe"},
                      {"files", Json::array({Json{{"relative_path", "Kaldo.exe"},
                                                  {"size_bytes", 4},
                                                  {"sha256", sha256Hex("game")}}})}};
  writeFile(root + L"\\.update\\state.json", state.dump());
}

std::string signedEnvelopeOf(const std::string& build_id, const std::string& version, bool mandatory) {
  // The build id, version and mandatory flag go in before the signing below. Changing a field of
  // the finished envelope would break its signature, so variants are made through the parameters.
  Json payload = manifestPayload({{"Kaldo.exe", "game program"}, {"UpdateHelper.exe", "update program"}}, build_id,
                                 version);
  payload["mandatory"] = mandatory;
  return signedEnvelope(*toCompactJson(payload));
}

ScriptedResponse manifestReply(const std::string& envelope, const std::string& etag = "\"etag-1\"") {
  // The envelope is inserted as a JSON object, not as a quoted string, so the argument has to be
  // valid JSON text by itself.
  const std::string body = "{\"request_id\":\"r-1\",\"data\":{\"manifest\":" + envelope + "}}";
  return reply(200, body, {{"Content-Type", "application/json"}, {"ETag", etag}});
}

// With a build installed this answer leads to Ready, with nothing installed to ServiceUnavailable.
// The tests use it where the server's answer should not bring an offer.
ScriptedResponse noReleaseReply() {
  return reply(404, "{\"error\":{\"code\":\"SOFTWARE_UPDATE_RELEASE_NOT_FOUND\"}}",
               {{"Content-Type", "application/json"}});
}

// The id is also the name of the operation's file, so two ids are needed wherever two operations
// lie side by side.
constexpr const char* kOperationId = "0b5c4f0e-2f4a-4c1b-8d2e-1a2b3c4d5e6f";
constexpr const char* kOtherOperationId = "7d1e2f3a-4b5c-4d6e-9f70-8192a3b4c5d6";

// An operation file of the journal in the given phase, targeting a build,
// last written minutes_ago by its update program.
void writeOperation(const std::wstring& root, const char* id, JournalPhase phase, std::optional<int> exit_code,
                    const std::string& target_build = "build-2", int minutes_ago = 0,
                    const std::string& result_error = "") {
  UpdateOperation operation;
  operation.operation_id = id;
  operation.pid = 4242;
  operation.creation_time_100ns = 133000000000000000ull;
  operation.target_manifest_envelope = signedEnvelopeOf(target_build, "2.0.0", false);
  operation.created_at_utc = "2026-12-20T22:00:00Z";
  operation.phase = phase;
  operation.revision = 3;
  // Without an exit code the operation has no result, which is how the cases describe one that was
  // interrupted. With a code it has ended, and the optional error text goes with it.
  if (exit_code) {
    operation.has_result = true;
    operation.exit_code = *exit_code;
    operation.result_error = result_error;
  }
  const auto text = serializeOperation(operation);
  ASSERT_TRUE(text.has_value());
  const std::wstring path = journalPathFor(root, id);
  writeFile(path, *text);
  // FILE_WRITE_ATTRIBUTES is the right SetFileTime needs. The time is set after the content was
  // written, because writing the file would set it to the present again.
  HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER when{{now.dwLowDateTime, now.dwHighDateTime}};
  // File times count steps of 100 ns, so a second is 10000000 of them. For minutes_ago 30 this
  // subtracts 30 * 60 * 10000000 = 18000000000 steps. The union joins both halves so that the
  // subtraction borrows across them.
  when.QuadPart -= static_cast<ULONGLONG>(minutes_ago) * 60 * 10000000ull;
  const FILETIME written{when.LowPart, when.HighPart};
  // Just the last write time changes. The tests with several operations rely on it to say which
  // one is newer.
  EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &written));
  CloseHandle(file);
}

// Gives each test a scripted server and an install root inside the fixture's directory. The root
// is named in the configuration file but not created by it, so a test without install() checks an
// empty place.
class UpdateCheckTest : public LauncherFixture {
 protected:
  std::wstring root() const { return dir_->sub(L"Game"); }

  void configure(const std::string& base_url) { writeFile(dir_->sub(L"launcher-config.json"), configText(base_url, root())); }
  void configure() { configure(server_.origin()); }

  // One check from the first page load to its final message.
  std::vector<Json> check() {
    // Returns after the load and its check have finished, so the list is complete. Answers of the
    // server must be queued before this call.
    startAndLoad();
    return messages();
  }

  // Moves the launcher's clock on, a poll at a time, until the worker ends:
  // a step that comes while the check is between two sleeps is never lost.
  bool advanceUntilIdle(FakeClock& clock) {
    // Idle is tested before the clock moves, so no time passes once the worker has ended. Steps of
    // 250 ms repeat until then, which spares the test from knowing when exactly the worker goes to
    // sleep.
    return pumpUntil([&] {
      if (!app_->isBusy()) return true;
      clock.advance(std::chrono::milliseconds(250));
      return false;
    });
  }

  void expectConfiguration(const Json& message, const std::wstring& install_root) {
    // Compares the whole object, so an additional or missing field fails too. The version is asked
    // from the launcher itself and needs no change here when it is raised.
    EXPECT_EQ(message, (Json{{"type", "configuration"},
                             {"platform", "Windows"},
                             {"channel", "stable"},
                             {"launcherVersion", std::string(launcherVersion())},
                             {"installRoot", pathForPage(install_root)}}));
  }

  // Hands out the queued answers in order and records the requests. It outlives restart(), so
  // within one test the requests of several cases add up.
  HttpTestServer server_;
};

// The four flags are showDownload, showUpdate, showStart and startEnabled. showCancel is fixed to
// false, as no test here watches a running download.
Json stateOf(const char* mode, const std::string& title, const std::string& detail, bool download, bool update,
             bool start, bool enabled) {
  return Json{{"type", "state"},         {"mode", mode},         {"title", title},     {"detail", detail},
              {"showDownload", download}, {"showUpdate", update}, {"showStart", start}, {"startEnabled", enabled},
              {"showCancel", false}};
}

// The offer of the two-file build of signedEnvelopeOf: "game program" and
// "update program", 12 + 14 bytes, all of them downloaded.
Json offer(const std::string& installed_version, const std::string& version) {
  // The 26 follows from the two file contents in signedEnvelopeOf; changing either text means
  // changing this number and the one in withoutSpace.
  return Json{{"type", "release"}, {"installedVersion", installed_version}, {"version", version}, {"downloadBytes", 26}};
}

// The offer less its space figures, which are checked on the way: the
// download's bytes and the margin, the figure a refusal would name; the free
// space is this machine's.
Json withoutSpace(Json release) {
  // A missing field yields null through value() and fails the comparison with the message printed,
  // where a plain lookup could throw or assert. Both fields are then erased so that the rest can
  // be compared exactly with offer().
  EXPECT_EQ(release.value("neededBytes", Json()), Json(26 + kDiskSpaceMarginBytes)) << release.dump();
  EXPECT_TRUE(release.value("availableBytes", Json()).is_number_unsigned()) << release.dump();
  release.erase("neededBytes");
  release.erase("availableBytes");
  return release;
}

// The first message of a check, posted before the configuration has been read: it also appears
// when that file turns out to be invalid.
const Json kChecking = stateOf("Checking", "正在检查版本", "正在读取本地状态并验证服务器 Manifest", false, false,
                               false, false);

// --- The presented outcomes -----------------------------------------------------

TEST_F(UpdateCheckTest, SuccessfulChecksPostCheckingConfigurationAndTheFinalState) {
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, std::string>> installed;  // build id, version
    std::function<ScriptedResponse()> answer;
    Json final_state;
    // Expected when the offered build id differs from the installed one or nothing is installed.
    // It adds a fourth message between configuration and final state.
    std::optional<Json> release = std::nullopt;  // posted before the final state
  } cases[] = {
      {"nothing installed, a release", std::nullopt, [] { return manifestReply(signedEnvelopeOf("build-2", "2.0.0", false)); },
       stateOf("DownloadRequired", "准备下载", "可安装版本 2.0.0", true, false, false, false), offer("", "2.0.0")},
      {"the same build installed", std::make_pair("build-2", "1.9.9"),
       [] { return manifestReply(signedEnvelopeOf("build-2", "2.0.0", false)); },
       stateOf("Ready", "已是最新版本", "版本 1.9.9", false, false, true, true)},
      {"an optional update", std::make_pair("build-1", "1.0.0"),
       [] { return manifestReply(signedEnvelopeOf("build-2", "2.0.0", false)); },
       stateOf("OptionalUpdate", "发现新版本", "版本 2.0.0", false, true, true, true), offer("1.0.0", "2.0.0")},
      {"a mandatory update", std::make_pair("build-1", "1.0.0"),
       [] { return manifestReply(signedEnvelopeOf("build-2", "2.0.0", true)); },
       stateOf("MandatoryUpdate", "需要更新", "版本 2.0.0", false, true, true, false), offer("1.0.0", "2.0.0")},
      {"build ids differing only in case", std::make_pair("BUILD-2", "1.0.0"),
       [] { return manifestReply(signedEnvelopeOf("build-2", "2.0.0", false)); },
       stateOf("OptionalUpdate", "发现新版本", "版本 2.0.0", false, true, true, true), offer("1.0.0", "2.0.0")},
      {"installed, no release", std::make_pair("build-1", "1.0.0"), [] { return noReleaseReply(); },
       stateOf("Ready", "可以开始游戏", "当前渠道暂无发布版本", false, false, true, true)},
      {"nothing installed, no release", std::nullopt, [] { return noReleaseReply(); },
       stateOf("ServiceUnavailable", "服务暂不可用", "server has no published release", false, false, false, false)},
      {"installed, invalid answer", std::make_pair("build-1", "1.0.0"), [] { return reply(302); },
       stateOf("OfflineReady", "离线模式", "版本检查暂不可用，可启动已安装版本", false, false, true, true)},
      {"nothing installed, bad signature", std::nullopt,
       [] {
         // The signature is taken from an envelope for build-3. It is a real signature of the
         // right form but covers other bytes, so the refusal comes from verification and not from
         // a malformed field.
         Json envelope = Json::parse(signedEnvelopeOf("build-2", "2.0.0", false));
         envelope["signature_base64url"] = Json::parse(signedEnvelopeOf("build-3", "2.0.0", false))["signature_base64url"];
         return manifestReply(*toCompactJson(envelope));
       },
       stateOf("ServiceUnavailable", "服务暂不可用", "", false, false, false, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new launcher and directory. Without that, the installed build or a
    // manifest kept by the previous case would change the result.
    restart();
    configure();
    if (c.installed) install(root(), c.installed->first, c.installed->second);
    server_.enqueue(c.answer());
    const auto all = check();
    ASSERT_EQ(all.size(), c.release ? 4u : 3u);
    EXPECT_EQ(all[0], kChecking);
    expectConfiguration(all[1], root());
    if (c.release) {
      EXPECT_EQ(withoutSpace(all[2]), *c.release);
    }
    const Json& final_state = all.back();
    Json expected = c.final_state;
    // An empty detail in the table marks the case whose wording belongs to another layer. Its
    // prefix is checked, then the received text is copied in so that the remaining fields still go
    // through the full comparison.
    if (expected["detail"] == "") {
      // The verification text of the trust layer, whatever its wording.
      EXPECT_EQ(final_state["detail"].get<std::string>().rfind("manifest verification failed: ", 0), 0u);
      expected["detail"] = final_state["detail"];
    }
    EXPECT_EQ(final_state, expected);
  }
}

// --- Never backwards ---------------------------------------------------------------

// A server that replays an older signed manifest must not take the install
// back: neither the installed version nor the newest one verified before
// may be undercut. A rebuild (same version, other build id) is offered.
TEST_F(UpdateCheckTest, OlderSignedBuildsAreIgnoredAndRebuildsOffered) {
  const Json ignored = stateOf("Ready", "可以开始游戏", "服务器提供的版本比已安装版本旧，已忽略", false, false, true, true);
  struct Case {
    const char* name;
    std::pair<std::string, std::string> installed;         // build id, version
    // Empty when no earlier check took place. Otherwise this build is served and verified first,
    // without being installed, and raises the limit below which later offers are ignored.
    std::optional<std::pair<std::string, std::string>> seen;  // served by an earlier check
    // A version of 01.010.0 counts as 1.10.0 and so is newer than 1.9.0, yet the page shows it
    // exactly as the manifest wrote it. An equal version with another build id still counts as an
    // offer.
    std::pair<std::string, std::string> offered;
    Json final_state;
    std::optional<Json> release = std::nullopt;
  } cases[] = {
      {"the installed build's manifest, then an older one replayed", {"build-110", "1.1.0"},
       std::make_pair("build-110", "1.1.0"), {"build-100", "1.0.0"}, ignored},
      {"older than the installed build, nothing seen before", {"build-110", "1.1.0"}, std::nullopt,
       {"build-100", "1.0.0"}, ignored},
      {"a rebuild of the installed version", {"build-110", "1.1.0"}, std::make_pair("build-110", "1.1.0"),
       {"build-110b", "1.1.0"}, stateOf("OptionalUpdate", "发现新版本", "版本 1.1.0", false, true, true, true),
       offer("1.1.0", "1.1.0")},
      {"newer than installed but older than a build verified before", {"build-100", "1.0.0"},
       std::make_pair("build-120", "1.2.0"), {"build-110", "1.1.0"}, ignored},
      {"a rebuild of the build verified before", {"build-100", "1.0.0"}, std::make_pair("build-120", "1.2.0"),
       {"build-120b", "1.2.0"}, stateOf("OptionalUpdate", "发现新版本", "版本 1.2.0", false, true, true, true),
       offer("1.0.0", "1.2.0")},
      // Groups are numbers: 1.9.0 is older than 1.10.0, whatever the text order.
      {"groups compared as numbers", {"build-1100", "1.10.0"}, std::nullopt, {"build-190", "1.9.0"}, ignored},
      {"leading zeros", {"build-190", "1.9.0"}, std::nullopt, {"build-1100", "01.010.0"},
       stateOf("OptionalUpdate", "发现新版本", "版本 01.010.0", false, true, true, true), offer("1.9.0", "01.010.0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    configure();
    install(root(), c.installed.first, c.installed.second);
    if (c.seen) {
      server_.enqueue(manifestReply(signedEnvelopeOf(c.seen->first, c.seen->second, false)));
      check();
      // The launcher is closed between the two checks. The second one runs in a new start, so what
      // it knows of the earlier build has to come from disk.
      close();
    }
    // Another tag than the first answer's, so the older manifest arrives as a new answer and not
    // as the one already known.
    server_.enqueue(manifestReply(signedEnvelopeOf(c.offered.first, c.offered.second, false), "\"etag-2\""));
    const auto all = check();
    ASSERT_EQ(all.size(), c.release ? 4u : 3u);
    if (c.release) {
      EXPECT_EQ(withoutSpace(all[2]), *c.release);
    }
    EXPECT_EQ(all.back(), c.final_state);
    // What follows applies to ignored manifests alone. In the other cases an offer is held, and a
    // download would be allowed to begin.
    if (c.release) continue;

    // Nothing to download either: the older manifest was dropped.
    view_->clearPosted();
    send(L"startDownload");
    // Waits for the command to be dealt with before the messages and the staging directory are
    // looked at.
    settle();
    const auto after = messages();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back()["detail"], "没有可下载的已验签 Manifest");
    EXPECT_FALSE(std::filesystem::exists(root() + L"\\.update\\staging"));
  }
}

// --- Early ends before the server -------------------------------------------------

TEST_F(UpdateCheckTest, ConfigurationAndInstallRootErrorsEndTheCheckWithoutConfigurationMessage) {
  struct Case {
    const char* name;
    std::function<std::string(const std::wstring& root)> config;
    const char* detail;
  } cases[] = {
      {"syntax error", [](const std::wstring&) { return std::string("{\"schema_version\":1,"); },
       "启动器配置无效：launcher configuration must use the exact v1 fields"},
      {"invalid channel",
       [&](const std::wstring& r) {
         // The address is a placeholder: the configuration is refused before a request would be
         // made.
         std::string text = configText("http://127.0.0.1:9", r);
         // The quoted word is 8 characters long including its quotes, and the replacement has the
         // same length. Only the case of one letter changes, which is enough to make the channel
         // invalid.
         return text.replace(text.find("\"stable\""), 8, "\"Stable\"");
       },
       "启动器配置无效：launcher URL, channel, or path is invalid"},
      {"install root on a removable drive", [](const std::wstring&) { return configText("http://127.0.0.1:9", L"R:\\Kaldo"); },
       "默认游戏安装目录不在安全的本地固定磁盘上，请重新选择目录"},
      {"install root on a network drive", [](const std::wstring&) { return configText("http://127.0.0.1:9", L"N:\\Kaldo"); },
       "默认游戏安装目录不在安全的本地固定磁盘上，请重新选择目录"},
      {"install root is a drive root", [](const std::wstring&) { return configText("http://127.0.0.1:9", L"C:\\"); },
       "默认游戏安装目录不在安全的本地固定磁盘上，请重新选择目录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    writeFile(dir_->sub(L"launcher-config.json"), c.config(root()));
    const auto all = check();
    // Checking and the error, with no configuration message between them: the page is not told
    // about a root that was not accepted.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], kChecking);
    EXPECT_EQ(all[1], stateOf("Error", "操作未完成", c.detail, false, false, false, false));
    // Nothing was held from this check.
    EXPECT_FALSE(app_->heldState().config.has_value());
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdateCheckTest, RememberedInstallRootReplacesTheConfiguredOneOnlyWhileItIsAcceptable) {
  configure();
  const std::wstring chosen = dir_->sub(L"Chosen");
  makeDirectories(chosen);
  // This file beside the launcher holds the player's own choice, and it wins over the install_root
  // in the configuration while the directory is acceptable.
  writeFile(dir_->sub(L"launcher-install-root.txt"), pathForPage(chosen));
  server_.enqueue(noReleaseReply());
  auto all = check();
  ASSERT_EQ(all.size(), 3u);
  expectConfiguration(all[1], chosen);
  ASSERT_TRUE(app_->heldState().config.has_value());
  EXPECT_EQ(app_->heldState().config->install_root, chosen);

  // The remembered directory is deleted: the configured root applies again.
  removeTreeNoFollow(chosen);
  // The launcher keeps running here. The second check has to look at the remembered directory
  // again and may not reuse the root held from the first.
  view_->clearPosted();
  server_.enqueue(noReleaseReply());
  send(L"checkForUpdate");
  settle();
  all = messages();
  ASSERT_EQ(all.size(), 3u);
  expectConfiguration(all[1], root());
  // The held configuration must follow the message, since later commands work on the held root and
  // not on what the page shows.
  EXPECT_EQ(app_->heldState().config->install_root, root());
}

// --- Interrupted operations ---------------------------------------------------------

TEST_F(UpdateCheckTest, InterruptedOperationsEndInRecoveryStatesWithoutAskingTheServer) {
  struct Case {
    const char* name;
    // Writes the journal after the installation was laid out, so a complete build is present in
    // each case and the journal alone causes the error.
    std::function<void(const std::wstring& root)> journal;
    const char* detail;
    // True in the two cases with exactly one readable, unfinished operation. With two of them, or
    // with a file that cannot be read, no single operation can be picked, so neither a repair is
    // offered nor an operation held.
    bool recovery;
    bool pending_held;
  } cases[] = {
      {"one interrupted operation",
       [](const std::wstring& r) { writeOperation(r, kOperationId, JournalPhase::Applying, std::nullopt); },
       "检测到未完成的更新操作；请点击“修复更新”继续安全恢复", true, true},
      {"one failed rollback",
       [](const std::wstring& r) { writeOperation(r, kOperationId, JournalPhase::RollbackFailed, std::nullopt); },
       "检测到未完成的更新操作；请点击“修复更新”继续安全恢复", true, true},
      {"two interrupted operations",
       [](const std::wstring& r) {
         writeOperation(r, kOperationId, JournalPhase::Applying, std::nullopt);
         writeOperation(r, kOtherOperationId, JournalPhase::RollingBack, std::nullopt);
       },
       "检测到多个未完成的更新操作；请保留 journal/backup 并联系维护人员", false, false},
      {"a damaged operation file",
       [](const std::wstring& r) { writeFile(journalPathFor(r, kOperationId), "{\"schema_version\":"); },
       "无法安全读取 update-root journal；已停止更新，请检查权限和磁盘状态", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    configure();
    install(root(), "build-1", "1.0.0");
    c.journal(root());
    const auto all = check();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], kChecking);
    expectConfiguration(all[1], root());
    Json expected = stateOf("Error", "发现未完成更新", c.detail, false, false, false, false);
    // The field is expected in all four cases, false where no repair is possible. stateOf leaves
    // it out because the ordinary states do not carry it.
    expected["showRecovery"] = c.recovery;
    EXPECT_EQ(all[2], expected);

    // The shared state was replaced all the same; nothing can be downloaded.
    const auto held = app_->heldState();
    EXPECT_TRUE(held.config.has_value());
    EXPECT_TRUE(held.installed.has_value());
    EXPECT_EQ(held.pending.has_value(), c.pending_held);
    // Without a manifest the startDownload command has nothing to work on, which keeps a new
    // update from starting over an unfinished one.
    EXPECT_FALSE(held.last_result.manifest.has_value());
    // The server was not asked, so the held result keeps this outcome with no manifest in it.
    EXPECT_EQ(held.last_result.outcome, LatestOutcome::InvalidResponse);
    EXPECT_EQ(held.manifest_cache_path, manifestCachePathFor(root()));
    ASSERT_EQ(held.trusted_keys.size(), 1u);
  }
  EXPECT_TRUE(server_.requests().empty());
}

// Widens character by character, which is correct for ASCII such as the operation ids and would
// garble anything else.
std::wstring widen(std::string_view ascii) { return std::wstring(ascii.begin(), ascii.end()); }

std::set<std::wstring> namesIn(const std::wstring& dir) {
  std::set<std::wstring> names;
  // With the error code the iterator does not throw. A directory that does not exist gives an
  // empty set, so a test can compare it like any other. The set also makes the order of the
  // listing irrelevant.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().wstring());
  }
  return names;
}

// Replaces the usual detail when the newest word about the installed build is a failed launch. The
// outcome of a later rolled-back attempt is appended to it.
constexpr const char* kLaunchFailure = "更新文件已应用，但上次启动失败；点击开始游戏重试";
constexpr const char* kRolledBackText = "上次更新未完成，游戏已恢复到之前的版本";

TEST_F(UpdateCheckTest, ALaunchFailureCountsOnlyWhileItIsTheInstalledBuildsLatestWord) {
  // build-2 is installed throughout.
  struct Case {
    const char* name;
    // Writes the operations whose phase, exit code, target build and age together decide whether
    // the failure is still told.
    std::function<void(const std::wstring& root)> history;
    std::string offered_build;
    Json final_state;
  } cases[] = {
      {"21 for the installed build, nothing newer",
       [](const std::wstring& r) { writeOperation(r, kOperationId, JournalPhase::Completed, 21); }, "build-2",
       stateOf("Error", "操作未完成", kLaunchFailure, false, false, true, true)},
      {"21 for the installed build, a newer build offered",
       [](const std::wstring& r) { writeOperation(r, kOperationId, JournalPhase::Completed, 21); }, "build-3",
       stateOf("OptionalUpdate", "发现新版本", kLaunchFailure, false, true, true, true)},
      {"a successful update after an old 21",
       [](const std::wstring& r) {
         // The ages decide this case: the failure is 30 minutes old, the success 5. Since both
         // files exist, a check that took any failure it finds would report the old one.
         writeOperation(r, kOperationId, JournalPhase::Completed, 21, "build-1", 30);
         writeOperation(r, kOtherOperationId, JournalPhase::Completed, 0, "build-2", 5);
       },
       "build-2", stateOf("Ready", "已是最新版本", "版本 2.0.0", false, false, true, true)},
      {"21 for the installed build, started successfully since",
       [](const std::wstring& r) {
         writeOperation(r, kOperationId, JournalPhase::Completed, 21);
         // The file holds the id of the operation, not a build id. It marks the launch failure of
         // exactly that operation as overcome.
         writeFile(r + L"\\.update\\started-build.txt", kOperationId);
       },
       "build-2", stateOf("Ready", "已是最新版本", "版本 2.0.0", false, false, true, true)},
      {"21 for another build than the installed one",
       [](const std::wstring& r) { writeOperation(r, kOperationId, JournalPhase::Completed, 21, "build-1"); },
       "build-2", stateOf("Ready", "已是最新版本", "版本 2.0.0", false, false, true, true)},
      {"an attempt rolled back after the 21: both are told",
       [](const std::wstring& r) {
         // The newer rolled-back attempt aimed at build-3 and says nothing about whether build-2
         // starts, so it does not cancel the older failure.
         writeOperation(r, kOperationId, JournalPhase::Completed, 21, "build-2", 30);
         writeOperation(r, kOtherOperationId, JournalPhase::RolledBack, 20, "build-3", 5);
       },
       "build-2",
       stateOf("Error", "操作未完成", std::string(kLaunchFailure) + "；" + kRolledBackText, false, false, true, true)},
      {"exit code 0", [](const std::wstring& r) { writeOperation(r, kOperationId, JournalPhase::Completed, 0); },
       "build-2", stateOf("Ready", "已是最新版本", "版本 2.0.0", false, false, true, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    configure();
    install(root(), "build-2", "2.0.0");
    c.history(root());
    // The version is 3.0.0 even when build-2 is offered. Ready still shows 2.0.0, which proves
    // that the text takes the installed version and that builds are compared by id.
    server_.enqueue(manifestReply(signedEnvelopeOf(c.offered_build, "3.0.0", false)));
    const auto all = check();
    // An offered build other than the installed one is announced before the final state.
    const bool offered = c.offered_build != "build-2";
    ASSERT_EQ(all.size(), offered ? 4u : 3u);
    if (offered) {
      EXPECT_EQ(all[2]["type"], "release");
    }
    EXPECT_EQ(all.back(), c.final_state);
    // The server's answer is held either way, so the offered update can start.
    EXPECT_TRUE(app_->heldState().last_result.manifest.has_value());
  }
}

TEST_F(UpdateCheckTest, TheOutcomeOfTheLastUpdateIsToldOnce) {
  struct Case {
    const char* name;
    JournalPhase phase;
    // Two cases share the phase RolledBack and differ in exit code and reason, so the phase alone
    // cannot choose the text.
    int exit_code;
    std::string reason;
    std::string told;  // empty: nothing to tell
  } cases[] = {
      {"rolled back", JournalPhase::RolledBack, 20, "could not move a file", kRolledBackText},
      // Every file went back, but the restored build is not the state it
      // restored: never told as restored.
      {"rolled back to a build that differs", JournalPhase::RolledBack, 22,
       "could not move a file; the restored build needs repair: data/a.pak differs",
       "上次更新失败，恢复的游戏文件与之前的版本不一致，需要修复：请点击“校验游戏文件”"},
      {"not applied, the game was running", JournalPhase::ValidatingStaging, 23, "the game is running",
       "上次更新没有执行：游戏当时正在运行，游戏文件未改动"},
      {"not applied for another reason", JournalPhase::ValidatingStaging, 23, "the launcher did not end",
       "上次更新没有执行，游戏文件未改动：the launcher did not end"},
      {"applied", JournalPhase::Completed, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    configure();
    install(root(), "build-2", "2.0.0");
    // The operation targets build-3 while build-2 is installed, as after an update that did not
    // take effect. Its outcome is told although the server offers nothing new.
    writeOperation(root(), kOperationId, c.phase, c.exit_code, "build-3", 0, c.reason);
    const Json plain = stateOf("Ready", "已是最新版本", "版本 2.0.0", false, false, true, true);
    Json told = plain;
    // The outcome is appended to the ordinary detail with a full-width semicolon. Mode, title and
    // buttons stay those of an installation that can be started.
    if (!c.told.empty()) told["detail"] = "版本 2.0.0；" + c.told;

    server_.enqueue(manifestReply(signedEnvelopeOf("build-2", "2.0.0", false)));
    auto all = check();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2], told);

    // The next check has nothing more to say.
    view_->clearPosted();
    // A second answer is needed, as each check asks the server again. The operation file still
    // lies in the journal, so silence now means that the launcher remembered having told it.
    server_.enqueue(manifestReply(signedEnvelopeOf("build-2", "2.0.0", false)));
    send(L"checkForUpdate");
    settle();
    all = messages();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), plain);
  }
}

TEST_F(UpdateCheckTest, AWorkingUpdateProgramIsShownApplyingNeverAsAnInterruptedOne) {
  configure();
  install(root(), "build-1", "1.0.0");
  // As a live update program leaves the root: its lock held, its operation
  // half way.
  LockHolder program = LockHolder::taking(root(), L"build-2");
  ASSERT_TRUE(program.holding());
  writeOperation(root(), kOperationId, JournalPhase::Applying, std::nullopt);
  server_.enqueue(manifestReply(signedEnvelopeOf("build-2", "2.0.0", false)));
  FakeClock clock;
  // Set before the view starts, so the worker uses this clock from its first wait.
  clock_ = &clock;

  startView();
  ASSERT_TRUE(view_->completeNavigation(true));
  const Json applying = stateOf("Applying", "正在安装", "正在安全替换游戏文件", false, false, false, false);
  // It keeps waiting while the program works, a minute on.
  ASSERT_TRUE(clock.waitForSleepers(1)) << "the check does not wait for the program";
  clock.advance(std::chrono::minutes(1));
  ASSERT_TRUE(clock.waitForSleepers(1));
  dispatchQueued();
  // Checking, configuration and Applying. After a minute of waiting there are still three, so
  // Applying is not posted again with each look at the lock.
  ASSERT_EQ(messages().size(), 3u);
  EXPECT_EQ(messages()[2], applying);
  EXPECT_TRUE(app_->isBusy());
  EXPECT_TRUE(server_.requests().empty());

  // The program finishes: its build installed, its operation completed.
  install(root(), "build-2", "2.0.0");
  // State and operation are finished before the lock is released. In the other order the check
  // could find the lock free and the operation still in Applying, and would report an
  // interruption.
  writeOperation(root(), kOperationId, JournalPhase::Completed, 0);
  program.release();
  ASSERT_TRUE(advanceUntilIdle(clock));
  settle();
  const auto all = messages();
  ASSERT_EQ(all.size(), 4u);
  // The answer queued at the start is used only now: the server is asked after the wait is over.
  EXPECT_EQ(all[3], stateOf("Ready", "已是最新版本", "版本 2.0.0", false, false, true, true));
  EXPECT_FALSE(app_->heldState().pending.has_value());
}

// A program that never ends must not hide the journal for ever: after half
// an hour the check goes on and finds the operation it left.
TEST_F(UpdateCheckTest, AnUpdateProgramThatNeverEndsIsWaitedForHalfAnHour) {
  configure();
  install(root(), "build-1", "1.0.0");
  // Held to the end of the test, so nothing but the time limit can end the wait.
  LockHolder program = LockHolder::taking(root(), L"build-2");
  ASSERT_TRUE(program.holding());
  writeOperation(root(), kOperationId, JournalPhase::Applying, std::nullopt);
  FakeClock clock;
  clock_ = &clock;

  startView();
  ASSERT_TRUE(view_->completeNavigation(true));
  ASSERT_TRUE(clock.waitForSleepers(1));
  // One second short of the limit, 1799 s, in a single step. advanceUntilIdle below then covers
  // the rest in steps of 250 ms.
  clock.advance(std::chrono::minutes(30) - std::chrono::seconds(1));
  ASSERT_TRUE(clock.waitForSleepers(1));
  dispatchQueued();
  EXPECT_TRUE(app_->isBusy()) << "still waiting just before the limit";
  EXPECT_EQ(messages().size(), 3u);
  ASSERT_TRUE(advanceUntilIdle(clock));
  settle();
  const auto all = messages();
  ASSERT_FALSE(all.empty());
  // Once the limit has passed, the lock no longer hides the operation and the repair is offered.
  // The server is still not asked.
  EXPECT_EQ(all.back()["showRecovery"], true) << all.back().dump();
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdateCheckTest, AConfirmedUpdateClearsItsBackupsAndUnusedStagedBuilds) {
  // What ten updates leave behind: backups, staged builds, operation files.
  configure();
  install(root(), "build-2", "2.0.0");
  // Ordered by age: the index grows from the oldest operation to the newest, and the expectations
  // below refer to these positions.
  const char* ids[] = {"11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222",
                       "33333333-3333-4333-8333-333333333333", "44444444-4444-4444-8444-444444444444",
                       "55555555-5555-4555-8555-555555555555", "66666666-6666-4666-8666-666666666666",
                       kOperationId};
  // Older builds completed, one attempt rolled back, then build-2.
  for (int i = 0; i < 7; ++i) {
    // Index 5 is the one attempt rolled back and index 6 the one that installed build-2. The ages
    // run from 60 minutes for index 0 down to 54 for index 6, so the order in time is unambiguous.
    const bool rolled_back = i == 5;
    writeOperation(root(), ids[i], rolled_back ? JournalPhase::RolledBack : JournalPhase::Completed,
                   rolled_back ? 20 : 0, i == 6 ? "build-2" : "build-1", 60 - i);
    // Each operation gets a backup, including the rolled-back one, so the test can tell which
    // backups go and which stay.
    writeFile(backupDirFor(root(), ids[i]) + L"\\old\\Kaldo.exe", "previous game");
  }
  // One staged build per role: build-1 is outdated, build-2 is already installed and build-3 is
  // the one offered now.
  writeFile(stagingDirFor(root(), "build-1") + L"\\UpdateHelper.exe", "old program");
  writeFile(stagingDirFor(root(), "build-2") + L"\\UpdateHelper.exe", "program");
  writeFile(stagingDirFor(root(), "build-3") + L"\\data.pak", "partial");
  server_.enqueue(manifestReply(signedEnvelopeOf("build-3", "3.0.0", false)));
  const auto all = check();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2]["type"], "release");
  EXPECT_EQ(all[3]["mode"], "OptionalUpdate");

  // The offered build's partial download stays for its resume.
  EXPECT_EQ(namesIn(updateRootFor(root()) + L"\\staging"), std::set<std::wstring>{L"build-3"});
  // Backups of completed operations are gone; the two oldest operations
  // go as well, the newest five stay. A rolled-back attempt's backup is no
  // completed one's.
  std::set<std::wstring> kept_files;
  // Starts at 2 because seven files exist and five are kept, so indexes 0 and 1 go.
  for (int i = 2; i < 7; ++i) kept_files.insert(widen(ids[i]) + L".json");
  EXPECT_EQ(namesIn(journalDirFor(root())), kept_files);
  // Index 5 remains because its operation ended in RolledBack. Its operation file is among the
  // five kept as well, so backup and journal still belong together.
  EXPECT_EQ(namesIn(updateRootFor(root()) + L"\\backup"), std::set<std::wstring>{widen(ids[5])});
  // The cleanup works right beside the installation, so its program and state are checked to be
  // still there.
  EXPECT_TRUE(fileExists(root() + L"\\Kaldo.exe"));
  EXPECT_TRUE(fileExists(updateRootFor(root()) + L"\\state.json"));
}

// --- The manifest cache ---------------------------------------------------------------

std::string cacheText(const std::string& etag, const std::string& envelope) {
  // The envelope is stored as a string inside the JSON, unlike in the server's answer where it is
  // an object. The tag keeps its own quotation marks, since they are part of an HTTP entity tag.
  return *toCompactJson(Json{{"schema_version", 1}, {"etag", etag}, {"envelope_json", envelope}});
}

TEST_F(UpdateCheckTest, TheCacheIsUsedOnlyWhenABuildIsInstalled) {
  const std::string envelope = signedEnvelopeOf("build-2", "2.0.0", false);
  const std::wstring cache = root() + L"\\.update\\manifest-cache.json";

  // Nothing installed: no conditional request, and the cache file stays as it was.
  configure();
  // A usable cache for the very build being offered, so it is left aside because nothing is
  // installed and not because it would not fit.
  writeFile(cache, cacheText("\"cached\"", envelope));
  server_.enqueue(manifestReply(envelope, "\"fresh\""));
  auto all = check();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2]["type"], "release");
  EXPECT_EQ(all[3]["mode"], "DownloadRequired");
  ASSERT_EQ(server_.requests().size(), 2u) << "the manifest, then the offered build's notes";
  EXPECT_EQ(server_.requests()[1].target, "/software-update/v1/builds/build-2/notes");
  EXPECT_FALSE(server_.requests()[0].header("If-None-Match").has_value());
  EXPECT_EQ(server_.requests()[0].target, "/api/v1/software-updates/manifests/latest?platform=Windows&channel=stable");
  // The fresh tag is held in memory below while the file keeps the old one. The second half of the
  // test depends on that, as it expects the cached tag to be sent.
  EXPECT_EQ(readFile(cache), cacheText("\"cached\"", envelope));
  const auto held = app_->heldState().last_result;
  EXPECT_EQ(held.etag, "\"fresh\"");
  EXPECT_FALSE(held.envelope_json.empty());

  // Installed: the cached tag is offered, and a 304 is answered from the cache.
  install(root(), "build-1", "1.0.0");
  view_->clearPosted();
  // A 304 has no body, so the manifest offered afterwards can only come from the cache file.
  server_.enqueue(reply(304));
  send(L"checkForUpdate");
  settle();
  all = messages();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(withoutSpace(all[2]), offer("1.0.0", "2.0.0")) << "the cached manifest is offered like a fresh one";
  EXPECT_EQ(all[3], stateOf("OptionalUpdate", "发现新版本", "版本 2.0.0", false, true, true, true));
  ASSERT_EQ(server_.requests().size(), 4u);
  // Requests 0 and 1 belong to the first check, 2 and 3 to this one. Index 2 is therefore the
  // manifest request and index 3 the one for the notes.
  EXPECT_EQ(server_.requests()[2].header("If-None-Match"), "\"cached\"");
  EXPECT_TRUE(app_->heldState().last_result.from_cache);
}

// The offered build's notes come along with the offer when the server has
// them as UTF-8 text of at most 64 KiB; anything else is no notes, and the
// offer is the same.
TEST_F(UpdateCheckTest, TheOfferCarriesTheBuildsNotesWhenTheServerHasThem) {
  struct Case {
    const char* name;
    // Served as the second answer, after the manifest. The 65536 and 65537 byte cases stand on
    // either side of the limit: a text one byte too long is dropped whole, not cut.
    ScriptedResponse notes;
    std::optional<std::string> shown;
  } cases[] = {
      {"plain text", reply(200, "新增两张地图\n- 修复了存档问题"), "新增两张地图\n- 修复了存档问题"},
      {"exactly 64 KiB", reply(200, std::string(65536, 'x')), std::string(65536, 'x')},
      {"over 64 KiB", reply(200, std::string(65537, 'x')), std::nullopt},
      {"not UTF-8", reply(200, "\xff\xfe notes"), std::nullopt},
      {"empty", reply(200, ""), std::nullopt},
      {"none published", reply(404), std::nullopt},
  };
  // Not const, because the answer is moved out of the case when it is queued.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    configure();
    server_.enqueue(manifestReply(signedEnvelopeOf("build-2", "2.0.0", false)));
    server_.enqueue(std::move(c.notes));
    const auto all = check();
    ASSERT_EQ(all.size(), 4u);
    Json release = withoutSpace(all[2]);
    // A missing field and an empty result are brought to the same form, so one comparison covers
    // both kinds of case. An empty notes string would differ from nullopt and fail.
    EXPECT_EQ(release.contains("notes") ? std::optional<std::string>(release["notes"].get<std::string>()) : std::nullopt,
              c.shown);
    // With the notes removed the offer must equal the one without notes, so bad notes cannot
    // change anything else in it.
    release.erase("notes");
    EXPECT_EQ(release, offer("", "2.0.0"));
    EXPECT_EQ(all[3]["mode"], "DownloadRequired");
  }
}

// --- Slow and silent servers -----------------------------------------------------------------

// A server that takes connections and never reads or answers: the
// listening socket's backlog completes each connection, nothing accepts it.
class SilentListener {
 public:
  // Any failure returns early and leaves port_ at 0, which listening() reports. The port in the
  // zeroed address is 0 as well, so the system picks a free one, and getsockname reads back which.
  SilentListener() {
    WSADATA data;
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (socket_ == INVALID_SOCKET || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_, 16) != 0 || getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  // The socket is closed before WSACleanup, which would otherwise end Winsock while it is still
  // open. Cleanup runs only after a successful startup, as the two calls have to balance.
  ~SilentListener() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    if (started_) WSACleanup();
  }
  // A copy would close the same socket and balance the same startup a second time.
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Tests assert this before using origin(), which would otherwise name port 0.
  bool listening() const { return port_ != 0; }

 private:
  bool started_ = false;
  SOCKET socket_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
};

// The whole check, every try and body together, ends by its deadline
// whatever the server does: the installed game can be started by then.
// Real time: these servers hold real WinHTTP requests; the check's own
// deadline is what is measured.
TEST_F(UpdateCheckTest, ASlowOrSilentServerLetsTheInstalledGameStartByTheDeadline) {
  SilentListener silent;
  ASSERT_TRUE(silent.listening());
  auto never = std::make_shared<AnswerHold>();  // released only when the server stops
  const std::string envelope = signedEnvelopeOf("build-2", "2.0.0", false);
  const Json offline = stateOf("OfflineReady", "离线模式", "版本检查暂不可用，可启动已安装版本", false, false, true, true);
  struct Case {
    const char* name;
    // Queues the answers of its case and returns the address to ask. It is called after restart()
    // and right before the check, so no answer is left over for another case.
    std::function<std::string()> serve;  // the origin to configure
    Json final_state;
  } cases[] = {
      {"drips its answer one byte every 5 s",
       [&] {
         // One byte every 5000 ms keeps the connection active, so a timeout that starts anew with
         // each byte would not end it. In 20 s about four bytes arrive, far from a complete
         // answer.
         server_.enqueue(manifestReply(envelope).drip(0, 5000));
         return server_.origin();
       },
       offline},
      {"accepts and says nothing", [&] { return silent.origin(); }, offline},
      {"answers the manifest, then drips the notes",
       [&] {
         server_.enqueue(manifestReply(envelope));
         // The manifest has already come, so the offer must survive. When the notes run into the
         // deadline they are left out and the check does not turn offline.
         server_.enqueue(reply(200, "新增两张地图").drip(0, 5000));
         return server_.origin();
       },
       stateOf("OptionalUpdate", "发现新版本", "版本 2.0.0", false, true, true, true)},
      // Last: the server answers one connection at a time, and this one holds it.
      {"never sends its head",
       [&] {
         server_.enqueue(manifestReply(envelope).holdHead(never));
         return server_.origin();
       },
       offline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    configure(c.serve());
    install(root(), "build-1", "1.0.0");
    startView();
    // Taken after the window exists, so the measurement starts with the page load that begins the
    // check.
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(view_->completeNavigation(true));
    // The 60 s are well beyond the allowed time. A check that is merely late still ends and is
    // judged by the measured time below, while one that hangs fails here.
    ASSERT_TRUE(pumpUntil([&] { return !app_->isBusy(); }, 60000)) << "the check did not end";
    const auto took = std::chrono::steady_clock::now() - opened;
    dispatchQueued();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    std::printf("[ measured ] %s: the check ended after %lld ms\n", c.name, static_cast<long long>(ms));
    ASSERT_FALSE(messages().empty());
    EXPECT_EQ(messages().back(), c.final_state);
    // The deadline's 20 s and what the launcher does around the exchange.
    EXPECT_LT(took, kCheckDeadline + std::chrono::seconds(3));
  }
}

// --- Busy rule and concurrency --------------------------------------------------------------

TEST_F(UpdateCheckTest, CommandsDuringARunningCheck) {
  configure();
  install(root(), "build-1", "1.0.0");
  // The check waits for its answer until the commands have been answered.
  const auto hold = std::make_shared<AnswerHold>();
  server_.enqueue(noReleaseReply().holdHead(hold));
  startView();
  ASSERT_TRUE(view_->completeNavigation(true));
  // Waits for the messages and the request together. With both there, the worker is certainly
  // inside its exchange when the commands arrive.
  ASSERT_TRUE(pumpUntil([&] { return messages().size() == 2 && hold->reached() == 1; }));  // Checking, configuration
  ASSERT_TRUE(app_->isBusy());

  send(L"checkForUpdate");      // a second check: nothing
  PostMessageW(app_->window(), WM_APP + 2, 0, 0);
  send(L"chooseInstallRoot");   // busy: no dialog, nothing
  send(L"cancelDownload");      // no download: the check goes on
  send(L"uninstallGame");       // the one refusal that answers
  dispatchQueued();
  auto all = messages();
  // Two messages from the check and one from the refused uninstall. The other commands and the
  // posted window message add nothing.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2], (Json{{"type", "gameUninstallResult"},
                          {"success", false},
                          {"message", "当前正在下载或更新，请先完成或取消操作。"}}));
  ASSERT_TRUE(app_->isBusy());

  hold->release();
  settle();
  all = messages();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3], stateOf("Ready", "可以开始游戏", "当前渠道暂无发布版本", false, false, true, true));
  // One request in total shows that the second checkForUpdate was dropped and not queued for
  // later.
  EXPECT_EQ(server_.requests().size(), 1u);

  // Idle again: the next check is accepted at once.
  server_.enqueue(noReleaseReply());
  send(L"checkForUpdate");
  settle();
  // Four messages so far and three from the new check: Checking, configuration and the final
  // state.
  EXPECT_EQ(messages().size(), 7u);
}

TEST_F(UpdateCheckTest, DestroyingTheWindowJoinsARunningCheck) {
  configure();
  install(root(), "build-1", "1.0.0");
  // Busy for 4 s, then a retryable answer: the stop ends the check's wait
  // for it at once, and the exchange is left to end on its own thread. The
  // hold is long so that a slow machine still reaches DestroyWindow well
  // inside it.
  server_.enqueue(reply(503).pauseHead(4000));
  startView();
  ASSERT_TRUE(view_->completeNavigation(true));
  // The request is in flight: the server holds its answer.
  ASSERT_TRUE(pumpUntil([&] { return messages().size() == 2 && server_.requests().size() == 1; }));
  ASSERT_TRUE(app_->isBusy());

  const ULONGLONG before = GetTickCount64();
  const HWND window = app_->window();
  // DestroyWindow delivers WM_DESTROY before it returns, so the worker must have ended by the next
  // line. The time around this call is how long the close kept the player waiting.
  ASSERT_TRUE(DestroyWindow(window));
  const ULONGLONG waited = GetTickCount64() - before;

  EXPECT_FALSE(app_->isBusy()) << "WM_DESTROY returned before the worker ended";
  EXPECT_LT(waited, 4000u) << "the close waited for the server's held answer";
  const auto held = app_->heldState().last_result;
  // A cancelled check is held as Unreachable with its own message, so it cannot be taken for an
  // answer of the server.
  EXPECT_EQ(held.outcome, LatestOutcome::Unreachable);
  EXPECT_EQ(held.message, kCancelled);
  // The 503 would allow another try. Still one request means that the stop also ended the retries.
  EXPECT_EQ(server_.requests().size(), 1u);

  bool quit = false;
  // WM_QUIT is posted and therefore arrives only when messages are pumped again.
  pumpUntil([&] { return quit; }, 2000, &quit);
  EXPECT_TRUE(quit) << "no WM_QUIT after WM_DESTROY";
  // The final message was posted to a closing window and never delivered.
  EXPECT_EQ(messages().size(), 2u);
}

TEST_F(UpdateCheckTest, ControllerDestructionJoinsARunningCheck) {
  configure();
  // The answer comes after 800 ms, so the worker is still waiting for it when close() is called.
  server_.enqueue(reply(503).pauseHead(800));
  startView();
  ASSERT_TRUE(view_->completeNavigation(true));
  ASSERT_TRUE(pumpUntil([&] { return messages().size() == 2; }));
  close();  // must neither hang nor crash on a worker that still runs
  SUCCEED();
}

// --- presentCheckOutcome ------------------------------------------------------------------------

// --- The worker's ends, with the host standing in for the launcher ------------

// Records what the check posts and how it ends; throws where told, as an
// allocation that fails while the check copies what it found would.
class RecordingHost : public WorkerHost {
 public:
  // Names the place where the host throws. The two places are the points where the check hands
  // over what it read from disk and what the server answered.
  enum class Throw { Never, StoringTheInstall, StoringTheAnswer };
  explicit RecordingHost(Throw where) : where_(where) {}

  void postPageMessage(const Json& message) noexcept override { posted.push_back(message); }
  void storeCheckedInstall(HeldState) override {
    if (where_ == Throw::StoringTheInstall) throw std::bad_alloc();
  }
  void storeLatestResult(LatestManifestResult) override {
    if (where_ == Throw::StoringTheAnswer) throw std::bad_alloc();
  }
  // The ways a worker can end are written into one list. A check that ended twice, or reported a
  // failure after finishing, would leave two entries.
  void finishWorker() noexcept override { ends.push_back("finish"); }
  void failWorker(std::string_view message) noexcept override { ends.push_back("fail: " + std::string(message)); }
  void finishWithState(const StatusView&) noexcept override { ends.push_back("state"); }
  void handOverToUpdateProgram() noexcept override { ends.push_back("hand-over"); }

  // Kept apart from ends, because the error state after a failure is posted by the launcher and
  // not by the check itself.
  std::vector<Json> posted;
  std::vector<std::string> ends;

 private:
  Throw where_;
};

TEST(UpdateCheckWorker, AnExceptionInsideTheCheckStillEndsItWithOneFinalState) {
  struct Case {
    const char* name;
    RecordingHost::Throw where;
    std::vector<std::string> ends;
    // Shows how far the check came: the configuration is posted before the install is stored, and
    // the release before the answer is stored.
    const char* last_type;  // of the last message the check itself posted
  } cases[] = {
      {"nothing throws", RecordingHost::Throw::Never, {"finish"}, "state"},
      {"storing what the disk holds throws", RecordingHost::Throw::StoringTheInstall,
       {"fail: update check could not be completed"}, "configuration"},
      {"storing the server's answer throws", RecordingHost::Throw::StoringTheAnswer,
       {"fail: update check could not be completed"}, "release"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    HttpTestServer server;
    server.enqueue(manifestReply(signedEnvelopeOf("build-2", "2.0.0", false)));
    const std::wstring config = dir.sub(L"launcher-config.json");
    writeFile(config, configText(server.origin(), dir.sub(L"Game")));
    RecordingHost host(c.where);
    // Runs on the test's own thread, so the host's lists can be read without locking once it
    // returns. A default stop token has no source and cannot ask for a stop.
    runUpdateCheck(UpdateCheckPlaces{config, dir.path()}, host, std::stop_token());
    // The launcher's failWorker posts the error state: one final message either way.
    EXPECT_EQ(host.ends, c.ends);
    ASSERT_FALSE(host.posted.empty());
    EXPECT_EQ(host.posted.back()["type"], c.last_type) << host.posted.back().dump();
  }
}

TEST(PresentCheckOutcome, EveryRowOfTheTable) {
  Manifest manifest;
  manifest.build_id = "build-2";
  manifest.app_version = "2.0.0";
  Manifest mandatory = manifest;
  mandatory.mandatory = true;
  // Same build id as the manifest but version 1.9.9 instead of 2.0.0. Ready must show 1.9.9, so
  // the table reveals which of the two versions the text takes.
  InstallState same;
  same.build_id = "build-2";
  same.app_version = "1.9.9";
  InstallState older;
  older.build_id = "build-1";
  older.app_version = "1.0.0";
  // The message is filled in even where it must not appear: the cache warning of row 3 and the x
  // of the offline rows are absent from the expected texts.
  auto result = [](LatestOutcome outcome, std::optional<Manifest> m, std::string message) {
    LatestManifestResult r;
    r.outcome = outcome;
    r.manifest = std::move(m);
    r.message = std::move(message);
    return r;
  };
  auto view = [](LauncherMode mode, std::string title, std::string detail, bool dl, bool up, bool start, bool enabled) {
    StatusView v;
    v.mode = mode;
    v.title = std::move(title);
    v.detail = std::move(detail);
    v.showDownload = dl;
    v.showUpdate = up;
    v.showStart = start;
    v.startEnabled = enabled;
    return v;
  };
  const StatusView offline =
      view(LauncherMode::OfflineReady, "离线模式", "版本检查暂不可用，可启动已安装版本", false, false, true, true);
  // The number at the start of a name is the row of the table, and several cases cover the same
  // row. An outcome outside the enum, 77, has to end offline even with a manifest present, so it
  // cannot turn into an offer.
  struct Case {
    const char* name;
    std::optional<InstallState> installed;
    LatestManifestResult result;
    StatusView expected;
  } cases[] = {
      {"1: available, nothing installed", std::nullopt, result(LatestOutcome::ManifestAvailable, manifest, ""),
       view(LauncherMode::DownloadRequired, "准备下载", "可安装版本 2.0.0", true, false, false, false)},
      {"2: same build", same, result(LatestOutcome::ManifestAvailable, manifest, ""),
       view(LauncherMode::Ready, "已是最新版本", "版本 1.9.9", false, false, true, true)},
      {"3: optional", older, result(LatestOutcome::ManifestAvailable, manifest, "cache warning"),
       view(LauncherMode::OptionalUpdate, "发现新版本", "版本 2.0.0", false, true, true, true)},
      {"4: mandatory", older, result(LatestOutcome::ManifestAvailable, mandatory, ""),
       view(LauncherMode::MandatoryUpdate, "需要更新", "版本 2.0.0", false, true, true, false)},
      {"5: no release, installed", older, result(LatestOutcome::NoRelease, std::nullopt, "server has no published release"),
       view(LauncherMode::Ready, "可以开始游戏", "当前渠道暂无发布版本", false, false, true, true)},
      {"6: unavailable, installed", older, result(LatestOutcome::ServiceUnavailable, std::nullopt, "x"), offline},
      {"6: unreachable, installed", older, result(LatestOutcome::Unreachable, std::nullopt, "x"), offline},
      {"6: invalid, installed", older, result(LatestOutcome::InvalidResponse, std::nullopt, "x"), offline},
      {"6: available without a manifest", same, result(LatestOutcome::ManifestAvailable, std::nullopt, ""), offline},
      {"6: unknown outcome", older, result(static_cast<LatestOutcome>(77), manifest, ""), offline},
      {"7: no release, nothing installed", std::nullopt,
       result(LatestOutcome::NoRelease, std::nullopt, "server has no published release"),
       view(LauncherMode::ServiceUnavailable, "服务暂不可用", "server has no published release", false, false, false,
            false)},
      {"7: unreachable, nothing installed", std::nullopt,
       result(LatestOutcome::Unreachable, std::nullopt, kCancelled),
       view(LauncherMode::ServiceUnavailable, "服务暂不可用", kCancelled, false, false, false, false)},
      {"7: empty message", std::nullopt, result(LatestOutcome::InvalidResponse, std::nullopt, ""),
       view(LauncherMode::ServiceUnavailable, "服务暂不可用", "无法获取可安装版本", false, false, false, false)},
      {"7: available without a manifest", std::nullopt, result(LatestOutcome::ManifestAvailable, std::nullopt, ""),
       view(LauncherMode::ServiceUnavailable, "服务暂不可用", "无法获取可安装版本", false, false, false, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StatusView got = presentCheckOutcome(c.installed, c.result);
    // Both sides go through stateMessage, so what counts is the message the page would get. A
    // mismatch then prints as JSON.
    EXPECT_EQ(stateMessage(got), stateMessage(c.expected));
  }
}

}  // namespace
}  // namespace kaldo::test
