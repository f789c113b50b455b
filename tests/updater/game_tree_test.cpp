#include "updater/game_tree_win.h"

#include <windows.h>

#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "support/folder_swapper.h"
#include "support/links.h"
#include "updater/update_plan.h"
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

// The update program's own writes (the kept state, its own copy, the new
// state) go to a folder the tree proved. A process outside Windows swaps
// that folder for a link to an outside folder holding a file of the same
// name: the write is refused and nothing outside changes.
TEST(GameTreeTest, TheUpdateProgramsWritesMeetAFolderSwappedForALink) {
  Context ctx;
  ctx.op.operation_id = "op-1";
  ctx.manifest.build_id = "build-2";
  const struct Case {
    const char* name;
    std::wstring Context::*place;
    const wchar_t* name_in_folder;
  } cases[] = {
      {"state.json", &Context::state_place, L"state.json"},
      {"previous-state.json", &Context::previous_state_place, L"previous-state.json"},
      {"the update program's own copy", &Context::new_place, L"UpdateHelper.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    ctx.root = dir.sub(L"Game");
    ASSERT_TRUE(placeFiles(ctx));
    const std::wstring outside = dir.sub(L"Outside");
    std::wstring place = ctx.*c.place;
    if (c.place == &Context::new_place) place += L"\\" + std::wstring(c.name_in_folder);
    const std::wstring folder = place.substr(0, place.find_last_of(L'\\'));
    writeFile(ctx.root + L"\\" + place, "as it was");
    writeFile(outside + L"\\" + c.name_in_folder, "outside");

    GameTree tree;
    std::string error;
    ASSERT_TRUE(tree.open(ctx.root, error)) << error;
    ASSERT_TRUE(tree.makeFolder(folder, error)) << error;
    const std::string why =
        test::swapForUnixLink(ctx.root + L"\\" + folder, ctx.root + L"\\" + folder + L".away", outside);
    if (!why.empty()) KALDO_SKIP_BECAUSE("no change from outside Windows here: " + why);

    EXPECT_FALSE(tree.writeDurably(place, "new bytes", error));
    EXPECT_EQ(error, "state path traverses a reparse point");
    EXPECT_EQ(readFile(outside + L"\\" + c.name_in_folder), "outside");
    EXPECT_EQ(readFile(ctx.root + L"\\" + folder + L".away\\" + c.name_in_folder), "as it was");
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW((outside + L"\\*").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    int names = 0;
    do {
      names += data.cFileName[0] != L'.';
    } while (FindNextFileW(find, &data));
    FindClose(find);
    EXPECT_EQ(names, 1) << "nothing new outside";
  }
}

// The same writes while a process outside Windows swaps their folder for a
// link to outside and back as fast as it can: each write lands in the
// folder or fails, and nothing outside changes.
TEST(GameTreeTest, TheUpdateProgramsWritesRacedByASwapperNeverReachOutside) {
  constexpr int kWrites = 150;
  Context ctx;
  ctx.op.operation_id = "op-1";
  ctx.manifest.build_id = "build-2";
  const struct Case {
    const char* name;
    std::wstring Context::*place;
    const wchar_t* name_in_folder;
  } cases[] = {
      {"state.json", &Context::state_place, L"state.json"},
      {"previous-state.json", &Context::previous_state_place, L"previous-state.json"},
      {"the update program's own copy", &Context::new_place, L"UpdateHelper.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    ctx.root = dir.sub(L"Game");
    ASSERT_TRUE(placeFiles(ctx));
    const std::wstring outside = dir.sub(L"Outside");
    std::wstring place = ctx.*c.place;
    if (c.place == &Context::new_place) place += L"\\" + std::wstring(c.name_in_folder);
    const std::wstring folder = place.substr(0, place.find_last_of(L'\\'));
    writeFile(ctx.root + L"\\" + place, "as it was");
    writeFile(outside + L"\\" + c.name_in_folder, "outside");

    GameTree tree;
    std::string error;
    ASSERT_TRUE(tree.open(ctx.root, error)) << error;
    test::FolderSwapper swapper(test::FolderSwapper::Side::kOutsideWine, {ctx.root + L"\\" + folder}, outside,
                                dir.sub(L"swapper"));
    const std::string why = swapper.start();
    if (!why.empty()) KALDO_SKIP_BECAUSE(why);
    ASSERT_TRUE(swapper.waitForFirstSwap());
    int written = 0;
    std::string first_error;
    for (int i = 0; i < kWrites; ++i) {
      error.clear();
      const bool ok = tree.writeDurably(place, "write " + std::to_string(i), error);
      written += ok;
      if (!ok && first_error.empty()) first_error = error;
    }
    const auto count = swapper.stop();
    std::printf("[          ] %s: %d of %d writes landed during %llu swaps (%s)\n", c.name, written, kWrites,
                static_cast<unsigned long long>(count.swaps), first_error.c_str());

    EXPECT_EQ(readFile(outside + L"\\" + c.name_in_folder), "outside");
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW((outside + L"\\*").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    int names = 0;
    do {
      names += data.cFileName[0] != L'.';
    } while (FindNextFileW(find, &data));
    FindClose(find);
    EXPECT_EQ(names, 1) << "nothing new outside";
    EXPECT_EQ(readFile(ctx.root + L"\\" + place).rfind(written ? "write " : "as it was", 0), 0u);
  }
}

}  // namespace
}  // namespace kaldo::updater
