// The player's commands on the UI thread (start game, install directory,
// desktop shortcut, uninstall) through the scripted view on a real window:
// a real configuration, install root, journal and game process, a loopback
// release server, and the real dialogs answered through their windows.

#include <windows.h>
#include <tlhelp32.h>

#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trust/launcher_version.h"
#include "app/host/desktop_shortcut.h"
#include "app/host/folder_picker_win.h"
#include "app/host/launcher_app_win.h"
#include "config/install_root_setting.h"
#include "base/path_rules.h"
#include "base/process.h"
#include "base/process_win.h"
#include "base/text.h"
#include "desktop_guard.h"
#include "dialog_driver.h"
#include "install/game_process_win.h"
#include "install/install_store.h"
#include "launcher_fixture.h"
#include "release_scene.h"
#include "running_program.h"
#include "support/fixture_drives.h"
#include "support/http_test_server.h"
#include "support/install_support.h"
#include "support/lock_holder.h"
#include "support/process.h"
#include "support/signing.h"
#include "support/skip.h"
#include "support/temp_dir.h"
#include "support/update_program.h"
#include "update/update_lock.h"
#include "update/update_operation.h"
#include "update/update_workspace.h"

namespace kaldo::test {
namespace {

// The texts the page and the dialogs must show are written out here instead of being taken from
// the launcher's code, so a changed wording there fails a test. The caption is also what
// DialogDriver is given to find the confirmation box.
constexpr const wchar_t* kConfirmationCaption = L"彻底卸载卡朵游戏";
constexpr const char* kBusyRefusal = "当前正在下载或更新，请先完成或取消操作。";
constexpr const char* kNoConfigRefusal = "尚未加载游戏安装目录，无法执行卸载。";
constexpr const char* kJournalRefusal = "检测到仍可能运行或无法安全检查的更新，已停止卸载。";
constexpr const char* kRunningRefusal = "游戏正在运行，请先关闭游戏后再卸载。";
constexpr const char* kRunningUpdateRefusal = "游戏正在运行，请先退出游戏再更新";
constexpr const char* kUnsafeRootRefusal = "当前目录是系统/用户公共目录，或不满足本地固定路径安全规则，已停止卸载。";
constexpr const char* kUninstalled = "游戏已彻底卸载，安装目录已清空；启动器和快捷方式已保留。";
constexpr const char* kNothingToStart = "没有可启动的本地版本";
constexpr const char* kBadChoice = "所选目录必须是本地固定磁盘上的普通目录，不能是根目录或重解析点";
// Two different ids, because the journal path is built from the root and the id. Written under one
// id, the second operation would replace the first instead of standing beside it.
constexpr const char* kOperationId = "0b5c4f0e-2f4a-4c1b-8d2e-1a2b3c4d5e6f";
constexpr const char* kOtherOperationId = "7d1e2f3a-4b5c-4d6e-9f70-8192a3b4c5d6";

// Builds the whole state message, since the tests compare complete messages: an extra or missing
// field fails just like a wrong one. showCancel is fixed at false, so a state that offers a cancel
// button cannot be described with this helper.
Json stateOf(const char* mode, const std::string& title, const std::string& detail, bool download, bool update,
             bool start, bool enabled) {
  return Json{{"type", "state"},         {"mode", mode},         {"title", title},     {"detail", detail},
              {"showDownload", download}, {"showUpdate", update}, {"showStart", start}, {"startEnabled", enabled},
              {"showCancel", false}};
}

// One flag fills both showStart and startEnabled. The tests expect false where no build is
// installed, as with kNothingToStart, and true where one is held, so that an error does not take
// the start button from the player.
Json errorState(const std::string& detail, bool start_allowed) {
  return stateOf("Error", "操作未完成", detail, false, false, start_allowed, start_allowed);
}

Json uninstallResult(bool success, const std::string& message) {
  return Json{{"type", "gameUninstallResult"}, {"success", success}, {"message", message}};
}

Json gameRunning(bool running) { return Json{{"type", "gameRunning"}, {"running", running}}; }

Json shortcutReply(bool success, const std::string& message) {
  return Json{{"type", "shortcutResult"}, {"success", success}, {"message", message}};
}

// The confirmation as the player must read it, written out in full.
std::wstring confirmationFor(const std::wstring& label, const std::wstring& root) {
  // The label is the installed version, such as 1.0.0, or 未完成或残留安装 when no installed state is
  // held. The box's text is compared as a whole, so the root must be spelled exactly as the
  // launcher shows it.
  return L"将彻底卸载 " + label + L"。\n\n游戏安装目录：\n" + root +
         L"\n\n该目录内的全部内容都会永久删除，包括游戏文件、.update、存档、配置、日志和自行放入的文件。\n"
         L"游戏安装目录本身会保留为空目录；启动器和桌面快捷方式会保留。\n\n此操作无法恢复，确定继续吗？";
}

std::string configText(const std::string& base_url, const std::wstring& install_root, const std::string& override_path) {
  // The root and the override go through Json(...).dump(), which adds the quotes and escapes
  // backslashes, so a Windows path cannot break this hand-built text. The base URL and the fixed
  // fields are inserted as they are and must need no escaping.
  return "{\"schema_version\":1,\"base_url\":\"" + base_url + "\",\"channel\":\"stable\",\"install_root\":" +
         Json(pathForPage(install_root)).dump() +
         ",\"trusted_key_id\":\"\",\"trusted_public_key_path\":\"\",\"entrypoint_override\":" +
         Json(override_path).dump() + ",\"allow_http_localhost\":true}";
}

// A complete installation: marker, the entry program and state.json
// declaring it with its size.
void install(const std::wstring& root, const std::string& version, const std::string& program = "game") {
  // The size and hash in state.json are computed from the same string that is written as
  // Kaldo.exe, so the installation is consistent: the default "game" gives size_bytes 4 and the
  // hash of those four bytes. A test that wants a broken state has to change it afterwards.
  writeFile(root + L"\\.kaldo-install-root", std::string(kInstallMarkerBytes));
  writeFile(root + L"\\Kaldo.exe", program);
  const Json state = {{"schema_version", 1},
                      {"build_id", "build-1"},
                      {"app_version", version},
                      {"entrypoint", "Kaldo.exe"},
                      {"files", Json::array({Json{{"relative_path", "Kaldo.exe"},
                                                  {"size_bytes", program.size()},
                                                  {"sha256", sha256Hex(program)}}})}};
  writeFile(root + L"\\.update\\state.json", state.dump());
}

// The bytes of a real executable, for tests that start the installed entry point. Tests that
// merely need the file to exist keep install()'s default text, which cannot run.
std::string testGameProgram() { return readFile(builtProgram(L"kaldo-test-game.exe")); }

// The server's answer for a channel without a release. The launcher does not treat this 404 as a
// failure: with build 1.0.0 installed, the check ends in the Ready state with start enabled.
ScriptedResponse noReleaseReply() {
  return reply(404, "{\"error\":{\"code\":\"SOFTWARE_UPDATE_RELEASE_NOT_FOUND\"}}",
               {{"Content-Type", "application/json"}});
}

std::string signedEnvelopeOf(const std::string& build_id, const std::string& version) {
  const Json payload =
      manifestPayload({{"Kaldo.exe", "game program"}, {"UpdateHelper.exe", "update program"}}, build_id, version);
  return signedEnvelope(*toCompactJson(payload));
}

ScriptedResponse manifestReply() {
  // The envelope is joined in without quotes, as a nested JSON value and not as a string, so
  // signedEnvelopeOf must return complete JSON text.
  const std::string body =
      "{\"request_id\":\"r-1\",\"data\":{\"manifest\":" + signedEnvelopeOf("build-2", "2.0.0") + "}}";
  return reply(200, body, {{"Content-Type", "application/json"}, {"ETag", "\"etag-1\""}});
}

// Only the id and the phase vary between calls. A journal case is therefore decided by the phase,
// the number of files and whether they can be read, not by some other difference. The launcher's
// own serializer writes the record, which keeps it in the form the launcher reads.
void writeOperation(const std::wstring& root, const char* id, JournalPhase phase) {
  UpdateOperation operation;
  operation.operation_id = id;
  operation.pid = 4242;
  operation.creation_time_100ns = 133000000000000000ull;
  operation.target_manifest_envelope = signedEnvelopeOf("build-2", "2.0.0");
  operation.created_at_utc = "2026-12-20T22:00:00Z";
  operation.phase = phase;
  operation.revision = 3;
  const auto text = serializeOperation(operation);
  ASSERT_TRUE(text.has_value());
  writeFile(journalPathFor(root, id), *text);
}

// A missing path, a file and a directory that cannot be listed all give false. A true result
// therefore proves both halves of the uninstall's promise: the directory is still there, and
// nothing is left in it.
bool isEmptyDirectory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  bool empty = true;
  do {
    const std::wstring name = data.cFileName;
    // The "." and ".." entries that a listing brings along are not content. The loop tests after
    // its body because FindFirstFileW has already delivered the first entry, and it stops at the
    // first real name.
    if (name != L"." && name != L"..") empty = false;
  } while (empty && FindNextFileW(find, &data));
  FindClose(find);
  return empty;
}

std::wstring knownFolder(const KNOWNFOLDERID& id) {
  PWSTR path = nullptr;
  std::wstring result;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path != nullptr) result = path;
  // The shell allocates the path and leaves freeing it to the caller, also after a failed call.
  // CoTaskMemFree accepts null, so one call covers both outcomes; after a failure the result is
  // the empty string, which the callers assert against.
  CoTaskMemFree(path);
  return result;
}

std::wstring temporaryFolderWithoutSeparator() {
  wchar_t buffer[MAX_PATH + 1] = {};
  // GetTempPathW returns the length it wrote without the terminator, and the string takes exactly
  // that many characters. A failure returns 0 and so gives an empty path.
  std::wstring path(buffer, GetTempPathW(MAX_PATH + 1, buffer));
  // The system's path ends in a backslash. It is dropped so that the folder has the form of the
  // other install roots and a caller can append "\\Kaldo Test" without doubling the separator.
  if (!path.empty() && path.back() == L'\\') path.pop_back();
  return path;
}

// Folds A to Z alone, so C:\Game becomes c:\game while Chinese characters stay as they are. That
// is enough to compare two spellings of one Windows path without depending on a locale.
std::wstring lowerAscii(std::wstring text) {
  for (auto& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

// A test lays out files below the temporary directory, writes the configuration, opens the
// launcher and sends page commands, then compares what was posted and what is left on disk. The
// configuration is read by the check that follows a page load, so configure() has to come before
// that load, though it may come after open().
class PlayerCommandsTest : public LauncherFixture {
 protected:
  void SetUp() override {
    // The launcher's UI thread is a single-threaded COM apartment.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    // The handler looks up answer_ at each request instead of holding a copy, so a test switches
    // the server's behaviour by assigning answer_, even after the launcher is open.
    server_.setHandler([this](const ReceivedRequest&) { return answer_(); });
  }
  void TearDown() override {
    // The fixture's teardown comes first so that COM is still initialised on this thread while it
    // runs; CoUninitialize then balances SetUp's call. The report variable belongs to the whole
    // process and would be inherited by programs that later tests start, so it is removed as well.
    LauncherFixture::TearDown();
    SetEnvironmentVariableW(L"KALDO_TEST_GAME_REPORT", nullptr);
    CoUninitialize();
  }

  // An empty launcher_dir_ means the fixture's temporary directory. Cases that put the launcher
  // inside the game's folder set it, and must do so before configure() and open(), which both go
  // by this path.
  std::wstring launcherDir() const { return launcher_dir_.empty() ? dir_->path() : launcher_dir_; }
  std::wstring root() const { return dir_->sub(L"Game"); }

  void configure(const std::wstring& install_root, const std::string& override_path = "") {
    writeFile(launcherDir() + L"\\launcher-config.json", configText(server_.origin(), install_root, override_path));
  }

  // Start-up at launcherDir() up to a configured view, the page not loaded.
  void open() {
    if (launcher_dir_.empty()) {
      startView();
      return;
    }
    auto view = std::make_unique<ScriptedView>();
    // The raw pointer is taken before the view is moved into LauncherApp. From then on the app
    // owns the view, and view_ may be used only while app_ lives.
    view_ = view.get();
    LauncherOptions options;
    options.launcher_dir = launcher_dir_;
    app_ = std::make_unique<LauncherApp>(GetModuleHandleW(nullptr), std::move(view), std::move(options));
    ASSERT_EQ(app_->startUp(show_command_), kExitOk);
    // The scripted view finishes its two creation steps when the test says so: the environment
    // first, then the controller. After both, the launcher has a view but no page, so no check has
    // run and no configuration is held.
    ASSERT_TRUE(view_->completeEnvironment(S_OK));
    ASSERT_TRUE(view_->completeController(S_OK));
  }

  // Start-up, the first page load and its check; what the check posted is
  // cleared, so that a test sees only what its command posts.
  void openAndCheck() {
    open();
    // A successful page load is what sets off the check, and the check is what loads the
    // configuration. Without it a command meets a launcher that knows no install root, as the
    // uninstall before any check shows.
    ASSERT_TRUE(view_->completeNavigation(true));
    settle();
    ASSERT_TRUE(app_->heldState().config.has_value()) << "the check did not load the configuration";
    view_->clearPosted();
  }

  // A synchronous command and what it posted.
  std::vector<Json> command(const std::wstring& text) {
    // The result is everything posted since the last clearPosted(), not just this command's
    // replies: two createShortcut calls in a row return one reply and then two. A command that
    // opens a dialog returns here after the dialog has been answered.
    send(text);
    dispatchQueued();
    return messages();
  }

  // An installed stand-in game started from the page, running for stay_ms.
  void startGameThatStays(const wchar_t* stay_ms) {
    install(root(), "1.0.0", testGameProgram());
    configure(root());
    openAndCheck();
    const std::wstring report = dir_->sub(L"report.txt");
    // A new process inherits the environment as it is at its creation, so both variables must be
    // set before the command. The stay time is removed again right after it, so that later starts
    // do not linger too. This relies on the process being created before send() returns.
    SetEnvironmentVariableW(L"KALDO_TEST_GAME_REPORT", report.c_str());
    SetEnvironmentVariableW(L"KALDO_TEST_GAME_STAY_MS", stay_ms);
    send(L"startGame");
    SetEnvironmentVariableW(L"KALDO_TEST_GAME_STAY_MS", nullptr);
    ASSERT_TRUE(pumpUntil([&] { return fileExists(report); }, 20000)) << "the game did not start";
  }

  // Makes one entry of a case table independent of the one before: the fixture starts over, and a
  // launcher folder or server answer set by the last case returns to its default. It comes first
  // in each round, since it also decides which paths root() and launcherDir() give.
  void newCase() {
    restart();
    launcher_dir_.clear();
    answer_ = [] { return noReleaseReply(); };
  }

  std::wstring launcher_dir_;
  std::function<ScriptedResponse()> answer_ = [] { return noReleaseReply(); };
  // Declared after answer_ and so destroyed before it: the handler calls answer_, which must still
  // exist for as long as the server can take a request.
  HttpTestServer server_;
};

// --- Start game ------------------------------------------------------------------

TEST_F(PlayerCommandsTest, StartGameWithoutAnInstalledBuildHasNothingToStart) {
  open();
  // Before any check.
  EXPECT_EQ(command(L"startGame"), std::vector<Json>{errorState(kNothingToStart, false)});

  // After a check that found nothing installed.
  configure(root());
  // The configuration was written after the launcher had opened, and this check still finds it.
  // The answer stays the same as before the check, now because the root holds no installed build.
  ASSERT_TRUE(view_->completeNavigation(true));
  settle();
  ASSERT_TRUE(app_->heldState().config.has_value());
  view_->clearPosted();
  EXPECT_EQ(command(L"startGame"), std::vector<Json>{errorState(kNothingToStart, false)});
}

TEST_F(PlayerCommandsTest, StartGameStartsTheEntryPointInTheInstallRootEachTime) {
  struct Case {
    const char* name;
    // The override is written with a forward slash, as in bin/Other.exe, and must be started as
    // bin\Other.exe below the root.
    std::string override_path;
    std::wstring started;  // below the root
  } cases[] = {
      {"the installed entry point", "", L"Kaldo.exe"},
      {"the configured override", "bin/Other.exe", L"bin\\Other.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newCase();
    const std::string program = testGameProgram();
    ASSERT_FALSE(program.empty());
    install(root(), "1.0.0", program);
    // Both programs exist in both cases, so a start of the wrong one would succeed and show up in
    // the reported command line instead of failing for want of a file.
    writeFile(root() + L"\\bin\\Other.exe", program);
    configure(root(), c.override_path);
    openAndCheck();

    // Twice: nothing prevents a second instance.
    for (const wchar_t* report_name : {L"first.txt", L"second.txt"}) {
      // Each start has its own report name. With a shared one, the file of the first start would
      // satisfy the wait for the second.
      const std::wstring report = dir_->sub(report_name);
      SetEnvironmentVariableW(L"KALDO_TEST_GAME_REPORT", report.c_str());
      send(L"startGame");
      ASSERT_TRUE(pumpUntil([&] { return fileExists(report); }, 20000)) << "the game did not start";
      // The stand-in ends at once: the page hears that it ran and that it ended.
      ASSERT_TRUE(pumpUntil([&] { return messages().size() >= 2; }, 20000));
      EXPECT_EQ(messages(), (std::vector<Json>{gameRunning(true), gameRunning(false)}));
      view_->clearPosted();
      const std::string text = readFile(report);
      const auto line_end = text.find('\n');
      ASSERT_NE(line_end, std::string::npos);
      const auto command_line = utf8ToWide(text.substr(0, line_end));
      // Takes the text between the first and the second line break. For "ab\ncd\n" the first is at
      // 2 and the second at 5, so 5 - 2 - 1 = 2 characters are read from position 3, "cd". If the
      // second break is missing, the count becomes huge and substr stops at the end of the text.
      const auto directory = utf8ToWide(text.substr(line_end + 1, text.find('\n', line_end + 1) - line_end - 1));
      ASSERT_TRUE(command_line && directory);
      // The command line is the quoted path and nothing else, so the game is started without
      // arguments. Case is ignored because Windows paths do not distinguish it.
      EXPECT_EQ(lowerAscii(*command_line), lowerAscii(L"\"" + root() + L"\\" + c.started + L"\""));
      EXPECT_EQ(lowerAscii(*directory), lowerAscii(root()));
    }
  }
}

TEST_F(PlayerCommandsTest, ThePageHearsThatTheGameRunsUntilItEndsAndAReloadHearsItAgain) {
  // A failed ASSERT inside the helper returns from the helper alone. The wrapper stops the test as
  // well, so that it does not go on without a running game.
  ASSERT_NO_FATAL_FAILURE(startGameThatStays(L"3000"));
  EXPECT_EQ(messages(), std::vector<Json>{gameRunning(true)});

  // While it runs, a check and a reload change nothing about it.
  view_->clearPosted();
  send(L"checkForUpdate");
  settle();
  // A second completed load of the same view stands for a reload of the page. The launcher has to
  // repeat what a fresh page cannot know, with the game's state as the last message. The game's
  // 3000 ms must outlast the check and this reload.
  ASSERT_TRUE(view_->completeNavigation(true));
  dispatchQueued();
  const std::vector<Json> replayed = messages();
  ASSERT_FALSE(replayed.empty());
  EXPECT_EQ(replayed.back(), gameRunning(true)) << "the reload is told the game runs";
  EXPECT_EQ(std::count(replayed.begin(), replayed.end(), gameRunning(false)), 0);

  ASSERT_TRUE(pumpUntil([&] { return messages().back() == gameRunning(false); }, 20000)) << "the end was not told";
  view_->clearPosted();
  ASSERT_TRUE(view_->completeNavigation(true));
  dispatchQueued();
  EXPECT_EQ(messages().back(), gameRunning(false));
}

TEST_F(PlayerCommandsTest, ClosingTheLauncherDoesNotWaitForTheGame) {
  ASSERT_NO_FATAL_FAILURE(startGameThatStays(L"4000"));
  const ULONGLONG started = GetTickCount64();
  close();
  // The limit lies well below the game's stay of 4000 ms, so a close that waited for the game
  // would normally exceed it, while a close that leaves the game alone has ample time.
  EXPECT_LT(GetTickCount64() - started, 2000u);
  // The game is not the launcher's to end.
  const std::wstring game = root() + L"\\Kaldo.exe";
  EXPECT_TRUE(isGameRunning(game, GetCurrentProcessId()));
  // The game is waited for before the test ends: Windows does not delete the file of a running
  // program, so the temporary directory could not be removed while it runs.
  EXPECT_TRUE(pumpUntil([&] { return !isGameRunning(game, GetCurrentProcessId()); }, 20000));
}

// The installed stand-in game as the player, a shortcut or the update
// program starts it: not through this launcher. It runs until end().
class OutsideGame {
 public:
  enum class Starter {
    kDirect,         // started by another program that goes on
    kEndingProgram,  // started by a program that ends at once, as the update program does
  };

  // The members are initialised in the order of their declaration: the event needs its name, and
  // the variables hand that name to the programs started later. The event is manual-reset, so one
  // SetEvent reaches every copy and stays in force for copies started afterwards. The process id
  // and the tick count keep its name apart from other runs.
  OutsideGame(const std::wstring& entry, const std::wstring& report, const std::wstring& spawner_dir)
      : entry_(entry),
        end_name_(L"Local\\KaldoTestGameEnd-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                  std::to_wstring(GetTickCount64())),
        end_(CreateEventW(nullptr, TRUE, FALSE, end_name_.c_str())),
        report_(report),
        spawner_dir_(spawner_dir),
        // Inherited by every copy, also one the launcher would wrongly start:
        // each stays until the end, so that a second copy is seen.
        end_variable_(L"KALDO_TEST_GAME_END_EVENT", end_name_),
        report_variable_(L"KALDO_TEST_GAME_REPORT", report) {}
  ~OutsideGame() { end(); }

  // Starts it and waits for its report: it runs.
  void start(Starter starter) {
    ASSERT_TRUE(end_.valid());
    std::wstring program = entry_;
    std::optional<ScopedEnvironmentVariable> spawn;
    if (starter == Starter::kEndingProgram) {
      // The starter runs under another name and outside the install root. Neither copies() nor the
      // search for the game's path can then take it for the game itself.
      program = spawner_dir_ + L"\\starter.exe";
      ASSERT_TRUE(copyFile(builtProgram(L"kaldo-test-game.exe"), program));
      // Tells the starter which program to start. The optional lives until start() returns, so the
      // variable is still set when the starter process is created and is withdrawn afterwards.
      spawn.emplace(L"KALDO_TEST_GAME_SPAWN", entry_);
    }
    StartedProcess started = startProcess(program, {}, StartOptions{0, {}, nullptr});
    ASSERT_TRUE(started.ok()) << started.error;
    if (starter == Starter::kEndingProgram) {
      // Waiting for the starter's end makes sure that the game's parent process is gone before the
      // launcher looks for the game.
      ASSERT_EQ(WaitForSingleObject(started.process.get(), 60000), WAIT_OBJECT_0) << "the starter did not end";
    }
    ASSERT_TRUE(pumpUntil([&] { return fileExists(report_); }, 60000)) << "the game did not start";
  }

  // Copies of the game that run now.
  int copies() const {
    int count = 0;
    win::FileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure's size is filled in first.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
      // Some processes cannot be opened by this user. They give an empty handle, no image path,
      // and are passed over. The comparison uses the full path, so a program with the same file
      // name in another folder does not count.
      win::KernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
      const auto image = process ? processImagePath(process.get()) : std::nullopt;
      if (image && isSamePath(*image, entry_)) ++count;
    }
    return count;
  }

  // Ends every copy and waits until none runs.
  void end() {
    if (!end_.valid()) return;
    SetEvent(end_.get());
    // Each round finds one running copy and waits for it, then looks again, because several copies
    // may run at once. An empty handle ends the loop. A second call finds the event set already
    // and no copy, so a test may call end() and leave the rest to the destructor.
    while (win::KernelHandle game = findGameProcess(entry_, GetCurrentProcessId())) {
      if (WaitForSingleObject(game.get(), 60000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the game did not end";
        // Leaves after the first copy that does not end. The search would otherwise return the
        // same process again and again, and the test would never finish.
        return;
      }
    }
  }

 private:
  std::wstring entry_;
  std::wstring end_name_;
  win::KernelHandle end_;
  std::wstring report_;
  std::wstring spawner_dir_;
  ScopedEnvironmentVariable end_variable_;
  ScopedEnvironmentVariable report_variable_;
};

TEST_F(PlayerCommandsTest, AGameStartedElsewhereIsSeenKeptToOneCopyAndItsEndIsSeen) {
  struct Case {
    const char* name;
    bool before_the_launcher;
    OutsideGame::Starter starter;
  } cases[] = {
      {"started before the launcher opens", true, OutsideGame::Starter::kDirect},
      {"started by a program that ended at once, before the launcher opens", true,
       OutsideGame::Starter::kEndingProgram},
      {"started while the launcher is open", false, OutsideGame::Starter::kDirect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newCase();
    install(root(), "1.0.0", testGameProgram());
    configure(root());
    // Declared inside the loop, so its destructor ends the remaining copies at the end of each
    // round, before the next newCase() starts over.
    OutsideGame game(root() + L"\\Kaldo.exe", dir_->sub(L"report.txt"), dir_->path());
    if (c.before_the_launcher) {
      ASSERT_NO_FATAL_FAILURE(game.start(c.starter));
    }
    open();
    ASSERT_TRUE(view_->completeNavigation(true));
    settle();
    Json checked;
    // The message about the running game may arrive before, between or after the check's states.
    // The last message of type state is therefore picked out instead of relying on its position.
    for (const Json& message : messages()) {
      if (message["type"] == "state") checked = message;
    }
    EXPECT_EQ(checked, stateOf("Ready", "可以开始游戏", "当前渠道暂无发布版本", false, false, true, true));
    if (!c.before_the_launcher) {
      view_->clearPosted();
      ASSERT_NO_FATAL_FAILURE(game.start(c.starter));
    }
    ASSERT_TRUE(pumpUntil([&] {
      const auto all = messages();
      return std::find(all.begin(), all.end(), gameRunning(true)) != all.end();
    })) << "the running game was not seen";
    const auto seen = messages();
    // The launcher may look for the game repeatedly, but the page is told once: only a change is
    // news.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), gameRunning(true)), 1);

    // 开始游戏 again: answered, and nothing started.
    view_->clearPosted();
    EXPECT_EQ(command(L"startGame"), std::vector<Json>{gameRunning(true)});
    EXPECT_EQ(game.copies(), 1);

    // Its end is seen without a click, and the page keeps its state.
    view_->clearPosted();
    game.end();
    ASSERT_TRUE(pumpUntil([&] { return !messages().empty(); })) << "the end was not seen";
    // The wait ends with the first message. The queue is emptied once more so that an unwanted
    // second one, such as a new state, would show in the comparison.
    dispatchQueued();
    EXPECT_EQ(messages(), std::vector<Json>{gameRunning(false)});
    // Once ended, the game starts again from the page.
    view_->clearPosted();
    // The first start left its report behind, and the wait below would accept it at once. The end
    // event is also still set, so this new copy reports and then ends without staying.
    DeleteFileW(dir_->sub(L"report.txt").c_str());
    send(L"startGame");
    ASSERT_TRUE(pumpUntil([&] { return fileExists(dir_->sub(L"report.txt")); }, 60000)) << "the game did not start";
    game.end();
    ASSERT_TRUE(pumpUntil([&] { return messages().size() >= 2; })) << "the end was not seen";
    dispatchQueued();
    EXPECT_EQ(messages(), (std::vector<Json>{gameRunning(true), gameRunning(false)}));
  }
}

TEST_F(PlayerCommandsTest, AnUpdateRefusedWhileTheGameRanIsOfferedAgainWhenItEnds) {
  install(root(), "1.0.0", testGameProgram());
  configure(root());
  answer_ = [] { return manifestReply(); };
  OutsideGame game(root() + L"\\Kaldo.exe", dir_->sub(L"report.txt"), dir_->path());
  ASSERT_NO_FATAL_FAILURE(game.start(OutsideGame::Starter::kDirect));
  open();
  ASSERT_TRUE(view_->completeNavigation(true));
  settle();
  const auto checked = messages();
  ASSERT_FALSE(checked.empty());
  Json offer;
  for (const Json& message : checked) {
    if (message["type"] == "state") offer = message;
  }
  // Without an offered update the refusal below could have another cause. The whole offer is kept,
  // because exactly this message must return when the game ends.
  ASSERT_EQ(offer["mode"], "OptionalUpdate") << offer.dump();
  ASSERT_TRUE(pumpUntil([&] {
    const auto all = messages();
    return std::find(all.begin(), all.end(), gameRunning(true)) != all.end();
  })) << "the running game was not seen";

  view_->clearPosted();
  // The game that blocks the update was not started by this launcher, so the refusal rests on
  // finding the process and not on remembering a click.
  EXPECT_EQ(command(L"startDownload"), std::vector<Json>{errorState(kRunningUpdateRefusal, true)});

  view_->clearPosted();
  game.end();
  ASSERT_TRUE(pumpUntil([&] { return messages().size() >= 2; })) << "nothing followed the game's end";
  dispatchQueued();
  EXPECT_EQ(messages(), (std::vector<Json>{gameRunning(false), offer}));
}

// Any program of the session can hold a mutex of the update lock's name;
// the launcher is not kept from its check, nor the player from the game.
TEST_F(PlayerCommandsTest, AMutexOfTheLocksNameHeldByAnotherProgramChangesNothing) {
  install(root(), "1.0.0", testGameProgram());
  configure(root());
  LockHolder forged = LockHolder::forging(updateLockNameForRoot(root()));
  ASSERT_TRUE(forged.holding());
  // The plain question whether the lock is held answers yes here. The checks below therefore show
  // that the launcher does not take the held name alone as a sign of a running update.
  ASSERT_TRUE(isUpdateLockHeld(root()));

  open();
  ASSERT_TRUE(view_->completeNavigation(true));
  settle();
  const auto checked = messages();
  ASSERT_FALSE(checked.empty());
  EXPECT_EQ(checked.back(), stateOf("Ready", "可以开始游戏", "当前渠道暂无发布版本", false, false, true, true));
  for (const Json& message : checked) EXPECT_NE(message["mode"], "Applying") << message.dump();

  view_->clearPosted();
  const std::wstring report = dir_->sub(L"report.txt");
  SetEnvironmentVariableW(L"KALDO_TEST_GAME_REPORT", report.c_str());
  send(L"startGame");
  ASSERT_TRUE(pumpUntil([&] { return fileExists(report); }, 60000)) << "the game did not start";
  dispatchQueued();
  ASSERT_FALSE(messages().empty());
  // Only the first message is fixed: nothing makes this copy stay, so its end may already have
  // been posted behind it.
  EXPECT_EQ(messages().front(), gameRunning(true));
}

TEST_F(PlayerCommandsTest, StartGameWithTheEntryPointGoneIsAnErrorThatStillOffersStart) {
  install(root(), "1.0.0");
  configure(root());
  openAndCheck();
  // The file is removed after the check, so the launcher still holds the build as installed. The
  // failure then comes from examining the entry point at the start, and the error keeps the start
  // button because of the held build.
  ASSERT_TRUE(DeleteFileW((root() + L"\\Kaldo.exe").c_str()));
  EXPECT_EQ(command(L"startGame"),
            std::vector<Json>{errorState("game entrypoint escapes or traverses a reparse point", true)});
}

// --- Install directory -------------------------------------------------------------

TEST_F(PlayerCommandsTest, AChosenFolderIsRememberedAnnouncedAndCheckedAgain) {
  configure(root());
  openAndCheck();
  const std::wstring chosen = dir_->sub(L"新的 安装目录");
  makeDirectories(chosen);

  // The driver must exist before the command is sent: the dialog runs inside send(), which does
  // not return until someone has answered it.
  DialogDriver dialog(kInstallFolderDialogTitle, DialogDriver::choose(chosen));
  send(L"chooseInstallRoot");
  const SeenDialog& seen = dialog.seen();
  ASSERT_TRUE(seen.shown);
  EXPECT_EQ(seen.caption, L"选择卡朵游戏安装目录");
  EXPECT_EQ(seen.ok_label, L"选择此目录");
  settle();

  const auto all = messages();
  // The order is part of the expectation: the choice is announced, the new check begins, the
  // configuration is posted again with the new root, and the result closes the sequence. The
  // result itself is left open except that it is no longer Checking.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], (Json{{"type", "installRootSelected"}, {"installRoot", pathForPage(chosen)}}));
  EXPECT_EQ(all[1], stateOf("Checking", "正在检查版本", "正在读取本地状态并验证服务器 Manifest", false, false,
                            false, false));
  EXPECT_EQ(all[2], (Json{{"type", "configuration"},
                          {"platform", "Windows"},
                          {"channel", "stable"},
                          {"launcherVersion", std::string(launcherVersion())},
                          {"installRoot", pathForPage(chosen)}}));
  EXPECT_EQ(all[3]["type"], "state");
  EXPECT_NE(all[3]["mode"], "Checking");

  // The choice is stored in the launcher's folder, while launcher-config.json still names the old
  // root. That the held configuration has the new one shows that the stored choice takes
  // precedence in the new check.
  EXPECT_EQ(readInstallRootSetting(launcherDir()), chosen);
  ASSERT_TRUE(app_->heldState().config.has_value());
  EXPECT_EQ(app_->heldState().config->install_root, chosen);
}

TEST_F(PlayerCommandsTest, CancellingTheFolderDialogPostsNothing) {
  configure(root());
  openAndCheck();
  DialogDriver dialog(kInstallFolderDialogTitle, DialogDriver::press(IDCANCEL));
  EXPECT_TRUE(command(L"chooseInstallRoot").empty());
  EXPECT_TRUE(dialog.seen().shown);
  dispatchQueued();
  EXPECT_TRUE(messages().empty());
  // This is the file that keeps a chosen root. Its absence shows that nothing was saved, which an
  // empty message list alone would not prove.
  EXPECT_FALSE(fileExists(launcherDir() + L"\\launcher-install-root.txt"));
}

TEST_F(PlayerCommandsTest, AFolderThatBreaksTheInstallRootRuleIsRefused) {
  const FixtureDrive removable = fixtureDrive(DriveKind::kRemovable);
  std::unique_ptr<DriveFolder> removable_folder;
  // Not every machine offers a removable drive. When there is none, the pointer stays empty, the
  // case's function gives an empty path, and that one case is passed over.
  if (removable.problem.empty()) removable_folder = std::make_unique<DriveFolder>(removable.root);
  struct Case {
    const char* name;
    std::function<std::wstring(const TempDir&)> folder;  // empty: case not available
  } cases[] = {
      {"a drive root", [](const TempDir&) { return std::wstring(L"C:\\"); }},
      {"a name ending in .update",
       [](const TempDir& dir) {
         makeDirectories(dir.sub(L"Kaldo.update"));
         return dir.sub(L"Kaldo.update");
       }},
      {"a removable drive",
       [&](const TempDir&) { return removable_folder ? removable_folder->path() : std::wstring(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newCase();
    const std::wstring folder = c.folder(*dir_);
    if (folder.empty()) {
      // Printed by hand because GTEST_SKIP would leave the whole test and drop the remaining cases
      // with it.
      std::printf("[  SKIP    ] %s: %s\n", c.name, removable.problem.c_str());
      continue;
    }
    configure(root());
    openAndCheck();
    DialogDriver dialog(kInstallFolderDialogTitle, DialogDriver::choose(folder));
    EXPECT_EQ(command(L"chooseInstallRoot"), std::vector<Json>{errorState(kBadChoice, false)});
    EXPECT_TRUE(dialog.seen().shown);
    // The refusal must come from the launcher. If the dialog itself had rejected the folder, it
    // would have stayed open and the launcher's rule would not have been tested.
    EXPECT_FALSE(dialog.seen().stuck) << "the dialog did not take the folder";
    EXPECT_FALSE(fileExists(launcherDir() + L"\\launcher-install-root.txt"));
    EXPECT_EQ(app_->heldState().config->install_root, root());
  }
}

TEST_F(PlayerCommandsTest, ASettingThatCannotBeWrittenIsRefusedWithTheWritersText) {
  configure(root());
  openAndCheck();
  const std::wstring chosen = dir_->sub(L"Chosen");
  makeDirectories(chosen);
  // A directory where the setting file belongs: it cannot be replaced.
  makeDirectories(launcherDir() + L"\\launcher-install-root.txt\\in the way");
  std::string writer_text;
  // The writer is called directly first to learn its error text on this machine. The page must
  // then be given the same text word for word, so nothing about the system's message has to be
  // written into the test.
  ASSERT_FALSE(writeInstallRootSetting(launcherDir(), chosen, writer_text));
  ASSERT_FALSE(writer_text.empty());

  DialogDriver dialog(kInstallFolderDialogTitle, DialogDriver::choose(chosen));
  EXPECT_EQ(command(L"chooseInstallRoot"), std::vector<Json>{errorState(writer_text, false)});
  EXPECT_TRUE(dialog.seen().shown);
  EXPECT_EQ(app_->heldState().config->install_root, root());
}

// --- Desktop shortcut --------------------------------------------------------------

TEST_F(PlayerCommandsTest, CreateShortcutWritesTheLauncherShortcutAndRepliesEachTime) {
  DesktopShortcutGuard desktop;
  open();
  const Json success = shortcutReply(true, "桌面快捷方式“卡朵”已创建/更新。");
  EXPECT_EQ(command(L"createShortcut"), std::vector<Json>{success});
  // Both replies are listed because messages() keeps the first one. The second call meets the
  // existing shortcut and must replace it with the same success.
  EXPECT_EQ(command(L"createShortcut"), (std::vector<Json>{success, success}));

  const auto loaded = loadShortcut(desktop.shortcutPath());
  ASSERT_TRUE(loaded.has_value());
  const auto self = runningProgramPath();
  ASSERT_TRUE(self.has_value());
  // The launcher runs inside the test program, so the program that the shortcut must point to is
  // this test's own executable.
  EXPECT_EQ(loaded->target, *self);
  EXPECT_EQ(loaded->working_directory, launcherDir());
  EXPECT_EQ(loaded->icon_path, *self) << "without icon\\卡朵图标.ico the launcher's own icon";
}

// --- Uninstall -----------------------------------------------------------------------

TEST_F(PlayerCommandsTest, UninstallBeforeAnyCheckIsRefused) {
  open();
  EXPECT_EQ(command(L"uninstallGame"), std::vector<Json>{uninstallResult(false, kNoConfigRefusal)});
}

TEST_F(PlayerCommandsTest, AfterYesTheInstallDirectoryIsEmptiedAndKept) {
  struct Case {
    const char* name;
    bool installed;  // otherwise only a leftover directory with its marker
    bool release;    // the check ends with a verified manifest
    // The label and the detail follow different facts: the label depends on whether an installed
    // state is held, the detail on whether the check left a verified manifest from which to
    // download again.
    std::wstring label;
    std::string detail;
  } cases[] = {
      {"installed, a release held", true, true, L"1.0.0", "安装目录已清空，可以重新下载游戏"},
      {"installed, no release", true, false, L"1.0.0", "安装目录已清空；请点击更新检查后重新下载"},
      {"a leftover directory", false, false, L"未完成或残留安装", "安装目录已清空；请点击更新检查后重新下载"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newCase();
    if (c.release) answer_ = [] { return manifestReply(); };
    if (c.installed) {
      install(root(), "1.0.0");
    } else {
      writeFile(root() + L"\\.kaldo-install-root", std::string(kInstallMarkerBytes));
      writeFile(root() + L"\\leftover\\part.bin", "half");
    }
    // A file that state.json does not declare. The uninstall empties the whole directory and does
    // not stop at the files of the build, just as the confirmation warns.
    writeFile(root() + L"\\saves\\slot1.sav", "progress");
    configure(root());
    openAndCheck();
    ASSERT_EQ(app_->heldState().installed.has_value(), c.installed);

    DialogDriver dialog(kConfirmationCaption, DialogDriver::press(IDYES));
    const auto all = command(L"uninstallGame");
    const SeenDialog& seen = dialog.seen();
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(seen.caption, L"彻底卸载卡朵游戏");
    EXPECT_EQ(seen.text, confirmationFor(c.label, root()));
    ASSERT_EQ(seen.buttons.size(), 2u);
    EXPECT_EQ(seen.buttons[0].id, IDYES);
    EXPECT_EQ(seen.buttons[1].id, IDNO);
    // No is the default button, so pressing Enter without reading deletes nothing.
    EXPECT_EQ(seen.default_button, IDNO);
    // LoadIconW gives a shared handle for a system icon, so comparing the handles is enough to
    // recognise the warning sign.
    EXPECT_EQ(seen.icon, LoadIconW(nullptr, IDI_WARNING));

    // The result comes first and the new state second. The case's release flag becomes
    // showDownload: with a manifest still held the page can offer the download at once, otherwise
    // the player has to check again.
    EXPECT_EQ(all, (std::vector<Json>{uninstallResult(true, kUninstalled),
                                      stateOf("DownloadRequired", "游戏已卸载", c.detail, c.release, false, false,
                                              false)}));
    EXPECT_TRUE(isEmptyDirectory(root()));
    EXPECT_TRUE(fileExists(launcherDir() + L"\\launcher-config.json"));
    const auto held = app_->heldState();
    EXPECT_FALSE(held.installed.has_value());
    EXPECT_FALSE(held.pending.has_value());
    EXPECT_TRUE(held.config.has_value());
    // The uninstall drops the installed build but not the result of the last check, which is why
    // the download can be offered without asking the server again.
    EXPECT_EQ(held.last_result.manifest.has_value(), c.release);

    view_->clearPosted();
    EXPECT_EQ(command(L"startGame"), std::vector<Json>{errorState(kNothingToStart, false)});
  }
}

TEST_F(PlayerCommandsTest, AnsweringNoKeepsEverythingAndPostsNothing) {
  install(root(), "1.0.0");
  configure(root());
  openAndCheck();
  DialogDriver dialog(kConfirmationCaption, DialogDriver::press(IDNO));
  EXPECT_TRUE(command(L"uninstallGame").empty());
  EXPECT_TRUE(dialog.seen().shown);
  EXPECT_TRUE(fileExists(root() + L"\\Kaldo.exe"));
  EXPECT_TRUE(fileExists(root() + L"\\.kaldo-install-root"));
  EXPECT_TRUE(app_->heldState().installed.has_value());
}

TEST_F(PlayerCommandsTest, FoldersThatMustNotBeEmptiedAreRefusedWithoutAsking) {
  const std::wstring documents = knownFolder(FOLDERID_Documents);
  struct Case {
    const char* name;
    // A function and not a finished path, because newCase() resets the directories first. Some
    // cases also move the launcher into the game's folder here, which must happen before the
    // configuration is written.
    std::function<std::wstring()> arrange;  // gives the install root
  } cases[] = {
      {"the temporary folder", [] { return temporaryFolderWithoutSeparator(); }},
      {"the documents folder", [&] { return documents; }},
      {"the launcher folder itself", [this] { return launcherDir(); }},
      {"a folder holding the launcher",
       [this] {
         launcher_dir_ = root() + L"\\Launcher";
         makeDirectories(launcher_dir_);
         return root();
       }},
      {"a folder deep above the launcher",
       [this] {
         launcher_dir_ = root() + L"\\Tools\\Kaldo Launcher";
         makeDirectories(launcher_dir_);
         return root();
       }},
      {"a missing folder", [this] { return root(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newCase();
    const std::wstring install_root = c.arrange();
    ASSERT_FALSE(install_root.empty());
    if (std::string(c.name) != "a missing folder") {
      // The folder passes the install-root rule: it is the uninstall's own
      // protection that refuses it.
      ASSERT_TRUE(isAcceptableInstallRoot(install_root, true));
    }
    configure(install_root);
    openAndCheck();
    // No box is expected, so the driver gets a short limit. Should one appear all the same, it is
    // answered with No: these are the real documents and temporary folders, and a failing test
    // must not empty them.
    DialogDriver dialog(kConfirmationCaption, DialogDriver::press(IDNO), 1500);
    EXPECT_EQ(command(L"uninstallGame"), std::vector<Json>{uninstallResult(false, kUnsafeRootRefusal)});
    EXPECT_FALSE(dialog.seen().shown);
    EXPECT_TRUE(fileExists(launcherDir() + L"\\launcher-config.json"));
  }
}

TEST_F(PlayerCommandsTest, AFolderBelowAProtectedFolderIsEmptiedAfterYes) {
  struct Case {
    const char* name;
    std::wstring parent;
  } cases[] = {
      {"below the documents folder", knownFolder(FOLDERID_Documents)},
      {"below the temporary folder", temporaryFolderWithoutSeparator()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newCase();
    ASSERT_FALSE(c.parent.empty());
    // The folder lies in a real user folder, so the process id and tick count give it a name that
    // should not meet an existing one.
    const std::wstring install_root =
        c.parent + L"\\Kaldo Test " + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
    // Removes the folder in its destructor, so it also goes when an ASSERT leaves the test early
    // or when the uninstall did not take place.
    struct Cleanup {
      std::wstring path;
      ~Cleanup() { removeTreeNoFollow(path); }
    } cleanup{install_root};
    install(install_root, "3.1.4");
    configure(install_root);
    openAndCheck();
    DialogDriver dialog(kConfirmationCaption, DialogDriver::press(IDYES));
    const auto all = command(L"uninstallGame");
    EXPECT_EQ(dialog.seen().text, confirmationFor(L"3.1.4", install_root));
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0], uninstallResult(true, kUninstalled));
    EXPECT_TRUE(isEmptyDirectory(install_root));
  }
}

TEST_F(PlayerCommandsTest, ARunningGameRefusesTheUninstall) {
  // Every place the game may have been started from counts, also when the
  // installed state does not read in full.
  struct Case {
    const char* name;
    std::string override_path;
    std::wstring running;
    bool break_state;
  } cases[] = {
      {"the installed entry point", "", L"Kaldo.exe", false},
      {"the configured override", "bin/Other.exe", L"bin\\Other.exe", false},
      {"no installed state held", "", L"Kaldo.exe", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newCase();
    install(root(), "1.0.0", testGameProgram());
    writeFile(root() + L"\\bin\\Other.exe", testGameProgram());
    if (c.break_state) {
      // A declared file gone: the installed state is not held.
      Json state = Json::parse(readFile(root() + L"\\.update\\state.json"));
      // The added file does not exist on disk, so the launcher holds no installed build even
      // though Kaldo.exe is there and can run. The uninstall must then find the running game
      // without an entry point from the installed state.
      state["files"].push_back(Json{{"relative_path", "data/gone.pak"}, {"size_bytes", 1}, {"sha256", sha256Hex("x")}});
      writeFile(root() + L"\\.update\\state.json", state.dump());
    }
    configure(root(), c.override_path);
    openAndCheck();
    ASSERT_EQ(app_->heldState().installed.has_value(), !c.break_state);
    const std::wstring running = root() + L"\\" + c.running;
    RunningProgram game(running);
    ASSERT_TRUE(game.started());
    ASSERT_TRUE(pumpUntil([&] { return isGameRunning(running, GetCurrentProcessId()); }, 20000));
    // Waiting for the message before clearing keeps it out of the uninstall's replies, which are
    // compared exactly below.
    ASSERT_TRUE(untilPageHearsGame(true));
    view_->clearPosted();

    {
      DialogDriver dialog(kConfirmationCaption, DialogDriver::press(IDNO), 1500);
      EXPECT_EQ(command(L"uninstallGame"), std::vector<Json>{uninstallResult(false, kRunningRefusal)});
      EXPECT_FALSE(dialog.seen().shown);
      EXPECT_TRUE(fileExists(running));
    }

    // Once the game has ended the same command asks.
    game.stop();
    ASSERT_TRUE(untilPageHearsGame(false));
    view_->clearPosted();
    // The first driver's block has ended, so two drivers never wait for the same caption. An empty
    // reply together with a shown box means that the command got as far as asking, and that the No
    // was accepted silently.
    DialogDriver dialog(kConfirmationCaption, DialogDriver::press(IDNO));
    EXPECT_TRUE(command(L"uninstallGame").empty());
    EXPECT_TRUE(dialog.seen().shown);
  }
}

// The box may stay open for a while: a yes is judged on the state after it.
TEST_F(PlayerCommandsTest, AGameStartedWhileTheConfirmationIsOpenRefusesTheYes) {
  install(root(), "1.0.0", testGameProgram());
  configure(root());
  openAndCheck();
  std::unique_ptr<RunningProgram> game;
  // The callback works while the box is open and send() has not returned. It waits until the game
  // can be found, up to the deadline, before it answers; a yes given earlier could be judged
  // before the game is visible.
  DialogDriver dialog(kConfirmationCaption, [&](HWND box) {
    game = std::make_unique<RunningProgram>(root() + L"\\Kaldo.exe");
    const ULONGLONG deadline = GetTickCount64() + 20000;
    while (!isGameRunning(root() + L"\\Kaldo.exe", GetCurrentProcessId()) && GetTickCount64() < deadline) Sleep(20);
    DialogDriver::press(IDYES)(box);
  });
  // The game was not running when the question was asked, so this refusal proves that the launcher
  // looks again after the yes and before it deletes anything.
  EXPECT_EQ(command(L"uninstallGame"), std::vector<Json>{uninstallResult(false, kRunningRefusal)});
  EXPECT_TRUE(dialog.seen().shown);
  ASSERT_TRUE(game && game->started());
  EXPECT_TRUE(fileExists(root() + L"\\Kaldo.exe"));
  EXPECT_TRUE(app_->heldState().installed.has_value());
}

TEST_F(PlayerCommandsTest, OnlyALoneFailedRollbackInTheJournalLetsTheUninstallProceed) {
  struct Case {
    const char* name;
    // Writes the journal that the command has to judge. The uninstall proceeds for exactly one
    // readable entry in the RollbackFailed phase; another phase, a second entry or an unreadable
    // file stops it.
    std::function<void(const std::wstring& root)> journal;
    bool proceeds;
  } cases[] = {
      {"a lone ROLLBACK_FAILED", [](const std::wstring& r) { writeOperation(r, kOperationId, JournalPhase::RollbackFailed); },
       true},
      {"a lone APPLYING", [](const std::wstring& r) { writeOperation(r, kOperationId, JournalPhase::Applying); }, false},
      {"a lone ROLLING_BACK", [](const std::wstring& r) { writeOperation(r, kOperationId, JournalPhase::RollingBack); },
       false},
      {"two ROLLBACK_FAILED",
       [](const std::wstring& r) {
         writeOperation(r, kOperationId, JournalPhase::RollbackFailed);
         writeOperation(r, kOtherOperationId, JournalPhase::RollbackFailed);
       },
       false},
      {"a damaged operation file",
       [](const std::wstring& r) { writeFile(journalPathFor(r, kOperationId), "{\"schema_version\":"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newCase();
    install(root(), "1.0.0");
    configure(root());
    open();
    // The check sees the journal too (and ends in a recovery state): write
    // it after the check for the same picture the command must find alone.
    ASSERT_TRUE(view_->completeNavigation(true));
    settle();
    view_->clearPosted();
    c.journal(root());

    // Yes is prepared in the refusing cases too: if a box did open there, the files would be
    // removed and the checks below would fail. The short limit applies where no box is expected.
    DialogDriver dialog(kConfirmationCaption, DialogDriver::press(IDYES), c.proceeds ? 20000 : 1500);
    const auto all = command(L"uninstallGame");
    EXPECT_EQ(dialog.seen().shown, c.proceeds);
    if (c.proceeds) {
      ASSERT_FALSE(all.empty());
      EXPECT_EQ(all[0], uninstallResult(true, kUninstalled));
      EXPECT_TRUE(isEmptyDirectory(root()));
    } else {
      EXPECT_EQ(all, std::vector<Json>{uninstallResult(false, kJournalRefusal)});
      EXPECT_TRUE(fileExists(root() + L"\\Kaldo.exe"));
    }
  }
}

TEST_F(PlayerCommandsTest, AFailedRemovalNamesTheDeletedFilesAndKeepsTheHeldState) {
  install(root(), "1.0.0");
  const std::vector<std::wstring> files = {
      root() + L"\\.kaldo-install-root", root() + L"\\Kaldo.exe",       root() + L"\\.update\\state.json",
      root() + L"\\held\\a.dat",         root() + L"\\held\\b.dat",    root() + L"\\held\\c.dat",
  };
  // The first three files come from install(); the loop starts at index 3 and writes the three in
  // the held folder.
  for (std::size_t i = 3; i < files.size(); ++i) writeFile(files[i], "data");
  configure(root());
  openAndCheck();
  // The folder's files can go, the folder itself cannot while it is open
  // without delete sharing.
  HANDLE held = CreateFileW((root() + L"\\held").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  DialogDriver dialog(kConfirmationCaption, DialogDriver::press(IDYES));
  const auto all = command(L"uninstallGame");
  // Closed before the assertions, because a failing ASSERT would otherwise leave the handle open
  // and the temporary directory could not be removed.
  CloseHandle(held);
  ASSERT_TRUE(dialog.seen().shown);
  // A single message: after a failed removal no new state follows, and the page keeps the one it
  // has.
  ASSERT_EQ(all.size(), 1u);

  // How many files go before the removal stops depends on its order, so the test counts what is
  // missing on disk and requires the message to name that number. With all six gone it must say 6.
  std::uint64_t gone = 0;
  for (const auto& file : files) gone += fileExists(file) ? 0 : 1;
  ASSERT_GE(gone, 3u) << "the files of the open folder go first";
  const std::string message = all[0]["message"].get<std::string>();
  EXPECT_EQ(all[0]["type"], "gameUninstallResult");
  EXPECT_EQ(all[0]["success"], false);
  const std::string expected_start = "游戏卸载未完成（已删除 " + std::to_string(gone) + " 个文件）：";
  EXPECT_EQ(message.substr(0, expected_start.size()), expected_start) << message;
  // rfind with position 0 can match only at the very start, so this asks whether the rest begins
  // with the given words. The Win32 number behind them is left open.
  EXPECT_EQ(message.substr(expected_start.size()).rfind("install directory could not be deleted (Win32 ", 0), 0u)
      << message;
  EXPECT_TRUE(app_->heldState().installed.has_value());
}

TEST_F(PlayerCommandsTest, ARemovalThatDeletesNothingHasNoCount) {
  // Files but no marker: nothing proves the directory is the game's.
  writeFile(root() + L"\\notes.txt", "mine");
  configure(root());
  openAndCheck();
  DialogDriver dialog(kConfirmationCaption, DialogDriver::press(IDYES));
  EXPECT_EQ(command(L"uninstallGame"),
            std::vector<Json>{uninstallResult(
                false, "游戏卸载未完成：install marker is missing or invalid; no files were deleted")});
  // The box was shown and answered before the marker was examined, so the missing marker is found
  // by the removal itself. Without an installed state the player reads the label for a leftover
  // installation.
  EXPECT_EQ(dialog.seen().text, confirmationFor(L"未完成或残留安装", root()));
  EXPECT_TRUE(fileExists(root() + L"\\notes.txt"));
}

// --- While a worker runs ---------------------------------------------------------------

TEST_F(PlayerCommandsTest, DuringADownloadOrCheckStartAndShortcutRunAtOnceButNeitherUninstallNorFolderChoice) {
  struct Case {
    const char* name;
    bool download;  // otherwise a check that waits for the server
  } cases[] = {
      {"a running download", true},
      {"a running check", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newCase();
    DesktopShortcutGuard desktop;
    install(root(), "1.0.0", testGameProgram());
    // The worker waits for the server until the commands are answered: the
    // release's first object after its first bytes, the check before its head.
    const auto hold = std::make_shared<AnswerHold>();
    ReleaseScene scene({{"Kaldo.exe", patternBytes(300000, 7)}, {"UpdateHelper.exe", "update program"}});
    // The first object has 300000 bytes and stops after 100000, so the download has really begun
    // and cannot finish before the test releases it.
    scene.answerObject(0, [hold](const std::string& content, std::optional<std::uint64_t> start) {
      return ReleaseScene::serve(content, start).holdAfter(100000, hold);
    });
    // The two cases use different servers. The download needs the scene with its real objects,
    // while the check talks to server_, whose answer the test can replace.
    writeFile(launcherDir() + L"\\launcher-config.json",
              c.download ? launcherConfigText(scene.server().origin(), root())
                         : configText(server_.origin(), root(), ""));
    openAndCheck();

    if (c.download) {
      send(L"startDownload");
    } else {
      // Replaced only now: with this answer already in place, the check inside openAndCheck()
      // would have waited for the hold as well.
      answer_ = [hold] { return noReleaseReply().holdHead(hold); };
      send(L"checkForUpdate");
    }
    // Everything the worker posts before it waits (the check's configuration,
    // the download's first progress) is in before the commands are sent.
    ASSERT_TRUE(pumpUntil([&] { return hold->reached() > 0; })) << "the worker did not reach the server";
    ASSERT_TRUE(app_->isBusy());
    dispatchQueued();
    view_->clearPosted();

    const std::wstring report = dir_->sub(L"report.txt");
    SetEnvironmentVariableW(L"KALDO_TEST_GAME_REPORT", report.c_str());
    send(L"startGame");
    send(L"createShortcut");
    send(L"uninstallGame");
    {
      DialogDriver dialog(kInstallFolderDialogTitle, DialogDriver::press(IDCANCEL), 1500);
      send(L"chooseInstallRoot");
      EXPECT_FALSE(dialog.seen().shown) << "no folder dialog while busy";
    }
    dispatchQueued();
    ASSERT_TRUE(app_->isBusy());
    std::vector<Json> replies;
    bool told_running = false;  // the game's end may come at any point
    for (const Json& message : messages()) {
      // Progress and the game's messages depend on timing, so they are sorted out and the
      // remaining replies can be compared in order. The folder command leaves no reply at all:
      // while the launcher is busy it is dropped without a word.
      if (message["type"] == "gameRunning") told_running = told_running || message == gameRunning(true);
      else if (message["type"] != "progress") replies.push_back(message);
    }
    EXPECT_TRUE(told_running);
    EXPECT_EQ(replies, (std::vector<Json>{shortcutReply(true, "桌面快捷方式“卡朵”已创建/更新。"),
                                          uninstallResult(false, kBusyRefusal)}));
    EXPECT_TRUE(pumpUntil([&] { return fileExists(report); }, 20000)) << "the game did not start";
    EXPECT_TRUE(fileExists(desktop.shortcutPath()));
    EXPECT_TRUE(fileExists(root() + L"\\Kaldo.exe"));
    send(L"cancelDownload");
    // The worker of the check case still waits for the held answer at this point. It has to be let
    // go before settle(), or there would be nothing to bring that check to its end.
    hold->release();
    settle();
  }
}


// --- While a dialog is open ------------------------------------------------------

// The dialog's own loop runs the page's commands: while it is open the
// launcher is busy for everything that changes state or opens a dialog.
TEST_F(PlayerCommandsTest, WhileADialogIsOpenCommandsAreRefusedAsByABusyLauncher) {
  struct Case {
    const char* name;
    const wchar_t* caption;
    const wchar_t* opening;
    int dismiss;
  } cases[] = {
      {"the uninstall confirmation", kConfirmationCaption, L"uninstallGame", IDNO},
      {"the folder dialog", kInstallFolderDialogTitle, L"chooseInstallRoot", IDCANCEL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newCase();
    DesktopShortcutGuard desktop;
    install(root(), "1.0.0", testGameProgram());
    ReleaseScene scene({{"Kaldo.exe", patternBytes(3000, 8)}, {"UpdateHelper.exe", "update program"}});
    writeFile(launcherDir() + L"\\launcher-config.json", launcherConfigText(scene.server().origin(), root()));
    openAndCheck();
    // A condition for the test's meaning: without a manifest startDownload would have nothing to
    // load, and its refusal during the dialog would prove nothing.
    ASSERT_TRUE(app_->heldState().last_result.manifest.has_value()) << "a download is on offer";
    const std::wstring report = dir_->sub(L"report.txt");
    SetEnvironmentVariableW(L"KALDO_TEST_GAME_REPORT", report.c_str());

    UiThreadTasks ui;
    bool ran = false;
    DialogDriver dialog(c.caption, [&](HWND box) {
      // The driver's callback does not run on the launcher's thread, while commands must arrive
      // there. ui.run hands the block over, and the open dialog's message loop carries it out; ran
      // records that this really happened.
      ran = ui.run([&] {
        for (const wchar_t* command : {L"startDownload", L"uninstallGame", L"chooseInstallRoot", L"checkForUpdate",
                                       L"repairPending", L"createShortcut", L"startGame", L"cancelDownload",
                                       L"minimize"}) {
          send(command);
        }
      });
      DialogDriver::press(c.dismiss)(box);
    });
    send(c.opening);  // returns when the dialog is answered
    EXPECT_TRUE(dialog.seen().shown);
    EXPECT_FALSE(dialog.seen().stuck) << "a second dialog opened over the first";
    EXPECT_TRUE(ran);
    dispatchQueued();
    // Of the nine commands sent during the dialog just uninstallGame answers, since it reports a
    // busy launcher as its result. The others leave nothing, and the dialog's own dismissal adds
    // nothing either.
    EXPECT_EQ(messages(), std::vector<Json>{uninstallResult(false, kBusyRefusal)});
    EXPECT_FALSE(app_->isBusy());
    EXPECT_TRUE(scene.objectRanges(0).empty()) << "no download started";
    EXPECT_FALSE(fileExists(desktop.shortcutPath()));
    EXPECT_FALSE(fileExists(report)) << "no game started";
    EXPECT_TRUE(fileExists(root() + L"\\Kaldo.exe"));

    // Answered, the launcher is idle again: the same command asks again.
    view_->clearPosted();
    // A busy mark left behind by the first dialog would keep this one from opening, so its
    // appearance shows that the mark was taken back.
    DialogDriver again(c.caption, DialogDriver::press(c.dismiss));
    send(c.opening);
    EXPECT_TRUE(again.seen().shown);
    send(L"checkForUpdate");
    settle();
    EXPECT_FALSE(messages().empty()) << "a check ran";
  }
}

TEST_F(PlayerCommandsTest, CloseDuringADialogAnswersItAndClosesTheLauncher) {
  struct Case {
    const char* name;
    const wchar_t* caption;
    const wchar_t* opening;
  } cases[] = {
      {"the uninstall confirmation", kConfirmationCaption, L"uninstallGame"},
      {"the folder dialog", kInstallFolderDialogTitle, L"chooseInstallRoot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newCase();
    install(root(), "1.0.0");
    configure(root());
    openAndCheck();
    UiThreadTasks ui;
    // The callback presses no button. If the dialog goes away, it is because the close command
    // made the launcher answer it.
    DialogDriver dialog(c.caption, [&](HWND) { ui.run([&] { send(L"close"); }); });
    send(c.opening);
    EXPECT_TRUE(dialog.seen().shown);
    EXPECT_FALSE(dialog.seen().stuck) << "the close did not answer the dialog";
    bool quit = false;
    // The close takes effect after the dialog has returned, so messages are pumped until the
    // window is gone. Both are required: the window destroyed and the message loop told to quit.
    EXPECT_TRUE(pumpUntil([&] { return app_->window() == nullptr; }, 5000, &quit));
    EXPECT_TRUE(quit);
    EXPECT_TRUE(fileExists(root() + L"\\Kaldo.exe")) << "a close is no yes";
    // The dialog ended by the close counts as a cancel: no uninstall result, no chosen folder and
    // no new state are posted.
    EXPECT_TRUE(messages().empty());
  }
}

}  // namespace
}  // namespace kaldo::test
