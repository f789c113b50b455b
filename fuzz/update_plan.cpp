// The plan of an apply: whatever the two builds declare and the disk says,
// every file of the new build has exactly one entry, in its order, marked by
// whether it is on the disk; the other entries are files of the previous
// build that the new one no longer has, each once, plain, reached without
// links and never in the workspace; a refusal leaves no entries.
//
// Input: one file a line, "<flags><relative path>"; flags is a letter whose
// low bits say: 1 the new build has it (else the previous one), 2 present,
// 4 a plain file, 8 reached with a link on the way.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "fuzz_check.h"
#include "updater/update_plan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kaldo;
  using namespace kaldo::updater;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Manifest manifest;
  std::vector<InstalledFile> previous;
  std::map<std::string, GameFileFacts> disk;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    if (line.size() < 2) continue;
    const unsigned flags = static_cast<unsigned char>(line[0]);
    const std::string path(line.substr(1));
    // A path the new build names twice (in any case) is refused before any plan.
    if ((flags & 1) && !newFileIndex(manifest).count(asciiLowered(path))) {
      ManifestFile file;
      file.relative_path = path;
      manifest.files.push_back(file);
    } else if (!(flags & 1)) {
      previous.push_back(InstalledFile{path, 1, std::string(64, 'a')});
    }
    disk[path] = GameFileFacts{(flags & 8) == 0, (flags & 2) != 0, (flags & 6) == 6};
  }
  const auto facts_of = [&disk](const std::string& path) {
    const auto it = disk.find(path);
    return it == disk.end() ? GameFileFacts{true, false, false} : it->second;
  };

  const PlanResult plan = planFileMoves(manifest, previous, facts_of);
  if (!plan.ok) {
    KALDO_FUZZ_CHECK(plan.files.empty() && !plan.message.empty());
    return 0;
  }
  KALDO_FUZZ_CHECK(plan.message.empty());
  KALDO_FUZZ_CHECK(plan.files.size() >= manifest.files.size() && plan.files.size() <= kMaxJournalFileEntries);
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    KALDO_FUZZ_CHECK(plan.files[i].relative_path == manifest.files[i].relative_path);
    KALDO_FUZZ_CHECK(plan.files[i].had_previous == facts_of(manifest.files[i].relative_path).present);
  }
  const auto new_files = newFileIndex(manifest);
  std::set<std::string> removed;
  for (std::size_t i = manifest.files.size(); i < plan.files.size(); ++i) {
    const JournalFileEntry& entry = plan.files[i];
    const GameFileFacts facts = facts_of(entry.relative_path);
    KALDO_FUZZ_CHECK(entry.had_previous && facts.plain_file && facts.reached_without_links);
    KALDO_FUZZ_CHECK(!isWorkspacePath(entry.relative_path));
    KALDO_FUZZ_CHECK(!new_files.count(asciiLowered(entry.relative_path)));
    KALDO_FUZZ_CHECK(removed.insert(asciiLowered(entry.relative_path)).second);
  }
  for (const auto& entry : plan.files) KALDO_FUZZ_CHECK(entry.phase == std::string(kFilePending));
  return 0;
}
