// kaldo-doctor path RULE ARG...: answers one safe path rule for a support
// person, exactly as the launcher would.
#include <cstdio>
#include <string>

#include "base/path_rules.h"
#include "base/proved_tree_win.h"
#include "base/relative_path.h"
#include "base/text.h"
#include "base/win_path.h"
#include "doctor/doctor.h"

namespace kaldo::doctor {
namespace {

constexpr const char* kUsage =
    "RULE ARG...\n"
    "    safe-relative TEXT | same A B | same-or-inside ROOT CANDIDATE | plain-file PATH |\n"
    "    local-fixed PATH | reparse-free-below BASE TARGET MUST | reparse-free-from-root PATH MUST |\n"
    "    install-root PATH MUST | safe-local-dir PATH        (MUST is 0 or 1)";

int usageError() {
  std::fprintf(stderr, "usage: kaldo-doctor path %s\n", kUsage);
  return kExitUsage;
}

// An empty argument is an empty path (the strict conversion refuses empty text).
std::wstring widePath(const std::string& utf8) { return utf8.empty() ? std::wstring() : utf8ToWide(utf8).value_or(L""); }

// The launcher's rule below a root: target is reached from base by the
// proved tree's walk (no link, no name Win32 would alter, the final path of
// each folder checked). A missing element ends the walk: true unless must.
bool isReachedByTheTree(const std::wstring& base, const std::wstring& target, bool must_exist) {
  if (base.empty() || target.empty()) return false;
  const std::wstring root = winpath::lexicallyNormal(base);
  const std::wstring place = winpath::lexicallyRelative(winpath::lexicallyNormal(target), root);
  if (place.empty() || place.starts_with(L"..") || winpath::isAbsolute(place)) return false;
  tree::ProvedTree tree;
  if (!tree.open(root).ok()) return false;
  if (place == L".") return true;
  const tree::Opened opened = tree.open(place, tree::kAttributes);
  return opened.ok() || (opened.failure.kind == tree::Refusal::kMissing && !must_exist);
}

int answer(bool value) {
  printLine(value ? "true" : "false");
  return value ? kExitOk : kExitRefused;
}

int runPath(const Args& args) {
  if (args.empty()) return usageError();
  const std::string& rule = args[0];
  const std::size_t count = args.size() - 1;
  auto path = [&](std::size_t i) { return widePath(args[i]); };
  auto must = [&](std::size_t i, bool& out) {
    if (args[i] == "0") out = false;
    else if (args[i] == "1") out = true;
    else return false;
    return true;
  };
  bool flag = false;
  if (rule == "safe-relative" && count == 1) return answer(isSafeRelativePath(args[1]));
  if (rule == "same" && count == 2) return answer(isSamePath(path(1), path(2)));
  if (rule == "same-or-inside" && count == 2) return answer(isSameOrInside(path(1), path(2)));
  if (rule == "plain-file" && count == 1) return answer(isPlainFile(path(1)));
  if (rule == "local-fixed" && count == 1) return answer(isOnLocalFixedVolume(path(1)));
  if (rule == "reparse-free-below" && count == 3 && must(3, flag)) {
    return answer(isReachedByTheTree(path(1), path(2), flag));
  }
  if (rule == "reparse-free-from-root" && count == 2 && must(2, flag)) {
    return answer(isReparseFreeFromVolumeRoot(path(1), flag));
  }
  if (rule == "install-root" && count == 2 && must(2, flag)) return answer(isAcceptableInstallRoot(path(1), flag));
  if (rule == "safe-local-dir" && count == 1) return answer(isSafeLocalDirectory(path(1)));
  return usageError();
}

Registration registration{{"path", kUsage, runPath}};

}  // namespace
}  // namespace kaldo::doctor
