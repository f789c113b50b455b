// The remembered download speed limit: which bytes count as a choice (a
// damaged file must never slow a download), the durable write, and the
// failures that leave the last choice in place.

#include "config/speed_limit_setting.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace kaldo {
namespace {

// The match is on exact bytes, not on numeric value: "05" and "+5" are refused although they equal
// 5. One LF or CR LF may follow the digits, and nothing else.
TEST(ParseSpeedLimitSetting, AcceptsExactlyTheChoices) {
  struct Case {
    // A std::string, so that the row with a NUL can carry it; its explicit length 2 keeps the
    // byte.
    const char* name;
    std::string bytes;
    // Absent means "not a choice", which must stay distinct from 0, the valid choice of no limit.
    std::optional<unsigned> value;
  } cases[] = {
      {"no limit", "0", 0u},
      {"each choice", "1", 1u},
      {"two", "2", 2u},
      {"five", "5", 5u},
      {"ten", "10", 10u},
      {"twenty", "20", 20u},
      {"line feed after", "5\n", 5u},
      {"CR LF after", "10\r\n", 10u},
      {"a number that is no choice", "3", std::nullopt},
      {"above the largest", "50", std::nullopt},
      {"leading zero", "05", std::nullopt},
      {"two zeros", "00", std::nullopt},
      {"sign", "+5", std::nullopt},
      {"negative", "-1", std::nullopt},
      {"space after", "5 ", std::nullopt},
      {"space before", " 5", std::nullopt},
      {"two line ends", "5\n\n", std::nullopt},
      {"CR alone", "5\r", std::nullopt},
      {"unit written out", "5MiB", std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF" "5", std::nullopt},
      {"NUL after", std::string("5\0", 2), std::nullopt},
      {"empty", "", std::nullopt},
      {"only a line end", "\n", std::nullopt},
      {"three digits", "100", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseSpeedLimitSetting(c.bytes), c.value);
  }
}

// Gives each test its own launcher folder without a setting file in it, so no choice carries over
// between tests.
class SpeedLimitSettingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher_dir_ = dir_.sub(L"Launcher");
    // The folder must exist before a write; the "launcher folder missing" row shows that writing
    // does not create it.
    test::makeDirectories(launcher_dir_);
  }
  // Must match the name the setting code uses, because tests read and plant the file directly.
  std::wstring settingPath() const { return launcher_dir_ + L"\\launcher-speed-limit.txt"; }

  test::TempDir dir_;
  std::wstring launcher_dir_;
};

TEST_F(SpeedLimitSettingTest, WritesEachChoiceAsItsDigitsAndReadsItBack) {
  EXPECT_EQ(readSpeedLimitSetting(launcher_dir_), 0u) << "no file is no limit";
  for (unsigned choice : kSpeedLimitChoices) {
    SCOPED_TRACE(choice);
    std::string error;
    ASSERT_TRUE(writeSpeedLimitSetting(launcher_dir_, choice, error)) << error;
    // Digits only: the parser tolerates a line end, but the writer adds none.
    EXPECT_EQ(test::readFile(settingPath()), std::to_string(choice));
    EXPECT_EQ(readSpeedLimitSetting(launcher_dir_), choice);
  }
}

TEST_F(SpeedLimitSettingTest, AFailedWriteKeepsTheLastChoice) {
  std::string error;
  // 2 differs from 0, the result for a missing or damaged file, so a lost choice would show.
  ASSERT_TRUE(writeSpeedLimitSetting(launcher_dir_, 2, error)) << error;
  struct Case {
    const char* name;
    std::wstring launcher_dir;
    unsigned choice;
    const char* message;
  } cases[] = {
      {"no such choice", launcher_dir_, 3, "限速选项无效"},
      {"launcher folder missing", dir_.sub(L"NoSuchLauncher"), 5, "无法写入限速设置"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops the message of one row from satisfying the next.
    error.clear();
    EXPECT_FALSE(writeSpeedLimitSetting(c.launcher_dir, c.choice, error));
    EXPECT_EQ(error, c.message);
    // Reads the good folder, also for the row that wrote elsewhere.
    EXPECT_EQ(readSpeedLimitSetting(launcher_dir_), 2u);
  }
}

TEST_F(SpeedLimitSettingTest, ADamagedOrOversizedFileMeansNoLimit) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {{"not a choice", "7"}, {"text", "fast"}, {"oversized", std::string(4096, '1')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(settingPath(), c.bytes);
    // The reader turns an unusable file into 0, where the parser would return no value.
    EXPECT_EQ(readSpeedLimitSetting(launcher_dir_), 0u);
  }
}

}  // namespace
}  // namespace kaldo
