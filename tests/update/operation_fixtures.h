#pragma once
// Valid operation records for the update tests. Pure: the native build
// compiles the tests that use them.

#include <string>
#include <string_view>

#include "trust/strict_json.h"
#include "update/update_operation.h"

namespace kaldo::test {

inline constexpr const char* kTestOperationId = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kOtherOperationId = "6a2f41a3-c54c-4b3e-9d2f-8c1e4a7b9d10";
inline constexpr const char* kThirdOperationId = "d3b07384-d9a0-4c1f-8e5b-0a1b2c3d4e5f";
inline constexpr const char* kTestDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// An object shaped like a signed envelope; the operation file only requires
// an object, its signature is checked where it is used.
inline constexpr const char* kTestEnvelope =
    R"({"algorithm":"ECDSA_P256_SHA256","key_id":"kaldo-dev-1","payload_base64url":"eyJhIjoxfQ",)"
    R"("schema_version":1,"signature_base64url":"MEUCIQ","signature_format":"DER"})";

// The first revision as the launcher writes it.
inline UpdateOperation sampleOperation(const std::string& id = kTestOperationId) {
  UpdateOperation op;
  op.operation_id = id;
  op.pid = 4242;
  op.creation_time_100ns = 133700000000000000ull;
  op.target_manifest_envelope = kTestEnvelope;
  op.created_at_utc = "";
  op.install_id = "default";
  op.image_sha256 = kTestDigest;
  op.schema_version = 3;
  op.phase = JournalPhase::Prepared;
  return op;
}

inline std::wstring widen(std::string_view ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// The document of sampleOperation's first revision, for the reader's tests.
inline Json baseDocument(int schema = 3) {
  Json parent = {{"pid", 4242}, {"creation_time_100ns", "133700000000000000"}};
  if (schema > 1) parent["image_sha256"] = kTestDigest;
  return Json{
      {"schema_version", schema},
      {"request",
       {{"operation_id", kTestOperationId},
        {"created_at_utc", ""},
        {"install_id", "default"},
        {"parent_process", parent},
        {"expected_current_build_id", nullptr},
        {"target_manifest_envelope", Json::parse(kTestEnvelope)}}},
      {"journal", {{"state", "PREPARED"}, {"revision", 0}, {"files", Json::array()}, {"last_error", nullptr}}},
      {"result", nullptr},
  };
}

}  // namespace kaldo::test
