#pragma once
// Content-defined chunk boundaries: a gear rolling hash over the last 64
// bytes picks where a chunk ends, so an insertion or a deletion moves only
// the boundaries next to it and every later chunk keeps its bytes. Pure: no
// I/O and no platform headers; tools/make-release.py cuts the same way.

#include <cstddef>
#include <cstdint>

namespace kaldo::download {

struct ChunkParams {
  std::uint32_t min_size = 16 * 1024;
  std::uint32_t max_size = 256 * 1024;
  // A boundary where the hash's top mask_bits bits are all zero: one byte in
  // 2^mask_bits past the minimum, about 64 KiB more on average for 16.
  std::uint32_t mask_bits = 16;

  friend bool operator==(const ChunkParams&, const ChunkParams&) = default;
};

inline constexpr std::uint32_t kGearWindow = 64;
// The smallest minimum an index may ask for: it bounds how many chunks a
// file can have, and with them the largest index a reader accepts.
inline constexpr std::uint32_t kMinChunkFloor = 4096;

// The parameters the chunker can follow (an index may carry others): the
// minimum covers a whole hash window (so a boundary never depends on bytes of
// an earlier chunk) and at least kMinChunkFloor, and no chunk outgrows what a
// range request should carry.
[[nodiscard]] bool areUsableChunkParams(const ChunkParams& params) noexcept;

// The 256 table values: splitmix64 from a fixed seed, so the release tool
// derives the same table without a copy of it.
[[nodiscard]] const std::uint64_t* gearTable() noexcept;

// Feeds a file's bytes in any pieces and reports where each chunk ends. The
// last chunk of a file ends at its end, whatever its length (the caller
// knows where the file ends). Params must be usable.
class ContentChunker {
 public:
  explicit ContentChunker(const ChunkParams& params) noexcept;

  // Consumes bytes of the current chunk from data: returns how many, and sets
  // cut when the last of them ends the chunk (the next call starts a new one).
  [[nodiscard]] std::size_t consume(const std::uint8_t* data, std::size_t size, bool& cut) noexcept;
  // Bytes of the current chunk consumed so far.
  [[nodiscard]] std::uint64_t pending() const noexcept { return length_; }

 private:
  ChunkParams params_;
  std::uint64_t mask_;
  std::uint64_t hash_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace kaldo::download
