// tools/make-release.py, run with the Linux python3 from the tests: the
// release it makes verifies with the launcher's own envelope check and is
// applied by the real update program; input that would make an invalid
// manifest is refused before anything is published.

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "install/install_store.h"
#include "support/links.h"
#include "support/process.h"
#include "support/skip.h"
#include "update/update_workspace.h"
#include "updater_fixture.h"

namespace kaldo::test {
namespace {

// Inside single quotes sh takes every character literally except the quote itself, so each ' ends
// the string, adds an escaped quote and opens a new string: it's becomes 'it'\''s'. An empty text
// becomes '' and so still counts as an argument.
std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The -1 stays when sh cannot be started or when the file with the exit code is still empty after
// the polling. Tests compare with 0 or 1, so a run without an answer fails them instead of passing
// for a refusal.
struct ToolRun {
  int exit_code = -1;  // -1: the tool did not report one
  std::string output;  // standard output and error
};

// Holds one pair of folders at a time: freshFolders points game_dir_ and release_dir_ at a
// numbered pair, and makeRelease builds its command line from whatever they name at that moment. A
// test therefore changes the game folder between the two calls.
class MakeReleaseTest : public UpdaterFixture {
 public:
  void SetUp() override {
    UpdaterFixture::SetUp();
    if (unixPathOf(temp_.path()).empty()) KALDO_SKIP_BECAUSE("the tool is a Linux program started through Wine");
    freshFolders(0);
  }

  // A game folder with three files and an empty release folder.
  void freshFolders(int n) {
    game_dir_ = temp_.sub(L"game" + std::to_wstring(n));
    release_dir_ = temp_.sub(L"release" + std::to_wstring(n));
    // UpdateHelper.exe is not written here. makeRelease names it to the tool with
    // --update-program, and the tool adds it to the release, which is why the manifest of these
    // three files lists four.
    writeFile(game_dir_ + L"\\Kaldo.exe", new_.files[0].content);
    writeFile(game_dir_ + L"\\data\\level1.pak", new_.files[2].content);
    writeFile(game_dir_ + L"\\data\\new.pak", new_.files[3].content);
  }

  // Wine reports no exit code of a Linux program: a shell records it.
  // The prelude runs in the game folder first: names that Windows cannot
  // create (device names, two names differing only in case on the Unix side
  // of Wine) are made there.
  ToolRun makeRelease(const std::vector<std::string>& extra, const std::string& entrypoint = "Kaldo.exe",
                      const char* prelude = nullptr) {
    std::string command;
    // The parentheses start a subshell, so the cd does not carry over to the tool. The prelude is
    // shell code and stays unquoted, and the semicolon lets the tool run whatever the prelude
    // returned.
    if (prelude) command = "(cd " + shellQuoted(unixPathOf(game_dir_)) + " && " + prelude + "); ";
    command += "python3 " + shellQuoted(KALDO_MAKE_RELEASE_SCRIPT);
    // These options come before those in extra, and the tests override one by passing it again:
    // with --app-version 1.1.0 here and 1.1.1 in extra, the later one has to count.
    for (const std::string& a :
         std::vector<std::string>{"--game-dir", unixPathOf(game_dir_), "--update-program",
                                  unixPathOf(builtProgram(L"UpdateHelper.exe")), "--build-id", "build-new",
                                  "--app-version", "1.1.0", "--entrypoint", entrypoint, "--key",
                                  KALDO_DEVELOPMENT_PRIVATE_KEY_FILE, "--key-id", std::string(developmentKeyId()),
                                  "--output", unixPathOf(release_dir_)}) {
      command += " " + shellQuoted(a);
    }
    for (const auto& a : extra) command += " " + shellQuoted(a);
    const std::wstring out = temp_.sub(L"tool-output.txt"), rc = temp_.sub(L"tool-rc.txt");
    // One test runs the tool several times with the same file names. An exit code left from the
    // run before would end the polling below at once and be taken for this run's.
    DeleteFileW(out.c_str());
    DeleteFileW(rc.c_str());
    const std::wstring script = temp_.sub(L"run-tool.sh");
    // The exit code is written only after the tool has ended and its output is in the other file,
    // so a code that can be read means the output is complete. $? is the status of python3, the
    // last command before it.
    writeFile(script, command + " >" + shellQuoted(unixPathOf(out)) + " 2>&1; echo $? >" +
                          shellQuoted(unixPathOf(rc)) + "\n");
    const std::string unix_script = unixPathOf(script);
    // Each byte becomes one wide character, which holds for ASCII paths only. The string is not
    // const because CreateProcessW may write into the command line it is given.
    std::wstring line = L"Z:\\bin\\sh \"" + std::wstring(unix_script.begin(), unix_script.end()) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ToolRun run;
    if (!CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &info)) {
      ADD_FAILURE() << "sh could not be started: " << GetLastError();
      return run;
    }
    // Waits at most two minutes for the shell. The loop after it gives the code file up to 100
    // times 50 ms, about five seconds more.
    WaitForSingleObject(info.hProcess, 120000);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    // The shell's own end may be reported before its last write lands.
    for (int i = 0; i < 100 && readFile(rc).empty(); ++i) Sleep(50);
    const std::string code = readFile(rc);
    // stoi stops at the newline that echo adds, so "1\n" gives 1.
    if (!code.empty()) run.exit_code = std::stoi(code);
    run.output = readFile(out);
    return run;
  }

  std::wstring game_dir_;
  std::wstring release_dir_;
};

// Follows one release from the tool to the game folder: the envelope is verified, each published
// file is compared with its manifest entry, and the same bytes are then staged and applied. The
// attempts to publish again come last because the final one changes the envelope that the earlier
// steps use.
TEST_F(MakeReleaseTest, MakesASignedReleaseThatTheUpdateProgramApplies) {
  const auto run = makeRelease({"--channel", "beta", "--mandatory"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const std::wstring channel = release_dir_ + L"\\beta";
  const std::string envelope = readFile(channel + L"\\envelope.json");
  const auto verified = verifyManifestEnvelope(envelope, developmentTrustedKeys());
  ASSERT_TRUE(verified.manifest.has_value()) << verified.message;
  const Manifest& m = *verified.manifest;
  EXPECT_EQ(m.build_id, "build-new");
  EXPECT_EQ(m.app_version, "1.1.0");
  EXPECT_EQ(m.channel, "beta");
  EXPECT_TRUE(m.mandatory);
  EXPECT_EQ(m.entrypoint, "Kaldo.exe");
  EXPECT_EQ(m.helper_path, "UpdateHelper.exe");
  // Compared byte for byte, since the signature covers these exact bytes: the same JSON with other
  // spacing would fail here.
  EXPECT_EQ(readFile(channel + L"\\payload.json"), m.signed_payload);
  std::set<std::string> paths;
  for (const auto& f : m.files) {
    SCOPED_TRACE(f.relative_path);
    paths.insert(f.relative_path);
    const std::string bytes = readFile(channel + L"\\files\\" + widen(f.relative_path));
    EXPECT_EQ(bytes.size(), f.size_bytes);
    EXPECT_EQ(sha256Hex(bytes), f.sha256);
    EXPECT_TRUE(f.required);
  }
  // Comparing whole sets catches a file too many as well as one missing, while the order in the
  // manifest does not matter.
  EXPECT_EQ(paths, (std::set<std::string>{"Kaldo.exe", "UpdateHelper.exe", "data/level1.pak", "data/new.pak"}));

  // Staged as the launcher's download would stage it, and applied.
  install(old_);
  // The bytes are copied from the release folder and not taken from new_, so what gets applied is
  // what the tool published.
  for (const auto& f : m.files) {
    writeFile(stagingDirFor(root_, m.build_id) + L"\\" + widen(f.relative_path),
              readFile(channel + L"\\files\\" + widen(f.relative_path)));
  }
  const auto handed = handOff(operationPath(id_), stagedProgram(new_), channel + L"\\envelope.json", L"build-old");
  ASSERT_TRUE(handed.ready) << handed.output;
  // Ready means only that the program took the operation over. The game folder can be judged once
  // the process has ended.
  const auto end = waitForHelper(handed.helper_pid);
  EXPECT_EQ(end.exit_code, 0u);
  EXPECT_EQ(buildOnDisk(), "new");

  // A second release of the channel is published only over the first on
  // request, and only above its version: launchers ignore an older build.
  const auto again = makeRelease({"--channel", "beta"});
  EXPECT_EQ(again.exit_code, 1) << again.output;
  EXPECT_EQ(readFile(channel + L"\\envelope.json"), envelope);
  const auto same = makeRelease({"--channel", "beta", "--replace"});
  EXPECT_EQ(same.exit_code, 1) << same.output;
  EXPECT_NE(same.output.find("refused: app version 1.1.0 is not above 1.1.0"), std::string::npos) << same.output;
  EXPECT_EQ(readFile(channel + L"\\envelope.json"), envelope);
  const auto replaced = makeRelease({"--channel", "beta", "--replace", "--app-version", "1.1.1"});
  EXPECT_EQ(replaced.exit_code, 0) << replaced.output;
  EXPECT_NE(readFile(channel + L"\\envelope.json"), envelope);
}

// Each case spoils one thing in a fresh pair of folders. Besides exit code 1 the output must hold
// the case's own message, so a refusal for some other reason does not pass.
TEST_F(MakeReleaseTest, RefusesInputThatWouldMakeAnInvalidManifest) {
  struct Case {
    const char* name;
    // Changes the game folder through Windows, while prelude does so from the Linux shell. Both
    // may be null, and an empty std::function tests false in the loop.
    std::function<void(MakeReleaseTest&)> change;
    std::vector<std::string> extra;
    const char* entrypoint;
    const char* message;
    const char* prelude = nullptr;
  };
  const Case cases[] = {
      {"a name with a space", [](MakeReleaseTest& t) { writeFile(t.game_dir_ + L"\\level 2.pak", "x"); }, {},
       "Kaldo.exe", "not a safe file name"},
      {"a name outside ASCII", [](MakeReleaseTest& t) { writeFile(t.game_dir_ + L"\\data\\\u5173\u5361.pak", "x"); },
       {}, "Kaldo.exe", "not a safe file name"},
      {"two names differing only in case", nullptr, {}, "Kaldo.exe", "only in letter case",
       "mkdir -p DATA && printf x > DATA/New.pak"},
      {"a reserved device name", nullptr, {}, "Kaldo.exe", "not a safe file name", "printf x > data/aux.pak"},
      {"the update program's name already taken in another case",
       [](MakeReleaseTest& t) { writeFile(t.game_dir_ + L"\\updatehelper.exe", "x"); }, {}, "Kaldo.exe",
       "only in letter case"},
      {"a file in the update workspace",
       [](MakeReleaseTest& t) { writeFile(t.game_dir_ + L"\\.update\\state.json", "{}"); }, {}, "Kaldo.exe",
       "update workspace"},
      {"an empty file", [](MakeReleaseTest& t) { writeFile(t.game_dir_ + L"\\empty.txt", ""); }, {}, "Kaldo.exe",
       "outside 1 to"},
      {"1,024 game files and the update program",
       [](MakeReleaseTest& t) {
         // With the three files from freshFolders these make 1,024, and the update program is
         // number 1,025, one above the limit.
         for (int i = 0; i < 1021; ++i) writeFile(t.game_dir_ + L"\\many\\f" + std::to_wstring(i), "x");
       },
       {}, "Kaldo.exe", "at most 1024"},
      {"an entry point that is not in the build", nullptr, {}, "Game.exe", "must be a required file"},
      {"an entry point marked optional", nullptr, {"--optional", "Kaldo.exe"}, "Kaldo.exe",
       "must be a required file"},
      {"an update program marked optional", nullptr, {"--optional", "UpdateHelper.exe"}, "Kaldo.exe",
       "must be a required file"},
      {"the update program as entry point", nullptr, {}, "UpdateHelper.exe", "different files"},
      {"a build id with a slash", nullptr, {"--build-id", "a/b"}, "Kaldo.exe", "build id"},
      {"a build id of one dot", nullptr, {"--build-id", "."}, "Kaldo.exe", "build id"},
      {"a build id of two dots", nullptr, {"--build-id", ".."}, "Kaldo.exe", "build id"},
      {"a version of two groups", nullptr, {"--app-version", "1.2"}, "Kaldo.exe", "app version"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts from 1, because SetUp already used the pair numbered 0.
    freshFolders(++n);
    if (c.change) c.change(*this);
    const auto run = makeRelease(c.extra, c.entrypoint, c.prelude);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_NE(run.output.find("refused: "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_FALSE(fileExists(release_dir_ + L"\\stable")) << "published despite the refusal";
    if (c.prelude) {
      // A device name cannot be deleted through Windows: the temporary
      // folder goes away only once the Unix side removed it.
      const std::string aux = unixPathOf(game_dir_) + "/data/aux.pak";
      std::wstring line = L"Z:\\bin\\rm -f \"" + std::wstring(aux.begin(), aux.end()) + L"\"";
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION info{};
      if (CreateProcessW(L"Z:\\bin\\rm", line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                         &startup, &info)) {
        WaitForSingleObject(info.hProcess, 10000);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
      }
    }
  }
}

// The link leads to a folder beside the game folder, so a tool that followed it would publish a
// file that is not part of the game.
TEST_F(MakeReleaseTest, RefusesLinksInTheGameFolder) {
  const std::wstring target = temp_.sub(L"outside");
  makeDirectories(target);
  writeFile(target + L"\\secret.txt", "not part of the game");
  const std::string why = makeDirectoryLink(target, game_dir_ + L"\\linked");
  // An empty text means the link was made. Otherwise it says why not, and the test is skipped
  // because there is nothing to refuse.
  if (!why.empty()) KALDO_SKIP_BECAUSE(why);
  const auto run = makeRelease({});
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_NE(run.output.find("link"), std::string::npos) << run.output;
  removeTreeNoFollow(game_dir_ + L"\\linked");
}

}  // namespace
}  // namespace kaldo::test
