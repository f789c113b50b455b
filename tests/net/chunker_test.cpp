#include "net/chunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kaldo::download {
namespace {

// splitmix64 from seed 1, little-endian: tests/tools/chunk_index_test.py
// makes the same bytes.
std::vector<std::uint8_t> sampleBytes(std::size_t size, std::uint64_t seed = 1) {
  std::vector<std::uint8_t> bytes(size);
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < size; i += 8) {
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) bytes[i + k] = static_cast<std::uint8_t>(z >> (8 * k));
  }
  return bytes;
}

// Ends of the chunks (exclusive), the last one ending with the file.
std::vector<std::uint64_t> chunkEnds(const std::vector<std::uint8_t>& bytes, std::size_t piece) {
  ContentChunker chunker(ChunkParams{});
  std::vector<std::uint64_t> ends;
  std::size_t at = 0;
  while (at < bytes.size()) {
    bool cut = false;
    at += chunker.consume(bytes.data() + at, std::min(piece, bytes.size() - at), cut);
    if (cut) ends.push_back(at);
  }
  if (ends.empty() || ends.back() < bytes.size()) ends.push_back(bytes.size());
  return ends;
}

std::vector<std::uint64_t> chunkLengths(const std::vector<std::uint8_t>& bytes, std::size_t piece) {
  std::vector<std::uint64_t> lengths;
  std::uint64_t start = 0;
  for (const auto end : chunkEnds(bytes, piece)) {
    lengths.push_back(end - start);
    start = end;
  }
  return lengths;
}

TEST(ContentChunker, CutsTheSharedVectorWhateverThePieces) {
  // The release tool must cut these same lengths (tests/tools/chunk_index_test.py).
  const std::vector<std::uint64_t> expected = {
      85923, 251676, 45986, 61199, 18926,  262144, 105875, 90191, 73159,  133730, 61291, 262144,
      114259, 50776, 103204, 63402, 48682, 45269, 93091, 33752, 26355, 112302, 37180, 53843,
      63282, 88834, 262144, 74908, 78270, 51162, 26173, 35293, 40787, 120154, 49458, 20904};
  const auto bytes = sampleBytes(3u << 20);
  // Pieces that split the window, the minimum and the maximum every way.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{1000}, std::size_t{65536},
                                  bytes.size()}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(chunkLengths(bytes, piece), expected);
  }
}

TEST(ContentChunker, KeepsEveryLengthWithinItsBounds) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      // No boundary ever matches in constant bytes: every chunk is cut at the maximum.
      {"constant bytes", std::vector<std::uint8_t>(1u << 20, 0x5a)},
      {"random bytes", sampleBytes(2u << 20, 7)},
      {"shorter than the minimum", sampleBytes(1000)},
  };
  const ChunkParams params;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lengths = chunkLengths(c.bytes, 4096);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      total += lengths[i];
      EXPECT_LE(lengths[i], params.max_size);
      if (i + 1 < lengths.size()) {
        EXPECT_GE(lengths[i], params.min_size);
      }
    }
    EXPECT_EQ(total, c.bytes.size());
  }
}

// What the patch path relies on: an edit changes only the chunks around it.
TEST(ContentChunker, AnEditMovesOnlyTheBoundariesNearIt) {
  const auto original = sampleBytes(4u << 20, 3);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> edited;
  } cases[] = {
      {"insertion near the start", {}},
      {"deletion in the middle", {}},
  };
  cases[0].edited = original;
  const auto inserted = sampleBytes(100000, 9);
  cases[0].edited.insert(cases[0].edited.begin() + 5000, inserted.begin(), inserted.end());
  cases[1].edited = original;
  cases[1].edited.erase(cases[1].edited.begin() + (2u << 20), cases[1].edited.begin() + (2u << 20) + 300000);

  const auto before = chunkEnds(original, 65536);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto after = chunkEnds(c.edited, 65536);
    // A boundary before the edit keeps its offset, one after it keeps its
    // distance from the end; only the few around the edit may differ.
    std::size_t kept = 0;
    for (const auto end : before) {
      const bool same_offset = std::find(after.begin(), after.end(), end) != after.end();
      const bool same_from_end = std::count_if(after.begin(), after.end(), [&](std::uint64_t e) {
        return c.edited.size() - e == original.size() - end;
      }) > 0;
      kept += same_offset || same_from_end;
    }
    EXPECT_GE(kept + 3, before.size()) << "boundaries away from the edit moved";
  }
}

}  // namespace
}  // namespace kaldo::download
