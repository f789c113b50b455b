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
#include <string>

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

// installed: the installed file of the same path, relative to the request's
// `within` (the install root, which must be set).
[[nodiscard]] DownloadResult downloadPatchedFile(DownloadSession& session, DownloadTree& folders,
                                                 const FileDownloadRequest& request, const std::wstring& installed,
                                                 const CancellationToken& token, const ProgressCallback& progress,
                                                 PatchReport* report = nullptr) noexcept;

}  // namespace kaldo::download
