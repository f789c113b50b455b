/*
 * Checks how an update operation is stored as a JSON file under the update root's journal folder.
 * persistOperation validates the operation, loads an existing file and compares its request
 * fields, then writes a temporary file beside the target and moves it over; one overload takes a
 * path, the other a proved tree. The tests in the detail namespace call the lower writers with a
 * fixed process id and tick, so that temporary names can be foretold. Two pieces of state outlive
 * a single call: the counter in those names, which tests read just before they occupy names, and
 * the thread's diagnostic context, which ends up in the log line and is reset by tests that depend
 * on it.
 */
#include "update/operation_journal.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/proved_tree_win.h"
#include "support/links.h"
#include "support/signing.h"
#include "support/skip.h"
#include "support/temp_dir.h"
#include "trust/strict_json.h"
#include "update/diagnostic_log.h"
#include "update/journal_fixtures.h"

namespace kaldo {
namespace {

using test::kOtherOperationId;
using test::kTestOperationId;
using test::kThirdOperationId;
using test::sampleOperation;
using test::widen;
using test::Workspace;

// ---- persistOperation -------------------------------------------------------

TEST(PersistOperation, FirstAndLaterRevisionsReplaceTheFile) {
  // Writes one path three times, as Prepared, Applying and Completed. The request fields stay the
  // same throughout; only phase, revision, files and result move on, which is what a later write
  // may change.
  Workspace ws;
  const std::wstring path = ws.pathFor(kTestOperationId);
  UpdateOperation op = sampleOperation();
  auto r = persistOperation(path, op);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "");
  // Compares bytes, not parsed values: the file has to be exactly what serializeOperation gives
  // for the operation.
  EXPECT_EQ(test::readFile(path), serializeOperation(op));
  EXPECT_EQ(loadOperation(path).operation.revision, 0u);

  // Later revisions, as the update program writes them with the same writer.
  op.phase = JournalPhase::Applying;
  op.revision = 1;
  op.files = {{"Kaldo.exe", true, "BACKED_UP"}};
  r = persistOperation(path, op);
  ASSERT_TRUE(r.ok) << r.message;
  op.phase = JournalPhase::Completed;
  op.revision = 1;  // the revision need not grow
  op.has_result = true;
  op.exit_code = 21;
  op.last_error = "game did not start";
  r = persistOperation(path, op);
  ASSERT_TRUE(r.ok) << r.message;
  const auto loaded = loadOperation(path);
  ASSERT_TRUE(loaded.ok);
  EXPECT_EQ(loaded.operation.phase, JournalPhase::Completed);
  EXPECT_EQ(loaded.operation.exit_code, 21);
  EXPECT_EQ(test::readFile(path), serializeOperation(op));
  // No field of the operation holds this text. It is derived on writing, here from a Completed
  // operation that has a result with exit code 21.
  EXPECT_NE(test::readFile(path).find(R"("state":"APPLIED_LAUNCH_FAILED")"), std::string::npos);
  // Only the operation file is left: every temporary file was moved over it.
  EXPECT_EQ(test::namesIn(ws.journal()), std::set<std::wstring>{widen(kTestOperationId) + L".json"});
}

// The test makes no folder itself, so the one call has to create the way down to the journal
// folder before it can write.
TEST(PersistOperation, CreatesTheMissingJournalDirectoryAndUpdateRoot) {
  test::TempDir dir;
  const std::wstring root = dir.sub(L"Kaldo");
  const auto r = persistOperation(journalPathFor(root, kTestOperationId), sampleOperation());
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_TRUE(loadOperation(journalPathFor(root, kTestOperationId)).ok);
}

TEST(PersistOperation, RequestOfAnExistingFileCannotChange) {
  struct Case {
    const char* name;
    // Applied to an operation that was already stored once, and changes one part of its request.
    std::function<void(UpdateOperation&)> change;
  } cases[] = {
      {"install_id", [](UpdateOperation& op) { op.install_id = "other"; }},
      {"pid", [](UpdateOperation& op) { op.pid = 4243; }},
      {"creation time", [](UpdateOperation& op) { op.creation_time_100ns += 1; }},
      {"created_at_utc", [](UpdateOperation& op) { op.created_at_utc = "2026-01-01T00:00:00Z"; }},
      {"expected build now present", [](UpdateOperation& op) { op.expected_current_build_id = ""; }},
      {"schema version", [](UpdateOperation& op) { op.schema_version = 2; }},
      {"image digest",
       [](UpdateOperation& op) { op.image_sha256 = std::string(63, 'a') + "b"; }},
      {"envelope another object",
       [](UpdateOperation& op) {
         // Parsing, changing one member and dumping again keeps the envelope a valid JSON object,
         // so what is refused is its different content and not its form.
         Json envelope = Json::parse(op.target_manifest_envelope);
         envelope["key_id"] = "kaldo-dev-2";
         op.target_manifest_envelope = envelope.dump(2);
       }},
      {"operation id", [](UpdateOperation& op) { op.operation_id = kOtherOperationId; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    // The path keeps the first id even in the row that changes the operation id. With a file
    // already there, the comparison with the stored request answers first, so that row gets the
    // same message as the others and not the one about identity or journal path.
    const std::wstring path = ws.pathFor(kTestOperationId);
    UpdateOperation op = sampleOperation();
    ASSERT_TRUE(persistOperation(path, op).ok);
    const std::string before = test::readFile(path);
    // Phase and revision advance as in a proper later write, so the changed request field is the
    // only thing left to refuse.
    op.phase = JournalPhase::Applying;
    op.revision = 1;
    c.change(op);
    const auto r = persistOperation(path, op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "immutable request fields were modified");
    EXPECT_EQ(test::readFile(path), before);
    // One name means that the refusal came without leaving a temporary file behind.
    EXPECT_EQ(test::namesIn(ws.journal()).size(), 1u);
  }
}

TEST(PersistOperation, EnvelopeMemberOrderAndWhitespaceDoNotCount) {
  Workspace ws;
  const std::wstring path = ws.pathFor(kTestOperationId);
  UpdateOperation op = sampleOperation();
  // The existing file as another writer left it: envelope members in
  // another order, with whitespace.
  const std::string envelope_compact = Json::parse(op.target_manifest_envelope).dump();
  // The serialized document holds the envelope in compact form, which lets the test find that text
  // and swap it for the reordered one. If the two forms ever differed, find would return npos and
  // replace would throw.
  std::string bytes = serializeOperation(op).value();
  const std::string reordered =
      R"({ "signature_format" : "DER", "signature_base64url":"MEUCIQ", "schema_version":1,)"
      R"( "payload_base64url":"eyJhIjoxfQ", "key_id":"kaldo-dev-1", "algorithm":"ECDSA_P256_SHA256" })";
  bytes.replace(bytes.find(envelope_compact), envelope_compact.size(), reordered);
  test::writeFile(path, bytes);
  // Proves that the handmade file loads, so a failure further down would come from comparing the
  // envelopes.
  ASSERT_TRUE(loadOperation(path).ok);

  op.phase = JournalPhase::Applying;
  op.revision = 1;
  // The incoming envelope has yet another order and line breaks. Neither side is in compact form,
  // so the comparison has to work on the parsed objects.
  op.target_manifest_envelope =
      "{\n  \"algorithm\": \"ECDSA_P256_SHA256\",\n  \"payload_base64url\": \"eyJhIjoxfQ\",\n"
      "  \"key_id\": \"kaldo-dev-1\",\n  \"schema_version\": 1,\n  \"signature_format\": \"DER\",\n"
      "  \"signature_base64url\": \"MEUCIQ\"\n}\n";
  const auto r = persistOperation(path, op);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(loadOperation(path).operation.phase, JournalPhase::Applying);
}

TEST(PersistOperation, DigestCaseIsNotAChange) {
  Workspace ws;
  const std::wstring path = ws.pathFor(kTestOperationId);
  UpdateOperation op = sampleOperation();
  ASSERT_TRUE(persistOperation(path, op).ok);
  // The same 64 hexadecimal digits as kTestDigest in upper case. The digest is compared by value,
  // whereas an upper-case operation id is refused outright in the next test.
  op.image_sha256 = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
  op.revision = 1;
  const auto r = persistOperation(path, op);
  EXPECT_TRUE(r.ok) << r.message;
}

TEST(PersistOperation, RefusedBeforeAnythingIsWritten) {
  // The message shows which check refused: this one stands for field values out of range, others
  // for the backup path, for envelope text that does not parse, and for the finished document
  // failing the rules of the reader.
  constexpr const char* kUnsafe = "operation cannot be serialized safely";
  struct Case {
    const char* name;
    std::function<void(UpdateOperation&)> change;
    const char* message;
    std::wstring file_name = {};  // default: the operation's own name
  } cases[] = {
      {"pid 0", [](UpdateOperation& op) { op.pid = 0; }, kUnsafe},
      {"creation time 0", [](UpdateOperation& op) { op.creation_time_100ns = 0; }, kUnsafe},
      {"id upper case", [](UpdateOperation& op) { op.operation_id = "0F8FAD5B-D9CB-469F-A165-70867728950E"; },
       kUnsafe},
      {"empty envelope", [](UpdateOperation& op) { op.target_manifest_envelope.clear(); }, kUnsafe},
      {"1,025 file entries",
       [](UpdateOperation& op) { op.files.assign(1025, JournalFileEntry{"a", false, "x"}); }, kUnsafe},
      {"schema 2 without digest",
       [](UpdateOperation& op) {
         // From schema 2 on the digest is required. Schema 1 does without it, as the test of
         // accepted edges shows.
         op.schema_version = 2;
         op.image_sha256.reset();
       },
       kUnsafe},
      {"schema 3 digest of 63", [](UpdateOperation& op) { op.image_sha256 = std::string(63, 'a'); }, kUnsafe},
      {"schema 3 digest with g", [](UpdateOperation& op) { op.image_sha256 = std::string(63, 'a') + "g"; },
       kUnsafe},
      {"schema 4", [](UpdateOperation& op) { op.schema_version = 4; }, kUnsafe},
      {"schema 0", [](UpdateOperation& op) { op.schema_version = 0; }, kUnsafe},
      {"text that is not UTF-8", [](UpdateOperation& op) { op.last_error = "disk \xFF full"; }, kUnsafe},
      {"backup path elsewhere",
       [](UpdateOperation& op) {
         // With an install root set, the backup path has to be the root's .update\backup folder
         // followed by the operation id. This one ends in "other" instead.
         op.install_root = L"C:\\Games\\Kaldo";
         op.backup_path = L"C:\\Games\\Kaldo\\.update\\backup\\other";
       },
       "caller supplied backup path is not accepted"},
      {"envelope not JSON", [](UpdateOperation& op) { op.target_manifest_envelope = "{\"a\":"; },
       "manifest envelope is invalid JSON"},
      {"envelope with duplicate names", [](UpdateOperation& op) { op.target_manifest_envelope = R"({"a":1,"a":2})"; },
       "manifest envelope is invalid JSON"},
      {"envelope not an object", [](UpdateOperation& op) { op.target_manifest_envelope = "[1]"; },
       "serialized operation failed schema validation: request JSON field type is invalid"},
      {"phase outside the enumeration", [](UpdateOperation& op) { op.phase = static_cast<JournalPhase>(9); },
       "serialized operation failed schema validation: request identity or journal path is invalid"},
      {"file name not the id", [](UpdateOperation&) {},
       "serialized operation failed schema validation: request identity or journal path is invalid",
       L"6a2f41a3-c54c-4b3e-9d2f-8c1e4a7b9d10.json"},
      {"file name without .json", [](UpdateOperation&) {},
       "serialized operation failed schema validation: request identity or journal path is invalid",
       L"0f8fad5b-d9cb-469f-a165-70867728950e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    UpdateOperation op = sampleOperation();
    // Each row starts from a fresh valid operation in an empty workspace, so one change accounts
    // for the refusal and no existing file takes part.
    c.change(op);
    // The path follows the original id even where the row alters the id in the operation. Only
    // rows with a file name of their own test the name of the file.
    const std::wstring path =
        c.file_name.empty() ? ws.pathFor(kTestOperationId) : ws.journal() + L"\\" + c.file_name;
    const auto r = persistOperation(path, op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, c.message);
    // Not even the journal directory was created.
    EXPECT_FALSE(test::fileExists(ws.journal()));
  }
}

// The counterparts of the refusals above, on the accepted side of each limit: 1,024 file entries
// pass where 1,025 do not, and schema 1 needs no digest. A backup path without an install root
// passes too, although it points elsewhere.
TEST(PersistOperation, AcceptedEdgesOfThePreconditions) {
  struct Case {
    const char* name;
    std::function<void(UpdateOperation&)> change;
  } cases[] = {
      {"1,024 file entries", [](UpdateOperation& op) { op.files.assign(1024, JournalFileEntry{"a", false, "x"}); }},
      {"schema 1 without digest",
       [](UpdateOperation& op) {
         op.schema_version = 1;
         op.image_sha256.reset();
       }},
      {"the supplied backup path in another normal form",
       [](UpdateOperation& op) {
         // Both paths are normalized before they are compared. The trailing separator of the root
         // does not count, and ".update\x\..\backup" folds to ".update\backup", so the result is
         // the expected folder with the operation id at its end.
         op.install_root = L"C:\\Games\\Kaldo\\";
         op.backup_path = L"C:\\Games\\Kaldo\\.update\\x\\..\\backup\\0f8fad5b-d9cb-469f-a165-70867728950e";
       }},
      {"backup path without install root", [](UpdateOperation& op) { op.backup_path = L"C:\\elsewhere"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    UpdateOperation op = sampleOperation();
    c.change(op);
    const auto r = persistOperation(ws.pathFor(kTestOperationId), op);
    EXPECT_TRUE(r.ok) << r.message;
  }
}

// A file that cannot be loaded gives no request to compare with, so the write is refused and the
// bytes stay for whoever examines them. The third row is a well-formed document whose id does not
// match its file name.
TEST(PersistOperation, ExistingFileThatDoesNotLoadIsLeftAlone) {
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"damaged", "{\"schema_version\":3"},
      {"empty", ""},
      {"names another operation",
       serializeOperation(sampleOperation(kOtherOperationId)).value_or("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    const std::wstring path = ws.pathFor(kTestOperationId);
    test::writeFile(path, c.content);
    const auto r = persistOperation(path, sampleOperation());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "existing operation could not be loaded");
    EXPECT_EQ(test::readFile(path), c.content);
  }
  Workspace ws;
  // Makes a directory at the very path of the operation file. It counts as an existing operation
  // that does not load, not as a missing file that may be created.
  test::makeDirectories(ws.pathFor(kTestOperationId));
  EXPECT_EQ(persistOperation(ws.pathFor(kTestOperationId), sampleOperation()).message,
            "existing operation could not be loaded");
}

TEST(PersistOperation, SetsTheDiagnosticContextOfItsThread) {
  Workspace ws;
  UpdateOperation op = sampleOperation();
  op.phase = JournalPhase::Applying;
  op.revision = 5;
  // Two entries with different states show which one the context takes: the state of the last
  // entry, "LAST", and not that of the first.
  op.files = {{"a", false, "FIRST"}, {"b", true, "LAST"}};
  ASSERT_TRUE(persistOperation(ws.pathFor(kTestOperationId), op).ok);
  const DiagnosticContext context = diagnosticContext();
  EXPECT_EQ(context.revision, 5u);
  EXPECT_EQ(context.journal_phase, "APPLYING");
  EXPECT_EQ(context.file_phase, "LAST");
  // The context stays with the thread after the call, so it is cleared here to keep it out of log
  // lines that later tests compare.
  setDiagnosticContext({});
}

TEST(PersistOperation, StoredEnvelopeStillVerifies) {
  // The file keeps the envelope as compact JSON of the object; the signature
  // covers the payload bytes inside it, so a repair can verify it later.
  Workspace ws;
  // The payload is signed with its own spacing, then the envelope around it is laid out anew. The
  // payload travels as an encoded string inside the envelope, so new whitespace between members
  // does not touch the signed bytes.
  UpdateOperation op = sampleOperation();
  const std::string payload = test::sampleManifestPayload().dump(2);
  op.target_manifest_envelope = test::signedEnvelope(payload);
  Json spaced = Json::parse(op.target_manifest_envelope);
  op.target_manifest_envelope = spaced.dump(4);
  ASSERT_TRUE(persistOperation(ws.pathFor(kTestOperationId), op).ok);
  const auto loaded = loadOperation(ws.pathFor(kTestOperationId));
  ASSERT_TRUE(loaded.ok) << loaded.message;
  // Verifies the envelope as loaded from the file, not the one held in memory, so the whole way
  // through writing and reading is covered.
  const auto verified = verifyManifestEnvelope(loaded.operation.target_manifest_envelope,
                                               test::developmentTrustedKeys());
  ASSERT_TRUE(verified.manifest.has_value()) << verified.message;
  EXPECT_EQ(verified.manifest->build_id, "build-1");
}

// ---- writeJournalAtomically -------------------------------------------------

// ---- persistOperation through a proved tree --------------------------------

TEST(PersistOperationThroughTree, WritesWhatThePathWriterWritesAndKeepsTheRequest) {
  // The overload for a tree takes no path: the place of the file follows from the operation id.
  // Reading it back through ws.pathFor shows that both overloads agree on the file and on its
  // bytes.
  Workspace ws;
  tree::ProvedTree root;
  ASSERT_TRUE(root.open(ws.root()).ok());
  const std::wstring path = ws.pathFor(kTestOperationId);
  UpdateOperation op = sampleOperation();
  auto r = persistOperation(root, op);  // makes the journal folder
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(test::readFile(path), serializeOperation(op));
  op.phase = JournalPhase::Applying;
  op.revision = 1;
  r = persistOperation(root, op);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(test::readFile(path), serializeOperation(op));
  // The existing file is read through the tree too.
  UpdateOperation changed = op;
  // Only the process id differs from the stored request, which is enough for the refusal and
  // leaves the file as it was.
  changed.pid += 1;
  EXPECT_EQ(persistOperation(root, changed).message, "immutable request fields were modified");
  EXPECT_EQ(test::readFile(path), serializeOperation(op));
  EXPECT_EQ(test::namesIn(ws.journal()), std::set<std::wstring>{widen(kTestOperationId) + L".json"});
}

TEST(PersistOperationThroughTree, TakenTemporaryNamesAreNeverReused) {
  Workspace ws;
  test::makeDirectories(ws.journal());
  tree::ProvedTree root;
  ASSERT_TRUE(root.open(ws.root()).ok());
  const std::wstring path = ws.pathFor(kTestOperationId);
  const std::uint32_t pid = GetCurrentProcessId();
  // Has to be read right before the names are occupied, because each attempt at a temporary file
  // uses up a value. With names counter and counter + 1 taken, the write has to succeed with
  // counter + 2.
  const std::uint64_t counter = detail::peekJournalTempCounter();
  for (std::uint64_t i = 0; i < 2; ++i) test::writeFile(detail::journalTempPath(path, pid, 6, counter + i), "taken");
  // The target is given relative to the tree's root, while the occupied names were built from the
  // full path. Both lead to the same folder, so the collisions do take place.
  const auto r = detail::writeJournalThroughTreeAt(
      "new content", root, L".update\\journal\\" + widen(kTestOperationId) + L".json", pid, 6);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(test::readFile(path), "new content");
  for (std::uint64_t i = 0; i < 2; ++i) {
    EXPECT_EQ(test::readFile(detail::journalTempPath(path, pid, 6, counter + i)), "taken");
  }
  // The temporary file that was used is gone because it was moved onto the target.
  EXPECT_FALSE(test::fileExists(detail::journalTempPath(path, pid, 6, counter + 2)));
}

// A folder on the way swapped for a link to an outside folder after the
// tree proved it, by a process that share modes do not stop: nothing is
// written outside.
TEST(PersistOperationThroughTree, AFolderSwappedForALinkAfterItsProofIsNeverWritten) {
  for (const test::JournalWayFolder& c : test::kJournalWayFolders) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    test::makeDirectories(ws.journal());
    // The outside folder gets a journal folder of its own, so that a link put in place of a folder
    // higher up would still lead to somewhere a file could be written. An empty result then means
    // a refusal and not a missing folder.
    const std::wstring outside = ws.dir().sub(L"outside");
    test::makeDirectories(outside + L"\\journal");
    tree::ProvedTree root;
    ASSERT_TRUE(root.open(ws.root()).ok());
    // Proves the folders before the swap. The order matters: a link put there earlier would be met
    // while proving and not afterwards, which is the case under test.
    ASSERT_TRUE(root.folder(L".update\\journal").ok());
    // Gives an empty text when the swap worked and otherwise the reason it could not be made, in
    // which case the test is skipped and not failed.
    const std::string why_not = test::swapForUnixLink(c.path(ws), c.path(ws) + L"-aside", outside);
    if (!why_not.empty()) KALDO_SKIP_BECAUSE(why_not);

    const auto r = persistOperation(root, sampleOperation());
    EXPECT_FALSE(r.ok);
    // Refused at the first step that reaches the journal: the look for an
    // existing file meets the link.
    EXPECT_EQ(r.message, "existing operation could not be loaded");
    // Looks at both levels outside, since the link may stand for either folder of the way: only
    // the folder made above may be there, with nothing in it.
    EXPECT_EQ(test::namesIn(outside), std::set<std::wstring>{L"journal"});
    EXPECT_TRUE(test::namesIn(outside + L"\\journal").empty());
    test::removeTreeNoFollow(c.path(ws));
  }
}

TEST(WriteJournalAtomically, TemporaryNameCollisionsMoveOnToTheNextCounter) {
  Workspace ws;
  const std::wstring path = ws.pathFor(kTestOperationId);
  test::makeDirectories(ws.journal());
  const std::uint32_t pid = GetCurrentProcessId();
  // Any value will do, as long as the names made here and the writer use the same one.
  const std::uint64_t tick = 77;
  const std::uint64_t counter = detail::peekJournalTempCounter();
  // The next three names are taken.
  for (std::uint64_t i = 0; i < 3; ++i) {
    test::writeFile(detail::journalTempPath(path, pid, tick, counter + i), "taken");
  }
  const auto r = detail::writeJournalAtomicallyAt("new content", path, pid, tick);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(test::readFile(path), "new content");
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(test::readFile(detail::journalTempPath(path, pid, tick, counter + i)), "taken");
  }
  EXPECT_FALSE(test::fileExists(detail::journalTempPath(path, pid, tick, counter + 3)));
  // Three collisions and one success use up four values, so the counter moves on even when a name
  // was taken. Continuing from there keeps the next write off these names.
  EXPECT_EQ(detail::peekJournalTempCounter(), counter + 4);
  EXPECT_EQ(detail::journalTempPath(L"C:\\j\\x.json", 12, 34, 56), L"C:\\j\\x.json.tmp.12.34.56");
}

TEST(WriteJournalAtomically, EightCollisionsFailAndAreLoggedOnce) {
  Workspace ws;
  const std::wstring path = ws.pathFor(kTestOperationId);
  const std::wstring log = ws.dir().sub(L"helper.log");
  // Names the file that receives the diagnostic line. It lies outside the journal folder, so the
  // log does not mix with the files under test.
  test::EnvironmentScope helper(kHelperDiagnosticLogVariable, log.c_str());
  test::makeDirectories(ws.journal());
  test::writeFile(path, "old");
  const std::uint32_t pid = GetCurrentProcessId();
  const std::uint64_t tick = 78;
  const std::uint64_t counter = detail::peekJournalTempCounter();
  // Takes as many names as the writer tries. One fewer would let the eighth attempt succeed.
  for (std::uint64_t i = 0; i < 8; ++i) {
    test::writeFile(detail::journalTempPath(path, pid, tick, counter + i), "taken");
  }
  // Set by hand because the lower writer is called directly here; persistOperation would otherwise
  // fill the context from the operation.
  setDiagnosticContext({0, "PREPARED", ""});
  const auto r = detail::writeJournalAtomicallyAt("new", path, pid, tick);
  setDiagnosticContext({});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "journal temporary file could not be created (80)");
  EXPECT_EQ(test::readFile(path), "old");
  EXPECT_FALSE(test::fileExists(detail::journalTempPath(path, pid, tick, counter + 8)));
  // The single log line names the last attempt, counter + 7, since the first of the eight names is
  // counter + 0.
  const std::wstring last = detail::journalTempPath(path, pid, tick, counter + 7);
  EXPECT_EQ(test::readFile(log),
            "operation=CreateFileW source_role=temporary source=\"" + test::ascii(last) +
                "\" destination_role=journal destination=\"" + test::ascii(path) +
                "\" error_code=80 message=\"" + systemErrorMessage(80) +
                "\" flags=0x80000081 journal_revision=0 journal_phase=PREPARED file_phase=\r\n");
}

TEST(WriteJournalAtomically, MoveOntoADirectoryFailsAndKeepsTheTemporaryFile) {
  Workspace ws;
  const std::wstring path = ws.pathFor(kTestOperationId);
  // Creates the target itself as a directory. The temporary file can still be written beside it,
  // so the failure comes at the move, the last step.
  test::makeDirectories(path);
  const std::wstring log = ws.dir().sub(L"helper.log");
  test::EnvironmentScope helper(kHelperDiagnosticLogVariable, log.c_str());
  const std::uint64_t counter = detail::peekJournalTempCounter();
  setDiagnosticContext({});
  // Process id 9 and tick 10 are made up; they show that the name is built from the values passed
  // in and not from the running process.
  const auto r = detail::writeJournalAtomicallyAt("bytes", path, 9, 10);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "journal could not be atomically persisted (5)");
  const std::wstring temp = detail::journalTempPath(path, 9, 10, counter);
  // The full content stays in the temporary file when the move fails, so the bytes of the failed
  // write are not lost.
  EXPECT_EQ(test::readFile(temp), "bytes");
  EXPECT_EQ(test::readFile(log),
            "operation=MoveFileExW source_role=temporary source=\"" + test::ascii(temp) +
                "\" destination_role=journal destination=\"" + test::ascii(path) + "\" error_code=5 message=\"" +
                systemErrorMessage(5) + "\" flags=0x9 journal_revision=0 journal_phase= file_phase=\r\n");
}

TEST(WriteJournalAtomically, ParentThatIsAFileCannotBecomeTheJournalDirectory) {
  Workspace ws;
  // Puts a plain file where the journal folder belongs, so the writer fails before it gets to a
  // temporary name.
  test::writeFile(ws.journal(), "not a directory");
  const auto r = writeJournalAtomically("x", ws.pathFor(kTestOperationId));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "journal directory could not be created");
}

// The held-open target: the update program (or a scanner) has the file open
// without delete sharing, so the rename fails with a sharing violation.
class HeldOpen {
 public:
  // Sharing for reading lets persistOperation still load and compare the existing file, so the
  // failure comes at the move and not earlier. The file has to exist already, since nothing is
  // created here.
  explicit HeldOpen(const std::wstring& path)
      : h_(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)) {}
  ~HeldOpen() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  // To be checked before relying on the hold: the constructor does not report a failed open, and
  // without the hold the move would succeed.
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  // Owned by this object and closed in the destructor. A failed open is INVALID_HANDLE_VALUE, not
  // null, so a test against null would miss it.
  HANDLE h_;
};

TEST(PersistOperation, FailedMoveLogsOneLineWithTheRevisionAndPhasesOfTheWrite) {
  Workspace ws;
  const std::wstring path = ws.pathFor(kTestOperationId);
  UpdateOperation op = sampleOperation();
  // The first write happens before the log is named and before the file is held, so the log can
  // contain only the line of the second write.
  ASSERT_TRUE(persistOperation(path, op).ok);
  const std::string before = test::readFile(path);
  const std::wstring log = ws.dir().sub(L"helper.log");
  test::EnvironmentScope helper(kHelperDiagnosticLogVariable, log.c_str());
  HeldOpen holder(path);
  ASSERT_TRUE(holder.ok());
  op.phase = JournalPhase::Applying;
  op.revision = 1;
  op.files = {{"Kaldo.exe", true, "BACKED_UP"}, {"data/a.pak", false, "COPYING"}};
  const auto r = persistOperation(path, op);
  // Cleared only after the write, which set the context itself: revision 1, APPLYING, and COPYING
  // from the last file entry, as the log line below repeats.
  setDiagnosticContext({});
  EXPECT_FALSE(r.ok);
  // Windows and Wine refuse to replace a target open without delete sharing
  // with access denied (5); a sharing violation (32) would be as good.
  const std::string prefix = "journal could not be atomically persisted (";
  ASSERT_EQ(r.message.rfind(prefix, 0), 0u) << r.message;
  // Cuts out what stands between the prefix and the closing parenthesis. For a message ending in
  // "(5)" two characters follow the prefix, and the length less one leaves "5".
  const std::string code = r.message.substr(prefix.size(), r.message.size() - prefix.size() - 1);
  EXPECT_TRUE(code == "5" || code == "32") << code;
  EXPECT_EQ(test::readFile(path), before);
  // The temporary file of the failed write stays beside the operation file.
  std::wstring temp;
  // persistOperation chooses the tick for the temporary name itself, so the test cannot foretell
  // it and takes the one name that is not the operation file.
  for (const auto& name : test::namesIn(ws.journal())) {
    if (name != widen(kTestOperationId) + L".json") temp = ws.journal() + L"\\" + name;
  }
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(test::readFile(temp), serializeOperation(op));
  EXPECT_EQ(test::readFile(log),
            "operation=MoveFileExW source_role=temporary source=\"" + test::ascii(temp) +
                "\" destination_role=journal destination=\"" + test::ascii(path) +
                "\" error_code=" + code + " message=\"" + systemErrorMessage(std::stoul(code)) +
                "\" flags=0x9 journal_revision=1 journal_phase=APPLYING file_phase=COPYING\r\n");
}

TEST(PersistOperation, WithoutTheVariablesAFailedWriteLeavesNoLogAnywhere) {
  Workspace ws;
  const std::wstring path = ws.pathFor(kTestOperationId);
  UpdateOperation op = sampleOperation();
  ASSERT_TRUE(persistOperation(path, op).ok);
  wchar_t cwd[MAX_PATH + 1];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH + 1, cwd), 0u);
  // Lists the places where a stray log could turn up, the current directory included, before the
  // write fails. The journal folder is left out because the temporary file is expected there.
  const auto cwd_before = test::namesIn(cwd);
  const auto dir_before = test::namesIn(ws.dir().path());
  const auto update_before = test::namesIn(updateRootFor(ws.root()));
  {
    // A null value removes the variable for the length of the block. Both are removed, so that
    // settings in the environment of the test run cannot name a log.
    test::EnvironmentScope helper(kHelperDiagnosticLogVariable, nullptr);
    test::EnvironmentScope recovery(kRecoveryDiagnosticLogVariable, nullptr);
    HeldOpen holder(path);
    ASSERT_TRUE(holder.ok());
    op.revision = 1;
    // Fails at the same move as in the test before, so there is something to log and the unchanged
    // listings below mean that nothing was.
    EXPECT_FALSE(persistOperation(path, op).ok);
  }
  EXPECT_EQ(test::namesIn(cwd), cwd_before);
  EXPECT_EQ(test::namesIn(ws.dir().path()), dir_before);
  EXPECT_EQ(test::namesIn(updateRootFor(ws.root())), update_before);
  // Only the temporary file of the failed write was added.
  EXPECT_EQ(test::namesIn(ws.journal()).size(), 2u);
}

}  // namespace
}  // namespace kaldo
