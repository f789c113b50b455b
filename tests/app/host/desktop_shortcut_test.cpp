// The desktop shortcut, written for real to the test prefix's desktop and
// loaded back through the shell link object.

#include "app/host/desktop_shortcut.h"

#include <windows.h>

#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/process.h"
#include "desktop_guard.h"
#include "support/temp_dir.h"

namespace kaldo::test {
namespace {

class DesktopShortcutTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
  void TearDown() override { CoUninitialize(); }

  // A launcher folder with a copy of an executable in it, standing in for
  // KaldoLauncher.exe.
  std::wstring launcherExe() const {
    const std::wstring exe = dir_.sub(L"卡朵 启动器\\KaldoLauncher.exe");
    makeDirectories(dir_.sub(L"卡朵 启动器"));
    const auto self = runningProgramPath();
    EXPECT_TRUE(self.has_value());
    EXPECT_TRUE(CopyFileW(self->c_str(), exe.c_str(), FALSE));
    return exe;
  }
  std::wstring launcherDir() const { return dir_.sub(L"卡朵 启动器"); }

  TempDir dir_;
};

TEST_F(DesktopShortcutTest, WritesAShortcutToTheLauncherThatLoadsBack) {
  DesktopShortcutGuard desktop;
  const std::wstring exe = launcherExe();
  const std::wstring icon = launcherDir() + L"\\icon\\卡朵图标.ico";
  writeFile(icon, "not really an icon");

  const ShortcutResult result = createDesktopShortcut(exe, launcherDir());
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.message, "");
  ASSERT_TRUE(fileExists(desktop.shortcutPath()));

  const auto loaded = loadShortcut(desktop.shortcutPath());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->target, exe);
  EXPECT_EQ(loaded->working_directory, launcherDir());
  EXPECT_EQ(loaded->description, L"卡朵");
  EXPECT_EQ(loaded->icon_path, icon);
  EXPECT_EQ(loaded->icon_index, 0);
  EXPECT_EQ(loaded->show_command, SW_SHOWNORMAL);
}

TEST_F(DesktopShortcutTest, WithoutTheIconFileTheExecutableGivesTheIconAndASecondRunReplacesTheFirst) {
  DesktopShortcutGuard desktop;
  const std::wstring exe = launcherExe();
  writeFile(desktop.shortcutPath(), "an older file of that name");

  ASSERT_TRUE(createDesktopShortcut(exe, launcherDir()).ok);
  auto loaded = loadShortcut(desktop.shortcutPath());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->icon_path, exe);
  EXPECT_EQ(loaded->icon_index, 0);

  // The second run, now with the icon file beside the launcher.
  writeFile(launcherDir() + L"\\icon\\卡朵图标.ico", "icon");
  ASSERT_TRUE(createDesktopShortcut(exe, launcherDir()).ok);
  loaded = loadShortcut(desktop.shortcutPath());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->icon_path, launcherDir() + L"\\icon\\卡朵图标.ico");
  EXPECT_EQ(loaded->target, exe);
}

TEST_F(DesktopShortcutTest, RefusesALauncherPathThatIsNoExistingFileAndWritesNothing) {
  DesktopShortcutGuard desktop;
  DeleteFileW(desktop.shortcutPath().c_str());
  const std::wstring exe = launcherExe();
  makeDirectories(dir_.sub(L"a folder.exe"));
  struct Case {
    const char* name;
    std::optional<std::wstring> path;
  } cases[] = {
      {"absent", std::nullopt},
      {"empty", L""},
      {"relative", L"KaldoLauncher.exe"},
      {"drive-relative", L"C:KaldoLauncher.exe"},
      {"rooted without a drive", L"\\KaldoLauncher.exe"},
      {"missing file", dir_.sub(L"missing.exe")},
      {"a directory", dir_.sub(L"a folder.exe")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ShortcutResult result = createDesktopShortcut(c.path, launcherDir());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "无法获取当前启动器路径");
    EXPECT_FALSE(fileExists(desktop.shortcutPath()));
  }
  // A forward slash after the drive is as good as a backslash.
  std::wstring slashed = exe;
  slashed[2] = L'/';
  EXPECT_TRUE(createDesktopShortcut(slashed, launcherDir()).ok);
}

TEST(ShortcutReplyText, SuccessLineOrTheReasonAfterThePrefix) {
  EXPECT_EQ(shortcutReplyText(ShortcutResult{true, {}}), "桌面快捷方式“卡朵”已创建/更新。");
  EXPECT_EQ(shortcutReplyText(ShortcutResult{false, "桌面目录不是有效目录"}),
            "桌面快捷方式创建失败：桌面目录不是有效目录");
}

}  // namespace
}  // namespace kaldo::test
