/*
 * Checks the parts of the hand-off to the update program: its command line, the recognition of x64
 * images, the check of the staged program, the launcher's identity and the ready handshake. The
 * image tests write small hand-made headers, and the staged program tests alter a real image or
 * the manifest that describes it. The handshake tests first obtain a StagedProgram from
 * checkStagedProgram and hold it while runReadyHandshake starts the program and waits for its
 * signal, its exit or the time limit. The started program answers through a report file named in
 * its environment. Time limits run mostly on a fake clock.
 */
#include "update/update_handoff.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <filesystem>

#include "base/clock.h"
#include "base/path_rules.h"
#include "base/win_path.h"
#include "base/text.h"
#include "support/fixture_drives.h"
#include "support/links.h"
#include "support/process.h"
#include "support/skip.h"
#include "support/temp_dir.h"
#include "support/update_program.h"
#include "update/diagnostic_log.h"
#include "update/update_operation.h"
#include "update/update_workspace.h"

namespace kaldo {
namespace {

using test::ScopedEnvironmentVariable;

// Failure messages print paths through this, so unconvertible text gives a marker rather than an
// error of its own.
std::string utf8(const std::wstring& text) { return wideToUtf8(text).value_or("<not UTF-16>"); }

// Pins the exact text: one space between the parts, quotes around both paths and none around the
// option.
TEST(UpdateProgramCommandLine, IsTheQuotedProgramTheOptionAndTheQuotedOperationFile) {
  EXPECT_EQ(updateProgramCommandLine(LR"(C:\G\.update\staging\7\UpdateHelper.exe)", LR"(C:\G\.update\journal\X.json)"),
            LR"("C:\G\.update\staging\7\UpdateHelper.exe" --request "C:\G\.update\journal\X.json")");
}

// ---------------------------------------------------------------- image header

// The 64 bytes of a DOS header naming the offset of the PE header.
std::string dosHeader(std::uint32_t offset) {
  std::string bytes(64, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  // The offset is stored at bytes 60 to 63 with the lowest byte first: 128 becomes 80 00 00 00,
  // and 0x01000001 becomes 01 00 00 01 in hexadecimal.
  for (int i = 0; i < 4; ++i) bytes[60 + i] = static_cast<char>((offset >> (8 * i)) & 0xFF);
  return bytes;
}

// A DOS header and the signature at the offset it names (offset >= 64).
std::string peHeader(std::uint32_t offset, std::string_view signature) {
  std::string bytes = dosHeader(offset);
  // Fills the gap up to the signature with zeros. For offset 64 nothing is added; a smaller offset
  // would cut the DOS header off, hence the limit in the comment above.
  bytes.resize(offset, '\0');
  bytes += signature;
  return bytes;
}

// The length must be given, because the literal contains zero bytes and would otherwise end after
// "PE". The last two bytes are the machine 0x8664, low byte first.
const std::string kX64Signature("PE\0\0\x64\x86", 6);

// Each case is written to a file, since isX64PeImage takes a path. The negative cases change one
// part of an otherwise good header: the machine, the signature, the offset or the length.
TEST(IsX64PeImage, ReadsTheDosHeaderOffsetAndTheMachine) {
  struct Case {
    const char* name;
    std::string bytes;
    bool expected;
  };
  // Some sizes to keep in mind: the cut signature makes a file of 69 bytes, one short of the 70
  // that offset 64 needs. With offset 4096 and no signature the file ends exactly where the header
  // should begin. The case with offset 0x01000001 is not padded, so the test need not write 16
  // MiB.
  const Case cases[] = {
      {"x64 image", peHeader(64, kX64Signature), true},
      {"x64 image with more after the header", peHeader(128, kX64Signature + "rest of the image"), true},
      {"32-bit x86 machine 0x014C", peHeader(64, std::string("PE\0\0\x4c\x01", 6)), false},
      {"ARM64 machine 0xAA64", peHeader(64, std::string("PE\0\0\x64\xaa", 6)), false},
      {"machine bytes swapped", peHeader(64, std::string("PE\0\0\x86\x64", 6)), false},
      {"not PE\\0\\0", peHeader(64, std::string("PE\0\1\x64\x86", 6)), false},
      {"signature cut after 5 bytes", peHeader(64, std::string("PE\0\0\x64", 5)), false},
      {"offset at the end of the file", peHeader(4096, ""), false},
      {"offset 0x01000001 refused unread", dosHeader(0x01000001) + kX64Signature, false},
      {"no MZ", "ZM" + peHeader(64, kX64Signature).substr(2), false},
      {"63 bytes", peHeader(64, kX64Signature).substr(0, 63), false},
      {"empty file", "", false},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring path = dir.sub(L"image.exe");
    test::writeFile(path, c.bytes);
    EXPECT_EQ(isX64PeImage(path), c.expected);
  }
  // A missing file and a directory give a plain false, like a file with the wrong content. The
  // real program at the end guards against a reader that only understands the hand-made headers.
  EXPECT_FALSE(isX64PeImage(dir.sub(L"missing.exe")));
  EXPECT_FALSE(isX64PeImage(dir.path()));
  EXPECT_TRUE(isX64PeImage(test::testUpdateProgramPath()));
}

// The limit itself is still accepted. The file is kMaxPeHeaderOffset + 6 bytes long, so it ends
// right after the machine field and nothing beyond that may be needed.
TEST(IsX64PeImage, AcceptsTheHeaderAtTheLargestAllowedOffset) {
  test::TempDir dir;
  const std::wstring path = dir.sub(L"large.exe");
  test::writeFile(path, peHeader(kMaxPeHeaderOffset, kX64Signature));
  EXPECT_TRUE(isX64PeImage(path));
}

// ---------------------------------------------------------------- staged program check

// The 32-bit/x64 machine field of a real image, for a staged program that is
// exactly what its manifest entry describes except for the machine.
std::string withMachine(std::string image, std::uint16_t machine) {
  // Only the first 64 bytes are needed to find the PE header, whose place differs from one real
  // image to another.
  const auto offset = peHeaderOffset(image.substr(0, 64));
  // Six bytes must fit behind the offset, four for the signature and two for the machine.
  // Otherwise the failure is recorded and the image returned as it was, so the writes below stay
  // inside the string.
  if (!offset || *offset + 6 > image.size()) {
    ADD_FAILURE() << "the test update program has no PE header";
    return image;
  }
  // The machine follows the four signature bytes, low byte first: 0x014C is written as 4C 01.
  image[*offset + 4] = static_cast<char>(machine & 0xFF);
  image[*offset + 5] = static_cast<char>(machine >> 8);
  return image;
}

// Overwrites only the offset field; the real PE header stays where it was, but the file no longer
// points to it. The image must have at least 64 bytes, as nothing here checks its length.
std::string withHeaderOffset(std::string image, std::uint32_t offset) {
  for (int i = 0; i < 4; ++i) image[60 + i] = static_cast<char>((offset >> (8 * i)) & 0xFF);
  return image;
}

// Builds a manifest whose helper entry fits the given bytes in size and digest, so that a test can
// describe a spoiled image as exactly what was signed. helper_path stays "UpdateHelper.exe" even
// when relative_path differs, which gives a manifest with no entry for its own helper.
Manifest manifestDescribing(std::string_view helper_bytes, bool required = true,
                            const std::string& relative_path = "UpdateHelper.exe") {
  Manifest manifest;
  manifest.build_id = "build-1";
  manifest.platform = "Windows";
  manifest.channel = "stable";
  manifest.entrypoint = "Kaldo.exe";
  manifest.helper_path = "UpdateHelper.exe";
  // An unrelated entry comes first, so the helper has to be found by its path and not by its
  // position. The size 12 is the length of "game program".
  manifest.files.push_back({test::testFileId(0), "Kaldo.exe", 12, test::sha256Hex("game program"), true, "/x"});
  manifest.files.push_back(
      {test::testFileId(1), relative_path, helper_bytes.size(), test::sha256Hex(helper_bytes), required, "/y"});
  return manifest;
}

// Prepares the staging folder and the bytes of a real program but leaves program_ unwritten, so
// each test decides what lies at that path.
class StagedProgramCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.sub(L"Game");
    staging_ = root_ + L"\\.update\\staging\\build-1";
    program_ = staging_ + L"\\UpdateHelper.exe";
    image_ = test::testUpdateProgramBytes();
    test::makeDirectories(staging_);
  }

  test::TempDir dir_;
  std::wstring root_, staging_, program_;
  std::string image_;
};

// Each row pairs the bytes on disk with a manifest, and both flows must give the same answer for
// it.
TEST_F(StagedProgramCheck, AcceptsOnlyTheSignedX64Program) {
  // This image and the next get a manifest made from their own altered bytes. Size and digest then
  // match, and only the look into the header is left to refuse them.
  const std::string x86 = withMachine(image_, 0x014C);
  const std::string far_header = withHeaderOffset(image_, 0x01000001);
  std::string other = image_;
  // Flips a single bit in the middle, which keeps the size and changes only the digest.
  other[other.size() / 2] ^= 0x01;
  struct Case {
    const char* name;
    std::string on_disk;
    Manifest manifest;
    bool expected;
  };
  // In the last row the file name on disk does match helper_path; only the manifest entry is
  // spelled in lower case. Windows would treat both spellings as one file, so the refusal has to
  // come from an exact comparison of the manifest paths.
  const Case cases[] = {
      {"the signed program", image_, manifestDescribing(image_), true},
      {"one byte short", image_.substr(0, image_.size() - 1), manifestDescribing(image_), false},
      {"one byte longer", image_ + "x", manifestDescribing(image_), false},
      {"same size, other digest", other, manifestDescribing(image_), false},
      {"entry not required", image_, manifestDescribing(image_, false), false},
      {"32-bit image exactly as signed", x86, manifestDescribing(x86), false},
      {"header offset above the limit exactly as signed", far_header, manifestDescribing(far_header), false},
      {"no entry named like helper_path (case differs)", image_, manifestDescribing(image_, true, "updatehelper.exe"),
       false},
  };
  for (const Case& c : cases) {
    for (const HandoffFlow flow : {HandoffFlow::Apply, HandoffFlow::Repair}) {
      SCOPED_TRACE(std::string(c.name) + (flow == HandoffFlow::Apply ? " (apply)" : " (repair)"));
      test::writeFile(program_, c.on_disk);
      // The returned StagedProgram is a temporary that ends with this statement. Kept longer, it
      // would hold the file, and writing the next case's bytes over it would fail.
      EXPECT_EQ(checkStagedProgram(root_, c.manifest, program_, flow).has_value(), c.expected);
    }
  }
}

// First nothing lies at program_, then a directory does. The directory is removed at the end of
// each round, so that the second flow starts with the missing file again.
TEST_F(StagedProgramCheck, RefusesAMissingProgramAndADirectory) {
  const Manifest manifest = manifestDescribing(image_);
  for (const HandoffFlow flow : {HandoffFlow::Apply, HandoffFlow::Repair}) {
    SCOPED_TRACE(flow == HandoffFlow::Apply ? "apply" : "repair");
    EXPECT_FALSE(checkStagedProgram(root_, manifest, program_, flow));
    test::makeDirectories(program_);
    EXPECT_FALSE(checkStagedProgram(root_, manifest, program_, flow));
    RemoveDirectoryW(program_.c_str());
  }
}

TEST_F(StagedProgramCheck, RefusesAProgramReachedThroughALink) {
  const Manifest manifest = manifestDescribing(image_);
  const std::wstring elsewhere = dir_.sub(L"elsewhere");
  // The program behind the link has the right bytes, so its content gives no reason to refuse it.
  test::writeFile(elsewhere + L"\\UpdateHelper.exe", image_);
  const std::wstring linked_staging = root_ + L"\\.update\\staging\\build-2";
  const std::string reason = test::makeDirectoryLink(elsewhere, linked_staging);
  if (!reason.empty()) KALDO_SKIP_BECAUSE(reason);
  // Makes sure that the file can be reached through the link; otherwise the refusals below might
  // only mean a missing file.
  ASSERT_TRUE(test::fileExists(linked_staging + L"\\UpdateHelper.exe"));
  for (const HandoffFlow flow : {HandoffFlow::Apply, HandoffFlow::Repair}) {
    SCOPED_TRACE(flow == HandoffFlow::Apply ? "apply" : "repair");
    EXPECT_FALSE(checkStagedProgram(root_, manifest, linked_staging + L"\\UpdateHelper.exe", flow));
  }
}

// The file matches its manifest entry in name, size and digest, but it lies beside the Game folder
// and not below its update root.
TEST_F(StagedProgramCheck, RefusesAProgramOutsideTheUpdateRoot) {
  const Manifest manifest = manifestDescribing(image_);
  const std::wstring outside = dir_.sub(L"UpdateHelper.exe");
  test::writeFile(outside, image_);
  EXPECT_FALSE(checkStagedProgram(root_, manifest, outside, HandoffFlow::Apply));
  EXPECT_FALSE(checkStagedProgram(root_, manifest, outside, HandoffFlow::Repair));
}

// ---------------------------------------------------------------- launcher identity

TEST(CurrentLauncherProcess, IsThisProgramWithItsCreationTime) {
  const LauncherProcess self = currentLauncherProcess();
  // Compared as paths and not as strings, because the same file can be spelled in more than one
  // way.
  EXPECT_TRUE(isSamePath(self.image_path, test::builtProgram(L"kaldo_update_tests.exe"))) << utf8(self.image_path);
  EXPECT_EQ(self.pid, GetCurrentProcessId());
  FILETIME now_time{};
  GetSystemTimeAsFileTime(&now_time);
  // FILETIME holds one 64-bit count of 100 ns steps in two halves. The upper half is widened
  // before the shift, since shifting a 32-bit value by 32 is undefined.
  const std::uint64_t now = (static_cast<std::uint64_t>(now_time.dwHighDateTime) << 32) | now_time.dwLowDateTime;
  // Both values are unsigned, so a creation time later than now would make the difference below
  // wrap to a huge number; this check gives that case its own message.
  EXPECT_LE(self.creation_time_100ns, now);
  // One hour is 3600 s times 10,000,000 steps, or 36,000,000,000. The bound also catches a
  // creation time of 0, which would lie centuries back.
  EXPECT_LT(now - self.creation_time_100ns, 3600ull * 10000000ull) << "created more than an hour ago";
}

// ---------------------------------------------------------------- ready handshake

// A staged test update program in an install root whose name needs quoting,
// with its report file and a record of every program it left running.
class ReadyHandshake : public ::testing::Test {
 protected:
  // The spaces in the root and the build folder make the quoting matter, and the Chinese
  // characters do the same for the conversion of the paths.
  void SetUp() override {
    root_ = dir_.sub(L"My Game 卡朵");
    program_ = root_ + L"\\.update\\staging\\build 1\\UpdateHelper.exe";
    // Tests run in parallel processes that share the event namespace: each
    // needs its own operation id.
    id_ = newOperationId().value_or("");
    // When no id could be made, id_ is empty and fails here. A fatal failure in SetUp keeps the
    // test body from running with unusable paths.
    ASSERT_TRUE(isOperationId(id_));
    // The journal path, the document written below and the event name all come from id_, so they
    // have to change together.
    operation_file_ = journalPathFor(root_, id_);
    report_ = dir_.sub(L"report.txt");
    image_ = test::testUpdateProgramBytes();
    test::writeFile(program_, image_);
    test::writeFile(operation_file_, operationDocument(id_));
  }
  // Looks only at the last report. A test that starts several lingering programs has to end the
  // earlier ones itself before it deletes their reports.
  void TearDown() override {
    // A program that never signals is left running by the launcher, not by the test.
    const auto report = test::readUpdateProgramReport(report_);
    if (auto it = report.find("pid"); it != report.end()) {
      test::terminateProcessIfImage(std::stoul(it->second), program_);
    }
  }

  // An operation that is already under way, in state APPLYING at revision 4 and without a result.
  // The handshake tests write it directly, so they need neither a manifest cache nor a launcher
  // file.
  static std::string operationDocument(std::string_view id) {
    return std::string(R"({"journal":{"files":[],"last_error":null,"revision":4,"state":"APPLYING"},)") +
           R"("request":{"created_at_utc":"","expected_current_build_id":null,"install_id":"default",)" +
           R"("operation_id":")" + std::string(id) +
           R"(","parent_process":{"creation_time_100ns":"1","image_sha256":")" + std::string(64, 'a') +
           R"(","pid":1},"target_manifest_envelope":{}},"result":null,"schema_version":3})";
  }

  // The staged program as the check holds it; a failed check fails the test.
  std::optional<StagedProgram> checked(HandoffFlow flow) {
    // The manifest is made from image_, not from the file. A test that wants another program must
    // change image_ and program_ together, or the check refuses it.
    auto program = checkStagedProgram(root_, manifestDescribing(image_), program_, flow);
    if (!program) ADD_FAILURE() << "the staged program check refused " << utf8(program_);
    return program;
  }

  // The short form for tests that need only a time limit or a hook. It fills a HandoffOptions and
  // calls the overload below, which does the work.
  HandoffResult handshake(HandoffFlow flow, const std::wstring& mode, std::uint32_t timeout_ms = 10000,
                          std::optional<std::string> id = std::nullopt,
                          const std::function<void()>& before_start = {}) {
    HandoffOptions options;
    options.handshake_timeout_ms = timeout_ms;
    options.before_start = before_start;
    return handshake(flow, mode, options, std::move(id));
  }
  // Sets the program's environment, checks the staged program and runs the handshake with the
  // result. Both variables stay set until the return, as the started program inherits them.
  HandoffResult handshake(HandoffFlow flow, const std::wstring& mode, const HandoffOptions& options,
                          std::optional<std::string> id = std::nullopt) {
    ScopedEnvironmentVariable report(test::kUpdateProgramReportVariable, report_);
    ScopedEnvironmentVariable behaviour(test::kUpdateProgramModeVariable, mode);
    // Held in a local until the function returns, so the file stays held from its check through
    // its start. The tests that try to replace the program in between depend on this.
    const auto program = checked(flow);
    if (!program) return {false, "not checked"};
    HandoffResult result = runReadyHandshake(id.value_or(id_), *program, operation_file_, root_, flow, options);
    // Only a success needs the wait. After an early exit the program is gone already, and after a
    // time limit it is meant to keep running.
    if (result.ok) waitForSignalledProgramToEnd();
    return result;
  }

  // The pid a started program reports once it runs; 0 when no report came
  // within 30 s. A handshake that ends on its time limit does not wait for
  // the program to have written it.
  std::uint32_t reportedPid() const {
    // Polls on the system's tick count and not on the clock in HandoffOptions, which may be a fake
    // one that stands still.
    for (const ULONGLONG deadline = GetTickCount64() + 30000; GetTickCount64() < deadline; Sleep(10)) {
      const auto report = test::readUpdateProgramReport(report_);
      if (auto it = report.find("pid"); it != report.end()) return std::stoul(it->second);
    }
    return 0;
  }

  // A program that signalled still holds the ready event until it exits; the
  // next handshake of the same test would find the event name taken.
  void waitForSignalledProgramToEnd() {
    const auto report = test::readUpdateProgramReport(report_);
    const auto it = report.find("pid");
    if (it == report.end()) return;
    // SYNCHRONIZE is the only right that waiting needs. If the process cannot be opened, it has
    // normally ended already and the function simply returns.
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(it->second)));
    if (process == nullptr) return;
    // The result is not checked: a program still alive after 10 s would show up in the next
    // handshake, which would find its event name taken.
    WaitForSingleObject(process, 10000);
    CloseHandle(process);
  }

  test::TempDir dir_;
  std::string id_;
  std::wstring root_, program_, operation_file_, report_;
  std::string image_;  // the staged program's bytes, as its manifest entry describes them
};

TEST_F(ReadyHandshake, StartsTheProgramWithTheQuotedCommandLineInTheInstallRoot) {
  const HandoffResult result = handshake(HandoffFlow::Apply, test::kUpdateProgramSignals);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.message, "");
  const auto report = test::readUpdateProgramReport(report_);
  // The command line is compared as the program received it, and the request below it as the
  // program parsed it. Together they show that the quotes keep a path with spaces in one argument.
  EXPECT_EQ(report.at("command_line"), "\"" + utf8(program_) + "\" --request \"" + utf8(operation_file_) + "\"");
  EXPECT_EQ(report.at("request"), utf8(operation_file_));
  EXPECT_EQ(report.at("current_directory"), utf8(root_));
  EXPECT_EQ(report.at("operation_id"), id_);
}

TEST_F(ReadyHandshake, ReportsAProgramThatExitsFirstWithItsExitCode) {
  struct Case {
    const char* name;
    HandoffFlow flow;
    std::wstring mode;
    std::string expected;
  };
  // Exit codes are printed as unsigned decimals: 0xC0000005 is 3221225477, where a signed value
  // would give -1073741819. Code 0 is a failure too, because what counts is that the program ended
  // before it signalled.
  const Case cases[] = {
      {"apply, code 3", HandoffFlow::Apply, test::updateProgramExitsWith(3),
       "UpdateHelper.exe 在准备完成前退出，退出码 3"},
      {"apply, exit code 0xC0000005", HandoffFlow::Apply, test::updateProgramExitsWith(0xC0000005),
       "UpdateHelper.exe 在准备完成前退出，退出码 3221225477"},
      {"apply, code 0 without signalling", HandoffFlow::Apply, test::updateProgramExitsWith(0),
       "UpdateHelper.exe 在准备完成前退出，退出码 0"},
      {"repair, code 2", HandoffFlow::Repair, test::updateProgramExitsWith(2),
       "UpdateHelper.exe 在修复握手前退出，退出码 2"},
      {"repair, exit code 0xC0000005", HandoffFlow::Repair, test::updateProgramExitsWith(0xC0000005),
       "UpdateHelper.exe 在修复握手前退出，退出码 3221225477"},
      {"apply, a real access violation", HandoffFlow::Apply, test::kUpdateProgramCrashes,
       "UpdateHelper.exe 在准备完成前退出，退出码 3221225477"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On a clock that does not move the time limit never passes: only the
    // program's exit ends the wait, however long a crash takes to be
    // reported on a loaded machine.
    FakeClock clock;
    HandoffOptions options;
    options.clock = &clock;
    // The handshake runs on its own thread so that this one can watch it in real time. It uses
    // clock, options and the case by reference, and pending.get() ends it before they go out of
    // scope.
    auto pending = std::async(std::launch::async, [&] { return handshake(c.flow, c.mode, options); });
    if (pending.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "the program did not end within 120 s";
      // One hour is far beyond the handshake's limit, so the waiting thread gives up and
      // pending.get() returns instead of blocking for good.
      clock.advance(std::chrono::hours(1));
    }
    const HandoffResult result = pending.get();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, c.expected);
  }
}

// A second handle with the same name is enough to take the event. CreateEventW does not fail on an
// existing name but opens that event, so the handshake has to tell a new event from an existing
// one.
TEST_F(ReadyHandshake, RefusesAnEventThatAlreadyExistsAndStartsNothing) {
  for (const HandoffFlow flow : {HandoffFlow::Apply, HandoffFlow::Repair}) {
    SCOPED_TRACE(flow == HandoffFlow::Apply ? "apply" : "repair");
    // The name is derived from id_ by the same function that the launcher's side uses, so this is
    // the very event the handshake will ask for.
    HANDLE squatter = CreateEventW(nullptr, TRUE, FALSE, readyEventNameFor(id_).c_str());
    ASSERT_NE(squatter, nullptr);
    const HandoffResult result = handshake(flow, test::kUpdateProgramSignals);
    // Closing the last handle removes the name, which leaves it free for the next round.
    CloseHandle(squatter);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message,
              flow == HandoffFlow::Apply ? "无法创建唯一的更新助手就绪事件" : "无法创建唯一的更新修复就绪事件");
    EXPECT_FALSE(test::fileExists(report_)) << "an update program was started";
  }
}

// Changes only the hexadecimal letters a to f and leaves the other characters of the id alone.
std::string upperCase(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Only the id argument is changed; the staged program and the operation file stay valid. The
// result is the same message as for a taken event, and the program is not started.
TEST_F(ReadyHandshake, RefusesAnIdWithoutAnEventName) {
  const HandoffResult result = handshake(HandoffFlow::Apply, test::kUpdateProgramSignals, 10000, upperCase(id_));
  EXPECT_EQ(result.message, "无法创建唯一的更新助手就绪事件");
  EXPECT_FALSE(test::fileExists(report_));
}

// An x64 header with nothing of a program behind it: the check passes, the
// system refuses to start it.
std::string headerOnlyImage() { return peHeader(64, kX64Signature) + std::string(512, '\0'); }

TEST_F(ReadyHandshake, ReportsAProgramThatCannotStart) {
  // image_ changes along with the file so that the manifest still describes it. The 582 bytes pass
  // the staged program check, and the failure comes only when the system tries to start them.
  image_ = headerOnlyImage();
  test::writeFile(program_, image_);
  EXPECT_EQ(handshake(HandoffFlow::Apply, test::kUpdateProgramSignals).message, "UpdateHelper.exe 无法启动");
  EXPECT_EQ(handshake(HandoffFlow::Repair, test::kUpdateProgramSignals).message, "UpdateHelper.exe 无法启动修复流程");
}

// The time limit on a fake clock: the handshake gives up exactly when the
// clock reaches the limit (30 s unless told), and leaves the program running.
TEST_F(ReadyHandshake, GivesUpOnASilentProgramAtTheLimitAndLeavesItRunning) {
  struct Case {
    const char* name;
    HandoffFlow flow;
    std::optional<std::uint32_t> limit_ms;  // absent: the default
    std::chrono::milliseconds waited;
    const char* expected;
  };
  const Case cases[] = {
      {"apply, default limit", HandoffFlow::Apply, std::nullopt, std::chrono::milliseconds(30000),
       "等待 UpdateHelper.exe 准备完成时超时"},
      {"repair, default limit", HandoffFlow::Repair, std::nullopt, std::chrono::milliseconds(30000),
       "等待 UpdateHelper.exe 修复握手超时"},
      {"apply, 1.5 s", HandoffFlow::Apply, 1500, std::chrono::milliseconds(1500), "等待 UpdateHelper.exe 准备完成时超时"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    HandoffOptions options;
    // Without a limit in the case, the default of HandoffOptions stays in force, so the first two
    // cases also pin that default at 30 s.
    if (c.limit_ms) options.handshake_timeout_ms = *c.limit_ms;
    options.clock = &clock;
    const auto start = clock.now();
    auto pending = std::async(std::launch::async, [&] { return handshake(c.flow, test::kUpdateProgramHangs, options); });
    // The only wait on the clock is the handshake's time limit.
    ASSERT_TRUE(clock.advanceToNextDeadline()) << "the handshake never waited on the clock";
    // The clock jumps straight to the deadline the handshake is waiting for, so the difference is
    // the limit itself, for example exactly 1500 ms in the last case.
    EXPECT_EQ(clock.now() - start, c.waited);
    const HandoffResult result = pending.get();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, c.expected);
    // On the fake clock the limit can pass before the new process has done anything, so its report
    // may still be on its way.
    const std::uint32_t pid = reportedPid();
    ASSERT_NE(pid, 0u) << "the program never ran";
    EXPECT_TRUE(test::isProcessRunning(pid));
    // TearDown sees only one report, so each case ends its own program. Deleting the report then
    // keeps reportedPid() from returning this pid in the next case.
    test::terminateProcessIfImage(pid, program_);
    DeleteFileW(report_.c_str());
  }
}

// The one time limit on the real clock: it is really waited, and not far
// longer.
TEST_F(ReadyHandshake, GivesUpOnASilentProgramOnTheRealClock) {
  const auto start = std::chrono::steady_clock::now();
  const HandoffResult result = handshake(HandoffFlow::Apply, test::kUpdateProgramHangs, 1500);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.message, "等待 UpdateHelper.exe 准备完成时超时");
  std::printf("a 1,500 ms handshake limit ended after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  // The upper bound is wide because it includes starting the process on a busy machine. It only
  // has to show that the wait ends by this limit and not by the 30 s default.
  EXPECT_LT(waited, std::chrono::milliseconds(20000));
  // The program is left alone here; TearDown finds its pid in the report and ends it.
  const std::uint32_t pid = reportedPid();
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(test::isProcessRunning(pid));
}

// What a program beside the launcher may do to the staged program between
// its check and its start. A Windows process is stopped by the held handle;
// a process outside Wine is not, and the started image then differs from
// the held file: the program is ended before it runs and the check message
// is the result. Either way the replacement never runs.
TEST_F(ReadyHandshake, AProgramReplacedBetweenItsCheckAndItsStartNeverRuns) {
  const std::wstring staging = winpath::parentPath(program_);
  const std::wstring replacement = dir_.sub(L"replacement.exe");
  const std::wstring replacement_build = dir_.sub(L"replacement build");
  const std::wstring aside = dir_.sub(L"aside");
  // Runs like the real one (the bytes after the image are never loaded) and
  // would write the same report: a report after a refusal means it ran.
  const std::string replacement_bytes = image_ + "a replacement";
  struct Case {
    const char* name;
    HandoffFlow flow;
    // Makes the change; empty when it happened, else the Win32 error or the reason.
    std::function<std::string()> change;
    // Decides which outcome is expected. When true, the change must fail and the handshake succeed
    // with the untouched program; when false, the change must work and the handshake refuse.
    bool windows_process;  // share modes must stop it
  };
  // The error code is read right after the call whose result is passed in, before another Windows
  // call can overwrite it.
  auto win32 = [](BOOL ok) { return ok ? std::string() : "error " + std::to_string(GetLastError()); };
  const Case cases[] = {
      {"moved over it", HandoffFlow::Apply,
       [&] { return win32(MoveFileExW(replacement.c_str(), program_.c_str(), MOVEFILE_REPLACE_EXISTING)); }, true},
      {"renamed away", HandoffFlow::Apply, [&] { return win32(MoveFileExW(program_.c_str(), aside.c_str(), 0)); },
       true},
      {"deleted", HandoffFlow::Repair, [&] { return win32(DeleteFileW(program_.c_str())); }, true},
      {"opened for writing", HandoffFlow::Repair,
       [&] {
         // Shares reading and writing itself, so this open does not clash with the reading handle
         // by its own doing. A refusal then comes from what the held handle allows.
         HANDLE file = CreateFileW(program_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
         if (file == INVALID_HANDLE_VALUE) return win32(FALSE);
         CloseHandle(file);
         return std::string();
       },
       true},
      {"renamed over it from outside Wine", HandoffFlow::Apply, [&] { return test::unixRename(replacement, program_); },
       false},
      {"its build folder swapped from outside Wine", HandoffFlow::Repair,
       [&] {
         // Two renames are needed, as the old folder must leave the name before the other can take
         // it. If the first fails, its reason is returned and the second is not tried.
         std::string why = test::unixRename(staging, aside);
         return why.empty() ? test::unixRename(replacement_build, staging) : why;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, because a successful swap moves the replacement away from this
    // path.
    test::writeFile(replacement, replacement_bytes);
    test::writeFile(replacement_build + L"\\UpdateHelper.exe", replacement_bytes);
    // Shows in a failure message that the hook never ran, and does not pass for the empty string
    // that stands for a completed change.
    std::string changed = "not called";
    const HandoffResult result =
        handshake(c.flow, test::kUpdateProgramSignals, 10000, std::nullopt, [&] { changed = c.change(); });
    if (c.windows_process) {
      EXPECT_NE(changed, "") << "the held program could be changed";
      EXPECT_TRUE(result.ok) << result.message;
      EXPECT_TRUE(test::readFile(program_) == image_) << "the staged program was changed";
    } else if (changed.starts_with("a rename that share modes")) {
      // Printed in the style of a gtest line, followed by continue, so that only this case is left
      // out and the results of the others still count.
      std::printf("[ SKIPPED  ] %s: %s\n", c.name, changed.c_str());
      continue;
    } else {
      ASSERT_EQ(changed, "");
      EXPECT_FALSE(result.ok);
      // The two flows word the same refusal differently: the apply speaks of the verified build,
      // the repair of the staged program of an unfinished update.
      EXPECT_EQ(result.message, c.flow == HandoffFlow::Apply ? "已验签 Build 中的 UpdateHelper.exe 不是有效的 x64 PE"
                                                             : "未完成更新的 staged UpdateHelper.exe 校验失败");
      EXPECT_FALSE(test::fileExists(report_)) << "the replacement ran";
      // Put the checked program back for the next case.
      if (test::fileExists(aside + L"\\UpdateHelper.exe")) {
        // Only the folder swap leaves a program below aside. The swapped-in folder has to move out
        // first, since the original needs its name back.
        ASSERT_EQ(test::unixRename(staging, replacement_build), "");
        ASSERT_EQ(test::unixRename(aside, staging), "");
      }
      // After the single-file swap this puts the original bytes back over the replacement; after
      // the folder swap it writes the same bytes again.
      test::writeFile(program_, image_);
    }
    // A report left here would make the next refusal look as if the replacement had run.
    DeleteFileW(report_.c_str());
  }
}

// Runs the handshake with the log variable set throughout, so whether a log appears depends on the
// flow alone. Both a success and an early exit of the apply must leave no file.
TEST_F(ReadyHandshake, OnlyTheRepairWritesTheRecoveryLog) {
  const std::wstring log = dir_.sub(L"recovery.log");
  ScopedEnvironmentVariable variable(kRecoveryDiagnosticLogVariable, log);

  EXPECT_TRUE(handshake(HandoffFlow::Apply, test::kUpdateProgramSignals).ok);
  EXPECT_EQ(handshake(HandoffFlow::Apply, test::updateProgramExitsWith(2)).message,
            "UpdateHelper.exe 在准备完成前退出，退出码 2");
  EXPECT_FALSE(test::fileExists(log));

  ASSERT_TRUE(handshake(HandoffFlow::Repair, test::kUpdateProgramSignals).ok);
  const std::string pid = test::readUpdateProgramReport(report_).at("pid");
  // The whole text is compared: two lines ending in CR LF, with the pid that the program itself
  // reported. Any further line in the log would fail here.
  EXPECT_EQ(test::readFile(log),
            "CreateEventW success; launching staged helper\r\nCreateProcessW success pid=" + pid + "\r\n");

  // Starting without a log means that the checks below see only the lines of the next handshake.
  DeleteFileW(log.c_str());
  image_ = headerOnlyImage();
  test::writeFile(program_, image_);
  EXPECT_EQ(handshake(HandoffFlow::Repair, test::kUpdateProgramSignals).message, "UpdateHelper.exe 无法启动修复流程");
  const std::string failed = "CreateEventW success; launching staged helper\r\nCreateProcessW failed error=";
  const std::string written = test::readFile(log);
  // The error number depends on the system, so only the fixed front part is compared; rfind with
  // position 0 finds a match only at the very start.
  EXPECT_EQ(written.rfind(failed, 0), 0u) << written;
  // The 2 stands for the closing CR LF. A longer text must therefore have something between
  // "error=" and the line end.
  EXPECT_GT(written.size(), failed.size() + 2) << "no error code: " << written;
  EXPECT_TRUE(written.ends_with("\r\n")) << written;
  // The real program goes back in place, since the next handshake checks it before it gets to the
  // event. Only the taken event can then cause the failure.
  image_ = test::testUpdateProgramBytes();
  test::writeFile(program_, image_);

  DeleteFileW(log.c_str());
  HANDLE squatter = CreateEventW(nullptr, TRUE, FALSE, readyEventNameFor(id_).c_str());
  EXPECT_EQ(handshake(HandoffFlow::Repair, test::kUpdateProgramSignals).message, "无法创建唯一的更新修复就绪事件");
  CloseHandle(squatter);
  // A single line, with none about launching: the handshake stopped at the event and never tried
  // to create a process.
  EXPECT_EQ(test::readFile(log), "CreateEventW failed/already exists\r\n");
}

}  // namespace
}  // namespace kaldo
