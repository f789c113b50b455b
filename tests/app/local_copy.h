#pragma once
// The hand-off records the running program as the launcher and refuses one
// that is not a plain file on a local fixed disk. Under Wine the build folder
// is the Z: drive of the Unix root, which is no such place: a test that hands
// off runs itself again from a copy of the test program (and the test update
// program and stand-in game beside it) in a temporary folder on C:, and reports that run.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "base/path_rules.h"
#include "base/text.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/update_program.h"
#include "update/update_handoff.h"

namespace kaldo::test {

inline constexpr const wchar_t* kLocalCopyMarkerVariable = L"KALDO_APP_TEST_LOCAL_COPY";

// True when the current test has run in a local copy (its outcome is
// reported here); the caller then returns at once. False when this program
// may hand off itself.
inline bool ranFromLocalCopy(const wchar_t* program_name = L"kaldo_app_tests.exe") {
  const LauncherProcess self = currentLauncherProcess();
  if (isOnLocalFixedVolume(self.image_path) && isReparseFreeFromVolumeRoot(self.image_path, true) &&
      isPlainFile(self.image_path)) {
    return false;
  }
  if (GetEnvironmentVariableW(kLocalCopyMarkerVariable, nullptr, 0) > 0) {
    ADD_FAILURE() << "the local copy is refused as a launcher too: "
                  << wideToUtf8(self.image_path).value_or("<not UTF-16>");
    return true;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  TempDir copy;
  // The stand-in game and the lock holder too: a test may start them from the copy.
  for (const wchar_t* name : {program_name, L"kaldo-test-update-program.exe", L"kaldo-test-game.exe",
                              L"kaldo-test-lock-holder.exe"}) {
    if (!CopyFileW(builtProgram(name).c_str(), copy.sub(name).c_str(), FALSE)) {
      ADD_FAILURE() << "the test programs cannot be copied to the local disk: " << GetLastError();
      return true;
    }
  }
  ScopedEnvironmentVariable marker(kLocalCopyMarkerVariable, L"1");
  const ProcessOutput run =
      runProgram(copy.sub(program_name), {L"--gtest_filter=" + *utf8ToWide(filter)}, 180000);
  EXPECT_TRUE(run.started);
  EXPECT_EQ(run.exit_code, 0u) << run.out;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
  return true;
}

}  // namespace kaldo::test
