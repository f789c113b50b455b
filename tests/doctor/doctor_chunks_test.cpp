/*
 * Checks the doctor's "chunks" command, which compares a chunk index with a file. The index is
 * built by hand from known content and written beside good, altered and shortened copies of that
 * content. Each case then starts the doctor as a separate process and compares its standard output
 * and exit code: 0 for a match, 1 for a refusal, 2 for wrong usage.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/file_sha256.h"
#include "net/chunk_index.h"
#include "net/chunk_scan_win.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kaldo::test {
namespace {

using download::ChunkEntry;
using download::ChunkIndex;

// Writes the bytes to piece.bin and hashes that file. The same name is reused on each call, so the
// hash has to be taken before the next call overwrites it.
std::string sha256Of(TempDir& dir, const std::string& bytes) {
  const std::wstring path = dir.sub(L"piece.bin");
  writeFile(path, bytes);
  return computeFileSha256(path).value();
}

// Constant bytes never match a boundary, so the chunks are cut at the
// maximum: the index is written from hashes taken apart from the chunker.
TEST(DoctorChunks, ComparesTheIndexWithTheFile) {
  TempDir dir;
  const std::uint32_t max = download::ChunkParams{}.max_size;
  // Two full chunks and a rest of 5000 bytes, which gives the three chunks that the first case
  // expects.
  const std::string content(2 * max + 5000, 'Z');
  ChunkIndex index;
  index.file_size = content.size();
  index.file_sha256 = sha256Of(dir, content);
  for (std::uint64_t offset = 0; offset < content.size(); offset += max) {
    ChunkEntry entry;
    entry.offset = offset;
    // The last chunk is shorter: at offset 2 * max only 5000 bytes are left, so the minimum picks
    // 5000 instead of max.
    entry.length = static_cast<std::uint32_t>(std::min<std::uint64_t>(max, content.size() - offset));
    entry.hash = download::chunkHashOfHex(sha256Of(dir, content.substr(offset, entry.length)));
    index.chunks.push_back(entry);
  }
  writeFile(dir.sub(L"good.chunks"), download::serializeChunkIndex(index));
  writeFile(dir.sub(L"junk.chunks"), "not an index");
  writeFile(dir.sub(L"file.pak"), content);
  std::string changed = content;
  // Position max + 17 lies in the second chunk, which the doctor counts as chunk 1 and reports
  // with its start offset max, not with the position of the changed byte.
  changed[max + 17] = 'Y';
  writeFile(dir.sub(L"changed.pak"), changed);
  writeFile(dir.sub(L"short.pak"), content.substr(0, content.size() - 1));

  struct Case {
    const char* name;
    std::vector<std::wstring> args;
    std::string expected;
    unsigned long exit_code;
  } cases[] = {
      {"the file of the index", {L"chunks", dir.sub(L"good.chunks"), dir.sub(L"file.pak")}, "ok 3 chunks\n", 0},
      {"one byte changed", {L"chunks", dir.sub(L"good.chunks"), dir.sub(L"changed.pak")},
       "refused: chunk 1 at offset " + std::to_string(max) + " has another hash\n", 1},
      {"one byte short", {L"chunks", dir.sub(L"good.chunks"), dir.sub(L"short.pak")},
       "refused: the file has " + std::to_string(content.size() - 1) + " bytes, the index " +
           std::to_string(content.size()) + "\n",
       1},
      {"not an index", {L"chunks", dir.sub(L"junk.chunks"), dir.sub(L"file.pak")},
       "refused: The chunk index has no valid header.\n", 1},
      {"missing file", {L"chunks", dir.sub(L"good.chunks"), dir.sub(L"missing.pak")},
       "refused: file could not be opened\n", 1},
      {"one argument", {L"chunks", dir.sub(L"good.chunks")}, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runProgram(builtProgram(KALDO_DOCTOR_EXE), c.args);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.exit_code, c.exit_code);
  }
}

}  // namespace
}  // namespace kaldo::test
