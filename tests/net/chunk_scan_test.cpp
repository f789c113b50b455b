#include "net/chunk_scan_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/file_sha256.h"
#include "base/unique_handle_win.h"
#include "net/chunk_hashers_win.h"
#include "net/chunker.h"
#include "support/temp_dir.h"

namespace kaldo::download {
namespace {

constexpr std::size_t kKiB = 1024;

std::string sha256Hex(std::string_view bytes) {
  Sha256Stream hash;
  hash.update(bytes.data(), bytes.size());
  return hash.finish().value_or("");
}

// The chunks one thread finds in memory: what the scan of a file must give,
// whatever its threads finish first.
std::vector<ChunkEntry> chunksInMemory(const std::string& bytes, const ChunkParams& params) {
  std::vector<ChunkEntry> chunks;
  ContentChunker chunker(params);
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    bool cut = false;
    at += chunker.consume(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, bytes.size() - at, cut);
    if (!cut && at < bytes.size()) continue;
    ChunkEntry entry;
    entry.offset = start;
    entry.length = static_cast<std::uint32_t>(at - start);
    entry.hash = chunkHashOfHex(sha256Hex(std::string_view(bytes).substr(start, at - start)));
    chunks.push_back(entry);
    start = at;
  }
  return chunks;
}

// Sizes around the chunk bounds, and files of many more chunks than the
// scan has in flight, so that slots are reused while others are hashed.
TEST(ChunkScan, GivesTheChunksAndDigestOfOneThreadInFileOrder) {
  const ChunkParams params;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", {}},
      {"one byte", test::randomBytes(1, 1)},
      {"below the minimum", test::randomBytes(params.min_size - 1, 2)},
      {"exactly the maximum", test::randomBytes(params.max_size, 3)},
      {"zeros: every chunk the maximum", std::string(41 * params.max_size + 17, '\0')},
      {"noise of about a hundred chunks", test::randomBytes(8 * 1024 * kKiB + 5, 4)},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring path = dir.path() + L"\\file.bin";
    test::writeFile(path, c.bytes);
    win::FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file);
    const ChunkScan scan = scanOpenFileChunks(file.get(), params, true);
    ASSERT_TRUE(scan.ok) << scan.message;
    EXPECT_EQ(scan.size, c.bytes.size());
    EXPECT_EQ(scan.sha256, sha256Hex(c.bytes));
    const std::vector<ChunkEntry> expected = chunksInMemory(c.bytes, params);
    ASSERT_EQ(scan.chunks.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(scan.chunks[i].offset, expected[i].offset) << "chunk " << i;
      EXPECT_EQ(scan.chunks[i].length, expected[i].length) << "chunk " << i;
      EXPECT_EQ(scan.chunks[i].hash, expected[i].hash) << "chunk " << i;
    }
  }
}

// The digest of bytes fed in pieces of every awkward size, across the
// hasher's buffers, is the digest of the bytes.
TEST(WholeFileHasher, DigestsBytesFedInAnyPieces) {
  const std::string bytes = test::randomBytes(20 * 1024 * kKiB + 3, 9);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{4095}, std::size_t{1024 * kKiB},
                                  std::size_t{1024 * kKiB + 1}, bytes.size()}) {
    SCOPED_TRACE(piece);
    WholeFileHasher whole;
    ASSERT_TRUE(whole.ok());
    // Pieces of one byte only over the first MiB: the same paths, in less time.
    const std::size_t fed_in_pieces = piece == 1 ? 1024 * kKiB : bytes.size();
    for (std::size_t at = 0; at < fed_in_pieces; at += piece) {
      whole.feed(bytes.data() + at, std::min(piece, fed_in_pieces - at));
    }
    whole.feed(bytes.data() + fed_in_pieces, bytes.size() - fed_in_pieces);
    EXPECT_EQ(whole.finish(), sha256Hex(bytes));
  }
}

}  // namespace
}  // namespace kaldo::download
