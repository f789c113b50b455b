// The update program's own window: up while it validates and applies, gone
// once the game starts; after a failure it says why until it is closed.
// Screenshots of both are kept with the build's test output.

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/unique_handle_win.h"
#include "support/file_holder.h"
#include "support/process.h"
#include "support/skip.h"
#include "support/update_program.h"
#include "trust/release_key.h"
#include "update/diagnostic_log.h"
#include "update/update_workspace.h"
#include "updater/progress_window.h"
#include "updater/update_program.h"
#include "updater_fixture.h"

namespace kaldo::test {
namespace {

HWND windowOfProcess(unsigned long pid) {
  struct Search {
    unsigned long pid;
    HWND found;
  } search{pid, nullptr};
  EnumWindows(
      [](HWND window, LPARAM context) -> BOOL {
        auto* s = reinterpret_cast<Search*>(context);
        wchar_t name[64];
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner != s->pid || GetClassNameW(window, name, 64) == 0 ||
            std::wstring(name) != updater::kProgressWindowClass) {
          return TRUE;
        }
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::wstring titleOf(HWND window) {
  wchar_t text[256];
  return std::wstring(text, static_cast<std::size_t>(GetWindowTextW(window, text, 256)));
}

bool waitFor(const std::function<bool()>& done, DWORD timeout_ms, DWORD step_ms = 20) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  while (!done()) {
    if (GetTickCount64() > deadline) return false;
    Sleep(step_ms);
  }
  return true;
}

// The whole X screen as a PNG under the build folder (test output).
void screenshot(const std::string& name) {
  std::wstring bin = builtProgram(L"");
  std::string unix_dir;
  for (wchar_t c : bin.substr(2)) unix_dir.push_back(c == L'\\' ? '/' : static_cast<char>(c));
  const std::string dir = unix_dir + "../update-window-screenshots";
  const std::string file = dir + "/" + name + ".png";
  runProgram(L"Z:\\bin\\mkdir", {L"-p", std::wstring(dir.begin(), dir.end())});
  const auto shot = runProgram(L"Z:\\usr\\bin\\import", {L"-window", L"root", std::wstring(file.begin(), file.end())});
  if (shot.exit_code != 0) std::printf("no screenshot %s (import exit %lu)\n", name.c_str(), shot.exit_code);
  else std::printf("screenshot %s/%s.png\n", dir.c_str(), name.c_str());
}

class UpdateWindowTest : public UpdaterFixture {
 public:
  void SetUp() override {
    UpdaterFixture::SetUp();
    if (!builtInKeyIsDevelopmentKey()) {
      KALDO_SKIP_BECAUSE("this build trusts another release key than the development key the tests sign with");
    }
    if (GetFileAttributesW(L"Z:\\usr\\bin\\import") == INVALID_FILE_ATTRIBUTES) {
      std::printf("import (ImageMagick) is missing: no screenshots\n");
    }
  }

  HandoffRun handOver() {
    const auto run = handOff(operationPath(id_), stagedProgram(new_), writeEnvelope(signedEnvelope(payloadOf(new_))),
                             L"build-old");
    EXPECT_TRUE(run.ready) << run.output;
    return run;
  }
};

TEST_F(UpdateWindowTest, ShownWhileTheBuildIsCheckedAndMovedAndGoneWhenTheGameStarts) {
  // A large file keeps the check long enough to be seen.
  new_.files.push_back(PayloadFile{"data/large.pak", std::string(96u << 20, 'k')});
  install(old_);
  stage(new_);
  const std::wstring report = temp_.sub(L"game-report.txt");
  SetEnvironmentVariableW(L"KALDO_TEST_GAME_REPORT", report.c_str());
  const auto run = handOver();
  ASSERT_TRUE(run.ready);
  HWND window = nullptr;
  ASSERT_TRUE(waitFor([&] {
    window = windowOfProcess(run.helper_pid);
    return window != nullptr && IsWindowVisible(window);
  }, 60000, 1)) << "no window of the update program";
  EXPECT_EQ(titleOf(window), updater::kTitle);
  // Opened while its window shows: the program ends soon after the game starts.
  const win::KernelHandle helper(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, run.helper_pid));
  ASSERT_TRUE(helper) << "update program " << run.helper_pid << " could not be opened";
  screenshot("update-window-applying");
  // No closing while files move.
  PostMessageW(window, WM_CLOSE, 0, 0);

  ASSERT_TRUE(waitFor([&] { return GetFileAttributesW(report.c_str()) != INVALID_FILE_ATTRIBUTES; }, 60000))
      << "the game did not start";
  EXPECT_TRUE(waitFor([&] { return !IsWindow(window); }, 2000)) << "the window outlived the game's start";
  const auto end = waitForHelper(helper.get());
  EXPECT_EQ(end.exit_code, 0u);
  SetEnvironmentVariableW(L"KALDO_TEST_GAME_REPORT", nullptr);
}

TEST_F(UpdateWindowTest, StaysUpWhileItWaitsForAFileAnotherProgramHoldsAndTheUpdateGoesOn) {
  install(old_);
  stage(new_);
  const std::wstring log = temp_.sub(L"helper.log");
  const ScopedEnvironmentVariable log_variable(kHelperDiagnosticLogVariable, log);
  const std::wstring report = temp_.sub(L"game-report.txt");
  SetEnvironmentVariableW(L"KALDO_TEST_GAME_REPORT", report.c_str());
  FileHolder holder;
  ASSERT_TRUE(holder.hold({stagingDirFor(root_, new_.build_id) + L"\\Kaldo.exe"}));
  const auto run = handOver();
  ASSERT_TRUE(run.ready);
  HWND window = nullptr;
  ASSERT_TRUE(waitFor([&] {
    window = windowOfProcess(run.helper_pid);
    return window != nullptr && IsWindowVisible(window) &&
           readFile(log).find("operation=wait-held-file") != std::string::npos;
  }, 60000)) << "no window of the update program while it waits: " << readFile(log);
  EXPECT_EQ(titleOf(window), updater::kTitle);
  const win::KernelHandle helper(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, run.helper_pid));
  ASSERT_TRUE(helper) << "update program " << run.helper_pid << " could not be opened";
  // The X server draws what the window painted a moment later; the picture
  // (with the line naming the held file) is output, not part of the check.
  Sleep(500);
  screenshot("update-window-waiting");
  holder.release();
  ASSERT_TRUE(waitFor([&] { return GetFileAttributesW(report.c_str()) != INVALID_FILE_ATTRIBUTES; }, 60000))
      << "the game did not start";
  const auto end = waitForHelper(helper.get());
  EXPECT_EQ(end.exit_code, 0u);
  SetEnvironmentVariableW(L"KALDO_TEST_GAME_REPORT", nullptr);
}

TEST_F(UpdateWindowTest, AFailureIsShownUntilThePlayerClosesIt) {
  install(old_);
  stage(new_);
  // The staged file no longer matches what was signed.
  BuildFiles signed_build = new_;
  signed_build.files[2].content += " as signed";
  const std::string payload = payloadOf(signed_build);
  const auto run = handOff(operationPath(id_), stagedProgram(new_), writeEnvelope(signedEnvelope(payload)),
                           L"build-old");
  ASSERT_TRUE(run.ready) << run.output;
  HWND window = nullptr;
  ASSERT_TRUE(waitFor([&] {
    window = windowOfProcess(run.helper_pid);
    return window != nullptr && IsWindowVisible(window) && titleOf(window) == updater::kFailedTitle;
  }, 60000)) << "the failure was not shown";
  // The X server draws what the window painted a moment later; the picture
  // is output, not part of the check.
  Sleep(500);
  screenshot("update-window-failed");
  PostMessageW(window, WM_CLOSE, 0, 0);
  const auto end = waitForHelper(run.helper_pid, 5000);
  ASSERT_TRUE(end.ended) << "closing the failure did not end the update program";
  EXPECT_EQ(end.exit_code, static_cast<unsigned long>(updater::ExitCode::NotApplied));
}

}  // namespace
}  // namespace kaldo::test
