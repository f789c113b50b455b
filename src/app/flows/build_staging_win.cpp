#include "app/flows/build_staging.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/flows/chunk_index_cache_win.h"
#include "base/text.h"
#include "base/win_path.h"
#include "net/download_session_win.h"
#include "net/download_tree_win.h"
#include "net/paced_transport.h"
#include "net/installed_reuse.h"
#include "net/patch_download_win.h"
#include "net/verified_download_win.h"

namespace kaldo {
namespace {

std::optional<std::uint64_t> plainFileLength(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return std::nullopt;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool volumeMakesHardLinks(const std::wstring& root) {
  wchar_t volume[MAX_PATH + 1] = {};
  if (!GetVolumePathNameW(root.c_str(), volume, MAX_PATH)) return false;
  DWORD flags = 0;
  if (!GetVolumeInformationW(volume, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) return false;
  return (flags & FILE_SUPPORTS_HARD_LINKS) != 0;
}

}  // namespace

std::optional<std::wstring> buildFilePath(const std::wstring& staging_dir, const std::string& relative_path) {
  auto wide = utf8ToWide(relative_path);
  if (!wide) return std::nullopt;
  for (wchar_t& c : *wide) {
    if (c == L'/') c = L'\\';
  }
  return winpath::join(staging_dir, *wide);
}

StagingPlan planStaging(const Manifest& manifest, const std::vector<InstalledFile>& installed,
                        const std::wstring& staging_dir) {
  std::map<std::string, const InstalledFile*> by_path;
  for (const InstalledFile& file : installed) by_path.emplace(file.relative_path, &file);
  StagingPlan plan;
  plan.reusable.resize(manifest.files.size());
  plan.patchable.resize(manifest.files.size());
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const ManifestFile& file = manifest.files[i];
    plan.total_bytes += file.size_bytes;
    auto staged = buildFilePath(staging_dir, file.relative_path);
    // A staged file of the signed size is taken for done here; the downloader
    // hashes it and fetches it again only when it is wrong.
    if (staged && plainFileLength(*staged) == file.size_bytes) continue;
    auto it = by_path.find(file.relative_path);
    if (it != by_path.end() && it->second->size_bytes == file.size_bytes && it->second->sha256 == file.sha256) {
      plan.reusable[i] = *it->second;
      plan.local_bytes += file.size_bytes;
      continue;
    }
    // Smaller files travel whole: their chunks would save too little.
    plan.patchable[i] = it != by_path.end() && file.size_bytes >= kPatchMinBytes;
    std::uint64_t partial = staged ? plainFileLength(*staged + L".part").value_or(0) : 0;
    if (partial > file.size_bytes) partial = 0;
    plan.download_bytes += file.size_bytes - partial;
  }
  plan.fetch_bytes = plan.download_bytes;
  return plan;
}

void planPatches(const StagingRequest& request, const std::vector<InstalledFile>& installed, StagingPlan& plan,
                 const download::CancellationToken& token) {
  const Manifest& manifest = *request.manifest;
  plan.patches.assign(manifest.files.size(), nullptr);
  download::DownloadTree folders;
  tree::ProvedTree* root = folders.at(winpath::lexicallyNormal(request.install_root));
  if (!root) return;
  std::map<std::string, const InstalledFile*> by_path;
  std::set<std::string> keep;
  for (const InstalledFile& file : installed) {
    by_path.emplace(file.relative_path, &file);
    keep.insert(file.sha256);
  }
  for (const ManifestFile& file : manifest.files) keep.insert(file.sha256);
  pruneChunkIndexes(*root, keep);

  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < plan.patchable.size(); ++i) {
    if (plan.patchable[i]) chosen.push_back(i);
  }
  std::stable_sort(chosen.begin(), chosen.end(), [&](std::size_t a, std::size_t b) {
    return manifest.files[a].size_bytes > manifest.files[b].size_bytes;
  });
  if (chosen.size() > kMostPlannedPatches) chosen.resize(kMostPlannedPatches);
  download::DownloadSession session;
  for (const std::size_t i : chosen) {
    if (token.cancelled.load()) return;
    const ManifestFile& file = manifest.files[i];
    download::FileDownloadRequest fetch;
    fetch.base_url = request.base_url;
    fetch.file = file;
    fetch.allow_http_localhost = request.allow_http_localhost;
    std::string why;
    auto fresh = download::fetchChunkIndex(session, fetch, token, why);
    if (!fresh) continue;
    auto start = std::make_shared<PatchStart>();
    start->fresh = std::move(*fresh);
    const auto it = by_path.find(file.relative_path);
    if (it != by_path.end()) start->installed = readCachedChunkIndex(*root, it->second->size_bytes, it->second->sha256);
    if (start->installed && start->installed->params == start->fresh.index.params) {
      const auto staged = buildFilePath(request.staging_dir, file.relative_path);
      std::uint64_t partial = staged ? plainFileLength(*staged + L".part").value_or(0) : 0;
      if (partial > file.size_bytes) partial = 0;
      const std::uint64_t patched =
          start->fresh.bytes.size() +
          download::missingChunkBytes(start->fresh.index.chunks, start->installed->chunks, partial);
      const std::uint64_t whole = file.size_bytes - partial;
      if (patched < whole) plan.fetch_bytes -= whole - patched;
    }
    plan.patches[i] = std::move(start);
  }
}

std::string formatByteSize(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[48];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  }
  return text;
}

SpaceNeed spaceNeededFor(const std::wstring& root, const StagingPlan& plan) {
  SpaceNeed need;
  const std::uint64_t copies = volumeMakesHardLinks(root) ? 0 : plan.local_bytes;
  need.needed = plan.download_bytes + copies + kDiskSpaceMarginBytes;
  ULARGE_INTEGER available{};
  if (GetDiskFreeSpaceExW(root.c_str(), &available, nullptr, nullptr)) {
    need.available = available.QuadPart;
    return need;
  }
  // Before a first install the folder may not exist yet: its volume tells.
  wchar_t volume[MAX_PATH + 1] = {};
  if (GetVolumePathNameW(root.c_str(), volume, MAX_PATH) &&
      GetDiskFreeSpaceExW(volume, &available, nullptr, nullptr)) {
    need.available = available.QuadPart;
  }
  return need;
}

std::optional<std::string> diskSpaceRefusal(const std::wstring& root, const StagingPlan& plan) {
  const SpaceNeed need = spaceNeededFor(root, plan);
  if (!need.available || need.needed <= *need.available) return std::nullopt;
  return "磁盘空间不足：需要 " + formatByteSize(need.needed) + "，可用 " + formatByteSize(*need.available);
}

const download::DownloadResult* earliestFailure(const std::vector<std::optional<download::DownloadResult>>& results) {
  for (const auto& fetched : results) {
    if (fetched && fetched->status != download::DownloadStatus::Completed) return &*fetched;
  }
  return nullptr;
}

namespace {

// Files up to one network chunk go several at a time: for them the wait for
// each request, not the bytes, is what takes the time. Eight at a time was
// the fastest for a build of 1,024 small files (four and twelve were slower).
constexpr std::uint64_t kSmallFileBytes = 262144;
constexpr std::size_t kParallelDownloads = 8;
constexpr std::size_t kBatchFiles = 64;

class Stager {
 public:
  Stager(download::DownloadSession& session, download::DownloadTree& folders, const StagingRequest& request,
         const download::CancellationToken& token, const std::function<void(std::uint64_t, std::uint64_t)>& progress)
      : session_(session), folders_(folders), request_(request), token_(token), progress_(progress) {
    if (request_.on_retry) {
      session_.setRetryNotice([this](unsigned attempt) {
        std::lock_guard lock(mutex_);
        request_.on_retry(attempt);
      });
    }
  }

  StagingResult run() {
    const Manifest& manifest = *request_.manifest;
    const StagingPlan& plan = *request_.plan;
    StagingResult result;
    std::vector<std::size_t> batch;
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
      const ManifestFile& file = manifest.files[i];
      if (i < plan.reusable.size() && plan.reusable[i] && stageLocally(file)) {
        ++result.reused_files;
        continue;
      }
      if (file.size_bytes <= kSmallFileBytes) {
        batch.push_back(i);
        if (batch.size() < kBatchFiles) continue;
      }
      if (!flush(batch, result)) return result;
      if (file.size_bytes > kSmallFileBytes && !downloadOne(i, true, result)) return result;
    }
    if (!flush(batch, result)) return result;
    result.status = download::DownloadStatus::Completed;
    return result;
  }

 private:
  std::wstring destinationOf(const ManifestFile& file) const {
    // An unconvertible path leaves the destination empty, which the
    // downloader refuses as an invalid request.
    return buildFilePath(request_.staging_dir, file.relative_path).value_or(std::wstring());
  }

  void addDone(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    done_ += bytes;
    if (progress_) progress_(done_, request_.plan->total_bytes);
  }

  bool stageLocally(const ManifestFile& file) {
    if (token_.cancelled.load()) return false;
    download::InstalledCopyRequest copy;
    copy.install_root = request_.install_root;
    copy.installed = buildFilePath(request_.install_root, file.relative_path).value_or(std::wstring());
    copy.size_bytes = file.size_bytes;
    copy.sha256 = file.sha256;
    copy.staged = destinationOf(file);
    if (copy.installed.empty() || copy.staged.empty()) return false;
    tree::ProvedTree* tree = folders_.at(winpath::lexicallyNormal(request_.install_root));
    if (!tree || download::stageInstalledFile(*tree, copy) == download::ReuseOutcome::NotReusable) return false;
    addDone(file.size_bytes);
    return true;
  }

  download::DownloadResult fetch(std::size_t index, bool chunk_progress) {
    const ManifestFile& file = request_.manifest->files[index];
    download::FileDownloadRequest fetch;
    fetch.base_url = request_.base_url;
    fetch.file = file;
    fetch.destination = destinationOf(file);
    fetch.within = request_.install_root;
    fetch.allow_http_localhost = request_.allow_http_localhost;
    download::ProgressCallback on_chunk;
    if (chunk_progress && progress_) {
      // Alone on the run: every chunk counts on top of the files before it.
      on_chunk = [this](std::uint64_t on_disk, std::uint64_t) {
        std::lock_guard lock(mutex_);
        progress_(done_ + on_disk, request_.plan->total_bytes);
      };
    }
    const StagingPlan& plan = *request_.plan;
    const PatchStart* start = index < plan.patches.size() ? plan.patches[index].get() : nullptr;
    download::DownloadResult result{download::DownloadStatus::Failed, {}, false};
    bool patched = false;
    if (index < plan.patchable.size() && plan.patchable[index]) {
      // The installed file of the same path, relative to the install root.
      if (auto installed = buildFilePath(L"", file.relative_path); installed && !installed->empty()) {
        download::KnownIndexes known;
        if (start) {
          known.fresh = &start->fresh;
          known.installed = start->installed ? &*start->installed : nullptr;
        }
        result = download::downloadPatchedFile(session_, folders_, fetch, *installed, token_, on_chunk, nullptr, known);
        patched = true;
      }
    }
    if (!patched) result = download::downloadVerifiedFile(session_, folders_, fetch, token_, on_chunk);
    if (result.status == download::DownloadStatus::Completed && request_.keep_chunk_indexes &&
        file.size_bytes >= kPatchMinBytes) {
      keepIndex(fetch, start, index < plan.patchable.size() && plan.patchable[index]);
    }
    return result;
  }

  // The index of a large file just staged, for the update after this one.
  // A patchable file whose release served none at planning is not asked
  // again. Nothing depends on it: failures are let go.
  void keepIndex(const download::FileDownloadRequest& fetch, const PatchStart* start, bool patchable) {
    tree::ProvedTree* root = folders_.at(winpath::lexicallyNormal(request_.install_root));
    if (!root) return;
    if (start) {
      (void)storeChunkIndex(*root, start->fresh.index, start->fresh.bytes);
      return;
    }
    if (patchable && !request_.plan->patches.empty()) return;
    std::string why;
    if (auto served = download::fetchChunkIndex(session_, fetch, token_, why)) {
      (void)storeChunkIndex(*root, served->index, served->bytes);
    }
  }

  bool downloadOne(std::size_t index, bool chunk_progress, StagingResult& result) {
    const download::DownloadResult r = fetch(index, chunk_progress);
    if (r.status != download::DownloadStatus::Completed) {
      result.status = r.status;
      result.message = r.message;
      return false;
    }
    std::lock_guard lock(mutex_);
    done_ += request_.manifest->files[index].size_bytes;
    return true;
  }

  // The batched small files, a few at a time; the earliest failure in
  // manifest order is the one reported. Once one fails no new one starts.
  bool flush(std::vector<std::size_t>& batch, StagingResult& result) {
    if (batch.empty()) return true;
    if (batch.size() == 1) {
      const std::size_t index = batch.front();
      batch.clear();
      return downloadOne(index, true, result);
    }
    // One entry per file, set by the worker that took it: a worker takes a
    // file only while none has failed, and every file it takes is fetched.
    std::vector<std::optional<download::DownloadResult>> results(batch.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    {
      std::vector<std::jthread> workers;
      for (std::size_t w = 0; w < std::min(kParallelDownloads, batch.size()); ++w) {
        workers.emplace_back([&] {
          while (!failed.load()) {
            const std::size_t k = next.fetch_add(1);
            if (k >= batch.size()) return;
            results[k] = fetch(batch[k], false);
            if (results[k]->status != download::DownloadStatus::Completed) {
              failed.store(true);
            } else {
              addDone(request_.manifest->files[batch[k]].size_bytes);
            }
          }
        });
      }
    }
    batch.clear();
    const download::DownloadResult* failure = earliestFailure(results);
    if (!failure) return true;
    result.status = failure->status;
    result.message = failure->message;
    return false;
  }

  download::DownloadSession& session_;
  download::DownloadTree& folders_;
  const StagingRequest& request_;
  const download::CancellationToken& token_;
  const std::function<void(std::uint64_t, std::uint64_t)>& progress_;
  std::mutex mutex_;
  std::uint64_t done_ = 0;
};

}  // namespace

StagingResult stageBuild(const StagingRequest& request, const download::CancellationToken& token,
                         const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  download::DownloadTree folders;
  if (!request.pace) {
    download::DownloadSession session;
    return Stager(session, folders, request, token, progress).run();
  }
  // The run's own WinHTTP transport, as the session would make it, with the
  // pacer between it and every body.
  const download::DownloadTimeouts timeouts;
  http::WinHttpTransport network(
      http::HttpTimeouts{timeouts.resolve_ms, timeouts.connect_ms, timeouts.send_ms, timeouts.receive_ms},
      http::WinHttpTransport::Reuse::kSessionAndConnections);
  net::PacedTransport paced(network, *request.pace);
  download::DownloadSession session(paced, timeouts, steadyClock());
  return Stager(session, folders, request, token, progress).run();
}

}  // namespace kaldo
