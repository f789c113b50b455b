#pragma once
// Cuts an open file into content-defined chunks and hashes each, in one
// read from its current position to its end, in 1 MiB pieces (the file is
// never held whole); the hashes are taken on a few threads beside the read.
// Reads the disk; any thread may call it.

#include <cstdint>
#include <string>
#include <vector>

#include "net/chunk_index.h"
#include "net/chunker.h"

namespace kaldo::download {

struct ChunkScan {
  bool ok = false;
  std::string message;  // English; empty when ok
  std::vector<ChunkEntry> chunks;
  std::uint64_t size = 0;
  std::string sha256;  // of the whole file, when asked for
};

// file is a HANDLE open for reading. Params must be usable.
[[nodiscard]] ChunkScan scanOpenFileChunks(void* file, const ChunkParams& params, bool whole_sha256) noexcept;

// The first 16 bytes of a 64-digit lower-case hex digest.
[[nodiscard]] ChunkHash chunkHashOfHex(const std::string& sha256_hex) noexcept;

}  // namespace kaldo::download
