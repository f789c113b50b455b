// Operation files: whatever the bytes, parsing ends in a result record; an
// accepted document written back by serializeOperation reads again, and a
// second write gives the same bytes (the writer and the reader agree).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "update/update_operation.h"

namespace {

// The file name must be the operation id of the seeds.
const std::wstring kPath =
    L"C:\\Games\\Kaldo\\.update\\journal\\0f8fad5b-d9cb-469f-a165-70867728950e.json";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const kaldo::OperationLoadResult loaded = kaldo::parseOperation(bytes, kPath);
  KALDO_FUZZ_CHECK(loaded.ok == loaded.message.empty());
  KALDO_FUZZ_CHECK(loaded.ok == (loaded.error_kind == kaldo::kOperationErrorKindNone));
  if (!loaded.ok) {
    KALDO_FUZZ_CHECK(loaded.error_kind == kaldo::kOperationErrorKindInvalid ||
                     loaded.error_kind == kaldo::kOperationErrorKindIdentity);
    return 0;
  }
  KALDO_FUZZ_CHECK(loaded.operation.schema_version >= 1 && loaded.operation.schema_version <= 3);

  const auto written = kaldo::serializeOperation(loaded.operation);
  KALDO_FUZZ_CHECK(written.has_value());
  const kaldo::OperationLoadResult reread = kaldo::parseOperation(*written, kPath);
  KALDO_FUZZ_CHECK(reread.ok);
  KALDO_FUZZ_CHECK(reread.operation.operation_id == loaded.operation.operation_id);
  KALDO_FUZZ_CHECK(reread.operation.phase == loaded.operation.phase);
  KALDO_FUZZ_CHECK(reread.operation.revision == loaded.operation.revision);
  KALDO_FUZZ_CHECK(reread.operation.files.size() == loaded.operation.files.size());
  KALDO_FUZZ_CHECK(reread.operation.target_manifest_envelope == loaded.operation.target_manifest_envelope);
  KALDO_FUZZ_CHECK(kaldo::serializeOperation(reread.operation) == written);
  return 0;
}
