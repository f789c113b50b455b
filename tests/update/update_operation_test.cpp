/*
 * Checks the reader and the writer of the operation document against each other and against fixed
 * texts. The parsing tests take a base document, change one thing, dump it to bytes and hand those
 * to parseOperation with a journal path, since the path is part of what is checked. The writing
 * tests start from a sample operation, compare the bytes with the expected text or parse them
 * back. A refusal is pinned by both its message and its error kind, 11 for identity or path and 10
 * for the rest. The last test feeds randomly damaged text from a fixed seed.
 */
#include "update/update_operation.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "trust/strict_json.h"
#include "update/operation_fixtures.h"

namespace kaldo {
namespace {

using test::kTestDigest;
using test::kTestEnvelope;
using test::kTestOperationId;
using test::baseDocument;

// The file name must equal the operation_id in the base document plus ".json", or the otherwise
// good documents below would fail as identity errors.
const std::wstring kPath = L"C:\\Games\\Kaldo\\.update\\journal\\0f8fad5b-d9cb-469f-a165-70867728950e.json";

std::string text(const Json& doc) { return doc.dump(); }

constexpr const char* kSchema = "request JSON does not match schema v1/v2/v3";
constexpr const char* kVersion = "unsupported request schema version";
constexpr const char* kFields = "request JSON does not match schema fields";
constexpr const char* kType = "request JSON field type is invalid";
// The one message that comes with error kind 11; the others in this group come with 10.
constexpr const char* kIdentity = "request identity or journal path is invalid";
constexpr const char* kEntry = "journal file entry is invalid";
constexpr const char* kResult = "result object is invalid";

// The base document holds null for the expected build, last_error and result. The reader turns the
// first into an absent optional, the second into an empty string and the third into has_result ==
// false, so a missing build id stays distinct from an empty one.
TEST(ParseOperation, FirstRevisionAsTheLauncherWritesIt) {
  const auto r = parseOperation(text(baseDocument()), kPath);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.error_kind, 0);
  EXPECT_EQ(r.message, "");
  const UpdateOperation& op = r.operation;
  EXPECT_EQ(op.operation_id, kTestOperationId);
  EXPECT_EQ(op.pid, 4242u);
  EXPECT_EQ(op.creation_time_100ns, 133700000000000000ull);
  EXPECT_EQ(op.target_manifest_envelope, kTestEnvelope);
  EXPECT_EQ(op.created_at_utc, "");
  EXPECT_EQ(op.install_id, "default");
  EXPECT_FALSE(op.expected_current_build_id.has_value());
  EXPECT_EQ(op.image_sha256, std::optional<std::string>(kTestDigest));
  EXPECT_EQ(op.schema_version, 3);
  EXPECT_EQ(op.phase, JournalPhase::Prepared);
  EXPECT_EQ(op.revision, 0u);
  EXPECT_TRUE(op.files.empty());
  EXPECT_EQ(op.last_error, "");
  EXPECT_FALSE(op.has_result);
}

TEST(ParseOperation, EnvelopeIsKeptInCompactForm) {
  Json doc = baseDocument();
  const std::string spaced = R"({ "b" : [1, 2], "a" : {"y":1, "x":"卡朵"} })";
  std::string bytes = text(doc);
  // The fixture envelope is parsed and dumped so that it is spelled exactly as inside the dumped
  // document. Otherwise find would return npos and replace would throw std::out_of_range.
  const std::string compact_envelope = Json::parse(kTestEnvelope).dump();
  bytes.replace(bytes.find(compact_envelope), compact_envelope.size(), spaced);
  const auto r = parseOperation(bytes, kPath);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.operation.target_manifest_envelope, R"({"a":{"x":"卡朵","y":1},"b":[1,2]})");
}

// Gives the optional and nullable members a value and uses the alternative spellings the reader
// accepts: numbers as digit strings, a digest in upper case, an exit code above the signed range.
TEST(ParseOperation, FilledFields) {
  Json doc = baseDocument(2);
  // A pid may be a string of decimal digits, and leading zeros do not make it octal: "0042" reads
  // as 42.
  doc["request"]["parent_process"]["pid"] = "0042";
  // 2^64 - 1, the largest creation time that fits. The refusal table has the next value, 2^64, as
  // digits.
  doc["request"]["parent_process"]["creation_time_100ns"] = 18446744073709551615ull;
  // Upper-case hex is accepted but stored in lower case, which is why the check below can compare
  // with kTestDigest.
  doc["request"]["parent_process"]["image_sha256"] =
      "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
  // An empty string is a value here and must not collapse into the absent state that null gives.
  doc["request"]["expected_current_build_id"] = "";
  doc["request"]["created_at_utc"] = "2026-01-01T00:00:00Z";
  doc["request"]["install_id"] = "second";
  doc["journal"] = {{"state", "ROLLBACK_FAILED"},
                    {"revision", 9},
                    {"files",
                     {{{"relative_path", "Kaldo.exe"}, {"had_previous", true}, {"phase", "BACKED_UP"}},
                      {{"relative_path", "data/a.pak"}, {"had_previous", false}, {"phase", "REPLACED"}}}},
                    {"last_error", "disk full"}};
  // Windows exit codes are unsigned 32-bit numbers while the field is signed. 3221225477 is
  // 0xC0000005, and the same bits read as a signed value give 3221225477 - 4294967296 =
  // -1073741819.
  doc["result"] = {{"state", "RESULT"}, {"exit_code", 3221225477ull}, {"error", "crash"}};
  const auto r = parseOperation(text(doc), kPath);
  ASSERT_TRUE(r.ok) << r.message;
  const UpdateOperation& op = r.operation;
  EXPECT_EQ(op.pid, 42u);
  EXPECT_EQ(op.creation_time_100ns, 18446744073709551615ull);
  EXPECT_EQ(op.image_sha256, std::optional<std::string>(kTestDigest));
  EXPECT_EQ(op.expected_current_build_id, std::optional<std::string>(""));
  EXPECT_EQ(op.created_at_utc, "2026-01-01T00:00:00Z");
  EXPECT_EQ(op.install_id, "second");
  EXPECT_EQ(op.schema_version, 2);
  EXPECT_EQ(op.phase, JournalPhase::RollbackFailed);
  EXPECT_EQ(op.revision, 9u);
  ASSERT_EQ(op.files.size(), 2u);
  EXPECT_EQ(op.files[0].relative_path, "Kaldo.exe");
  EXPECT_TRUE(op.files[0].had_previous);
  EXPECT_EQ(op.files[0].phase, "BACKED_UP");
  EXPECT_EQ(op.files[1].relative_path, "data/a.pak");
  EXPECT_FALSE(op.files[1].had_previous);
  EXPECT_EQ(op.last_error, "disk full");
  EXPECT_TRUE(op.has_result);
  EXPECT_EQ(op.exit_code, static_cast<std::int32_t>(0xC0000005u));
  EXPECT_EQ(op.result_error, "crash");
}

// Schema 1 has no image_sha256 member, so the digest must come back absent, not empty.
TEST(ParseOperation, LowPidBitsAndLaunchFailureResult) {
  Json doc = baseDocument(1);
  // A pid wider than 32 bits is cut to its low half, not refused: 0x100000007 keeps 0x00000007, so
  // 7 is read.
  doc["request"]["parent_process"]["pid"] = 0x100000007ull;
  // The reader takes exit code 21 under the plain state RESULT, although serializeOperation writes
  // another state name for that code. A null error reads as an empty string.
  doc["result"] = Json::parse(R"({"state":"RESULT","exit_code":21,"error":null})");
  const auto r = parseOperation(text(doc), kPath);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.operation.pid, 7u);
  EXPECT_FALSE(r.operation.image_sha256.has_value());
  EXPECT_TRUE(r.operation.has_result);
  EXPECT_EQ(r.operation.exit_code, 21);
  EXPECT_EQ(r.operation.result_error, "");
}

// Walks the enum by number, so the values 0 to 8 must stay contiguous and each must have a name
// that phaseName and the parser agree on. A phase added at the end needs the bound here and the
// out-of-range check below moved along.
TEST(ParseOperation, EveryPhaseNameReadsBack) {
  for (int i = 0; i <= 8; ++i) {
    const auto phase = static_cast<JournalPhase>(i);
    SCOPED_TRACE(std::string(phaseName(phase)));
    Json doc = baseDocument();
    doc["journal"]["state"] = std::string(phaseName(phase));
    const auto r = parseOperation(text(doc), kPath);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.operation.phase, phase);
  }
  // A number outside the enum gives an empty name instead of reading past a table.
  EXPECT_EQ(phaseName(static_cast<JournalPhase>(9)), "");
  // Phase names are matched by exact case; lower case is no phase at all.
  EXPECT_FALSE(parsePhase("applying").has_value());
  EXPECT_EQ(parsePhase("WAITING_FOR_PARENT"), JournalPhase::WaitingForParent);
}

// One row of the refusal table: a change to a good document and the failure it must cause. The
// defaults cover the common row, a schema 3 document refused with kind 10; identity rows state 11,
// and the two rows on image_sha256 state their schema.
struct Refusal {
  const char* name;
  std::function<void(Json&)> change;
  const char* message;
  int kind = 10;
  int schema = 3;
};

// Each row breaks one rule, so its message shows which group of checks caught it. A wrong type of
// schema_version is a schema error, while a whole number outside 1 to 3 is a version error. Member
// sets are exact, with extra members refused like missing ones. The values are strict too: 3.0 is
// not an integer, and "+1", " 1" and "" are not digit strings.
TEST(ParseOperation, Refusals) {
  const Refusal cases[] = {
      // Top level.
      {"schema 1 with image_sha256",
       [](Json& d) { d["request"]["parent_process"]["image_sha256"] = kTestDigest; }, kFields, 10, 1},
      {"schema 2 without image_sha256", [](Json& d) { d["request"]["parent_process"].erase("image_sha256"); },
       kFields, 10, 2},
      {"schema_version 4", [](Json& d) { d["schema_version"] = 4; }, kVersion},
      {"schema_version 0", [](Json& d) { d["schema_version"] = 0; }, kVersion},
      {"schema_version -1", [](Json& d) { d["schema_version"] = -1; }, kVersion},
      {"schema_version huge", [](Json& d) { d["schema_version"] = 18446744073709551615ull; }, kVersion},
      {"schema_version string", [](Json& d) { d["schema_version"] = "3"; }, kSchema},
      {"schema_version 3.0", [](Json& d) { d["schema_version"] = 3.0; }, kSchema},
      {"fifth member", [](Json& d) { d["extra"] = 1; }, kSchema},
      {"result missing", [](Json& d) { d.erase("result"); }, kSchema},
      {"top level array", [](Json& d) { d = Json::array({1}); }, kSchema},
      // Member sets.
      {"request a string", [](Json& d) { d["request"] = "x"; }, kFields},
      {"request without parent_process", [](Json& d) { d["request"].erase("parent_process"); }, kFields},
      {"request with a seventh member", [](Json& d) { d["request"]["x"] = 1; }, kFields},
      {"parent_process null", [](Json& d) { d["request"]["parent_process"] = nullptr; }, kFields},
      {"journal without last_error", [](Json& d) { d["journal"].erase("last_error"); }, kFields},
      {"journal an array", [](Json& d) { d["journal"] = Json::array(); }, kFields},
      // Types and values.
      {"pid -1", [](Json& d) { d["request"]["parent_process"]["pid"] = -1; }, kType},
      {"pid 1.5", [](Json& d) { d["request"]["parent_process"]["pid"] = 1.5; }, kType},
      {"pid true", [](Json& d) { d["request"]["parent_process"]["pid"] = true; }, kType},
      {"creation time 2^64 as digits",
       [](Json& d) { d["request"]["parent_process"]["creation_time_100ns"] = "18446744073709551616"; }, kType},
      {"creation time empty", [](Json& d) { d["request"]["parent_process"]["creation_time_100ns"] = ""; }, kType},
      {"creation time -1", [](Json& d) { d["request"]["parent_process"]["creation_time_100ns"] = "-1"; }, kType},
      {"creation time +1", [](Json& d) { d["request"]["parent_process"]["creation_time_100ns"] = "+1"; }, kType},
      {"creation time leading space",
       [](Json& d) { d["request"]["parent_process"]["creation_time_100ns"] = " 1"; }, kType},
      {"creation time 1.5", [](Json& d) { d["request"]["parent_process"]["creation_time_100ns"] = 1.5; }, kType},
      {"digest 63", [](Json& d) { d["request"]["parent_process"]["image_sha256"] = std::string(63, 'a'); }, kType},
      {"digest 65", [](Json& d) { d["request"]["parent_process"]["image_sha256"] = std::string(65, 'a'); }, kType},
      {"digest with g",
       [](Json& d) { d["request"]["parent_process"]["image_sha256"] = std::string(63, 'a') + "g"; }, kType},
      {"digest number", [](Json& d) { d["request"]["parent_process"]["image_sha256"] = 1; }, kType},
      {"operation_id number", [](Json& d) { d["request"]["operation_id"] = 1; }, kType},
      {"created_at_utc null", [](Json& d) { d["request"]["created_at_utc"] = nullptr; }, kType},
      {"install_id number", [](Json& d) { d["request"]["install_id"] = 0; }, kType},
      {"expected build number", [](Json& d) { d["request"]["expected_current_build_id"] = 1; }, kType},
      {"envelope a string", [](Json& d) { d["request"]["target_manifest_envelope"] = "{}"; }, kType},
      {"state null", [](Json& d) { d["journal"]["state"] = nullptr; }, kType},
      {"revision -1", [](Json& d) { d["journal"]["revision"] = -1; }, kType},
      {"revision as digits", [](Json& d) { d["journal"]["revision"] = "1"; }, kType},
      {"files an object", [](Json& d) { d["journal"]["files"] = Json::object(); }, kType},
      {"last_error number", [](Json& d) { d["journal"]["last_error"] = 1; }, kType},
      {"result a string", [](Json& d) { d["result"] = "RESULT"; }, kType},
      // Identity and location.
      {"operation id upper case",
       [](Json& d) { d["request"]["operation_id"] = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }, kIdentity, 11},
      {"state lower case", [](Json& d) { d["journal"]["state"] = "applying"; }, kIdentity, 11},
      {"state RESULT", [](Json& d) { d["journal"]["state"] = "RESULT"; }, kIdentity, 11},
      {"content names another id",
       [](Json& d) { d["request"]["operation_id"] = test::kOtherOperationId; }, kIdentity, 11},
      // File entries and result.
      {"entry without had_previous",
       [](Json& d) { d["journal"]["files"] = Json::parse(R"([{"relative_path":"a","phase":"x"}])"); }, kEntry},
      {"entry had_previous a number",
       [](Json& d) {
         // A number does not stand in for a boolean, so 1 is refused where true would pass.
         d["journal"]["files"] = Json::parse(R"([{"relative_path":"a","had_previous":1,"phase":"x"}])");
       },
       kEntry},
      {"second entry a string",
       [](Json& d) {
         // The first entry is valid, so only a reader that goes on past it can find the fault in
         // the second.
         d["journal"]["files"] = Json::parse(R"([{"relative_path":"a","had_previous":true,"phase":"x"},"b"])");
       },
       kEntry},
      {"result with a fourth member",
       [](Json& d) { d["result"] = Json::parse(R"({"state":"RESULT","exit_code":0,"error":null,"x":1})"); },
       kResult},
      {"result exit code 1.0",
       [](Json& d) { d["result"] = Json::parse(R"({"state":"RESULT","exit_code":1.0,"error":null})"); }, kResult},
      {"result state null",
       [](Json& d) { d["result"] = Json::parse(R"({"state":null,"exit_code":0,"error":null})"); }, kResult},
      {"result error number",
       [](Json& d) { d["result"] = Json::parse(R"({"state":"RESULT","exit_code":0,"error":5})"); }, kResult},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The document is built anew for each row; changes made by one row must not reach the next.
    // The change runs after the schema is chosen, so a row can add or remove what that schema
    // demands.
    Json doc = baseDocument(c.schema);
    c.change(doc);
    // The path stays the good one, which means the identity rows fail on their content alone.
    const auto r = parseOperation(text(doc), kPath);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.error_kind, c.kind);
  }
}

// These faults lie in the text itself and cannot be made by changing a Json value, so the bytes
// are edited directly. They share the schema message and kind 10, including text over the size
// limit, which parseOperation checks for itself without relying on the file loader.
TEST(ParseOperation, TextLevelRefusals) {
  const std::string good = text(baseDocument());
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not JSON", "{"},
      {"trailing text", good + "x"},
      {"duplicate member", good.substr(0, good.size() - 1) + R"(,"result":null})"},
      {"comment", "/* c */" + good},
      {"over 3 MiB", good + std::string(3145728, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parseOperation(c.bytes, kPath);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, kSchema);
    EXPECT_EQ(r.error_kind, 10);
  }
}

// The document is good throughout and only the path varies. The path must be absolute with a
// drive, and its last part must be exactly the id in lower case plus ".json". Either kind of slash
// separates folders. The names of the folders are not checked at this level, though the "temporary
// name" row shows that a suffix after ".json" is refused.
TEST(ParseOperation, PathTakesPartInTheIdentity) {
  const std::string good = text(baseDocument());
  struct Case {
    const char* name;
    std::wstring path;
    bool ok;
  } cases[] = {
      {"own name", kPath, true},
      {"forward slashes", L"C:/Games/Kaldo/.update/journal/0f8fad5b-d9cb-469f-a165-70867728950e.json", true},
      {"upper-case name", L"C:\\j\\0F8FAD5B-D9CB-469F-A165-70867728950E.json", false},
      {"upper-case extension", L"C:\\j\\0f8fad5b-d9cb-469f-a165-70867728950e.JSON", false},
      {"other id", L"C:\\j\\6a2f41a3-c54c-4b3e-9d2f-8c1e4a7b9d10.json", false},
      {"relative", L"journal\\0f8fad5b-d9cb-469f-a165-70867728950e.json", false},
      {"rooted without drive", L"\\j\\0f8fad5b-d9cb-469f-a165-70867728950e.json", false},
      {"temporary name", L"C:\\j\\0f8fad5b-d9cb-469f-a165-70867728950e.json.tmp.1.2.3", false},
      {"trailing separator", L"C:\\j\\0f8fad5b-d9cb-469f-a165-70867728950e.json\\", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parseOperation(good, c.path);
    EXPECT_EQ(r.ok, c.ok);
    // A refused path is reported like a wrong id inside the document, so a caller cannot tell the
    // two apart by kind or message.
    if (!c.ok) {
      EXPECT_EQ(r.error_kind, 11);
      EXPECT_EQ(r.message, kIdentity);
    }
  }
}

// Pins the exact bytes. Members are in name order at each level without spaces, the creation time
// is a digit string while the pid is a number, and an empty last_error is written as null although
// an empty created_at_utc stays "". The envelope is an embedded object, not a quoted string.
TEST(SerializeOperation, FirstRevisionHasTheDocumentedShape) {
  const auto bytes = serializeOperation(test::sampleOperation());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes,
            std::string(R"({"journal":{"files":[],"last_error":null,"revision":0,"state":"PREPARED"},)") +
                R"("request":{"created_at_utc":"","expected_current_build_id":null,"install_id":"default",)" +
                R"("operation_id":"0f8fad5b-d9cb-469f-a165-70867728950e","parent_process":{)" +
                R"("creation_time_100ns":"133700000000000000","image_sha256":")" + kTestDigest +
                R"(","pid":4242},"target_manifest_envelope":)" + kTestEnvelope +
                R"(},"result":null,"schema_version":3})");
}

// Writes an operation, reads it back and compares the fields, then writes the result again. The
// second writing must give identical bytes, which shows that reading loses nothing the writer
// would put down.
TEST(SerializeOperation, RoundTrips) {
  struct Case {
    const char* name;
    std::function<void(UpdateOperation&)> change;
  } cases[] = {
      {"first revision", [](UpdateOperation&) {}},
      {"schema 1 drops the digest", [](UpdateOperation& op) { op.schema_version = 1; }},
      {"expected build present, empty", [](UpdateOperation& op) { op.expected_current_build_id = ""; }},
      {"expected build present", [](UpdateOperation& op) { op.expected_current_build_id = "build-7"; }},
      {"files, error and result",
       [](UpdateOperation& op) {
         op.phase = JournalPhase::Applying;
         // The full unsigned 64-bit range must survive: as a double, 2^64 - 1 would round to 2^64.
         op.revision = 18446744073709551615ull;
         // One path is outside ASCII and one phase is empty; file phases are free text, unlike the
         // journal phase.
         op.files = {{"Kaldo.exe", true, "BACKED_UP"}, {"数据/a.pak", false, ""}};
         op.last_error = "x";
         op.has_result = true;
         // The negative form of 0xC0000005, so that the sign is kept on the way out and back.
         op.exit_code = -1073741819;
         op.result_error = "y";
       }},
      {"result without error", [](UpdateOperation& op) {
         op.has_result = true;
         op.exit_code = 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateOperation op = test::sampleOperation();
    c.change(op);
    const auto bytes = serializeOperation(op);
    ASSERT_TRUE(bytes.has_value());
    // Checks the compact form. It holds only while no value in a case has a space or line break of
    // its own, so keep such text out of the table.
    EXPECT_EQ(bytes->find_first_of(" \n"), std::string::npos);
    const auto r = parseOperation(*bytes, kPath);
    ASSERT_TRUE(r.ok) << r.message;
    const UpdateOperation& back = r.operation;
    EXPECT_EQ(back.operation_id, op.operation_id);
    EXPECT_EQ(back.pid, op.pid);
    EXPECT_EQ(back.creation_time_100ns, op.creation_time_100ns);
    EXPECT_EQ(back.target_manifest_envelope, op.target_manifest_envelope);
    EXPECT_EQ(back.expected_current_build_id, op.expected_current_build_id);
    // The sample has a digest, but a schema 1 document has no member for it, so it is lost by
    // design and has to be expected as absent.
    EXPECT_EQ(back.image_sha256, op.schema_version > 1 ? op.image_sha256 : std::nullopt);
    EXPECT_EQ(back.schema_version, op.schema_version);
    EXPECT_EQ(back.phase, op.phase);
    EXPECT_EQ(back.revision, op.revision);
    ASSERT_EQ(back.files.size(), op.files.size());
    for (std::size_t i = 0; i < op.files.size(); ++i) {
      EXPECT_EQ(back.files[i].relative_path, op.files[i].relative_path);
      EXPECT_EQ(back.files[i].had_previous, op.files[i].had_previous);
      EXPECT_EQ(back.files[i].phase, op.files[i].phase);
    }
    EXPECT_EQ(back.last_error, op.last_error);
    EXPECT_EQ(back.has_result, op.has_result);
    // Without a result the document holds null, and the exit code falls back to 0 whatever the
    // operation had.
    EXPECT_EQ(back.exit_code, op.has_result ? op.exit_code : 0);
    EXPECT_EQ(back.result_error, op.result_error);
    // Written again, the same bytes.
    EXPECT_EQ(serializeOperation(back), bytes);
  }
}

// The state name depends on the exit code alone: exactly 21 gives APPLIED_LAUNCH_FAILED. The
// neighbour 20 and the negative -21 guard against a range test or a comparison that drops the
// sign.
TEST(SerializeOperation, ResultStateNamesTheLaunchFailure) {
  struct Case {
    int exit_code;
    const char* state;
  } cases[] = {{21, "APPLIED_LAUNCH_FAILED"}, {0, "RESULT"}, {20, "RESULT"}, {-21, "RESULT"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit_code);
    UpdateOperation op = test::sampleOperation();
    op.has_result = true;
    op.exit_code = c.exit_code;
    const auto bytes = serializeOperation(op);
    ASSERT_TRUE(bytes.has_value());
    const Json doc = Json::parse(*bytes);
    EXPECT_EQ(doc["result"]["state"], c.state);
    EXPECT_EQ(doc["result"]["exit_code"], c.exit_code);
    // An operation without an error text must give null here, not "".
    EXPECT_TRUE(doc["result"]["error"].is_null());
  }
}

// The writer brings the digest to lower case as well, so an operation filled in by code and one
// read from disk give the same bytes.
TEST(SerializeOperation, DigestIsWrittenInLowerCase) {
  UpdateOperation op = test::sampleOperation();
  op.image_sha256 = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
  const auto bytes = serializeOperation(op);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_NE(bytes->find(kTestDigest), std::string::npos);
}

}  // namespace
}  // namespace kaldo

namespace kaldo {
namespace {

// Damaged files of every kind end in one of the documented messages, never
// in a crash or an exception.
TEST(ParseOperation, MutatedDocumentsEndInADocumentedMessage) {
  // The messages parseOperation may give. The loader's message on a missing or oversized file is
  // absent because no file is read here.
  const std::set<std::string> messages = {kSchema, kVersion, kFields, kType, kIdentity, kEntry, kResult};
  // Schema 2 with a file entry and a result, so that edits can also land in parts that are empty
  // or null in the base document.
  Json doc = baseDocument(2);
  doc["journal"]["files"] = Json::parse(R"([{"relative_path":"a","had_previous":true,"phase":"x"}])");
  doc["result"] = Json::parse(R"({"state":"RESULT","exit_code":21,"error":"e"})");
  const std::string good = doc.dump();
  // Mostly characters that mean something in JSON, plus letters of true, false and null, so that
  // many edits give nearly valid text instead of plain noise.
  const std::string alphabet = "{}[]\":,0123456789-.eE tfnul\\ax";
  // A fixed seed makes each run try the same inputs, so a failure can be repeated.
  std::uint32_t seed = 12345;
  const auto next = [&] {
    // A linear congruential step that relies on unsigned wrap-around at 2^32. The low bits of such
    // a generator repeat after short periods, so the shift drops the lowest eight before the value
    // is used with small remainders.
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int i = 0; i < 3000; ++i) {
    std::string bytes = good;
    const int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = next() % bytes.size();
      switch (next() % 3) {
        case 0: bytes[at] = alphabet[next() % alphabet.size()]; break;
        // Removes 1 to 8 bytes; erase stops at the end of the string, so a position near the end
        // needs no special care.
        case 1: bytes.erase(at, 1 + next() % 8); break;
        default: bytes.insert(at, 1, alphabet[next() % alphabet.size()]); break;
      }
      // The next edit takes a remainder by the size, which must not be zero.
      if (bytes.empty()) bytes = "x";
    }
    const auto r = parseOperation(bytes, kPath);
    // Some edits leave a valid document, such as another digit in the revision. These count as
    // passes; only the refusals are checked.
    if (r.ok) continue;
    ASSERT_EQ(messages.count(r.message), 1u) << r.message << " for " << bytes;
    // The kind must follow from the message here too: 11 with the identity message, 10 with the
    // others.
    ASSERT_EQ(r.error_kind, r.message == kIdentity ? 11 : 10);
  }
}

}  // namespace
}  // namespace kaldo
