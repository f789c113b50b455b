#pragma once
// A changed large file built from the installed one: the release's chunk
// index says which chunks the new file has; the ones the installed file
// holds too are copied from it (hashed again as they are copied), only the
// others travel, as closed range requests of the storage object, adjacent
// ones in one request, each chunk checked against its hash as it arrives.
// The partial file stays a prefix of the new file at a chunk boundary, so
// a cancel is resumed like any download, and the whole-file SHA-256 of the
// signed manifest decides before promotion, as for a full download: the
// index only says what to try.
//
// Whatever goes wrong on the patch path (no index, an index that is
// invalid, too large or for another file, a storage host without closed
// ranges, a chunk that differs) the file is then downloaded whole, once,
// continuing the verified prefix; only that download's failure is reported.
//
// Uses the network and the disk and blocks the calling thread; the token
// may be set from any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "net/chunk_index.h"
#include "net/download_rules.h"
#include "net/download_session_win.h"
#include "net/download_tree_win.h"

namespace kaldo::download {

// What the patch path did, for tests and the benchmark.
struct PatchReport {
  bool patched = false;           // the file was promoted from the patch path
  std::uint64_t index_bytes = 0;  // of the index body read
  std::uint64_t copied_bytes = 0;
  std::uint64_t fetched_bytes = 0;  // chunk bytes received by range requests
  std::string fallback;             // why the full download took over; empty when it did not
};

// A file's chunk index as the release serves it (the file endpoint's
// `/chunks`, then its storage object, capped by the file's size), taken only
// when it is an exact index of the signed entry's size and SHA-256. Absent when the release has none or it is refused; why then says which
// (English, for logs and tests).
[[nodiscard]] std::optional<FetchedChunkIndex> fetchChunkIndex(DownloadSession& session,
                                                               const FileDownloadRequest& request,
                                                               const CancellationToken& token,
                                                               std::string& why) noexcept;

// What the caller already holds for a patch.
struct KnownIndexes {
  const FetchedChunkIndex* fresh = nullptr;  // the new file's: not fetched again
  // The installed file's (of its recorded digest): its chunks are taken
  // without a pass over the file, and each is still hashed as it is copied.
  const ChunkIndex* installed = nullptr;
};

// installed: the installed file of the same path, relative to the request's
// `within` (the install root, which must be set).
[[nodiscard]] DownloadResult downloadPatchedFile(DownloadSession& session, DownloadTree& folders,
                                                 const FileDownloadRequest& request, const std::wstring& installed,
                                                 const CancellationToken& token, const ProgressCallback& progress,
                                                 PatchReport* report = nullptr,
                                                 const KnownIndexes& known = {}) noexcept;

}  // namespace kaldo::download
