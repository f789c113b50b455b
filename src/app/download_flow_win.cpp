// The download flow: every file of the verified build into its staged build
// directory, with resume, progress over the whole build and cancellation
// between chunks, then the hand-off to the build's own update program and
// the launcher's exit so that the update program can replace files.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/launcher_app_win.h"
#include "base/path_rules.h"
#include "base/text.h"
#include "base/win_path.h"
#include "install/install_store.h"
#include "net/verified_download_win.h"
#include "trust/manifest_cache.h"
#include "update/update_handoff.h"
#include "update/update_workspace.h"

namespace kaldo {
namespace {

constexpr std::string_view kNoVerifiedManifestMessage = "没有可下载的已验签 Manifest";
constexpr std::string_view kUnsafeInstallRootMessage = "游戏安装目录不满足本地固定磁盘和路径安全要求";
constexpr std::string_view kManifestCacheFailedPrefix = "无法保存已验签 Manifest：";
constexpr std::string_view kDownloadCancelledMessage = "下载已取消，已保留续传文件";

// The manifest writes relative paths with '/'; the staged file uses '\'.
std::optional<std::wstring> stagedFilePath(const std::wstring& staging_dir, const std::string& relative_path) {
  auto wide = utf8ToWide(relative_path);
  if (!wide) return std::nullopt;
  for (wchar_t& c : *wide) {
    if (c == L'/') c = L'\\';
  }
  return winpath::join(staging_dir, *wide);
}

}  // namespace

// What the worker needs, copied under the state lock when the download starts.
struct LauncherApp::DownloadContext {
  LauncherConfig config;
  Manifest manifest;
  std::string etag;
  std::string envelope_json;
  std::wstring manifest_cache_path;
  std::optional<std::string> installed_build_id;
  std::shared_ptr<download::CancellationToken> token;
};

void LauncherApp::beginDownload() {
  if (busy_.exchange(true)) return;
  try {
    auto token = std::make_shared<download::CancellationToken>();
    DownloadContext context;
    bool have_config = false;
    bool have_manifest = false;
    bool have_envelope = false;
    bool installed = false;
    {
      std::lock_guard lock(state_mutex_);
      if (config_) {
        context.config = *config_;
        have_config = true;
      }
      if (last_result_.manifest) {
        context.manifest = *last_result_.manifest;
        have_manifest = true;
      }
      if (!last_result_.etag.empty() && !last_result_.envelope_json.empty()) {
        context.etag = last_result_.etag;
        context.envelope_json = last_result_.envelope_json;
        have_envelope = true;
      }
      if (installed_) context.installed_build_id = installed_->build_id;
      context.manifest_cache_path = manifest_cache_path_;
      cancellation_ = token;
      installed = installed_.has_value();
    }
    context.token = token;

    if (!have_config || !have_manifest || !have_envelope) {
      {
        // Nothing will run: no token may stay registered for a cancel.
        std::lock_guard lock(state_mutex_);
        if (cancellation_ == token) cancellation_.reset();
      }
      finishWorker();
      postErrorState(kNoVerifiedManifestMessage, installed);
      return;
    }

    postState(downloadingView());
    startWorker([this, context = std::move(context)](std::stop_token) mutable { runDownload(std::move(context)); });
  } catch (...) {
    // No worker could be started (allocation, thread creation): nothing may
    // stay busy or registered.
    {
      std::lock_guard lock(state_mutex_);
      cancellation_.reset();
    }
    finishWorker();
  }
}

void LauncherApp::runDownload(DownloadContext context) {
  try {
    const std::wstring& root = context.config.install_root;
    if (!isAcceptableInstallRoot(root, false)) {
      failWorker(kUnsafeInstallRootMessage);
      return;
    }
    std::string error;
    if (!ensureInstallRoot(root, error)) {
      failWorker(error);
      return;
    }
    if (!writeManifestCache(context.manifest_cache_path, ManifestCache{context.etag, context.envelope_json}, error)) {
      failWorker(std::string(kManifestCacheFailedPrefix) + error);
      return;
    }

    const std::wstring staging_dir = stagingDirFor(root, context.manifest.build_id);
    if (staging_dir.empty()) {
      failWorker("download directory could not be created");
      return;
    }
    std::uint64_t total = 0;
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
      const download::DownloadResult result = download::downloadVerifiedFile(
          request, *context.token,
          [this, done, total](std::uint64_t on_disk, std::uint64_t) { postProgress(done + on_disk, total); });
      if (result.status == download::DownloadStatus::Cancelled) {
        failWorker(kDownloadCancelledMessage);
        return;
      }
      if (result.status != download::DownloadStatus::Completed) {
        failWorker(result.message);
        return;
      }
      done += file.size_bytes;
    }

    postState(applyingView());
    const HandoffResult handoff = launchUpdateHelper(root, context.manifest, staging_dir, context.manifest_cache_path,
                                                     context.installed_build_id);
    if (!handoff.ok) {
      failWorker(handoff.message);
      return;
    }
    {
      std::lock_guard lock(state_mutex_);
      cancellation_.reset();
    }
    finishWorker();
    // The update program has taken over and waits for this process to end.
    PostMessageW(window_.load(), WM_CLOSE, 0, 0);
  } catch (...) {
    // Allocation failed somewhere above; the download still ends with one
    // final message and leaves nothing busy.
    failWorker("download could not be completed");
  }
}

void LauncherApp::failWorker(std::string_view message) noexcept {
  bool installed = false;
  {
    std::lock_guard lock(state_mutex_);
    installed = installed_.has_value();
    cancellation_.reset();
  }
  postErrorState(message, installed);
  finishWorker();
}

}  // namespace kaldo
