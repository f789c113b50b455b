#pragma once
// The chunk index of one release file: how the file was cut and the strong
// hash of every chunk, so that an update can copy the chunks an installed
// file already has and fetch only the others. The index is a hint: the
// whole-file digest of the signed manifest still decides what is promoted.
// Pure: bytes in, record out; no I/O and no platform headers.
//
// Layout (integers little-endian):
//   0   8  magic "KALDOCI1"
//   8   4  minimum chunk size      12  4  maximum chunk size
//   16  4  boundary mask bits      20  4  bytes of each chunk hash (16)
//   24  8  file size               32 32  file SHA-256
//   64  8  chunk count
//   72     per chunk: 4 length, then the first 16 bytes of its SHA-256

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/chunker.h"

namespace kaldo::download {

inline constexpr std::string_view kChunkIndexMagic = "KALDOCI1";
inline constexpr std::size_t kChunkIndexHeaderSize = 72;
inline constexpr std::size_t kChunkHashSize = 16;
inline constexpr std::size_t kChunkEntrySize = 4 + kChunkHashSize;
// No index larger than this is read, whatever the file: an index is about
// 0.03 % of its file, so this covers files of tens of GiB.
inline constexpr std::uint64_t kMaxChunkIndexBytes = 16u * 1024 * 1024;

using ChunkHash = std::array<std::uint8_t, kChunkHashSize>;

struct ChunkEntry {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  ChunkHash hash{};
};

struct ChunkIndex {
  ChunkParams params;
  std::uint64_t file_size = 0;
  std::string file_sha256;  // 64 lower-case hexadecimal characters
  std::vector<ChunkEntry> chunks;
};

// An index as it was served, with its record.
struct FetchedChunkIndex {
  std::string bytes;
  ChunkIndex index;
};

struct ChunkIndexParse {
  bool ok = false;
  std::string message;  // English; empty when ok
  ChunkIndex index;
};

// The largest index a file of this size can have (chunks never shorter than
// the smallest usable minimum, except the last), capped by
// kMaxChunkIndexBytes: a reader stops before reading more than this.
[[nodiscard]] std::uint64_t chunkIndexByteCap(std::uint64_t file_size) noexcept;

// Refuses, before allocating for the chunks, anything but an exact index: the
// magic, usable parameters, 16-byte hashes, a byte count that is exactly the
// header plus the chunks it announces and within chunkIndexByteCap of its
// file size; then chunks of 1 to max bytes, none but the last below the
// minimum, adding up to the file size.
[[nodiscard]] ChunkIndexParse parseChunkIndex(std::string_view bytes) noexcept;

// For every chunk of wanted, in order, a chunk of held with the same hash
// and length (the bytes to copy instead of fetching), or null.
[[nodiscard]] std::vector<const ChunkEntry*> matchChunks(const std::vector<ChunkEntry>& wanted,
                                                         const std::vector<ChunkEntry>& held);

// The bytes of the chunks of wanted that held lacks, from the first chunk
// that ends after `from` on (a partial file's verified prefix is not
// fetched again).
[[nodiscard]] std::uint64_t missingChunkBytes(const std::vector<ChunkEntry>& wanted,
                                              const std::vector<ChunkEntry>& held, std::uint64_t from = 0);

// The index bytes of a record (a round trip of parseChunkIndex); the tools
// and the tests write indexes through it. file_sha256 must be 64 hex digits.
[[nodiscard]] std::string serializeChunkIndex(const ChunkIndex& index);

}  // namespace kaldo::download
