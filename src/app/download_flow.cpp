/*
 * Runs one download from start to finish on the worker and reports through WorkerHost. The steps
 * build on each other: the install root is checked and prepared, the manifest cache is written,
 * each file is fetched into the staging directory, and then the update helper is launched. A
 * failing step ends the run with failWorker and a return, so no later step sees its missing
 * result. Only a successful launch reaches handOverToUpdateProgram.
 */
#include "app/download_flow.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/path_rules.h"
#include "base/text.h"
#include "base/win_path.h"
#include "install/install_store.h"
#include "net/verified_download.h"
#include "trust/manifest_cache.h"
#include "update/update_handoff.h"
#include "update/update_workspace.h"

namespace kaldo {
namespace {

constexpr std::string_view kUnsafeInstallRootMessage = "游戏安装目录不满足本地固定磁盘和路径安全要求";
constexpr std::string_view kManifestCacheFailedPrefix = "无法保存已验签 Manifest：";
constexpr std::string_view kDownloadCancelledMessage = "下载已取消，已保留续传文件";

// The manifest writes relative paths with '/'; the staged file uses '\'.
std::optional<std::wstring> stagedFilePath(const std::wstring& staging_dir, const std::string& relative_path) {
  // No value comes back when the UTF-8 text cannot be converted. Otherwise "data/a.pak" becomes
  // "data\a.pak" before it is joined to the staging directory.
  auto wide = utf8ToWide(relative_path);
  if (!wide) return std::nullopt;
  for (wchar_t& c : *wide) {
    if (c == L'/') c = L'\\';
  }
  return winpath::join(staging_dir, *wide);
}

}  // namespace

void runDownload(DownloadContext context, WorkerHost& host) noexcept {
  try {
    // A reference into context, which this function owns by value, so it stays valid for the whole
    // run.
    const std::wstring& root = context.config.install_root;
    if (!isAcceptableInstallRoot(root, false)) {
      host.failWorker(kUnsafeInstallRootMessage);
      return;
    }
    std::string error;
    if (!ensureInstallRoot(root, error)) {
      host.failWorker(error);
      return;
    }
    // The cache is written before any file is fetched, and the helper is later given its path. The
    // etag and the envelope are stored together, as they belong to the same answer.
    if (!writeManifestCache(context.manifest_cache_path, ManifestCache{context.etag, context.envelope_json}, error)) {
      host.failWorker(std::string(kManifestCacheFailedPrefix) + error);
      return;
    }

    const std::wstring staging_dir = stagingDirFor(root, context.manifest.build_id);
    if (staging_dir.empty()) {
      host.failWorker("download directory could not be created");
      return;
    }
    std::uint64_t total = 0;
    // The sum is taken up front so that the progress total stays constant across files. A manifest
    // without files gives 0 and goes straight on to the hand-off.
    for (const ManifestFile& file : context.manifest.files) total += file.size_bytes;
    std::uint64_t done = 0;

    for (const ManifestFile& file : context.manifest.files) {
      download::FileDownloadRequest request;
      request.base_url = context.config.base_url;
      request.file = file;
      // An unconvertible path leaves the destination empty, which the
      // downloader refuses as an invalid request.
      request.destination = stagedFilePath(staging_dir, file.relative_path).value_or(std::wstring());
      request.within = root;
      request.allow_http_localhost = context.config.allow_http_localhost;
      // The token must not be null. The callback captures done by value, as the bytes of the files
      // finished before this one. With files of 100 and 50 bytes, 20 bytes of the second are
      // posted as 120 of 150.
      const download::DownloadResult result = download::downloadVerifiedFile(
          request, *context.token,
          [&host, done, total](std::uint64_t on_disk, std::uint64_t) { host.postProgress(done + on_disk, total); });
      // Cancellation is tested before the general failure so that it gets its own fixed message
      // instead of the downloader's.
      if (result.status == download::DownloadStatus::Cancelled) {
        host.failWorker(kDownloadCancelledMessage);
        return;
      }
      if (result.status != download::DownloadStatus::Completed) {
        host.failWorker(result.message);
        return;
      }
      // Added only after Completed, so a file counts in full once and its running count is never
      // added twice.
      done += file.size_bytes;
    }

    // Posted before the launch, so the page leaves the downloading view while the helper is being
    // started.
    host.postState(applyingView());
    const HandoffResult handoff = launchUpdateHelper(root, context.manifest, staging_dir, context.manifest_cache_path,
                                                     context.installed_build_id);
    if (!handoff.ok) {
      host.failWorker(handoff.message);
      return;
    }
    // The update program has taken over and waits for this process to end.
    host.handOverToUpdateProgram();
  } catch (...) {
    // Allocation failed somewhere above; the download still ends with one
    // final message and leaves nothing busy.
    host.failWorker("download could not be completed");
  }
}

}  // namespace kaldo
