/*
 * Runs the doctor's config, setting, state and running commands on files laid out in a temporary
 * directory. Each test prepares the input, starts the doctor as a child process through one helper
 * and compares its printed line with the expected text. Accepted input gives a line beginning with
 * "ok" and exit code 0, and refused input gives "refused:" with a reason and exit code 1. The
 * running command answers "true" or "false" instead, and wrong usage exits with 2 and prints
 * nothing to standard output.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "install/install_store.h"
#include "support/install_support.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kaldo {
namespace {

std::string utf8(const std::wstring& wide) { return wideToUtf8(wide).value(); }

// The arguments come by value, so the command can be put in front without changing the caller's
// list.
test::ProcessOutput doctor(const std::wstring& command, std::vector<std::wstring> args) {
  args.insert(args.begin(), command);
  return test::runProgram(test::builtProgram(KALDO_DOCTOR_EXE), args);
}

// Both strings are pasted into the JSON as they are, so a caller must pass text that is already
// escaped for JSON. For example, the literal "C:\\\\Games" puts C:\\Games into the file, which
// JSON reads as C:\Games.
std::string configText(const std::string& install_root, const std::string& channel = "stable") {
  return R"({"schema_version":1,"base_url":"https://releases.example.com:8443","channel":")" + channel +
         R"(","install_root":")" + install_root +
         R"(","trusted_key_id":"","trusted_public_key_path":"","entrypoint_override":"","allow_http_localhost":false})";
}

TEST(DoctorInstall, Config) {
  test::TempDir dir;
  test::writeFile(dir.sub(L"good\\launcher-config.json"), configText("Game \\u6e38\\u620f"));
  test::writeFile(dir.sub(L"bad\\launcher-config.json"), configText("C:\\\\Games", "nightly"));
  std::string misspelt = configText("Game");
  // 20 is the length of the correct member name. Dropping one letter makes two errors at once, an
  // unknown member and a missing one, and the detail line must name both.
  misspelt.replace(misspelt.find("allow_http_localhost"), 20, "allow_http_localhst");
  test::writeFile(dir.sub(L"misspelt\\launcher-config.json"), misspelt);
  test::writeFile(dir.sub(L"comma\\launcher-config.json"), "{\"schema_version\": 1,\n \"channel\": \"stable\",\n}");
  struct Case {
    const char* name;
    std::wstring file;
    std::string out;
    unsigned long exit_code;
  } cases[] = {
      {"valid", dir.sub(L"good\\launcher-config.json"),
       "ok base_url=https://releases.example.com:8443 channel=stable install_root=" +
           utf8(dir.sub(L"good\\Game \u6e38\u620f")) + "\n",
       0},
      // The launcher's own message first, then where the file is wrong.
      {"bad channel", dir.sub(L"bad\\launcher-config.json"),
       "refused: launcher URL, channel, or path is invalid\ndetail: member \"channel\" must be \"stable\" or \"beta\"\n", 1},
      {"misspelt member", dir.sub(L"misspelt\\launcher-config.json"),
       "refused: launcher configuration must use the exact schema fields\n"
       "detail: unknown member \"allow_http_localhst\"; missing member \"allow_http_localhost\" (schema 1)\n",
       1},
      {"trailing comma", dir.sub(L"comma\\launcher-config.json"),
       "refused: launcher configuration must use the exact v1 fields\n"
       "detail: JSON syntax error at byte offset 44 (line 3, column 1): while parsing object key - unexpected '}'; "
       "expected string literal\n",
       1},
      {"missing", dir.sub(L"launcher-config.json"), "refused: launcher configuration file could not be opened\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = doctor(L"config", {c.file});
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.exit_code, c.exit_code);
  }
}

TEST(DoctorInstall, Setting) {
  test::TempDir dir;
  const std::wstring game = dir.sub(L"Games\\Kaldo");
  test::makeDirectories(game);
  // A byte order mark in front and a line end behind the path must both be dropped: the expected
  // output holds the bare path.
  test::writeFile(dir.sub(L"good\\launcher-install-root.txt"), "\xEF\xBB\xBF" + utf8(game) + "\r\n");
  // This setting can be read, but the folder it names is never created. The doctor gives the same
  // answer as for a setting file that does not exist.
  test::writeFile(dir.sub(L"gone\\launcher-install-root.txt"), utf8(dir.sub(L"Games\\Gone")));
  struct Case {
    const char* name;
    std::wstring launcher_dir;
    std::string out;
    unsigned long exit_code;
  } cases[] = {
      {"valid", dir.sub(L"good"), "ok " + utf8(game) + "\n", 0},
      {"directory gone", dir.sub(L"gone"), "refused: absent\n", 1},
      {"no setting file", dir.path(), "refused: absent\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = doctor(L"setting", {c.launcher_dir});
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.exit_code, c.exit_code);
  }
}

TEST(DoctorInstall, State) {
  test::TempDir dir;
  const std::wstring root = dir.sub(L"Kaldo");
  std::string error;
  // Sets up the install root that the state command insists on; the state file itself is written
  // by hand below. Its entrypoint uses a forward slash, while the doctor must print the full path
  // with backslashes.
  ASSERT_TRUE(ensureInstallRoot(root, error)) << error;
  test::writeFile(root + L"\\bin\\game.exe", "MZ");
  test::writeFile(root + L"\\.update\\state.json",
                  R"({"schema_version":1,"build_id":"b-7","app_version":"1.4.0","entrypoint":"bin/game.exe",)"
                  R"("files":[{"relative_path":"bin/game.exe","size_bytes":2,"sha256":")" +
                      std::string(64, '0') + R"("}]})");
  const auto run = doctor(L"state", {root});
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.out, "ok build_id=b-7 app_version=1.4.0 entry=" + utf8(root) + "\\bin\\game.exe\n");
  EXPECT_EQ(run.exit_code, 0u);

  // The parent directory is no install root, so the doctor must refuse it for the lack of a
  // marker. The last check makes sure that asking left the game file in place.
  const auto foreign = doctor(L"state", {dir.path()});
  EXPECT_EQ(foreign.out, "refused: install marker is missing or invalid\n");
  EXPECT_EQ(foreign.exit_code, 1u);
  EXPECT_TRUE(test::fileExists(root + L"\\bin\\game.exe"));
}

TEST(DoctorInstall, Running) {
  test::TempDir dir;
  const std::wstring game = dir.sub(L"Kaldo\\game.exe");
  test::makeDirectories(dir.sub(L"Kaldo"));
  ASSERT_TRUE(test::copyFile(test::builtProgram(L"kaldo-test-game.exe"), game));
  // The file exists but has not been started, so its presence alone must not count as running.
  EXPECT_EQ(doctor(L"running", {game}).out, "false\n");

  // The child inherits this variable because CreateProcessW gets no environment block of its own.
  // It keeps the game alive for up to a minute, long enough for the doctor to look.
  SetEnvironmentVariableW(L"KALDO_TEST_GAME_STAY_MS", L"60000");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command line buffer, so it needs a string that can be
  // changed.
  std::wstring command = L"\"" + game + L"\"";
  const BOOL started = CreateProcessW(game.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                                      nullptr, nullptr, &startup, &info);
  // Cleared before the assertion can leave the test, so that no later child process inherits the
  // stay.
  SetEnvironmentVariableW(L"KALDO_TEST_GAME_STAY_MS", nullptr);
  ASSERT_TRUE(started);
  // The doctor is asked with the path in upper case, because Windows paths are compared without
  // regard to case. Only ASCII letters are changed; others stay as they are.
  std::wstring upper = game;
  for (wchar_t& ch : upper) {
    if (ch >= L'a' && ch <= L'z') ch = static_cast<wchar_t>(ch - L'a' + L'A');
  }
  const auto running = doctor(L"running", {upper});
  TerminateProcess(info.hProcess, 0);
  // TerminateProcess returns before the process is gone, and Windows does not delete the image of
  // a running program. Waiting here lets the temporary directory be removed afterwards.
  WaitForSingleObject(info.hProcess, 10000);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  EXPECT_EQ(running.out, "true\n");
  EXPECT_EQ(running.exit_code, 0u);

  // A doctor copy at its own path, asking about itself, is not "the game".
  const std::wstring own_copy = dir.sub(L"kaldo-doctor-copy.exe");
  ASSERT_TRUE(test::copyFile(test::builtProgram(KALDO_DOCTOR_EXE), own_copy));
  // While it answers, a process with exactly this image path is running, namely the doctor itself.
  // The answer is still "false", so it must leave its own process out.
  const auto self = test::runProgram(own_copy, {L"running", own_copy});
  EXPECT_EQ(self.out, "false\n");
}

// The argument count alone must lead to exit code 2. Standard output has to stay empty, so that a
// script cannot take a usage error for an answer.
TEST(DoctorInstall, RefusesBadUsage) {
  struct Case {
    const char* name;
    std::wstring command;
    std::vector<std::wstring> args;
  } cases[] = {
      {"config without file", L"config", {}},
      {"config with two", L"config", {L"a", L"b"}},
      {"setting without dir", L"setting", {}},
      {"state with two", L"state", {L"a", L"b"}},
      {"running without path", L"running", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = doctor(c.command, c.args);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exit_code, 2u);
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace kaldo
