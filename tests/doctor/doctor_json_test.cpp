/*
 * Writes small documents to disk, runs the json command of kaldo-doctor.exe on them and checks the
 * verdict and exit code, then checks that wrong usage exits with 2.
 */
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kaldo::test {
namespace {

TEST(DoctorJson, PrintsWhatTheStrictReaderDecides) {
  TempDir dir;
  // The NUL case gives its length, 7 + 1 + 7 = 15 bytes, because a plain literal would end at the
  // NUL and leave a valid document. With --max 3, "[1]" just fits, while one trailing space makes
  // 4 bytes and is refused.
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::wstring> options;
    const char* expected;
    unsigned long exit_code;
  } cases[] = {
      {"strict document", R"({"a":[1,2]})", {}, "ok\n", 0},
      {"duplicate name", R"({"a":1,"a":2})", {}, "refused: duplicate key\n", 1},
      {"comment", "{} // no", {}, "refused: not strict JSON\n", 1},
      {"empty file", "", {}, "refused: not strict JSON\n", 1},
      {"NUL and garbage after the value", std::string("{\"a\":1}\0garbage", 15), {}, "refused: not strict JSON\n", 1},
      {"inside the window", "[1]", {L"--max", L"3"}, "ok\n", 0},
      {"over the window", "[1] ", {L"--max", L"3"}, "refused: not strict JSON\n", 1},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring file = dir.sub(L"doc" + std::to_wstring(i++) + L".json");
    writeFile(file, c.content);
    // The command goes first and the file last, as in json --max 3 doc5.json.
    auto args = c.options;
    args.insert(args.begin(), L"json");
    args.push_back(file);
    auto r = runProgram(builtProgram(L"kaldo-doctor.exe"), args);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.exit_code, c.exit_code);
  }
}

TEST(DoctorJson, UsageErrorsExitWithTwo) {
  for (const auto& args : std::vector<std::vector<std::wstring>>{{L"json"}, {L"json", L"--max", L"x", L"f"}, {L"nope"}}) {
    auto r = runProgram(builtProgram(L"kaldo-doctor.exe"), args);
    EXPECT_EQ(r.exit_code, 2u);
  }
}

}  // namespace
}  // namespace kaldo::test
