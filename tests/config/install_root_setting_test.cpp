/*
 * Tests the text file in the launcher folder that stores the chosen game folder: the framing
 * tolerated around the path, the paths accepted and the replacement of an older choice. Tests
 * either put raw bytes at settingPath() and read them back through readInstallRootSetting, or call
 * writeInstallRootSetting and compare the bytes on disk. An unusable setting reads as absent
 * without an error text, whereas a failed write returns false and fills in a message. The
 * temporary file used for a write must not remain.
 */
#include "config/install_root_setting.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "support/fixture_drives.h"
#include "support/temp_dir.h"

namespace kaldo {
namespace {

// value() throws when the text has no UTF-8 form, so a broken path fails the test instead of being
// written.
std::string utf8(const std::wstring& wide) { return wideToUtf8(wide).value(); }

class InstallRootSettingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher_dir_ = dir_.sub(L"Launcher");
    // The two non-ASCII characters take three bytes each in UTF-8, so a reader or writer using
    // another encoding would miss this folder.
    game_dir_ = dir_.sub(L"Games\\\u5361\u6735");
    test::makeDirectories(launcher_dir_);
    test::makeDirectories(game_dir_);
  }
  std::wstring settingPath() const { return launcher_dir_ + L"\\launcher-install-root.txt"; }
  // Any "<setting>.tmp.*" left beside the setting.
  bool hasTemporary() const {
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW((settingPath() + L".tmp.*").c_str(), &data);
    // No match is reported as an invalid handle, which must not be passed to FindClose.
    if (find == INVALID_HANDLE_VALUE) return false;
    FindClose(find);
    return true;
  }

  test::TempDir dir_;
  std::wstring launcher_dir_;
  std::wstring game_dir_;
};

TEST(StripInstallRootSettingFraming, DropsOnlyTheToleratedFraming) {
  // Some literals are split after \xBF because a hex escape would otherwise swallow the C that
  // follows. In the row with a space before the mark, the mark is not at offset 0: the space goes
  // and the mark stays.
  struct Case {
    const char* name;
    std::string bytes;
    std::string rest;
  } cases[] = {
      {"bare", "C:\\Games", "C:\\Games"},
      {"CR LF after", "C:\\Games\r\n", "C:\\Games"},
      {"mixed run after", "C:\\Games \t\r\n\n ", "C:\\Games"},
      {"BOM and spaces before", "\xEF\xBB\xBF  \tC:\\Games", "C:\\Games"},
      {"line feed before is kept", "\nC:\\Games", "\nC:\\Games"},
      {"BOM only", "\xEF\xBB\xBF", ""},
      {"BOM not at the start is kept", " \xEF\xBB\xBF" "C:\\x", "\xEF\xBB\xBF" "C:\\x"},
      {"two BOMs: only the first goes", "\xEF\xBB\xBF\xEF\xBB\xBF" "C:\\x", "\xEF\xBB\xBF" "C:\\x"},
      {"inner spaces kept", "C:\\My Games", "C:\\My Games"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stripInstallRootSettingFraming(c.bytes), c.rest);
  }
}

TEST_F(InstallRootSettingTest, ReadsAcceptedFramings) {
  const std::string path = utf8(game_dir_);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"bare path", path},
      {"path and CR LF", path + "\r\n"},
      {"BOM and spaces before", "\xEF\xBB\xBF  " + path},
      {"not yet normal", utf8(dir_.sub(L"Games\\.\\\u5361\u6735"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(settingPath(), c.bytes);
    auto setting = readInstallRootSetting(launcher_dir_);
    ASSERT_TRUE(setting.has_value());
    // The last row's "\.\" is folded away, so all four spellings give the same path.
    EXPECT_EQ(*setting, game_dir_);
  }
}

TEST_F(InstallRootSettingTest, TreatsUnusableFilesAsAbsent) {
  const std::string path = utf8(game_dir_);
  // The 32,769-byte row is a good path padded with spaces that would be stripped, so only its size
  // can refuse it. In the UTF-8 row \xC3 opens a two-byte sequence that never ends. The volume
  // root exists and is absolute, but is still not taken as a game folder.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"line feed first", "\n" + path},
      {"empty file", ""},
      {"32,769 bytes", path + std::string(32769 - path.size(), ' ')},
      {"invalid UTF-8", path + "\xC3"},
      {"relative path", "Games\\Kaldo"},
      {"directory that no longer exists", path + "-gone"},
      {"only a byte order mark", "\xEF\xBB\xBF"},
      {"a volume root", "C:\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(settingPath(), c.bytes);
    EXPECT_FALSE(readInstallRootSetting(launcher_dir_).has_value());
  }
  DeleteFileW(settingPath().c_str());
  EXPECT_FALSE(readInstallRootSetting(launcher_dir_).has_value()) << "missing file";
}

TEST_F(InstallRootSettingTest, IgnoresDirectoriesOnDrivesThatAreNotFixedDisks) {
  for (auto kind : {test::DriveKind::kNetwork, test::DriveKind::kRemovable}) {
    SCOPED_TRACE(test::driveKindName(kind));
    const auto drive = test::fixtureDrive(kind);
    // Not every machine can supply such a drive. Printing and continuing, rather than skipping the
    // test, lets the other kind still run.
    if (!drive.problem.empty()) {
      std::printf("[  SKIP    ] %s drive: %s\n", test::driveKindName(kind), drive.problem.c_str());
      continue;
    }
    test::DriveFolder folder(drive.root);
    ASSERT_FALSE(folder.path().empty());
    const std::wstring remote_game = folder.path() + L"\\Kaldo";
    // The folder really exists, so the kind of drive is what makes the setting absent.
    test::makeDirectories(remote_game);
    test::writeFile(settingPath(), utf8(remote_game));
    EXPECT_FALSE(readInstallRootSetting(launcher_dir_).has_value());
  }
}

TEST_F(InstallRootSettingTest, AcceptsTheLargestFramedFile) {
  const std::string path = utf8(game_dir_);
  // Exactly 32,768 bytes, one below the refused size. The limit counts the bytes as stored, before
  // the line feeds are stripped.
  test::writeFile(settingPath(), path + std::string(32768 - path.size(), '\n'));
  EXPECT_EQ(readInstallRootSetting(launcher_dir_), game_dir_);
}

TEST_F(InstallRootSettingTest, WritesTheNormalFormWithoutTerminator) {
  std::string error;
  // The folder x is never created: "x\.." is folded as text before the path is stored.
  ASSERT_TRUE(writeInstallRootSetting(launcher_dir_, dir_.sub(L"Games\\x\\..\\\u5361\u6735"), error)) << error;
  EXPECT_EQ(test::readFile(settingPath()), utf8(game_dir_));
  EXPECT_EQ(readInstallRootSetting(launcher_dir_), game_dir_);
  EXPECT_FALSE(hasTemporary());

  // A second choice replaces the first.
  const std::wstring other = dir_.sub(L"Other");
  test::makeDirectories(other);
  ASSERT_TRUE(writeInstallRootSetting(launcher_dir_, other, error)) << error;
  EXPECT_EQ(test::readFile(settingPath()), utf8(other));
}

TEST_F(InstallRootSettingTest, ReportsEachWriteFailure) {
  std::string error;
  // Half of a surrogate pair has no UTF-8 encoding, so this fails before anything could be stored.
  const std::wstring lone_surrogate = game_dir_ + std::wstring(1, wchar_t(0xD800));
  EXPECT_FALSE(writeInstallRootSetting(launcher_dir_, lone_surrogate, error));
  EXPECT_EQ(error, "安装路径无法编码为 UTF-8");

  EXPECT_FALSE(writeInstallRootSetting(dir_.sub(L"NoSuchLauncher"), game_dir_, error));
  EXPECT_EQ(error, "无法写入安装路径设置");
}

TEST_F(InstallRootSettingTest, KeepsTheOldSettingWhenTheTargetIsLocked) {
  std::string error;
  ASSERT_TRUE(writeInstallRootSetting(launcher_dir_, game_dir_, error)) << error;
  // Open without delete sharing: the replacement must fail.
  HANDLE held = CreateFileW(settingPath().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // The new folder exists, which leaves the held handle as the reason for the failure.
  const std::wstring other = dir_.sub(L"Other");
  test::makeDirectories(other);
  EXPECT_FALSE(writeInstallRootSetting(launcher_dir_, other, error));
  EXPECT_EQ(error, "无法原子替换安装路径设置");
  CloseHandle(held);
  // A failed replacement must clean up its temporary file and leave the earlier choice readable.
  EXPECT_FALSE(hasTemporary());
  EXPECT_EQ(readInstallRootSetting(launcher_dir_), game_dir_);
}

}  // namespace
}  // namespace kaldo
