#pragma once
// Staging a verified build with as little network as possible: files that
// the installed build already holds unchanged (same path, size and SHA-256 in
// state.json, and the file on disk hashing to it) are staged locally, staged
// and partial files of earlier runs are kept, and everything else is
// downloaded over one session for the whole run. Before the first byte the
// install volume must hold what is still to be written.
//
// planStaging and diskSpaceRefusal read file attributes only; stageBuild uses
// the disk and the network and blocks the download worker.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "install/install_state.h"
#include "net/download_rules.h"
#include "net/chunk_index.h"
#include "net/rate_limit.h"
#include "trust/manifest_payload.h"

namespace kaldo {

// Room kept free on the install volume beyond what the download writes.
// The smallest file a release has a chunk index for.
inline constexpr std::uint64_t kPatchMinBytes = 1024 * 1024;
inline constexpr std::uint64_t kDiskSpaceMarginBytes = 64ULL * 1048576;

// What a patch of one file starts from: the new file's index from the
// release, and the installed file's from the cache when it was kept.
struct PatchStart {
  download::FetchedChunkIndex fresh;
  std::optional<download::ChunkIndex> installed;
};

struct StagingPlan {
  std::uint64_t total_bytes = 0;     // every file of the build
  // What the downloads write: a patched file is built whole beside the
  // installed one, so the space it needs does not shrink with the patch.
  std::uint64_t download_bytes = 0;
  // What the network must still deliver (the page's figure): download_bytes,
  // less what planned patches copy from the installed files.
  std::uint64_t fetch_bytes = 0;
  std::uint64_t local_bytes = 0;     // unchanged installed files to stage on the disk
  // Per manifest entry: the installed file it may be staged from.
  std::vector<std::optional<InstalledFile>> reusable;
  // Per manifest entry: the installed build has a large file of this path
  // with another digest, which a patch may be built from.
  std::vector<bool> patchable;
  // Per manifest entry, set by planPatches for a patchable file whose index
  // the release serves.
  std::vector<std::shared_ptr<const PatchStart>> patches;
};

// The file of a manifest entry under a build folder (staged or installed) ('/' becomes '\'); absent when the
// relative path does not convert.
[[nodiscard]] std::optional<std::wstring> buildFilePath(const std::wstring& staging_dir,
                                                         const std::string& relative_path);

// installed: the files of the installed build that may be staged from (empty
// for a first install).
[[nodiscard]] StagingPlan planStaging(const Manifest& manifest, const std::vector<InstalledFile>& installed,
                                      const std::wstring& staging_dir);

struct StagingRequest;

// The largest patchable files a plan looks at before the download starts;
// the others are counted whole (their patch fetches its index itself).
inline constexpr std::size_t kMostPlannedPatches = 64;

// Before the first byte: for each patchable file (the largest
// kMostPlannedPatches), the new file's index from the release (two small
// requests) and the installed file's from the cache. Where both are held,
// fetch_bytes counts the file as the index and the chunks the installed
// file lacks, from the end of its partial file on; otherwise whole. Cached
// indexes of files neither installed nor in the manifest are removed. Uses
// the network and the cache; reads no game file; stops early on cancel.
void planPatches(const StagingRequest& request, const std::vector<InstalledFile>& installed, StagingPlan& plan,
                 const download::CancellationToken& token);

// What the volume of root must hold for the plan (its downloads, its local
// copies, none when the volume makes hard links, and the margin) and what
// it has free; available is absent when the volume cannot be queried. The
// offer and the refusal show the same figure.
struct SpaceNeed {
  std::uint64_t needed = 0;
  std::optional<std::uint64_t> available;
};
[[nodiscard]] SpaceNeed spaceNeededFor(const std::wstring& root, const StagingPlan& plan);

// "磁盘空间不足：需要 X，可用 Y" when the volume of root cannot take the plan's
// downloads, its local copies (none when the volume makes hard links) and the
// margin; absent when it can, or when the free space cannot be queried.
[[nodiscard]] std::optional<std::string> diskSpaceRefusal(const std::wstring& root, const StagingPlan& plan);

// Bytes in the page's units: "512 B", "1.5 KiB", "2.0 GiB" (steps of 1,024).
[[nodiscard]] std::string formatByteSize(std::uint64_t bytes);

struct StagingRequest {
  std::string base_url;
  bool allow_http_localhost = false;
  const Manifest* manifest = nullptr;
  const StagingPlan* plan = nullptr;
  std::wstring install_root;
  std::wstring staging_dir;
  // The player's speed limit for every body of the run; none when null.
  net::RateLimit* pace = nullptr;
  // A file waits to try again (attempt 1, 2, ...), or its bytes flow again
  // after a wait (0); one call at a time, never during a progress call.
  std::function<void(unsigned attempt)> on_retry;
  // The game keeps the chunk index of each large file for its next update;
  // a folder with no such workspace (the launcher's own) keeps none.
  bool keep_chunk_indexes = true;
};

struct StagingResult {
  download::DownloadStatus status = download::DownloadStatus::Failed;
  std::string message;  // the downloader's English text when Failed
  std::size_t reused_files = 0;
};

// The first of a batch's outcomes, in manifest order, that is no success;
// null when none is. A file nobody fetched (absent) is skipped wherever it
// lies: workers stop taking files once one has failed.
[[nodiscard]] const download::DownloadResult* earliestFailure(
    const std::vector<std::optional<download::DownloadResult>>& results);

// Every entry in manifest order, over one WinHTTP session for the whole
// run; progress gets (bytes done over the whole build, total) after every
// chunk and once for each locally staged file.
[[nodiscard]] StagingResult stageBuild(const StagingRequest& request, const download::CancellationToken& token,
                                       const std::function<void(std::uint64_t, std::uint64_t)>& progress);

}  // namespace kaldo
