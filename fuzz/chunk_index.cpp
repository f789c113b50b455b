// The chunk index parser: whatever the bytes, an accepted index has chunks
// that tile its file exactly and writes back to the same bytes; a refusal
// carries a message and no chunks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "net/chunk_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kaldo::download;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const ChunkIndexParse parsed = parseChunkIndex(bytes);
  if (!parsed.ok) {
    KALDO_FUZZ_CHECK(!parsed.message.empty() && parsed.index.chunks.empty());
    return 0;
  }
  KALDO_FUZZ_CHECK(parsed.message.empty());
  std::uint64_t offset = 0;
  for (const auto& chunk : parsed.index.chunks) {
    KALDO_FUZZ_CHECK(chunk.offset == offset && chunk.length > 0 && chunk.length <= parsed.index.params.max_size);
    offset += chunk.length;
  }
  KALDO_FUZZ_CHECK(offset == parsed.index.file_size);
  KALDO_FUZZ_CHECK(serializeChunkIndex(parsed.index) == bytes);
  return 0;
}
