#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kaldo::test {
namespace {

TEST(DoctorSha256, PrintsTheDigestOrRefuses) {
  TempDir dir;
  writeFile(dir.sub(L"abc.bin"), "abc");
  writeFile(dir.sub(L"\u5361\u6735.bin"), "");
  struct Case {
    const char* name;
    std::vector<std::wstring> args;
    const char* expected;
    unsigned long exit_code;
  } cases[] = {
      {"file", {L"sha256", dir.sub(L"abc.bin")},
       "ok sha256=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n", 0},
      {"empty file with a Chinese name", {L"sha256", dir.sub(L"\u5361\u6735.bin")},
       "ok sha256=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n", 0},
      {"missing file", {L"sha256", dir.sub(L"missing.bin")}, "refused: file could not be hashed\n", 1},
      {"folder", {L"sha256", dir.path()}, "refused: file could not be hashed\n", 1},
      {"no argument", {L"sha256"}, "", 2},
      {"two arguments", {L"sha256", L"a", L"b"}, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runProgram(builtProgram(L"kaldo-doctor.exe"), c.args);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.exit_code, c.exit_code);
  }
}

}  // namespace
}  // namespace kaldo::test
