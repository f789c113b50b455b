#include "net/chunk_scan_win.h"

#include <windows.h>

#include <memory>
#include <new>
#include <optional>

#include "base/file_sha256.h"

namespace kaldo::download {
namespace {

int hexValue(char c) noexcept { return c <= '9' ? c - '0' : c - 'a' + 10; }

ChunkScan failed(const char* message) {
  ChunkScan scan;
  scan.message = message;
  return scan;
}

}  // namespace

ChunkHash chunkHashOfHex(const std::string& sha256_hex) noexcept {
  ChunkHash hash{};
  for (std::size_t i = 0; i < hash.size() && 2 * i + 1 < sha256_hex.size(); ++i) {
    hash[i] = static_cast<std::uint8_t>(hexValue(sha256_hex[2 * i]) * 16 + hexValue(sha256_hex[2 * i + 1]));
  }
  return hash;
}

ChunkScan scanOpenFileChunks(void* file, const ChunkParams& params, bool whole_sha256) noexcept {
  constexpr DWORD kPiece = 1u << 20;
  try {
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kPiece]);
    ChunkScan scan;
    ContentChunker chunker(params);
    std::optional<Sha256Stream> whole;
    if (whole_sha256) whole.emplace();
    auto chunk_hash = std::make_unique<Sha256Stream>();
    std::uint64_t chunk_start = 0;
    const auto finishChunk = [&](std::uint64_t end) {
      const auto digest = chunk_hash->finish();
      if (!digest) return false;
      ChunkEntry entry;
      entry.offset = chunk_start;
      entry.length = static_cast<std::uint32_t>(end - chunk_start);
      entry.hash = chunkHashOfHex(*digest);
      scan.chunks.push_back(entry);
      chunk_start = end;
      chunk_hash = std::make_unique<Sha256Stream>();
      return true;
    };
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(file, buffer.get(), kPiece, &got, nullptr)) return failed("The file could not be read.");
      if (got == 0) break;
      if (whole) whole->update(buffer.get(), got);
      std::size_t at = 0;
      while (at < got) {
        bool cut = false;
        const std::size_t used = chunker.consume(buffer.get() + at, got - at, cut);
        chunk_hash->update(buffer.get() + at, used);
        at += used;
        scan.size += used;
        if (cut && !finishChunk(scan.size)) return failed("The file could not be hashed.");
      }
    }
    if (scan.size > chunk_start && !finishChunk(scan.size)) return failed("The file could not be hashed.");
    if (whole) {
      const auto digest = whole->finish();
      if (!digest) return failed("The file could not be hashed.");
      scan.sha256 = *digest;
    }
    scan.ok = true;
    return scan;
  } catch (const std::bad_alloc&) {
    return failed("The file could not be read.");
  }
}

}  // namespace kaldo::download
