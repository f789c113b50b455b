// manifest-cache.json: an accepted file keeps its bounds, and the text the
// writer would store for it reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "trust/manifest_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto cache = kaldo::parseManifestCache(bytes);
  if (!cache) return 0;
  KALDO_FUZZ_CHECK(!cache->etag.empty() && cache->etag.size() <= kaldo::kManifestCacheMaxEtagBytes);
  KALDO_FUZZ_CHECK(!cache->envelope_json.empty() &&
                   cache->envelope_json.size() <= kaldo::kManifestCacheMaxEnvelopeBytes);
  const auto text = kaldo::manifestCacheText(*cache);
  KALDO_FUZZ_CHECK(text.has_value());
  const auto again = kaldo::parseManifestCache(*text);
  KALDO_FUZZ_CHECK(again && again->etag == cache->etag && again->envelope_json == cache->envelope_json);
  KALDO_FUZZ_CHECK(kaldo::manifestCacheText(*again) == text);
  return 0;
}
