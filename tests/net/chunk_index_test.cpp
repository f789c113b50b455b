/*
 * Checks the binary chunk index, which lists the chunks of a file with their lengths and hashes,
 * and the sums made from it. One sample index is serialized and parsed back, then spoiled at known
 * byte positions to see which check refuses it. Further tests cover the limit on the size of an
 * index and the comparison of a new file's chunks with those already held, which gives the bytes
 * still to fetch.
 */
#include "net/chunk_index.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kaldo::download {
namespace {


// A 100,000-byte file in three chunks.
ChunkIndex sampleIndex() {
  ChunkIndex index;
  index.file_size = 100000;
  // 64 hex digits. The leading 00 and ff would show a leading zero lost or a high byte mangled on
  // the way through the binary form.
  index.file_sha256 = "00ff" + std::string(60, 'a');
  // The running sum gives offsets 0, 40000 and 90000 and ends at 100000, the file size. Chunks
  // must follow one another without gaps, as the lengths have to add up to the file.
  std::uint64_t offset = 0;
  // The last chunk, 10,000 bytes, is shorter than the minimum of 16,384 and is still accepted,
  // since a file may end anywhere.
  for (const std::uint32_t length : {40000u, 50000u, 10000u}) {
    ChunkEntry entry;
    entry.offset = offset;
    entry.length = length;
    // Gives each chunk its own hash: the lengths shifted by 8 bits are 156, 195 and 39. Equal
    // hashes would hide a mix-up between entries.
    entry.hash.fill(static_cast<std::uint8_t>(length >> 8));
    index.chunks.push_back(entry);
    offset += length;
  }
  return index;
}

// Overwrites width bytes in place, lowest byte first, so the string must already reach at + width.
// For example, 4095 in four bytes becomes ff 0f 00 00.
void putLittle(std::string& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

TEST(ChunkIndex, ReadsBackWhatItWrites) {
  const ChunkIndex written = sampleIndex();
  const std::string bytes = serializeChunkIndex(written);
  ASSERT_EQ(bytes.size(), kChunkIndexHeaderSize + 3 * kChunkEntrySize);
  const ChunkIndexParse parsed = parseChunkIndex(bytes);
  ASSERT_TRUE(parsed.ok) << parsed.message;
  EXPECT_EQ(parsed.index.file_size, written.file_size);
  EXPECT_EQ(parsed.index.file_sha256, written.file_sha256);
  // The sample never sets its parameters, so this is the default minimum, carried through the
  // bytes.
  EXPECT_EQ(parsed.index.params.min_size, 16u * 1024);
  ASSERT_EQ(parsed.index.chunks.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(parsed.index.chunks[i].offset, written.chunks[i].offset);
    EXPECT_EQ(parsed.index.chunks[i].length, written.chunks[i].length);
    EXPECT_EQ(parsed.index.chunks[i].hash, written.chunks[i].hash);
  }
  // Writing the parsed index again must give the same bytes, which also covers the fields not
  // compared one by one above.
  EXPECT_EQ(serializeChunkIndex(parsed.index), bytes);
}

TEST(ChunkIndex, RefusesEveryMalformedIndex) {
  const std::string good = serializeChunkIndex(sampleIndex());
  // The first entry starts right after the header, and its length is the first field in it.
  const std::size_t first_length = kChunkIndexHeaderSize;
  // The positions used below are those of the header: 8 and 12 for the smallest and largest chunk,
  // 16 for the mask bits, 20 for the hash size, 24 for the file size and 64 for the chunk count. A
  // change of layout must be followed here. The count that wraps makes sure an overflowing product
  // cannot pass for a matching length. With a file size of 0 the length check refuses first,
  // because the byte cap then leaves room for one entry and the sample has three.
  struct Case {
    const char* name;
    std::function<void(std::string&)> spoil;
    const char* message;
  } cases[] = {
      {"empty", [](std::string& b) { b.clear(); }, "The chunk index has no valid header."},
      {"other magic", [](std::string& b) { b[7] = '2'; }, "The chunk index has no valid header."},
      {"cut inside the header", [](std::string& b) { b.resize(70); }, "The chunk index has no valid header."},
      // parameters the chunker cannot follow
      {"minimum below the floor", [](std::string& b) { putLittle(b, 8, 4095, 4); },
       "The chunk index has unusable chunking parameters."},
      {"maximum below the minimum", [](std::string& b) { putLittle(b, 12, 1024, 4); },
       "The chunk index has unusable chunking parameters."},
      {"mask of 40 bits", [](std::string& b) { putLittle(b, 16, 40, 4); },
       "The chunk index has unusable chunking parameters."},
      {"8-byte chunk hashes", [](std::string& b) { putLittle(b, 20, 8, 4); },
       "The chunk index has unusable chunking parameters."},
      // counts that do not match the bytes
      {"a billion chunks", [](std::string& b) { putLittle(b, 64, 1000000000, 8); },
       "The chunk index has a wrong length."},
      {"a count that wraps when multiplied", [](std::string& b) { putLittle(b, 64, 0x0ccccccccccccccdull, 8); },
       "The chunk index has a wrong length."},
      {"one chunk missing", [](std::string& b) { b.resize(b.size() - kChunkEntrySize); },
       "The chunk index has a wrong length."},
      {"a byte too many", [](std::string& b) { b.push_back('\0'); }, "The chunk index has a wrong length."},
      // lengths that do not add up
      {"zero-length chunk", [=](std::string& b) { putLittle(b, first_length, 0, 4); },
       "The chunk index does not add up to its file size."},
      {"chunk below the minimum", [=](std::string& b) { putLittle(b, first_length, 1000, 4); },
       "The chunk index does not add up to its file size."},
      {"chunk above the maximum", [=](std::string& b) { putLittle(b, first_length, 300000, 4); },
       "The chunk index does not add up to its file size."},
      {"lengths short of the file", [](std::string& b) { putLittle(b, 24, 100001, 8); },
       "The chunk index does not add up to its file size."},
      {"lengths past the file", [](std::string& b) { putLittle(b, 24, 99999, 8); },
       "The chunk index does not add up to its file size."},
      {"chunks of an empty file", [](std::string& b) { putLittle(b, 24, 0, 8); },
       "The chunk index has a wrong length."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so the damage does not add up.
    std::string bytes = good;
    c.spoil(bytes);
    const ChunkIndexParse parsed = parseChunkIndex(bytes);
    EXPECT_FALSE(parsed.ok);
    EXPECT_EQ(parsed.message, c.message);
    // A refused index must hand back no chunks, not the ones read before the fault.
    EXPECT_TRUE(parsed.index.chunks.empty());
  }
}

TEST(ChunkIndex, CapsTheBytesByTheFileSize) {
  // A small file cannot announce more chunks than its bytes could hold.
  EXPECT_EQ(chunkIndexByteCap(0), kChunkIndexHeaderSize + kChunkEntrySize);
  // 40960 / 4096 is 10 chunks of the smallest permitted size, plus one, which makes 11. The extra
  // entry is also why a file size of 0 still leaves room for one.
  EXPECT_EQ(chunkIndexByteCap(40960), kChunkIndexHeaderSize + 11 * kChunkEntrySize);
  // A huge one stops at the absolute cap, below any allocation a billion chunks would need.
  EXPECT_LE(chunkIndexByteCap(~std::uint64_t{0}), kMaxChunkIndexBytes);
  // One entry longer than the absolute cap. The sample's header goes in front so that the parser
  // gets past its first checks.
  std::string over(kMaxChunkIndexBytes + kChunkEntrySize, '\0');
  const std::string header = serializeChunkIndex(sampleIndex()).substr(0, kChunkIndexHeaderSize);
  over.replace(0, header.size(), header);
  // Half the 64-bit range as the file size, so the cap derived from it is not what limits the
  // index.
  putLittle(over, 24, ~std::uint64_t{0} >> 1, 8);
  // The count is taken from the real length. Left at 3, it would be refused for the mismatch
  // alone, without testing the cap.
  putLittle(over, 64, (over.size() - kChunkIndexHeaderSize) / kChunkEntrySize, 8);
  EXPECT_EQ(parseChunkIndex(over).message, "The chunk index has a wrong length.");
}

// What an update counts before its first byte: the new chunks the installed
// index lacks. A chunk counts as held only with the same hash and length, and
// a partial file's prefix is not counted again.
TEST(ChunkIndex, CountsTheBytesOfTheChunksTheHeldIndexLacks) {
  // Fills the whole hash with one letter, so two chunks match exactly when letter and length
  // agree. The offset plays no part in matching.
  const auto chunk = [](std::uint64_t offset, std::uint32_t length, std::uint8_t hash) {
    ChunkEntry entry;
    entry.offset = offset;
    entry.length = length;
    entry.hash.fill(hash);
    return entry;
  };
  // The new file: chunks a, b, c, d of 100, 200, 300 and 400 bytes.
  const std::vector<ChunkEntry> wanted = {chunk(0, 100, 'a'), chunk(100, 200, 'b'), chunk(300, 300, 'c'),
                                          chunk(600, 400, 'd')};
  const struct {
    const char* name;
    std::vector<ChunkEntry> held;
    // The number of bytes a partial file already has on disk, counted from its start.
    std::uint64_t from;
    // With b and d held, a and c remain: 100 + 300 = 400. A prefix of 450 bytes ends inside c,
    // which runs from 300 to 600; c then counts in full, so 300 + 400 = 700 are missing, not 550.
    std::uint64_t missing;
  } cases[] = {
      {"nothing held", {}, 0, 1000},
      {"everything held, elsewhere and in another order",
       {chunk(0, 400, 'd'), chunk(400, 300, 'c'), chunk(700, 200, 'b'), chunk(900, 100, 'a')}, 0, 0},
      {"b and d held", {chunk(0, 200, 'b'), chunk(200, 400, 'd')}, 0, 400},
      {"the same hash with another length is not held", {chunk(0, 201, 'b')}, 0, 1000},
      {"a prefix on disk up to the middle of c", {}, 450, 700},
      {"a prefix on disk to the end of b", {chunk(0, 400, 'd')}, 300, 300},
      {"a whole file on disk", {}, 1000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(missingChunkBytes(wanted, c.held, c.from), c.missing);
    const std::vector<const ChunkEntry*> source = matchChunks(wanted, c.held);
    // The result runs parallel to wanted, one pointer per chunk. This must hold before the loop
    // uses the same index for both.
    ASSERT_EQ(source.size(), wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      // Null marks a chunk the held index lacks. The prefix on disk is not passed to matchChunks,
      // so it has no influence here.
      if (!source[i]) continue;
      EXPECT_EQ(source[i]->hash, wanted[i].hash);
      EXPECT_EQ(source[i]->length, wanted[i].length);
    }
  }
}

}  // namespace
}  // namespace kaldo::download
