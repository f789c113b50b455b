// kaldo-doctor json [--max N] FILE: is the file strict JSON?
#include <charconv>

#include "base/text.h"
#include "doctor/doctor.h"
#include "trust/strict_json.h"

namespace kaldo::doctor {
namespace {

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
  auto text = readAtMost(args[at], max);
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
