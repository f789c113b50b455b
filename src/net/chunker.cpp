#include "net/chunker.h"

#include <array>

namespace kaldo::download {
namespace {

constexpr std::uint64_t kGearSeed = 0x4b616c646f476561ull;

constexpr std::array<std::uint64_t, 256> makeGearTable() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = kGearSeed;
  for (auto& value : table) {
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    value = z ^ (z >> 31);
  }
  return table;
}

constexpr std::array<std::uint64_t, 256> kGear = makeGearTable();

}  // namespace

bool areUsableChunkParams(const ChunkParams& params) noexcept {
  return params.min_size >= kMinChunkFloor && params.min_size <= params.max_size &&
         params.max_size <= 4u * 1024 * 1024 && params.mask_bits >= 8 && params.mask_bits <= 24;
}

const std::uint64_t* gearTable() noexcept { return kGear.data(); }

ContentChunker::ContentChunker(const ChunkParams& params) noexcept
    : params_(params), mask_(~std::uint64_t{0} << (64 - params.mask_bits)) {}

std::size_t ContentChunker::consume(const std::uint8_t* data, std::size_t size, bool& cut) noexcept {
  cut = false;
  std::size_t used = 0;
  // Before the last window of the minimum no byte can decide a boundary:
  // skipped unread, which is most of why chunking costs less than hashing.
  const std::uint64_t warm_from = params_.min_size - kGearWindow;
  if (length_ < warm_from) {
    const std::uint64_t skip = warm_from - length_;
    used = static_cast<std::size_t>(skip < size ? skip : size);
    length_ += used;
    if (length_ == warm_from) hash_ = 0;
  }
  std::uint64_t hash = hash_;
  std::uint64_t length = length_;
  // The window's first bytes, before the minimum, where no cut may fall.
  while (used < size && length + 1 < params_.min_size) {
    hash = (hash << 1) + kGear[data[used++]];
    ++length;
  }
  const std::uint64_t max = params_.max_size;
  const std::uint64_t mask = mask_;
  while (used < size) {
    // The top bits of a shift-and-add hash mix all 64 bytes of the window.
    hash = (hash << 1) + kGear[data[used++]];
    ++length;
    if ((hash & mask) == 0 || length == max) {
      cut = true;
      break;
    }
  }
  if (cut) {
    hash_ = 0;
    length_ = 0;
  } else {
    hash_ = hash;
    length_ = length;
  }
  return used;
}

}  // namespace kaldo::download
