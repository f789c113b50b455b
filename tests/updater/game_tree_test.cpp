#include "updater/game_tree_win.h"

#include <windows.h>

#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "support/links.h"
#include "support/skip.h"
#include "support/temp_dir.h"

namespace kaldo::updater {
namespace {

using test::fileExists;
using test::readFile;
using test::writeFile;

// The tree remembers the folders it has proved, so that thousands of files
// do not walk every folder again, and holds them so that no Windows process
// can change them. A folder that a process outside Windows changes after it
// was proved must be seen at the next use.
TEST(GameTreeTest, AFolderChangedAfterItWasProvedIsSeenAtItsNextUse) {
  struct Case {
    const char* name;
    // Changes root\data; a non-empty result is a reason to skip.
    std::function<std::string(const std::wstring& root, const std::wstring& outside)> change;
    Presence probed;
    bool move_ok;
    const char* data_file;  // what root\data is afterwards: "" a folder
  } cases[] = {
      {"unchanged", [](const std::wstring&, const std::wstring&) { return std::string(); }, Presence::kFile, true, ""},
      {"a link to a folder outside in its place",
       [](const std::wstring& root, const std::wstring& outside) {
         return test::swapForUnixLink(root + L"\\data", root + L"\\data-old", outside + L"\\data");
       },
       Presence::kRefused, false, ""},
      {"renamed away",
       [](const std::wstring& root, const std::wstring&) {
         return test::moveAsUnix(root + L"\\data", root + L"\\data-old");
       },
       Presence::kMissing, true, ""},
      {"a file in its place",
       [](const std::wstring& root, const std::wstring&) {
         std::string why = test::moveAsUnix(root + L"\\data", root + L"\\data-old");
         if (why.empty()) writeFile(root + L"\\data", "plain");
         return why;
       },
       Presence::kRefused, false, "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::wstring root = dir.sub(L"Game");
    const std::wstring outside = dir.sub(L"Outside");
    writeFile(root + L"\\data\\a.bin", "game");
    writeFile(root + L"\\x.bin", "new file");
    writeFile(outside + L"\\data\\a.bin", "outside");

    GameTree tree;
    std::string error;
    ASSERT_TRUE(tree.open(root, error)) << error;
    ASSERT_EQ(tree.probe(L"data\\a.bin", error), Presence::kFile) << error;

    const std::string why = c.change(root, outside);
    if (!why.empty()) KALDO_SKIP_BECAUSE("no change from outside Windows here: " + why);

    error.clear();
    EXPECT_EQ(tree.probe(L"data\\a.bin", error), c.probed) << error;
    error.clear();
    EXPECT_EQ(tree.move(L"x.bin", L"data\\x.bin", error), c.move_ok) << error;
    if (c.move_ok) {
      EXPECT_EQ(readFile(root + L"\\data\\x.bin"), "new file");
      EXPECT_FALSE(fileExists(root + L"\\data-old\\x.bin"));
    } else {
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(readFile(root + L"\\x.bin"), "new file");
    }
    error.clear();
    if (c.probed == Presence::kRefused) {
      EXPECT_FALSE(tree.removeFile(L"data\\a.bin", error));
    }
    // Nothing outside the root was touched.
    EXPECT_EQ(readFile(outside + L"\\data\\a.bin"), "outside");
    EXPECT_FALSE(fileExists(outside + L"\\data\\x.bin"));
    if (*c.data_file) {
      EXPECT_EQ(readFile(root + L"\\data"), c.data_file);
    }
  }
}

}  // namespace
}  // namespace kaldo::updater
