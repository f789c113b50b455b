#pragma once
// Chunk indexes of the installed files, kept in R\.update\chunks under the
// SHA-256 of the file each describes: an update then knows which chunks an
// installed file holds without reading it, so the bytes it must fetch are
// known before the first byte, and the patch needs no pass over the
// installed file. Only a hint: an index names its own file's size and
// digest and is taken only for exactly that file, every chunk copied is
// hashed again, and the whole-file digest still decides.
//
// Touches the disk through the install root's proved tree; no function
// throws; the download worker's thread.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "base/proved_tree_win.h"
#include "net/chunk_index.h"

namespace kaldo {

// The cached index of a file of this size and SHA-256; absent when none is
// kept, it is larger than such a file's index can be, or it does not parse
// as exactly that file's.
[[nodiscard]] std::optional<download::ChunkIndex> readCachedChunkIndex(tree::ProvedTree& root, std::uint64_t size,
                                                                       const std::string& sha256) noexcept;

// Keeps the bytes of an index already checked against its file's signed
// size and SHA-256; false when it could not be written (nothing depends on
// it: the next update then fetches whole or reads the file).
bool storeChunkIndex(tree::ProvedTree& root, const download::ChunkIndex& index, const std::string& bytes) noexcept;

// Removes every cached index whose file's digest is not in keep.
void pruneChunkIndexes(tree::ProvedTree& root, const std::set<std::string>& keep) noexcept;

}  // namespace kaldo
