// kaldo-doctor json [--max N] FILE: is the file strict JSON?
#include <windows.h>

#include <charconv>

#include "config/text.h"
#include "doctor/doctor.h"
#include "trust/strict_json.h"

namespace kaldo::doctor {
namespace {

// Reads at most limit + 1 bytes so that an oversized file is seen as such
// without being held whole.
std::optional<std::string> readPrefix(const std::string& utf8_path, std::size_t limit) {
  auto wide = utf8ToWide(utf8_path);
  if (!wide) return std::nullopt;
  HANDLE h = CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string out;
  char buffer[65536];
  DWORD got = 0;
  while (out.size() <= limit && ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
  CloseHandle(h);
  return out;
}

// Without --max the window is the 3 MiB of the launcher's largest documents.
int runJson(const Args& args) {
  std::size_t max = kStrictJsonMaxBytes;
  std::size_t at = 0;
  if (args.size() == 3 && args[0] == "--max") {
    const auto& n = args[1];
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), max);
    if (ec != std::errc() || end != n.data() + n.size()) return kExitUsage;
    at = 2;
  } else if (args.size() != 1) {
    return kExitUsage;
  }
  auto text = readPrefix(args[at], max);
  if (!text) {
    printLine("refused: cannot read file");
    return kExitRefused;
  }
  JsonParseResult r;
  if (!text->empty() && text->size() <= max) r = parseStrictJson(*text, kReportDuplicates);
  if (r.ok) {
    printLine("ok");
    return kExitOk;
  }
  printLine(r.duplicate_key ? "refused: duplicate key" : "refused: not strict JSON");
  return kExitRefused;
}

Registration json_command{{"json", "[--max N] FILE", runJson}};

}  // namespace
}  // namespace kaldo::doctor
