/*
 * Checks how the update program plans its file moves, from the choice of files to the paths of
 * each move and the state written for the new build. Small builders supply the input: manifestOf
 * describes the new build, installed the previous one, and Disk answers from a table what lies at
 * a path. planFileMoves combines the three, and entriesOf reduces its plan to pairs that compare
 * in one step, order included. The later tests take single journal entries, a manifest or plain
 * paths and check what is derived from them.
 */
#include "updater/update_plan.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kaldo::updater {
namespace {

// The size 7 is relied on by the state test, whose callback accepts no other. The hash has the 64
// characters of a SHA-256 in hex, and installed uses another letter, so the old and new file of
// one path never have equal hashes.
ManifestFile file(const std::string& path) {
  ManifestFile f;
  f.relative_path = path;
  f.size_bytes = 7;
  f.sha256 = std::string(64, 'a');
  f.required = true;
  return f;
}

// The first path becomes the entry point, so the list must not be empty. The helper path is set
// even when the list does not contain that file.
Manifest manifestOf(const std::vector<std::string>& paths) {
  Manifest m;
  m.build_id = "1.1.0-b2";
  m.app_version = "1.1.0";
  m.entrypoint = paths.front();
  m.helper_path = "UpdateHelper.exe";
  for (const auto& p : paths) m.files.push_back(file(p));
  return m;
}

InstalledFile installed(const std::string& path) { return InstalledFile{path, 7, std::string(64, 'b')}; }

// The disk as a table: a path not named is missing and reached without links.
struct Disk {
  std::map<std::string, GameFileFacts> facts;
  // The lookup is exact, unlike file names on Windows, so a test that uses two spellings of a path
  // has to list both in the table.
  GameFileFacts operator()(const std::string& path) const {
    const auto it = facts.find(path);
    return it == facts.end() ? GameFileFacts{true, false, false} : it->second;
  }
};
// The flags say, in order, that the path is reached without links, that something exists there,
// and that it is a plain file.
constexpr GameFileFacts kPlain{true, true, true};
constexpr GameFileFacts kFolder{true, true, false};
constexpr GameFileFacts kBehindLink{false, false, false};

std::vector<std::pair<std::string, bool>> entriesOf(const PlanResult& plan) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& e : plan.files) {
    EXPECT_EQ(e.phase, kFilePending) << e.relative_path;
    out.emplace_back(e.relative_path, e.had_previous);
  }
  return out;
}

// Of seven previous files only data/old.pak gets an entry of its own, after the three new ones.
// Kaldo.exe is marked as having a predecessor because the table has it, while UpdateHelper.exe and
// data/new.pak are not in the table and get false.
TEST(PlanFileMoves, NewFilesFirstThenThePreviousOnesThatAreOursToMoveAway) {
  const Manifest m = manifestOf({"Kaldo.exe", "UpdateHelper.exe", "data/new.pak"});
  const std::vector<InstalledFile> previous = {
      installed("kaldo.EXE"),        // the same file in another case: replaced, not removed
      installed("data/old.pak"),     // gone from the new build: moved away
      installed("DATA/OLD.pak"),     // a case-folded duplicate of the line above
      installed(".update/state.json"),  // the workspace is never a game file
      installed("data/missing.pak"),    // not on the disk: nothing to move
      installed("data/folder"),         // a folder by that name stays
      installed("data/linked.pak"),     // behind a link: stays
  };
  const Disk disk{{{"Kaldo.exe", kPlain},
                   {"kaldo.EXE", kPlain},
                   {"data/old.pak", kPlain},
                   {"DATA/OLD.pak", kPlain},
                   {".update/state.json", kPlain},
                   {"data/folder", kFolder},
                   {"data/linked.pak", {false, true, true}}}};
  const PlanResult plan = planFileMoves(m, previous, disk);
  ASSERT_TRUE(plan.ok) << plan.message;
  EXPECT_EQ(plan.message, "");
  const std::vector<std::pair<std::string, bool>> expected = {
      {"Kaldo.exe", true}, {"UpdateHelper.exe", false}, {"data/new.pak", false}, {"data/old.pak", true}};
  EXPECT_EQ(entriesOf(plan), expected);
}

TEST(PlanFileMoves, RefusesANewFileItCannotReplaceSafely) {
  struct Case {
    const char* name;
    GameFileFacts facts;
    const char* message;
  };
  const Case cases[] = {
      {"behind a link", kBehindLink, "a game file lies behind a link: data/new.pak"},
      {"a folder in its place", kFolder, "a game file is a folder or a link: data/new.pak"},
  };
  const Manifest m = manifestOf({"Kaldo.exe", "data/new.pak"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // data/old.pak could be moved without trouble, yet the plan must come back empty: one refused
    // file leaves no partial list.
    const PlanResult plan = planFileMoves(m, {installed("data/old.pak")}, Disk{{{"data/new.pak", c.facts},
                                                                              {"data/old.pak", kPlain}}});
    EXPECT_FALSE(plan.ok);
    EXPECT_EQ(plan.message, c.message);
    EXPECT_TRUE(plan.files.empty());
  }
}

TEST(PlanFileMoves, MoreEntriesThanTheJournalHoldsRefuseThePlan) {
  std::vector<std::string> paths = {"Kaldo.exe"};
  std::vector<InstalledFile> previous;
  Disk disk;
  for (std::size_t i = 0; i < kMaxJournalFileEntries; ++i) {
    const std::string name = "old/" + std::to_string(i) + ".pak";
    previous.push_back(installed(name));
    // Each old file must be on the disk, since a missing one gets no entry and the limit would not
    // be reached.
    disk.facts[name] = kPlain;
  }
  // One new file and all previous ones but the last make exactly kMaxJournalFileEntries, which is
  // accepted. The full list below is one more and is refused.
  const PlanResult at_limit = planFileMoves(manifestOf(paths), {previous.begin(), previous.end() - 1}, disk);
  EXPECT_TRUE(at_limit.ok) << at_limit.message;
  EXPECT_EQ(at_limit.files.size(), kMaxJournalFileEntries);
  const PlanResult over = planFileMoves(manifestOf(paths), previous, disk);
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(over.message, "the update touches more files than the journal can hold");
}

TEST(MovePathsFor, TheUpdateProgramComesFromItsCopyAndRemovedFilesHaveNoSource) {
  Context ctx;
  ctx.root = L"C:\\Games\\Kaldo";
  ctx.op.operation_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ctx.manifest = manifestOf({"Kaldo.exe", "UpdateHelper.exe"});
  // The index is built from the manifest and must be filled before movePathsFor, which tells new
  // files from removed ones. placeFiles then derives the folders from the root, the operation id
  // and the build id.
  ctx.new_files = newFileIndex(ctx.manifest);
  ASSERT_TRUE(placeFiles(ctx));
  EXPECT_EQ(ctx.staging, L"C:\\Games\\Kaldo\\.update\\staging\\1.1.0-b2");
  EXPECT_EQ(ctx.old_dir, L"C:\\Games\\Kaldo\\.update\\backup\\0f8fad5b-d9cb-469f-a165-70867728950e\\old");
  EXPECT_EQ(ctx.state_path, L"C:\\Games\\Kaldo\\.update\\state.json");

  // The match ignores case: the target keeps the spelling of the entry, KALDO.exe, while the
  // source has that of the manifest, Kaldo.exe.
  const auto game = movePathsFor(ctx, JournalFileEntry{"KALDO.exe", true, kFilePending});
  ASSERT_TRUE(game);
  EXPECT_TRUE(game->is_new);
  EXPECT_EQ(game->target, L"C:\\Games\\Kaldo\\KALDO.exe");
  EXPECT_EQ(game->source, L"C:\\Games\\Kaldo\\.update\\staging\\1.1.0-b2\\Kaldo.exe");
  const auto program = movePathsFor(ctx, JournalFileEntry{"UpdateHelper.exe", false, kFilePending});
  ASSERT_TRUE(program);
  EXPECT_EQ(program->source, ctx.new_dir + L"\\UpdateHelper.exe");
  const auto removed = movePathsFor(ctx, JournalFileEntry{"data/old.pak", true, kFilePending});
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->is_new);
  EXPECT_EQ(removed->old, ctx.old_dir + L"\\data\\old.pak");
  EXPECT_EQ(removed->source, L"");
  // The byte FF never occurs in UTF-8, so this name has no wide form and the result is empty.
  EXPECT_FALSE(movePathsFor(ctx, JournalFileEntry{"bad\xFF", true, kFilePending}));
}

TEST(NewStateJson, ReadsBackAsTheInstalledStateOfTheBuild) {
  const Manifest m = manifestOf({"Kaldo.exe", "data/level1.pak"});
  const auto text = newStateJson(m);
  ASSERT_TRUE(text);
  // Accepts only the size that file() sets, so a state written with another size would not get
  // past this check.
  const InstallStateResult parsed = parseInstallState(*text, [](const std::string&, std::uint64_t size) {
    return size == 7;
  });
  ASSERT_TRUE(parsed.ok) << parsed.message;
  EXPECT_EQ(parsed.state.build_id, m.build_id);
  EXPECT_EQ(parsed.state.entrypoint, "Kaldo.exe");
  ASSERT_EQ(parsed.state.files.size(), 2u);
  EXPECT_EQ(parsed.state.files[1].relative_path, "data/level1.pak");
}

TEST(IsWorkspacePath, TheWorkspaceAndTheMarkerInAnyCase) {
  for (const char* path : {".update", ".UPDATE/journal/x.json", ".kaldo-install-root", ".Kaldo-Install-Root"}) {
    EXPECT_TRUE(isWorkspacePath(path)) << path;
  }
  // Only a whole first path component counts: a longer name such as .updates, or .update deeper in
  // the tree, is an ordinary game path.
  for (const char* path : {".updates", "data/.update", "x.update", ".kaldo-install-root2"}) {
    EXPECT_FALSE(isWorkspacePath(path)) << path;
  }
}

}  // namespace
}  // namespace kaldo::updater
