// Pure part of the operation file: phases, strict reading and the writer's
// document form. No <windows.h>, no I/O.
#include "update/update_operation.h"

#include <array>
#include <limits>

#include "base/ascii.h"
#include "base/text.h"
#include "base/win_path.h"
#include "trust/strict_json.h"
#include "update/update_workspace.h"

namespace kaldo {
namespace {

// A name's index is the numeric value of its JournalPhase, and phaseName and parsePhase convert by
// position alone: "APPLYING" at index 3 is JournalPhase::Applying. A swapped or inserted entry
// would give journals already on disk another phase without any error, so this order and the
// enumeration must change together.
constexpr std::array<std::string_view, 9> kPhaseNames = {
    "PREPARED", "WAITING_FOR_PARENT", "VALIDATING_STAGING", "APPLYING",  "ROLLING_BACK",
    "ROLLED_BACK", "ROLLBACK_FAILED", "APPLIED",           "COMPLETED",
};

constexpr const char* kMsgSchema = "request JSON does not match schema v1/v2/v3";
constexpr const char* kMsgVersion = "unsupported request schema version";
constexpr const char* kMsgFields = "request JSON does not match schema fields";
constexpr const char* kMsgType = "request JSON field type is invalid";
constexpr const char* kMsgIdentity = "request identity or journal path is invalid";
constexpr const char* kMsgFileEntry = "journal file entry is invalid";
constexpr const char* kMsgResult = "result object is invalid";

// The operation in the returned record stays default-constructed, so a refused document never
// hands out fields that were already parsed. Only the identity step passes another kind than the
// default.
OperationLoadResult fail(const char* message, std::int32_t kind = kOperationErrorKindInvalid) {
  OperationLoadResult result;
  result.ok = false;
  result.error_kind = kind;
  result.message = message;
  return result;
}

// A JSON integer that is not negative, as 64 bits unsigned.
std::optional<std::uint64_t> nonNegativeInteger(const Json& value) {
  // The unsigned test has to come first: is_number_integer is also true for unsigned values, and
  // one above 9223372036854775807 read as signed would turn negative and be refused.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}

// pid and creation_time_100ns: an unsigned integer, or a string of one or
// more ASCII digits (leading zeros allowed) that fits 64 bits.
std::optional<std::uint64_t> numberOrDigits(const Json& value) {
  // Both spellings occur in one document: serializeOperation writes pid as a number and
  // creation_time_100ns as a string. A number with a fraction, such as 1.0, is no integer and
  // fails the string test below.
  if (value.is_number_integer()) return nonNegativeInteger(value);
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  // Without this test the loop would not run and "" would be read as 0.
  if (text.empty()) return std::nullopt;
  std::uint64_t accumulated = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because the product itself could wrap. With 1844674407370955161
    // accumulated, a digit 5 still passes and gives exactly the 64-bit maximum; for a digit 6 the
    // limit drops to 1844674407370955160 and the text is refused.
    if (accumulated > (kMax - digit) / 10) return std::nullopt;
    accumulated = accumulated * 10 + digit;
  }
  return accumulated;
}

bool isStringOrNull(const Json& value) { return value.is_string() || value.is_null(); }

std::wstring widenAscii(std::string_view text) {
  std::wstring out;
  // The step through unsigned char keeps a byte above 0x7F from being sign-extended where char is
  // signed: 0xE9 becomes 0x00E9, not 0xFFE9.
  for (char c : text) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return out;
}

// The first failing step decides the message, so the order of the steps is visible to callers.
// Member sets are tested before at(), and types before get or get_ref, because those calls throw
// on a missing member or a wrong type.
OperationLoadResult parseChecked(std::string_view bytes, const std::wstring& path) {
  // 1-2: a strict JSON object with exactly the four top-level members.
  auto parsed = strictJson(bytes);
  if (!parsed) return fail(kMsgSchema);
  const Json& doc = *parsed;
  if (!hasExactMembers(doc, {"schema_version", "request", "journal", "result"})) return fail(kMsgSchema);
  const Json& version_value = doc.at("schema_version");
  if (!isJsonInteger(version_value)) return fail(kMsgSchema);

  // 3: read as a signed 64-bit integer.
  const std::int64_t version = version_value.is_number_unsigned()
                                   ? static_cast<std::int64_t>(version_value.get<std::uint64_t>())
                                   : version_value.get<std::int64_t>();
  // An unsigned value beyond the signed range wraps to a negative one in the cast above, so it
  // ends here too: 18446744073709551615 becomes -1. The cast maps no large value onto 1 to 3.
  if (version < 1 || version > 3) return fail(kMsgVersion);

  // 4: member sets of request, parent_process and journal.
  const Json& request = doc.at("request");
  if (!hasExactMembers(request, {"operation_id", "created_at_utc", "install_id", "parent_process",
                                 "expected_current_build_id", "target_manifest_envelope"})) {
    return fail(kMsgFields);
  }
  const Json& parent = request.at("parent_process");
  // The digest is tied to the schema in both directions: a schema 1 document that carries
  // image_sha256 is refused, and so is a schema 2 or 3 document without it.
  const bool parent_ok = version == 1 ? hasExactMembers(parent, {"pid", "creation_time_100ns"})
                                      : hasExactMembers(parent, {"pid", "creation_time_100ns", "image_sha256"});
  if (!parent_ok) return fail(kMsgFields);
  const Json& journal = doc.at("journal");
  if (!hasExactMembers(journal, {"state", "revision", "files", "last_error"})) return fail(kMsgFields);

  // 5: types and values.
  const auto pid = numberOrDigits(parent.at("pid"));
  const auto creation_time = numberOrDigits(parent.at("creation_time_100ns"));
  if (!pid || !creation_time) return fail(kMsgType);
  // Schema 1 has no such member, so at() would throw there.
  if (version > 1) {
    const Json& digest = parent.at("image_sha256");
    if (!digest.is_string() || !isHexSha256(digest.get_ref<const std::string&>())) return fail(kMsgType);
  }
  const Json& operation_id = request.at("operation_id");
  const Json& created_at = request.at("created_at_utc");
  const Json& install_id = request.at("install_id");
  const Json& expected_build = request.at("expected_current_build_id");
  const Json& envelope = request.at("target_manifest_envelope");
  if (!operation_id.is_string() || !created_at.is_string() || !install_id.is_string()) return fail(kMsgType);
  if (!isStringOrNull(expected_build) || !envelope.is_object()) return fail(kMsgType);
  const Json& state = journal.at("state");
  const Json& revision_value = journal.at("revision");
  const Json& files = journal.at("files");
  const Json& last_error = journal.at("last_error");
  const auto revision = nonNegativeInteger(revision_value);
  if (!state.is_string() || !revision || !files.is_array() || !isStringOrNull(last_error)) return fail(kMsgType);
  const Json& result = doc.at("result");
  // Only the kind of the result is tested here; its members wait for step 9. A document with a
  // wrong file name and a malformed result therefore reports the identity error.
  if (!result.is_null() && !result.is_object()) return fail(kMsgType);

  // 6: identity and location.
  const auto& id = operation_id.get_ref<const std::string&>();
  const auto phase = parsePhase(state.get_ref<const std::string&>());
  // The name comparison is exact, letter case included, so a journal copied or renamed to another
  // operation's name is refused. It stands last in the chain, so only an id that passed
  // isOperationId gets widened.
  if (!isOperationId(id) || !phase || !winpath::isAbsolute(path) ||
      winpath::filename(path) != widenAscii(id) + std::wstring(kOperationFileSuffix)) {
    return fail(kMsgIdentity, kOperationErrorKindIdentity);
  }

  // 7: the record.
  OperationLoadResult out;
  UpdateOperation& op = out.operation;
  op.operation_id = id;
  op.pid = static_cast<std::uint32_t>(*pid & 0xFFFFFFFFu);
  op.creation_time_100ns = *creation_time;
  // Lower-cased here and again when written, so the letter case of the digest in the file does not
  // matter to later comparisons with the record.
  if (version > 1) op.image_sha256 = asciiLowered(parent.at("image_sha256").get<std::string>());
  op.created_at_utc = created_at.get<std::string>();
  op.install_id = install_id.get<std::string>();
  if (expected_build.is_string()) op.expected_current_build_id = expected_build.get<std::string>();
  // The envelope is kept as text, not as a JSON tree: repairPendingUpdate passes that text to the
  // signature verification, and serializeOperation parses it again.
  auto envelope_text = toCompactJson(envelope);
  if (!envelope_text) return fail(kMsgType);
  op.target_manifest_envelope = std::move(*envelope_text);
  op.schema_version = static_cast<std::int32_t>(version);
  op.phase = *phase;
  op.revision = *revision;
  // null and "" both leave last_error empty, and serializeOperation writes null for either.
  if (last_error.is_string()) op.last_error = last_error.get<std::string>();

  // 8: file entries.
  for (const Json& entry : files) {
    // The member set is tested first, so the at() calls behind it find their names. The phase of a
    // file may be any text; it is not one of kPhaseNames and must not go through parsePhase.
    if (!hasExactMembers(entry, {"relative_path", "had_previous", "phase"}) || !entry.at("relative_path").is_string() ||
        !entry.at("had_previous").is_boolean() || !entry.at("phase").is_string()) {
      return fail(kMsgFileEntry);
    }
    op.files.push_back(JournalFileEntry{entry.at("relative_path").get<std::string>(),
                                        entry.at("had_previous").get<bool>(), entry.at("phase").get<std::string>()});
  }

  // 9: the result.
  if (!result.is_null()) {
    // The state must be a string but is not stored: serializeOperation derives it again from the
    // exit code.
    if (!hasExactMembers(result, {"state", "exit_code", "error"}) || !result.at("state").is_string() ||
        !isJsonInteger(result.at("exit_code")) || !isStringOrNull(result.at("error"))) {
      return fail(kMsgResult);
    }
    const Json& code = result.at("exit_code");
    // Signed and unsigned spellings of one 32-bit code meet here: -1 and 4294967295 share their
    // low 32 bits, and both give exit_code -1.
    const std::uint64_t bits = code.is_number_unsigned() ? code.get<std::uint64_t>()
                                                         : static_cast<std::uint64_t>(code.get<std::int64_t>());
    op.has_result = true;
    op.exit_code = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits & 0xFFFFFFFFu));
    if (result.at("error").is_string()) op.result_error = result.at("error").get<std::string>();
  }

  out.ok = true;
  out.error_kind = kOperationErrorKindNone;
  return out;
}

}  // namespace

std::string_view phaseName(JournalPhase phase) noexcept {
  // An enumeration with a fixed underlying type can hold any int, so the value is tested before it
  // is used as an index; -1 or 9 gives an empty view.
  const auto index = static_cast<int>(phase);
  if (index < 0 || index >= static_cast<int>(kPhaseNames.size())) return {};
  return kPhaseNames[static_cast<std::size_t>(index)];
}

std::optional<JournalPhase> parsePhase(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kPhaseNames.size(); ++i) {
    if (kPhaseNames[i] == text) return static_cast<JournalPhase>(i);
  }
  return std::nullopt;
}

// This is narrower than what repairPendingUpdate accepts: that function refuses only Prepared and
// Completed, so for example WaitingForParent passes there but is not pending here.
bool isPendingPhase(JournalPhase phase) noexcept {
  return phase == JournalPhase::Applying || phase == JournalPhase::RollingBack ||
         phase == JournalPhase::RollbackFailed;
}

OperationLoadResult parseOperation(std::string_view bytes, const std::wstring& path) noexcept {
  try {
    return parseChecked(bytes, path);
  } catch (...) {
    // Only allocation can get here; the members were all tested first.
    return fail(kMsgSchema);
  }
}

std::optional<std::string> serializeOperation(const UpdateOperation& op) noexcept {
  try {
    // Parsed again so that the envelope is stored as a nested object; assigned as it stands, the
    // text would become a JSON string, which parseChecked refuses.
    auto envelope = strictJson(op.target_manifest_envelope);
    if (!envelope) return std::nullopt;

    Json parent = Json::object();
    parent["pid"] = op.pid;
    // Written as decimal text because current FILETIME values lie above 2^53, where a reader that
    // keeps JSON numbers as doubles would round them. numberOrDigits reads it back exactly.
    parent["creation_time_100ns"] = std::to_string(op.creation_time_100ns);
    // A schema 2 or 3 record without a digest still gives a document here, but parseChecked
    // refuses it for its member set.
    if (op.schema_version > 1 && op.image_sha256) parent["image_sha256"] = asciiLowered(*op.image_sha256);

    Json request = Json::object();
    request["operation_id"] = op.operation_id;
    request["created_at_utc"] = op.created_at_utc;
    request["install_id"] = op.install_id;
    request["parent_process"] = std::move(parent);
    // The member is written even when there is no value, because the reader demands the exact
    // member set. Both branches are spelled as Json to give the conditional one type.
    request["expected_current_build_id"] =
        op.expected_current_build_id ? Json(*op.expected_current_build_id) : Json(nullptr);
    request["target_manifest_envelope"] = std::move(*envelope);

    // Created as an array explicitly: a default Json is null, and an operation without files would
    // then fail the reader's is_array test.
    Json files = Json::array();
    for (const auto& entry : op.files) {
      Json item = Json::object();
      item["relative_path"] = entry.relative_path;
      item["had_previous"] = entry.had_previous;
      item["phase"] = entry.phase;
      files.push_back(std::move(item));
    }
    Json journal = Json::object();
    journal["state"] = std::string(phaseName(op.phase));
    journal["revision"] = op.revision;
    journal["files"] = std::move(files);
    journal["last_error"] = op.last_error.empty() ? Json(nullptr) : Json(op.last_error);

    Json result(nullptr);
    if (op.has_result) {
      result = Json::object();
      // Exit code 21 gives "APPLIED_LAUNCH_FAILED", every other code including 0 gives "RESULT". A
      // document that is read and written again can thus change its result state.
      result["state"] = op.exit_code == kLaunchFailedExitCode ? "APPLIED_LAUNCH_FAILED" : "RESULT";
      result["exit_code"] = op.exit_code;
      result["error"] = op.result_error.empty() ? Json(nullptr) : Json(op.result_error);
    }

    Json doc = Json::object();
    doc["schema_version"] = op.schema_version;
    doc["request"] = std::move(request);
    doc["journal"] = std::move(journal);
    doc["result"] = std::move(result);
    return toCompactJson(doc);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kaldo
