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

// The update program's own writes: the kept state, its own copy, the new
// state.
struct OwnWrite {
  const char* name;
  std::wstring Context::*place;
  const wchar_t* file;
};
const OwnWrite kOwnWrites[] = {
    {"state.json", &Context::state_place, L"state.json"},
    {"previous-state.json", &Context::previous_state_place, L"previous-state.json"},
    {"the update program's own copy", &Context::new_place, L"UpdateHelper.exe"},
};

// A root with the write's file in place, beside an outside folder that holds
// a file of the same name, and the root's tree open.
struct WriteScene {
  explicit WriteScene(const OwnWrite& write) : file(write.file) {
    ctx.op.operation_id = "op-1";
    ctx.manifest.build_id = "build-2";
    ctx.root = dir.sub(L"Game");
    EXPECT_TRUE(placeFiles(ctx));
    outside = dir.sub(L"Outside");
    place = ctx.*write.place;
    if (write.place == &Context::new_place) place += L"\\" + file;
    folder = place.substr(0, place.find_last_of(L'\\'));
    writeFile(ctx.root + L"\\" + place, "as it was");
    writeFile(outside + L"\\" + file, "outside");
    std::string error;
    EXPECT_TRUE(tree.open(ctx.root, error)) << error;
  }

  void expectOutsideUnchanged() const {
    EXPECT_EQ(readFile(outside + L"\\" + file), "outside");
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

  test::TempDir dir;
  std::wstring file;
  Context ctx;
  std::wstring outside;
  std::wstring place;
  std::wstring folder;
  GameTree tree;
};

// Each write goes to a folder the tree proved. A process outside Windows
// swaps that folder for a link to outside after the proof: the write is
// refused and nothing outside changes.
TEST(GameTreeTest, TheUpdateProgramsWritesMeetAFolderSwappedForALink) {
  for (const auto& write : kOwnWrites) {
    SCOPED_TRACE(write.name);
    WriteScene scene(write);
    std::string error;
    ASSERT_TRUE(scene.tree.makeFolder(scene.folder, error)) << error;
    const std::wstring folder = scene.ctx.root + L"\\" + scene.folder;
    const std::string why = test::swapForUnixLink(folder, folder + L".away", scene.outside);
    if (!why.empty()) KALDO_SKIP_BECAUSE("no change from outside Windows here: " + why);

    EXPECT_FALSE(scene.tree.writeDurably(scene.place, "new bytes", error));
    EXPECT_EQ(error, "state path traverses a reparse point");
    EXPECT_EQ(readFile(folder + L".away\\" + scene.file), "as it was");
    scene.expectOutsideUnchanged();
  }
}

// The same writes while a process outside Windows swaps their folder for a
// link to outside and back as fast as it can: each write lands in the
// folder or fails, and nothing outside changes.
TEST(GameTreeTest, TheUpdateProgramsWritesRacedByASwapperNeverReachOutside) {
  constexpr int kWrites = 150;
  for (const auto& write : kOwnWrites) {
    SCOPED_TRACE(write.name);
    WriteScene scene(write);
    test::FolderSwapper swapper(test::FolderSwapper::Side::kOutsideWine, {scene.ctx.root + L"\\" + scene.folder},
                                scene.outside, scene.dir.sub(L"swapper"));
    const std::string why = swapper.start();
    if (!why.empty()) KALDO_SKIP_BECAUSE(why);
    ASSERT_TRUE(swapper.waitForFirstSwap());
    int written = 0;
    std::string first_error;
    for (int i = 0; i < kWrites; ++i) {
      std::string error;
      const bool ok = scene.tree.writeDurably(scene.place, "write " + std::to_string(i), error);
      written += ok;
      if (!ok && first_error.empty()) first_error = error;
    }
    const auto count = swapper.stop();
    std::printf("[          ] %s: %d of %d writes landed during %llu swaps (%s)\n", write.name, written, kWrites,
                static_cast<unsigned long long>(count.swaps), first_error.c_str());
    scene.expectOutsideUnchanged();
    EXPECT_EQ(readFile(scene.ctx.root + L"\\" + scene.place).rfind(written ? "write " : "as it was", 0), 0u);
  }
}

}  // namespace
}  // namespace kaldo::updater
