// kaldo-doctor operation FILE and journal INSTALL_ROOT, run as a support
// person runs them.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "support/process.h"
#include "support/temp_dir.h"
#include "update/journal_fixtures.h"
#include "update/operation_journal.h"

namespace kaldo {
namespace {

using test::kOtherOperationId;
using test::kTestOperationId;

test::ProcessOutput doctor(const std::vector<std::wstring>& args) {
  return test::runProgram(test::builtProgram(L"kaldo-doctor.exe"), args);
}

std::string utf8(const std::wstring& ascii_path) { return test::ascii(ascii_path); }

// Serializes the sample operation with the given phase and a fixed revision, the 4 that the
// expected lines print. If serialization fails the content is empty, which the reader refuses, so
// a row that expects "ok" fails visibly.
std::string operationFile(JournalPhase phase, std::optional<int> exit_code = std::nullopt,
                          const std::string& id = kTestOperationId) {
  UpdateOperation op = test::sampleOperation(id);
  op.phase = phase;
  op.revision = 4;
  // The flag and the value are set together. Without an exit code the sample keeps its own result
  // state, which the pending row expects to print as result=none.
  if (exit_code) {
    op.has_result = true;
    op.exit_code = *exit_code;
  }
  return serializeOperation(op).value_or("");
}

TEST(DoctorOperation, PrintsWhatTheReaderDecides) {
  test::TempDir dir;
  // The file is named after the operation id, and the reader compares the two. The last row stores
  // the other id under this name and is refused with 11, although its content is well formed.
  const std::wstring path = dir.sub(test::widen(kTestOperationId) + L".json");
  struct Case {
    const char* name;
    std::string content;
    unsigned long exit_code;
    std::string out;
  } cases[] = {
      {"pending, no result", operationFile(JournalPhase::Applying), 0,
       "ok id=0f8fad5b-d9cb-469f-a165-70867728950e schema=3 phase=APPLYING revision=4 result=none\n"},
      {"launch failure", operationFile(JournalPhase::Completed, 21), 0,
       "ok id=0f8fad5b-d9cb-469f-a165-70867728950e schema=3 phase=COMPLETED revision=4 result=21\n"},
      {"negative exit code", operationFile(JournalPhase::RolledBack, -1073741819), 0,
       "ok id=0f8fad5b-d9cb-469f-a165-70867728950e schema=3 phase=ROLLED_BACK revision=4 result=-1073741819\n"},
      {"damaged", "{", 1, "refused(10): request JSON does not match schema v1/v2/v3\n"},
      {"empty", "", 1, "refused(10): request file is missing or exceeds its size limit\n"},
      {"names another operation", operationFile(JournalPhase::Applying, std::nullopt, kOtherOperationId), 1,
       "refused(11): request identity or journal path is invalid\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row overwrites the same file, so the name stays the same and only the content decides.
    test::writeFile(path, c.content);
    const auto r = doctor({L"operation", path});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
  }
}

// The first output line sums up the pending operations, the second tells whether a launch failure
// is recorded. A COMPLETED operation with result 21 is not pending, so it gives "none" and
// "launch-failure true". APPLYING, ROLLING_BACK and ROLLBACK_FAILED count as pending, and two such
// files give "multiple".
TEST(DoctorJournal, PrintsTheScanAndTheLaunchFailureProbe) {
  struct Case {
    const char* name;
    std::function<void(const std::wstring& journal)> arrange;
    std::string first_line;  // "pending" is completed with the path below
    const char* second_line;
  } cases[] = {
      {"no journal", [](const std::wstring&) {}, "none", "launch-failure false"},
      {"launch failure",
       [](const std::wstring& j) {
         test::writeFile(j + L"\\" + test::widen(kTestOperationId) + L".json",
                         operationFile(JournalPhase::Completed, 21));
       },
       "none", "launch-failure true"},
      {"pending",
       [](const std::wstring& j) {
         test::writeFile(j + L"\\" + test::widen(kTestOperationId) + L".json",
                         operationFile(JournalPhase::RollbackFailed));
       },
       "pending", "launch-failure false"},
      {"multiple",
       [](const std::wstring& j) {
         test::writeFile(j + L"\\" + test::widen(kTestOperationId) + L".json", operationFile(JournalPhase::Applying));
         test::writeFile(j + L"\\" + test::widen(kOtherOperationId) + L".json",
                         operationFile(JournalPhase::RollingBack, std::nullopt, kOtherOperationId));
       },
       "multiple", "launch-failure false"},
      {"unsafe: damaged operation file beside a launch failure",
       [](const std::wstring& j) {
         // The damaged file decides both lines: the scan becomes "unsafe", and the intact launch
         // failure beside it is no longer reported.
         test::writeFile(j + L"\\" + test::widen(kTestOperationId) + L".json", "{");
         test::writeFile(j + L"\\" + test::widen(kOtherOperationId) + L".json",
                         operationFile(JournalPhase::Completed, 21, kOtherOperationId));
       },
       "unsafe", "launch-failure false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row keeps earlier journal files out of the scan; leftovers would
    // turn a single pending operation into "multiple".
    test::TempDir dir;
    const std::wstring root = dir.sub(L"Kaldo");
    // Created for every row before its files are arranged, so the first row scans an empty journal
    // directory.
    test::makeDirectories(journalDirFor(root));
    c.arrange(journalDirFor(root));
    const auto r = doctor({L"journal", root});
    ASSERT_TRUE(r.started);
    // The exit code stays 0 even for "multiple" and "unsafe": the command succeeded in reporting,
    // and the finding is in the text.
    EXPECT_EQ(r.exit_code, 0u);
    std::string first = c.first_line;
    // The path depends on the temporary directory, so it cannot stand in the table. The phase can
    // be fixed here because the one row with "pending" uses RollbackFailed.
    if (first == "pending") first += " " + utf8(journalPathFor(root, kTestOperationId)) + " ROLLBACK_FAILED";
    EXPECT_EQ(r.out, first + "\n" + c.second_line + "\n");
  }
}

TEST(DoctorUpdate, UsageErrorsExitWithTwo) {
  // Both commands take exactly one argument, so each is tried with none and with two.
  for (const auto& args : std::vector<std::vector<std::wstring>>{
           {L"operation"}, {L"operation", L"a", L"b"}, {L"journal"}, {L"journal", L"a", L"b"}}) {
    const auto r = doctor(args);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 2u);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace kaldo
