/*
 * Works out, without touching the disk, which files an update moves and between which paths.
 * planFileMoves turns the manifest and the previous file list into journal entries, and
 * movePathsFor later resolves one entry into its target, backup and source. That second step reads
 * ctx.new_files and the places set by placeFiles, so both must be filled first. Paths are matched
 * by their ASCII lower-cased form, while the results keep the spelling they were given.
 */
#include "updater/update_plan.h"

#include <algorithm>
#include <unordered_set>

#include "base/ascii.h"
#include "base/text.h"
#include "base/win_path.h"
#include "trust/strict_json.h"
#include "update/update_workspace.h"

namespace kaldo::updater {

std::optional<std::wstring> below(const std::wstring& dir, const std::string& relative_path) {
  const auto wide = placeBelow(L"", relative_path);
  if (!wide) return std::nullopt;
  return winpath::join(dir, *wide);
}

bool isWorkspacePath(const std::string& relative_path) {
  const std::string lowered = asciiLowered(relative_path);
  if (lowered == ".kaldo-install-root") return true;
  for (const std::string workspace : {".update", ".launcher-update"}) {
    // The added slash limits the prefix test to whole path elements: ".Update/x" matches,
    // ".updates/x" does not.
    if (lowered == workspace || lowered.rfind(workspace + "/", 0) == 0) return true;
  }
  return false;
}

std::unordered_map<std::string, std::size_t> newFileIndex(const Manifest& manifest) {
  std::unordered_map<std::string, std::size_t> index;
  // emplace keeps the first index when two paths differ only in ASCII case. The indexes stay right
  // only while manifest.files is neither reordered nor shortened.
  for (std::size_t i = 0; i < manifest.files.size(); ++i) index.emplace(asciiLowered(manifest.files[i].relative_path), i);
  return index;
}

bool placeFiles(Context& ctx) {
  ctx.update_root = updateRootFor(ctx.root, ctx.target);
  ctx.staging = stagingDirFor(ctx.root, ctx.manifest.build_id, ctx.target);
  ctx.backup = backupDirFor(ctx.root, ctx.op.operation_id, ctx.target);
  ctx.old_dir = winpath::join(ctx.backup, L"old");
  ctx.new_dir = winpath::join(ctx.backup, L"new");
  ctx.state_path = winpath::join(ctx.update_root, kInstallStateFileName);
  ctx.previous_state_path = winpath::join(ctx.backup, L"previous-state.json");
  ctx.staging_place = winpath::lexicallyRelative(ctx.staging, ctx.root);
  ctx.backup_place = winpath::lexicallyRelative(ctx.backup, ctx.root);
  // These folder names repeat the ones used for the absolute paths above; change both together, or
  // the two forms of a place drift apart.
  ctx.old_place = ctx.backup_place + L"\\old";
  ctx.new_place = ctx.backup_place + L"\\new";
  ctx.state_place = winpath::lexicallyRelative(ctx.state_path, ctx.root);
  ctx.previous_state_place = ctx.backup_place + L"\\previous-state.json";
  return !ctx.staging.empty() && !ctx.backup.empty();
}

std::optional<std::wstring> placeBelow(const std::wstring& base_place, const std::string& relative_path) {
  auto wide = utf8ToWide(relative_path);
  if (!wide) return std::nullopt;
  // With base_place ".update\backup\7\old", "a/b.pak" gives ".update\backup\7\old\a\b.pak".
  std::replace(wide->begin(), wide->end(), L'/', L'\\');
  return base_place.empty() ? *wide : base_place + L"\\" + *wide;
}

std::optional<MovePaths> movePathsFor(const Context& ctx, const JournalFileEntry& entry) {
  MovePaths p;
  const auto target = below(ctx.root, entry.relative_path);
  const auto old = below(ctx.old_dir, entry.relative_path);
  if (!target || !old) return std::nullopt;
  p.target = *target;
  p.old = *old;
  p.target_place = placeBelow(L"", entry.relative_path).value_or(L"");
  p.old_place = placeBelow(ctx.old_place, entry.relative_path).value_or(L"");
  // An entry the new build does not name leaves is_new false and source, size and digest empty,
  // which marks a file to remove.
  const auto it = ctx.new_files.find(asciiLowered(entry.relative_path));
  if (it != ctx.new_files.end()) {
    p.is_new = true;
    const auto& file = ctx.manifest.files[it->second];
    // The staged update program is the running image and has to stay in staging, so its new file
    // comes from the copy in backup\new.
    const bool is_program = file.relative_path == ctx.manifest.helper_path;
    const auto source = below(is_program ? ctx.new_dir : ctx.staging, file.relative_path);
    const auto source_place = placeBelow(is_program ? ctx.new_place : ctx.staging_place, file.relative_path);
    if (!source || !source_place) return std::nullopt;
    p.source = *source;
    p.source_place = *source_place;
    p.size = file.size_bytes;
    p.sha256 = file.sha256;
  }
  return p;
}

PlanResult planFileMoves(const Manifest& manifest, const std::vector<InstalledFile>& previous,
                         const std::function<GameFileFacts(const std::string&)>& facts_of) {
  PlanResult result;
  const auto refuse = [&result](std::string message) {
    // Entries gathered so far are dropped, so a refused plan never carries a partial list.
    result.files.clear();
    result.message = std::move(message);
    return result;
  };
  for (const auto& file : manifest.files) {
    const GameFileFacts facts = facts_of(file.relative_path);
    if (!facts.reached_without_links) return refuse("a game file lies behind a link: " + file.relative_path);
    if (facts.present && !facts.plain_file) return refuse("a game file is a folder or a link: " + file.relative_path);
    // A missing file is no obstacle; the entry records whether something stands there now.
    result.files.push_back(JournalFileEntry{file.relative_path, facts.present, kFilePending});
  }
  const auto new_files = newFileIndex(manifest);
  std::unordered_set<std::string> seen;
  for (const auto& file : previous) {
    const std::string key = asciiLowered(file.relative_path);
    // Without the lower-cased lookup, a previous "Data/a.pak" would be planned for removal
    // although the new build installs "data/a.pak".
    if (new_files.count(key) || !seen.insert(key).second || isWorkspacePath(file.relative_path)) continue;
    // Only a plain file reached without links is ours to move away.
    const GameFileFacts facts = facts_of(file.relative_path);
    // A missing file is not a plain file either, so it is skipped here and the entry below can
    // state presence as true.
    if (!facts.reached_without_links || !facts.plain_file) continue;
    result.files.push_back(JournalFileEntry{file.relative_path, true, kFilePending});
  }
  // The limit covers new and removed files together. proveManifest rejects a journal above the
  // same limit, so a longer plan could not be rolled back.
  if (result.files.size() > kMaxJournalFileEntries) {
    return refuse("the update touches more files than the journal can hold");
  }
  result.ok = true;
  return result;
}

std::optional<std::string> newStateJson(const Manifest& m) {
  try {
    Json files = Json::array();
    for (const auto& file : m.files) {
      files.push_back(Json{{"relative_path", file.relative_path}, {"sha256", file.sha256}, {"size_bytes", file.size_bytes}});
    }
    const Json state{{"schema_version", 1},      {"build_id", m.build_id}, {"app_version", m.app_version},
                     {"entrypoint", m.entrypoint}, {"files", std::move(files)}};
    return toCompactJson(state);
  } catch (...) {
    // Any exception while the JSON is built or printed ends as an absent value, which the caller
    // has to check.
    return std::nullopt;
  }
}

}  // namespace kaldo::updater
