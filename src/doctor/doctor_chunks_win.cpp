// kaldo-doctor chunks INDEX_FILE FILE: whether a chunk index describes a
// file, cut and hashed as the launcher's patch path would, for support and
// release engineers; the first difference when it does not.
#include <windows.h>

#include <string>

#include "base/text.h"
#include "base/unique_handle_win.h"
#include "doctor/doctor.h"
#include "net/chunk_index.h"
#include "net/chunk_scan_win.h"

namespace kaldo::doctor {
namespace {

int refused(const std::string& message) {
  printLine("refused: " + message);
  return kExitRefused;
}

// After the scan the size is compared first, then the chunks in order, then their count and the
// whole-file hash; the first mismatch ends the command with its own message.
int runChunks(const Args& args) {
  using namespace kaldo::download;
  if (args.size() != 2) return kExitUsage;
  const auto bytes = readAtMost(args[0], kMaxChunkIndexBytes);
  if (!bytes) return refused("index file could not be opened");
  const ChunkIndexParse parsed = parseChunkIndex(*bytes);
  if (!parsed.ok) return refused(parsed.message);
  const ChunkIndex& index = parsed.index;
  const auto path = utf8ToWide(args[1]);
  // A path that does not convert gives the invalid handle, so it ends in the same refusal as a
  // failed open. Sharing only reads keeps other programs from opening the file for writing during
  // the scan.
  win::FileHandle file(path ? CreateFileW(path->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr)
                            : INVALID_HANDLE_VALUE);
  if (!file) return refused("file could not be opened");
  // Cutting with the index's own parameters is what makes the two chunk lists comparable entry by
  // entry.
  const ChunkScan scan = scanOpenFileChunks(file.get(), index.params, true);
  if (!scan.ok) return refused(scan.message);
  if (scan.size != index.file_size) {
    return refused("the file has " + std::to_string(scan.size) + " bytes, the index " +
                   std::to_string(index.file_size));
  }
  // Stops at the end of the shorter list: with 4 chunks against 3, entries 0 to 2 are compared and
  // the count check after the loop refuses.
  for (std::size_t i = 0; i < index.chunks.size() && i < scan.chunks.size(); ++i) {
    const ChunkEntry& want = index.chunks[i];
    const ChunkEntry& got = scan.chunks[i];
    if (want.length != got.length || want.hash != got.hash) {
      return refused("chunk " + std::to_string(i) + " at offset " + std::to_string(want.offset) +
                     (want.length != got.length ? " has another length" : " has another hash"));
    }
  }
  if (scan.chunks.size() != index.chunks.size()) return refused("the file has another number of chunks");
  if (scan.sha256 != index.file_sha256) return refused("the file has another SHA-256");
  printLine("ok " + std::to_string(index.chunks.size()) + " chunks");
  return kExitOk;
}

Registration chunks_command{{"chunks", "INDEX_FILE FILE", runChunks}};

}  // namespace
}  // namespace kaldo::doctor
