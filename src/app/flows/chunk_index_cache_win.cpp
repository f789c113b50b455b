/*
 * Keeps each chunk index in its own file, reached through the proved tree. Reading, storing and
 * pruning share one naming rule, the digest plus a suffix in one folder, and the first two check
 * the digest before it becomes part of a path. Exceptions stay inside: a failure ends as an absent
 * value, false or an early return.
 */
#include "app/flows/chunk_index_cache_win.h"

#include <vector>

#include "update/update_workspace.h"

namespace kaldo {
namespace {

constexpr std::wstring_view kSuffix = L".chunks";

std::wstring cacheFolder() { return std::wstring(kUpdateRootName) + L"\\chunks"; }

// Upper-case hex is refused, so a digest has one spelling, and no separator or dot can enter the
// path built from it.
bool isDigest(const std::string& sha256) {
  if (sha256.size() != 64) return false;
  for (const char c : sha256) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::wstring placeOf(const std::string& sha256) {
  return cacheFolder() + L"\\" + std::wstring(sha256.begin(), sha256.end()) + std::wstring(kSuffix);
}

}  // namespace

std::optional<download::ChunkIndex> readCachedChunkIndex(tree::ProvedTree& root, std::uint64_t size,
                                                         const std::string& sha256) noexcept {
  try {
    if (!isDigest(sha256)) return std::nullopt;
    std::string bytes;
    if (!root.read(placeOf(sha256), download::chunkIndexByteCap(size), bytes).ok()) return std::nullopt;
    download::ChunkIndexParse parsed = download::parseChunkIndex(bytes);
    // Parsing alone does not tie an index to the file asked for; one that names another size or
    // digest is dropped here.
    if (!parsed.ok || parsed.index.file_size != size || parsed.index.file_sha256 != sha256) return std::nullopt;
    return std::move(parsed.index);
  } catch (...) {
    return std::nullopt;
  }
}

bool storeChunkIndex(tree::ProvedTree& root, const download::ChunkIndex& index, const std::string& bytes) noexcept {
  try {
    if (!isDigest(index.file_sha256)) return false;
    return root.writeDurably(placeOf(index.file_sha256), bytes, true).ok();
  } catch (...) {
    return false;
  }
}

void pruneChunkIndexes(tree::ProvedTree& root, const std::set<std::string>& keep) noexcept {
  try {
    std::vector<tree::Child> children;
    if (!root.list(cacheFolder(), children).ok()) return;
    for (const tree::Child& child : children) {
      const std::wstring& name = child.name;
      const bool cached = name.size() == 64 + kSuffix.size() && name.ends_with(kSuffix);
      // A cached name has 64 + 7 = 71 characters. Any other name gives an empty digest, since a
      // short one has no 64 characters to take, and falls through to removal.
      const std::string digest(name.begin(), name.begin() + (cached ? 64 : 0));
      if (cached && isDigest(digest) && keep.contains(digest)) continue;
      (void)root.remove(cacheFolder() + L"\\" + name);
    }
  } catch (...) {
  }
}

}  // namespace kaldo
