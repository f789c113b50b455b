// Manifest v1 payload rules on any strict JSON document: an accepted
// manifest keeps the bounds the rest of the launcher relies on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "trust/manifest_payload.h"
#include "trust/strict_json.h"

namespace {

bool isLowerHex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The same bytes serve twice: parsed here as JSON, then handed over raw as the text the manifest
  // must keep in signed_payload.
  const auto payload = kaldo::parseStrictJson(bytes);
  if (!payload) return 0;
  const auto manifest = kaldo::validateManifestPayload(*payload, "fuzz-key", bytes);
  // A refusal is a valid outcome for arbitrary input; the properties below bind accepted manifests
  // only.
  if (!manifest) return 0;

  KALDO_FUZZ_CHECK(manifest->key_id == "fuzz-key");
  KALDO_FUZZ_CHECK(manifest->signed_payload == bytes);
  KALDO_FUZZ_CHECK(manifest->platform == "Windows");
  KALDO_FUZZ_CHECK(manifest->channel == "stable" || manifest->channel == "beta");
  KALDO_FUZZ_CHECK(!manifest->files.empty() && manifest->files.size() <= kaldo::kManifestMaxFiles);
  KALDO_FUZZ_CHECK(manifest->entrypoint != manifest->helper_path);
  bool entrypoint_listed = false;
  bool helper_listed = false;
  for (const auto& file : manifest->files) {
    // Both ends are inclusive, so a size of 0 breaks the property while exactly
    // kManifestMaxFileBytes passes.
    KALDO_FUZZ_CHECK(file.size_bytes >= 1 && file.size_bytes <= kaldo::kManifestMaxFileBytes);
    KALDO_FUZZ_CHECK(isLowerHex64(file.sha256));
    KALDO_FUZZ_CHECK(file.download_path.starts_with(kaldo::kManifestDownloadPrefix));
    // A match counts only when the file is also required. An entrypoint listed solely as an
    // optional file leaves the flag false, and the check after the loop aborts. Paths compare byte
    // for byte, so a difference in case is no match.
    entrypoint_listed = entrypoint_listed || (file.required && file.relative_path == manifest->entrypoint);
    helper_listed = helper_listed || (file.required && file.relative_path == manifest->helper_path);
  }
  KALDO_FUZZ_CHECK(entrypoint_listed && helper_listed);
  return 0;
}
