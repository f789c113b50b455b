#pragma once
// An install root with an old build installed and a newer build staged, the
// signed envelope of the newer one, and the launcher's side of the hand-off
// played by kaldo-test-launcher, so that UpdateHelper.exe runs for real.

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/signing.h"
#include "support/temp_dir.h"

namespace kaldo::test {

struct BuildFiles {
  std::string build_id;
  std::string app_version;
  std::vector<PayloadFile> files;  // first the entry point, second the update program
};

// The build that is installed first: its update program is just bytes.
BuildFiles oldBuild();
// The newer build: the real UpdateHelper.exe and the stand-in game as its
// entry point; data/level1.pak changes, data/new.pak is added and
// data/old-only.pak of the old build is gone.
BuildFiles newBuild();

std::wstring widen(const std::string& text);  // '/' becomes '\\'


inline constexpr const char* kPlayerFile = "saves/slot1.sav";
inline constexpr const char* kPlayerBytes = "the player's own save";

struct HandoffRun {
  std::string output;         // what the test launcher printed
  bool ready = false;         // the update program signalled the event
  unsigned long helper_pid = 0;
  std::optional<unsigned long> exited_before_ready;
};

struct HelperEnd {
  bool ended = false;
  unsigned long exit_code = 0xFFFFFFFF;
};

class UpdaterFixture : public ::testing::Test {
 public:
  void SetUp() override;

  // Installs files and state.json of the build, the marker, and the player's file.
  void install(const BuildFiles& build);
  // Writes the build's files into its staged build directory.
  void stage(const BuildFiles& build);
  // The payload text, and its envelope signed with the development key.
  std::string payloadOf(const BuildFiles& build) const;
  std::wstring writeEnvelope(const std::string& envelope_text);

  std::wstring operationPath(const std::string& id) const;
  std::wstring stagedProgram(const BuildFiles& build) const;

  // kaldo-test-launcher: writes the operation (unless envelope_file is "-")
  // and hands it to the program.
  HandoffRun handOff(const std::wstring& operation_file, const std::wstring& program,
                     const std::wstring& envelope_file, const std::wstring& expected_build,
                     const std::wstring& identity = L"self");
  // Waits for the update program started by a hand-off.
  static HelperEnd waitForHelper(unsigned long pid, unsigned timeout_ms = 90000);
  // The same for a handle opened while the program surely ran: a fast apply
  // may end before its id is opened.
  static HelperEnd waitForHelper(HANDLE process, unsigned timeout_ms = 90000);

  // "old", "new" or a text that says what is wrong: every file of exactly one
  // build with its bytes, nothing else in the game folder but the player's
  // file, and state.json naming that build and reading back.
  std::string buildOnDisk() const;

  // Fresh for every test: the ready event is named after the id, and tests
  // run in parallel.
  std::string id_;
  // The stand-in launcher started by handOff (a copy elsewhere when a test
  // needs it on the C: drive).
  std::wstring launcher_program_;
  std::string second_id_;
  TempDir temp_;
  std::wstring root_;
  BuildFiles old_;
  BuildFiles new_;
};

}  // namespace kaldo::test
