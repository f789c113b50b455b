#include "app/build_staging.h"

#include <windows.h>

#include <cstdio>
#include <map>

#include "config/text.h"
#include "config/win_path.h"
#include "net/installed_reuse.h"
#include "net/verified_download.h"

namespace kaldo {
namespace {

// Absent for a missing file, a directory or a reparse point. An absent length compares unequal to
// every size, so callers can test it directly against the expected one.
std::optional<std::uint64_t> plainFileLength(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return std::nullopt;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Any failed query counts as no hard links, which makes the space estimate larger rather than
// smaller.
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
  // The map points into `installed`, which outlives it. If a path occurs twice, emplace keeps the
  // first entry.
  for (const InstalledFile& file : installed) by_path.emplace(file.relative_path, &file);
  StagingPlan plan;
  // One slot per manifest entry, so index i means the same file here and in the Stager.
  plan.reusable.resize(manifest.files.size());
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const ManifestFile& file = manifest.files[i];
    plan.total_bytes += file.size_bytes;
    auto staged = buildFilePath(staging_dir, file.relative_path);
    // A staged file of the signed size is taken for done here; the downloader
    // hashes it and fetches it again only when it is wrong.
    if (staged && plainFileLength(*staged) == file.size_bytes) continue;
    auto it = by_path.find(file.relative_path);
    // Both size and hash must match the manifest; the same path with other content is downloaded.
    // This compares recorded values only, without reading the installed file.
    if (it != by_path.end() && it->second->size_bytes == file.size_bytes && it->second->sha256 == file.sha256) {
      plan.reusable[i] = *it->second;
      plan.local_bytes += file.size_bytes;
      continue;
    }
    std::uint64_t partial = staged ? plainFileLength(*staged + L".part").value_or(0) : 0;
    // A partial file longer than the entry cannot be its beginning, so it counts as nothing. For
    // an entry of 1,000 bytes, a partial of 300 leaves 700 to download, and one of 1,200 leaves
    // all 1,000.
    if (partial > file.size_bytes) partial = 0;
    plan.download_bytes += file.size_bytes - partial;
  }
  return plan;
}

std::string formatByteSize(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // The second condition stops at the last unit, so larger values stay in TB. For example, 1,536
  // is divided once and gives "1.5 KB", while 1,023 is not divided and gives "1023 B".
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

std::optional<std::string> diskSpaceRefusal(const std::wstring& root, const StagingPlan& plan) {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(root.c_str(), &available, nullptr, nullptr)) return std::nullopt;
  // A hard link shares the data of the installed file, so local staging then needs no room of its
  // own. With 100 MB to download and 50 MB local, the need is 164 MB with links and 214 MB
  // without, margin included.
  const std::uint64_t copies = volumeMakesHardLinks(root) ? 0 : plan.local_bytes;
  const std::uint64_t needed = plan.download_bytes + copies + kDiskSpaceMarginBytes;
  if (needed <= available.QuadPart) return std::nullopt;
  return "磁盘空间不足：需要 " + formatByteSize(needed) + "，可用 " + formatByteSize(available.QuadPart);
}

StagingResult stageBuild(download::DownloadSession& session, const StagingRequest& request,
                         const download::CancellationToken& token,
                         const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  const Manifest& manifest = *request.manifest;
  const StagingPlan& plan = *request.plan;
  StagingResult result;
  std::uint64_t done = 0;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const ManifestFile& file = manifest.files[i];
    // An unconvertible path leaves the destination empty, which the
    // downloader refuses as an invalid request.
    const std::wstring destination = buildFilePath(request.staging_dir, file.relative_path).value_or(std::wstring());
    if (i < plan.reusable.size() && plan.reusable[i] && !destination.empty()) {
      if (token.cancelled.load()) {
        result.status = download::DownloadStatus::Cancelled;
        return result;
      }
      download::InstalledCopyRequest copy;
      copy.installed = buildFilePath(request.install_root, file.relative_path).value_or(std::wstring());
      copy.size_bytes = file.size_bytes;
      copy.sha256 = file.sha256;
      copy.staged = destination;
      if (!copy.installed.empty() && download::stageInstalledFile(copy) != download::ReuseOutcome::NotReusable) {
        done += file.size_bytes;
        ++result.reused_files;
        if (progress) progress(done, plan.total_bytes);
        continue;
      }
    }
    download::FileDownloadRequest fetch;
    fetch.base_url = request.base_url;
    fetch.file = file;
    fetch.destination = destination;
    fetch.allow_http_localhost = request.allow_http_localhost;
    const download::DownloadResult r = download::downloadVerifiedFile(
        session, fetch, token, [&](std::uint64_t on_disk, std::uint64_t) {
          if (progress) progress(done + on_disk, plan.total_bytes);
        });
    if (r.status != download::DownloadStatus::Completed) {
      result.status = r.status;
      result.message = r.message;
      return result;
    }
    done += file.size_bytes;
  }
  result.status = download::DownloadStatus::Completed;
  return result;
}

}  // namespace kaldo
