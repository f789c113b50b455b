/*
 * Checks an offered manifest against the installed version and the cache's record for the channel,
 * and edits the result in place, so callers build views and offers from it only afterwards.
 */
#include "app/flows/release_order.h"

#include "trust/manifest_cache.h"

namespace kaldo {

bool holdBackOlderRelease(const std::optional<InstallState>& installed, const std::wstring& cache_path,
                          const std::string& channel, LatestManifestResult& result) noexcept {
  try {
    if (!installed || !result.manifest) return false;
    const std::string& offered = result.manifest->app_version;
    const std::optional<std::string> newest = readNewestVerifiedVersion(cache_path, channel);
    // Either bound is enough: with 1.4.0 installed and 1.5.0 recorded, an offered 1.4.2 is held
    // back, while 1.5.0 passes.
    if (compareAppVersions(offered, installed->app_version) < 0 ||
        (newest && compareAppVersions(offered, *newest) < 0)) {
      // The outcome field keeps its value, so later code must test the manifest as well.
      result.manifest.reset();
      result.etag.clear();
      result.envelope_json.clear();
      return true;
    }
    // A failed write only means the record stays where it was; the
    // installed version still guards the next check.
    std::string ignored;
    (void)recordVerifiedVersion(cache_path, channel, offered, ignored);
    return false;
  } catch (...) {
    return false;
  }
}

StatusView olderReleaseView() {
  StatusView view;
  view.mode = LauncherMode::Ready;
  view.title = "可以开始游戏";
  view.detail = kOlderReleaseIgnoredText;
  view.showStart = true;
  view.startEnabled = true;
  return view;
}

}  // namespace kaldo
