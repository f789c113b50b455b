// What the player reads about the result of the last update.

#include "update/update_history.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kaldo {
namespace {

TEST(OutcomeText, NamesTheFileAnotherProgramHeldWhenTheUpdateRolledBackForIt) {
  struct Case {
    const char* name;
    std::int32_t exit_code;
    std::string result_error;
    std::optional<std::string> text;
  };
  const std::string held = R"(C:\Games\Kaldo\.update\staging\b2\data\new.pak is held by another program)";
  const Case cases[] = {
      {"rolled back for a held file", 20, held,
       "上次更新未完成：另一个程序占用了文件 C:\\Games\\Kaldo\\.update\\staging\\b2\\data\\new.pak，"
       "游戏已恢复到之前的版本"},
      {"rolled back for another reason", 20, "could not move a to b (Win32 5)",
       "上次更新未完成，游戏已恢复到之前的版本"},
      {"the held text alone names no file", 20, " is held by another program", "上次更新未完成，游戏已恢复到之前的版本"},
      {"held, but the rollback failed too", 22, held + "; rollback failed: cannot check x: Win32 5",
       "上次更新失败，且未能完全恢复之前的版本"},
      {"completed", 0, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateOperation operation;
    operation.has_result = true;
    operation.exit_code = c.exit_code;
    operation.result_error = c.result_error;
    EXPECT_EQ(outcomeText(operation), c.text);
  }
}

}  // namespace
}  // namespace kaldo
