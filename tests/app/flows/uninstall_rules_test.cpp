// The texts the player reads about the uninstall.

#include "app/flows/uninstall.h"

#include <gtest/gtest.h>

#include <string>


namespace kaldo::test {
namespace {

// Pins the texts of the uninstall by calling the text functions directly and comparing whole
// strings, so a changed word, line break or count fails. No window or install directory is
// involved.
TEST(UninstallTexts, TheConfirmationNamesTheVersionAndTheDirectory) {
  const std::wstring expected =
      L"将彻底卸载 1.2.3。\n\n游戏安装目录：\nD:\\Games\\卡朵\n\n"
      L"该目录内的全部内容都会永久删除，包括游戏文件、.update、存档、配置、日志和自行放入的文件。\n"
      L"游戏安装目录本身会保留为空目录；启动器和桌面快捷方式会保留。\n\n此操作无法恢复，确定继续吗？";
  EXPECT_EQ(uninstallConfirmationText(L"1.2.3", L"D:\\Games\\卡朵"), expected);

  InstallState installed;
  installed.app_version = "1.2.3";
  EXPECT_EQ(uninstallVersionLabel(installed), L"1.2.3");
  // The byte 0xFF cannot occur in UTF-8, so this version cannot be shown and the label falls back.
  // Having no state at all gives a different label.
  installed.app_version = "1.\xFF.3";
  EXPECT_EQ(uninstallVersionLabel(installed), L"未知版本");
  EXPECT_EQ(uninstallVersionLabel(std::nullopt), L"未完成或残留安装");
}

TEST(UninstallTexts, AFailedRemovalCountsTheDeletedFilesOnlyWhenThereAreAny) {
  struct Case {
    const char* name;
    // Zero leaves the count out of the text. The last case is 2 to the power 32: cut to 32 bits it
    // would become 0 and wrongly produce the text without a count.
    std::uint64_t deleted;
    std::string expected;
  } cases[] = {
      {"none deleted", 0, "游戏卸载未完成：install file could not be deleted (Win32 5)"},
      {"one deleted", 1, "游戏卸载未完成（已删除 1 个文件）：install file could not be deleted (Win32 5)"},
      {"twelve deleted", 12, "游戏卸载未完成（已删除 12 个文件）：install file could not be deleted (Win32 5)"},
      {"many deleted", 4294967296ull,
       "游戏卸载未完成（已删除 4294967296 个文件）：install file could not be deleted (Win32 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemovalResult removal;
    removal.deleted_files = c.deleted;
    removal.message = "install file could not be deleted (Win32 5)";
    EXPECT_EQ(uninstallFailureText(removal), c.expected);
  }
}

}  // namespace
}  // namespace kaldo::test
