/*
 * Converts chunk indexes between bytes and records, and compares two chunk lists to tell what can
 * be copied. Parsing runs from cheap checks to costly ones: header, parameters, exact length, then
 * each entry while a running offset is built up. Offsets are not stored in the bytes; they follow
 * from the lengths, which is why the lengths must add up exactly to the file size.
 * missingChunkBytes() builds on matchChunks(), so both agree on which chunks are held.
 */
#include "net/chunk_index.h"

#include <new>
#include <unordered_map>

namespace kaldo::download {
namespace {

// The caller guarantees that at + width lies within bytes and that width is at most 8. The bytes
// 34 12 (hex) read as 0x1234. The cast to unsigned char keeps bytes from 0x80 up from being
// sign-extended.
std::uint64_t readLittle(std::string_view bytes, std::size_t at, std::size_t width) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  }
  return value;
}

void writeLittle(std::string& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

ChunkIndexParse refused(const char* message) {
  ChunkIndexParse result;
  result.message = message;
  return result;
}

constexpr char kHexDigits[] = "0123456789abcdef";

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// The extra one allows for a short last chunk. Clamping the count before multiplying keeps a huge
// file_size from overflowing: the limit is (16777216 - 72) / 20 = 838857 entries, so the cap never
// exceeds 16777212 bytes.
std::uint64_t chunkIndexByteCap(std::uint64_t file_size) noexcept {
  const std::uint64_t most_chunks = file_size / kMinChunkFloor + 1;
  const std::uint64_t limit = (kMaxChunkIndexBytes - kChunkIndexHeaderSize) / kChunkEntrySize;
  return kChunkIndexHeaderSize + (most_chunks < limit ? most_chunks : limit) * kChunkEntrySize;
}

ChunkIndexParse parseChunkIndex(std::string_view bytes) noexcept {
  // The size is tested first because the fixed-offset reads below rely on a whole header being
  // there.
  if (bytes.size() < kChunkIndexHeaderSize || bytes.substr(0, kChunkIndexMagic.size()) != kChunkIndexMagic) {
    return refused("The chunk index has no valid header.");
  }
  ChunkParams params;
  params.min_size = static_cast<std::uint32_t>(readLittle(bytes, 8, 4));
  params.max_size = static_cast<std::uint32_t>(readLittle(bytes, 12, 4));
  params.mask_bits = static_cast<std::uint32_t>(readLittle(bytes, 16, 4));
  if (!areUsableChunkParams(params) || readLittle(bytes, 20, 4) != kChunkHashSize) {
    return refused("The chunk index has unusable chunking parameters.");
  }
  const std::uint64_t file_size = readLittle(bytes, 24, 8);
  const std::uint64_t count = readLittle(bytes, 64, 8);
  // Checked by division first: a count near 2^64 must not wrap the product.
  const std::uint64_t body = bytes.size() - kChunkIndexHeaderSize;
  // With 112 bytes the body is 40, so count must be 2; a body of 50 also divides to 2 but is
  // refused for its remainder of 10.
  if (bytes.size() > chunkIndexByteCap(file_size) || count != body / kChunkEntrySize ||
      body % kChunkEntrySize != 0) {
    return refused("The chunk index has a wrong length.");
  }
  if ((count == 0) != (file_size == 0)) return refused("The chunk index does not add up to its file size.");
  ChunkIndexParse result;
  ChunkIndex& index = result.index;
  index.params = params;
  index.file_size = file_size;
  index.file_sha256.reserve(64);
  for (std::size_t i = 0; i < 32; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[32 + i]);
    index.file_sha256.push_back(kHexDigits[byte >> 4]);
    index.file_sha256.push_back(kHexDigits[byte & 15]);
  }
  try {
    // count now equals the entries really present, so this allocation is bounded by the input's
    // own size, and the push_back calls below never reallocate.
    index.chunks.reserve(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    return refused("The chunk index is too large.");
  }
  std::uint64_t offset = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t at = kChunkIndexHeaderSize + static_cast<std::size_t>(i) * kChunkEntrySize;
    ChunkEntry entry;
    entry.offset = offset;
    entry.length = static_cast<std::uint32_t>(readLittle(bytes, at, 4));
    const bool last = i + 1 == count;
    // offset never exceeds file_size, since each accepted length fits in what remains; the
    // subtraction therefore cannot wrap, whereas it would if an oversized entry got through.
    if (entry.length == 0 || entry.length > params.max_size || (!last && entry.length < params.min_size) ||
        entry.length > file_size - offset) {
      return refused("The chunk index does not add up to its file size.");
    }
    for (std::size_t b = 0; b < kChunkHashSize; ++b) entry.hash[b] = static_cast<std::uint8_t>(bytes[at + 4 + b]);
    offset += entry.length;
    index.chunks.push_back(entry);
  }
  // The loop only stops chunks from running past the end; this catches those that stop short of
  // it.
  if (offset != file_size) return refused("The chunk index does not add up to its file size.");
  result.ok = true;
  return result;
}

namespace {

// The key is already a piece of a SHA-256, so its leading bytes are spread evenly enough to serve
// as the bucket hash without further mixing.
struct HashKey {
  std::size_t operator()(const ChunkHash& hash) const noexcept {
    std::size_t value = 0;
    for (std::size_t i = 0; i < sizeof(value); ++i) value = (value << 8) | hash[i];
    return value;
  }
};

}  // namespace

// The pointers returned point into held, which must outlive them and stay unmodified. Where held
// repeats a hash, emplace keeps the first entry, and only that one's length is compared.
std::vector<const ChunkEntry*> matchChunks(const std::vector<ChunkEntry>& wanted,
                                           const std::vector<ChunkEntry>& held) {
  std::unordered_map<ChunkHash, const ChunkEntry*, HashKey> by_hash;
  by_hash.reserve(held.size());
  for (const ChunkEntry& chunk : held) by_hash.emplace(chunk.hash, &chunk);
  std::vector<const ChunkEntry*> source(wanted.size(), nullptr);
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const auto it = by_hash.find(wanted[i].hash);
    if (it != by_hash.end() && it->second->length == wanted[i].length) source[i] = it->second;
  }
  return source;
}

std::uint64_t missingChunkBytes(const std::vector<ChunkEntry>& wanted, const std::vector<ChunkEntry>& held,
                                std::uint64_t from) {
  const std::vector<const ChunkEntry*> source = matchChunks(wanted, held);
  std::uint64_t missing = 0;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    // A chunk that straddles from counts in full: with chunks 0-100 and 100-250 both missing, from
    // = 100 gives 150, and so does from = 120.
    if (!source[i] && wanted[i].offset + wanted[i].length > from) missing += wanted[i].length;
  }
  return missing;
}

std::string serializeChunkIndex(const ChunkIndex& index) {
  std::string out(kChunkIndexMagic);
  writeLittle(out, index.params.min_size, 4);
  writeLittle(out, index.params.max_size, 4);
  writeLittle(out, index.params.mask_bits, 4);
  writeLittle(out, kChunkHashSize, 4);
  writeLittle(out, index.file_size, 8);
  // Two digits make one byte, so "1f" becomes 1 * 16 + 15 = 31 and 64 digits fill the 32 bytes the
  // parser reads at offset 32.
  for (std::size_t i = 0; i + 1 < index.file_sha256.size() && i < 64; i += 2) {
    out.push_back(static_cast<char>(hexValue(index.file_sha256[i]) * 16 + hexValue(index.file_sha256[i + 1])));
  }
  writeLittle(out, index.chunks.size(), 8);
  for (const auto& chunk : index.chunks) {
    writeLittle(out, chunk.length, 4);
    out.append(reinterpret_cast<const char*>(chunk.hash.data()), chunk.hash.size());
  }
  return out;
}

}  // namespace kaldo::download
