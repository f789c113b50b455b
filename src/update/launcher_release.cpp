// Which launcher release may be taken, and the record of failed ones.
#include "update/launcher_release.h"

#include <algorithm>

#include "base/ascii.h"
#include "trust/manifest_cache.h"
#include "trust/strict_json.h"

namespace kaldo {

// The whole relative path is compared, so "Launcher-Config.json" matches but the same name inside
// a subfolder does not.
bool isLauncherPlayerFile(std::string_view relative_path) noexcept {
  return equalsIgnoringAsciiCase(relative_path, "launcher-config.json") ||
         equalsIgnoringAsciiCase(relative_path, "launcher-install-root.txt");
}

// The rules run in order and the first one broken gives the message; a release that breaks several
// reports only that one.
std::optional<std::string> launcherReleaseRefusal(const Manifest& manifest, std::string_view running_version,
                                                  const std::vector<std::string>& failed_builds) {
  // An equal version is refused too, so neither a reinstall nor a downgrade gets through.
  if (compareAppVersions(manifest.app_version, running_version) <= 0) {
    return "launcher release " + manifest.app_version + " is not newer than this launcher " +
           std::string(running_version);
  }
  // Matched by build id, not version: another build with the same version number is not stopped
  // here.
  if (std::find(failed_builds.begin(), failed_builds.end(), manifest.build_id) != failed_builds.end()) {
    return "launcher release " + manifest.build_id + " failed to start before";
  }
  // Exact bytes: the update program starts exactly this name after the apply.
  if (manifest.entrypoint != kLauncherEntrypoint || manifest.helper_path != kLauncherHelperPath) {
    return std::string("launcher release does not start KaldoLauncher.exe with UpdateHelper.exe");
  }
  for (const ManifestFile& file : manifest.files) {
    if (isLauncherPlayerFile(file.relative_path)) {
      return "launcher release carries the player's file " + file.relative_path;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> parseFailedLauncherBuilds(std::string_view bytes) noexcept {
  try {
    const auto value = parseStrictJson(bytes, kFailedLauncherBuildsMaxBytes);
    if (!value || !hasExactMembers(*value, {"failed_build_ids", "schema_version"})) return std::nullopt;
    const Json& schema = (*value)["schema_version"];
    const Json& ids = (*value)["failed_build_ids"];
    // The type is tested before the value is converted, so 1.5 is refused instead of being cut
    // down to 1.
    if (!schema.is_number_unsigned() || schema.get<std::uint64_t>() != 1 || !ids.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const Json& id : ids) {
      // One bad id discards the whole list, including the ids already collected.
      if (!id.is_string() || !isBuildId(id.get<std::string>())) return std::nullopt;
      out.push_back(id.get<std::string>());
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> addFailedLauncherBuild(std::vector<std::string> failed_builds,
                                                  std::string_view build_id) noexcept {
  try {
    if (!isBuildId(build_id)) return std::nullopt;
    // Removing earlier copies first moves a repeated id to the end: adding a to [a, b, c] gives
    // [b, c, a], so the trim below drops it last.
    std::erase(failed_builds, build_id);
    failed_builds.emplace_back(build_id);
    if (failed_builds.size() > kFailedLauncherBuildsKept) {
      // Drops from the front, where the oldest ids are: with 65 entries and 64 kept, only the
      // first goes.
      failed_builds.erase(failed_builds.begin(),
                          failed_builds.end() - static_cast<std::ptrdiff_t>(kFailedLauncherBuildsKept));
    }
    Json record = Json::object();
    // parseFailedLauncherBuilds accepts only this version and these two members, so change both
    // functions together.
    record["schema_version"] = 1;
    record["failed_build_ids"] = failed_builds;
    return toCompactJson(record);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kaldo
