// launcher-config.json read from the disk.
#include <gtest/gtest.h>

#include <string>

#include "config/launcher_config.h"
#include "config/launcher_config_fixtures.h"
#include "support/temp_dir.h"

namespace kaldo {
namespace {

using test::validV1;

TEST(LoadLauncherConfig, ReadsTheFileWithItsDirectoryAsBase) {
  test::TempDir dir;
  Json doc = validV1();
  // A relative value shows which base is used: it must resolve beside the configuration file, not
  // against the current directory.
  doc["install_root"] = "Game";
  const std::wstring path = dir.sub(L"launcher-config.json");
  // CR LF inside the file is JSON whitespace: read raw, it still parses.
  test::writeFile(path, doc.dump(2).insert(1, "\r\n"));
  auto result = loadLauncherConfig(path);
  ASSERT_TRUE(result.ok) << result.message;
  // No Game folder is created, so loading resolves the path without requiring it to exist.
  EXPECT_EQ(result.config.install_root, dir.sub(L"Game"));
}

TEST(LoadLauncherConfig, ReportsFilesThatCannotBeRead) {
  test::TempDir dir;
  // Well above the 65,536-byte limit. The content is blank, yet the message must be about size,
  // not about JSON.
  test::writeFile(dir.sub(L"big.json"), std::string(200000, ' '));
  // A directory exists under its name but cannot be opened as a file, so it shares the message of
  // the missing file.
  test::makeDirectories(dir.sub(L"folder.json"));
  struct Case {
    const char* name;
    std::wstring path;
    std::string error;
  } cases[] = {
      {"missing file", dir.sub(L"launcher-config.json"), "launcher configuration file could not be opened"},
      {"a directory", dir.sub(L"folder.json"), "launcher configuration file could not be opened"},
      {"oversized file", dir.sub(L"big.json"), "launcher configuration exceeds its size limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = loadLauncherConfig(c.path);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, c.error);
  }
}

}  // namespace
}  // namespace kaldo
