#include "base/win_path.h"

#include <algorithm>
#include <cstddef>

#include "base/ascii.h"

namespace kaldo::winpath {
namespace {

using Size = std::wstring_view::size_type;
constexpr std::wstring_view kDot = L".";
constexpr std::wstring_view kDotDot = L"..";

bool isSlash(wchar_t c) { return c == L'\\' || c == L'/'; }

bool hasDrivePrefix(std::wstring_view p) {
  if (p.size() < 2 || p[1] != L':') return false;
  return isAsciiLetter(p[0]);
}

// Length of the root name, 0 when there is none. It never exceeds p.size(), which keeps the substr
// calls built on it in range. \\srv\share gives 5, as the scan stops before the share; three
// leading separators give 0 and count as a root directory.
Size rootNameEnd(std::wstring_view p) {
  if (p.size() < 2) return 0;
  if (hasDrivePrefix(p)) return 2;
  if (!isSlash(p[0])) return 0;
  // "\\?\", "\\.\" and "\??\" prefixes: the root name is the first three units.
  if (p.size() >= 4 && isSlash(p[3]) && (p.size() == 4 || !isSlash(p[4])) &&
      ((isSlash(p[1]) && (p[2] == L'?' || p[2] == L'.')) || (p[1] == L'?' && p[2] == L'?'))) {
    return 3;
  }
  // "\\server": two separators and a name.
  if (p.size() >= 3 && isSlash(p[1]) && !isSlash(p[2])) {
    Size i = 3;
    while (i < p.size() && !isSlash(p[i])) ++i;
    return i;
  }
  return 0;
}

Size skipSlashes(std::wstring_view p, Size i) {
  while (i < p.size() && isSlash(p[i])) ++i;
  return i;
}

enum class Kind { kRootName, kRootDirectory, kName, kTrailing };

// text is a view into the path given to split, so that path must outlive the elements.
struct Element {
  Kind kind;
  std::wstring_view text;
};

std::vector<Element> split(std::wstring_view p) {
  std::vector<Element> out;
  const Size name_end = rootNameEnd(p);
  if (name_end > 0) out.push_back({Kind::kRootName, p.substr(0, name_end)});
  const Size dir_end = skipSlashes(p, name_end);
  if (dir_end > name_end) out.push_back({Kind::kRootDirectory, p.substr(name_end, dir_end - name_end)});
  Size i = dir_end;
  while (i < p.size()) {
    Size end = i;
    while (end < p.size() && !isSlash(p[end])) ++end;
    out.push_back({Kind::kName, p.substr(i, end - i)});
    i = skipSlashes(p, end);
    if (end < p.size() && i == p.size()) out.push_back({Kind::kTrailing, {}});
  }
  return out;
}

std::wstring unifySlashes(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) {
    if (c == L'/') c = L'\\';
  }
  return out;
}

// Root directories match whatever their run of separators, so C:\\a and C:/a share all three
// elements; names must match exactly, letter case included.
bool sameElement(const Element& a, const Element& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::kRootDirectory:
    case Kind::kTrailing:
      return true;
    case Kind::kRootName:
      return unifySlashes(a.text) == unifySlashes(b.text);
    case Kind::kName:
      return a.text == b.text;
  }
  return false;
}

bool hasRootDirectory(std::wstring_view p) {
  const Size name_end = rootNameEnd(p);
  return name_end < p.size() && isSlash(p[name_end]);
}

}  // namespace

std::wstring rootName(std::wstring_view path) { return std::wstring(path.substr(0, rootNameEnd(path))); }

std::wstring rootDirectory(std::wstring_view path) {
  const Size name_end = rootNameEnd(path);
  return std::wstring(path.substr(name_end, skipSlashes(path, name_end) - name_end));
}

std::wstring rootPath(std::wstring_view path) {
  return std::wstring(path.substr(0, skipSlashes(path, rootNameEnd(path))));
}

bool isAbsolute(std::wstring_view path) {
  if (hasDrivePrefix(path)) return path.size() >= 3 && isSlash(path[2]);
  // The other root names ("\\server", "\\?") are absolute on their own.
  return rootNameEnd(path) > 0;
}

std::wstring lexicallyNormal(std::wstring_view path) {
  if (path.empty()) return {};
  const Size name_end = rootNameEnd(path);
  std::wstring out = unifySlashes(path.substr(0, name_end));

  // Names as views, an empty view for each run of separators.
  std::vector<std::wstring_view> list;
  for (Size i = name_end; i < path.size();) {
    if (isSlash(path[i])) {
      // A run adds one empty view, so names and separators alternate; the i + 2 and i - 2 steps
      // below depend on that.
      if (list.empty() || !list.back().empty()) list.emplace_back();
      ++i;
    } else {
      Size end = i + 1;
      while (end < path.size() && !isSlash(path[end])) ++end;
      list.push_back(path.substr(i, end - i));
      i = end;
    }
  }
  // Drop "." and the separator after it.
  for (Size i = 0; i < list.size();) {
    if (list[i] == kDot) {
      list.erase(list.begin() + i, list.begin() + std::min(i + 2, list.size()));
    } else {
      ++i;
    }
  }
  // Fold "name\..", with the separator after it.
  for (Size i = 0; i < list.size();) {
    // list[i - 2] is the name before this "..". For C:\a\..\b the list is empty, a, empty, "..",
    // empty, b; at i = 3 entries 1 to 4 go, and i returns to 1 so that a following ".." can fold
    // an earlier name. A ".." behind another ".." has nothing to cancel and stays.
    if (list[i] == kDotDot && i >= 2 && list[i - 2] != kDotDot) {
      const Size end = std::min(i + 2, list.size());
      list.erase(list.begin() + (i - 2), list.begin() + end);
      i -= 2;
    } else {
      ++i;
    }
  }
  // ".." right below a root directory names nothing.
  if (!list.empty() && list.front().empty()) {
    for (Size i = 0; i < list.size();) {
      if (list[i] == kDotDot) {
        list.erase(list.begin() + i, list.begin() + std::min(i + 2, list.size()));
      } else {
        ++i;
      }
    }
  }
  if (list.size() >= 2 && list.back().empty() && list[list.size() - 2] == kDotDot) list.pop_back();

  for (const auto& element : list) {
    if (element.empty()) out.push_back(L'\\');
    else out.append(element);
  }
  if (out.empty()) out = kDot;
  return out;
}

std::wstring join(std::wstring_view a, std::wstring_view b) {
  const Size b_name_end = rootNameEnd(b);
  const Size a_name_end = rootNameEnd(a);
  if (b_name_end > 0 && a.substr(0, a_name_end) != b.substr(0, b_name_end)) return std::wstring(b);
  std::wstring out(a);
  if (b_name_end < b.size() && isSlash(b[b_name_end])) {
    out.erase(a_name_end);
  } else if (a_name_end == a.size()) {
    // Only a root name (or nothing): "\\server" needs a separator, "C:" does not.
    if (a_name_end >= 3) out.push_back(L'\\');
  } else if (!isSlash(a.back())) {
    out.push_back(L'\\');
  }
  // An empty b adds no text, but the separator pushed above stays, so a joined with nothing is a\;
  // lexicallyRelative relies on this to keep a trailing separator.
  out.append(b.substr(b_name_end));
  return out;
}

// Skips the shared leading elements, climbs out of the rest of base with "..", then appends the
// rest of path. For C:\a\c against C:\a\b three elements match, one level remains, and the result
// is ..\c.
std::wstring lexicallyRelative(std::wstring_view path, std::wstring_view base) {
  if (path.substr(0, rootNameEnd(path)) != base.substr(0, rootNameEnd(base))) return {};
  if (isAbsolute(path) != isAbsolute(base)) return {};
  if (!hasRootDirectory(path) && hasRootDirectory(base)) return {};

  const std::vector<Element> a = split(path);
  const std::vector<Element> b = split(base);
  Size ia = 0, ib = 0;
  while (ia < a.size() && ib < b.size() && sameElement(a[ia], b[ib])) {
    ++ia;
    ++ib;
  }
  if (ia == a.size() && ib == b.size()) return std::wstring(kDot);

  // Root elements of the base never count as levels to climb.
  Size base_root = 0;
  while (base_root < b.size() && (b[base_root].kind == Kind::kRootName || b[base_root].kind == Kind::kRootDirectory)) {
    ++base_root;
  }
  if (ib < base_root) ib = base_root;
  long levels = 0;
  for (; ib < b.size(); ++ib) {
    if (b[ib].kind == Kind::kTrailing || b[ib].text == kDot) continue;
    // A ".." in the base takes back one level, so a remaining b\.. counts as 0.
    if (b[ib].text == kDotDot) --levels;
    else ++levels;
  }
  // The base climbs above the shared part, through folders whose names its text does not give, so
  // no relative form can be built.
  if (levels < 0) return {};
  if (levels == 0 && (ia == a.size() || a[ia].kind == Kind::kTrailing)) return std::wstring(kDot);

  std::wstring out;
  for (; levels > 0; --levels) out = join(out, kDotDot);
  for (; ia < a.size(); ++ia) out = join(out, a[ia].text);
  return out;
}

std::wstring filename(std::wstring_view path) {
  const Size relative_start = skipSlashes(path, rootNameEnd(path));
  // The scan back stops at the end of the root, so C:x gives x and \\srv gives empty text.
  Size i = path.size();
  while (i > relative_start && !isSlash(path[i - 1])) --i;
  return std::wstring(path.substr(i));
}

std::wstring parentPath(std::wstring_view path) {
  const Size relative_start = skipSlashes(path, rootNameEnd(path));
  // First the last name goes, then the separators before it, but nothing of the root: C:\a gives
  // C:\. With a trailing separator the first loop takes no step.
  Size end = path.size();
  while (end > relative_start && !isSlash(path[end - 1])) --end;
  while (end > relative_start && isSlash(path[end - 1])) --end;
  return std::wstring(path.substr(0, end));
}

std::vector<std::wstring> elements(std::wstring_view path) {
  std::vector<std::wstring> out;
  for (const auto& e : split(path)) out.emplace_back(e.text);
  return out;
}

std::wstring_view::size_type elementCount(std::wstring_view path) { return split(path).size(); }

std::wstring withoutVerbatimPrefix(std::wstring_view path) {
  constexpr std::wstring_view kUnc = L"\\\\?\\UNC\\";
  constexpr std::wstring_view kVerbatim = L"\\\\?\\";
  // Tested before the shorter prefix, which this one also starts with; otherwise \\?\UNC\srv\share
  // would come out as UNC\srv\share.
  if (path.substr(0, kUnc.size()) == kUnc) return L"\\\\" + std::wstring(path.substr(kUnc.size()));
  if (path.substr(0, kVerbatim.size()) == kVerbatim) return std::wstring(path.substr(kVerbatim.size()));
  return std::wstring(path);
}

bool isDriveRoot(std::wstring_view path) {
  const std::wstring plain = withoutVerbatimPrefix(path);
  const wchar_t letter = plain.empty() ? L'\0' : static_cast<wchar_t>(plain[0] | 0x20);
  return plain.size() == 3 && letter >= L'a' && letter <= L'z' && plain[1] == L':' &&
         (plain[2] == L'\\' || plain[2] == L'/');
}

bool isPlainChildName(std::wstring_view name) noexcept {
  if (name.empty() || name.find_first_not_of(L'.') == std::wstring_view::npos) return false;
  // The length 4 is given because a view built from the literal alone would end before its NUL.
  if (name.find_first_of(std::wstring_view(L"\\/:\0", 4)) != std::wstring_view::npos) return false;
  return name.back() != L' ' && name.back() != L'.';
}

std::wstring withoutTrailingSeparators(std::wstring_view path) {
  std::wstring out(path);
  const std::size_t keep = rootPath(out).size();
  while (out.size() > keep && (out.back() == L'\\' || out.back() == L'/')) out.pop_back();
  return out;
}

}  // namespace kaldo::winpath
