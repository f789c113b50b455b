// Random and mutated inputs through every path function and rule: nothing may
// crash, hang or break the basic laws of the forms.
#include <windows.h>

#include <chrono>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "base/path_rules.h"
#include "base/relative_path.h"
#include "base/text.h"
#include "base/win_path.h"
#include "support/temp_dir.h"

namespace kaldo {
namespace {

// A fixed seed gives the same inputs on each run with the same standard library, so a failure can
// be repeated.
constexpr unsigned kSeed = 20261220;
constexpr int kWideInputs = 3000;
constexpr int kByteInputs = 20000;

std::string describe(const std::wstring& w) {
  std::string out;
  for (wchar_t c : w) {
    if (c >= 0x20 && c < 0x7F) out.push_back(static_cast<char>(c));
    else out += "\\u" + std::to_string(static_cast<unsigned>(c));
  }
  return out;
}

// Produces hostile paths: about one in three is glued together from tokens, the others are seeds
// with a few random edits. The seed list must not be empty, as both ways read from it.
class PathInputs {
 public:
  PathInputs(std::vector<std::wstring> seeds) : seeds_(std::move(seeds)), random_(kSeed) {}

  std::wstring next() {
    return pick(3) == 0 ? fromTokens() : mutated(seeds_[pick(seeds_.size())]);
  }

 private:
  // The range includes both ends, so n must be at least 1; for 0 the upper end would wrap round.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  std::wstring fromTokens() {
    // The NUL token is built by count, because a literal would be taken as empty at its first NUL.
    // 0xD800 is a lone surrogate, which is not valid UTF-16.
    static const std::vector<std::wstring> tokens = {
        L"\\", L"/", L"\\\\", L"C:", L"c:", L"Q:", L"N:", L"R:", L"O:", L".", L"..", L"?", L"UNC", L"a", L"Kaldo",
        L".update", L"\u00E9", L"\u00C9", std::wstring(1, L'\0'), std::wstring(1, wchar_t(0xD800)), L" ", L":",
        L"*", L"con", L"\\\\?\\", L"\\\\.\\", L"\\??\\", seeds_[0]};
    std::wstring out;
    // Between 0 and 11 tokens, so the empty path occurs too.
    const std::size_t count = pick(12);
    for (std::size_t i = 0; i < count; ++i) out += tokens[pick(tokens.size())];
    return out;
  }

  std::wstring mutated(std::wstring text) {
    static const wchar_t units[] = {L'\\', L'/', L':', L'.', L'?', L'\0', wchar_t(0xDC00), wchar_t(0xFFFF), L'a', L'Z'};
    const std::size_t edits = 1 + pick(4);
    for (std::size_t i = 0; i < edits; ++i) {
      // The position may be the end of the text, where inserting is valid but erasing and
      // replacing have nothing to act on and are skipped.
      const std::size_t where = text.empty() ? 0 : pick(text.size() + 1);
      switch (pick(4)) {
        case 0:
          text.insert(text.begin() + where, units[pick(std::size(units))]);
          break;
        case 1:
          if (where < text.size()) text.erase(where, 1 + pick(3));
          break;
        case 2:
          if (where < text.size()) text[where] = units[pick(std::size(units))];
          break;
        default:
          // A cut at 0 empties the text, and later edits of the same round can then only insert.
          text = text.substr(0, where);
          break;
      }
    }
    return text;
  }

  std::vector<std::wstring> seeds_;
  std::mt19937 random_;
};

TEST(PathRobustness, RandomAndMutatedPathsThroughEveryFunction) {
  test::TempDir dir;
  // Real folders and a real file let some inputs resolve on disk, so the functions that open paths
  // get past the missing-file case.
  test::makeDirectories(dir.sub(LR"(Kaldo\bin)"));
  test::writeFile(dir.sub(LR"(Kaldo\bin\game.exe)"), "x");
  PathInputs inputs({dir.path(), dir.sub(LR"(Kaldo\bin\game.exe)"), dir.sub(LR"(Kaldo\.update)"), LR"(C:\)",
                     LR"(\\server\share\x)", LR"(\\?\C:\Games\Kaldo)", L"C:Games", LR"(..\a\.\b\)"});
  const auto start = std::chrono::steady_clock::now();
  std::wstring previous = dir.path();
  for (int i = 0; i < kWideInputs; ++i) {
    const std::wstring path = inputs.next();
    SCOPED_TRACE(describe(path));

    const std::wstring normal = winpath::lexicallyNormal(path);
    // Normalising twice must change nothing more. The calls cast to void have no expected value
    // here; they just have to return.
    EXPECT_EQ(winpath::lexicallyNormal(normal), normal);
    EXPECT_EQ(winpath::lexicallyRelative(path, path), L".");
    (void)winpath::lexicallyRelative(path, previous);
    (void)winpath::lexicallyRelative(normal, winpath::lexicallyNormal(previous));
    (void)winpath::join(previous, path);
    (void)winpath::rootPath(path);
    (void)winpath::rootDirectory(path);
    (void)winpath::filename(path);
    (void)winpath::parentPath(path);
    (void)winpath::elementCount(path);
    (void)winpath::withoutVerbatimPrefix(path);
    (void)winpath::canonical(path);
    (void)winpath::weaklyCanonical(path);

    (void)isSamePath(path, previous);
    (void)isSameOrInside(previous, path);
    (void)isPlainFile(path);
    (void)isOnLocalFixedVolume(path);
    (void)isReparseFreeBelow(previous, path, i % 2 == 0);
    (void)isReparseFreeFromVolumeRoot(path, i % 2 == 1);
    // Checks one direction: an accepted root must be absolute and on a local fixed volume once
    // normalised. A refusal proves nothing here. The parity of i alternates the flag.
    if (isAcceptableInstallRoot(path, i % 2 == 0)) {
      EXPECT_TRUE(winpath::isAbsolute(normal));
      EXPECT_TRUE(isOnLocalFixedVolume(normal));
    }
    (void)isSafeLocalDirectory(path);
    // Updated last, so the functions with two arguments see a pair of unrelated inputs on the next
    // round.
    previous = path;
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d path inputs in %.2f s\n", kWideInputs, seconds);
  // For 3000 inputs this allows 40 ms each on average.
  EXPECT_LT(seconds, 120.0);
}

TEST(PathRobustness, RandomBytesAsRelativePaths) {
  std::mt19937 random(kSeed);
  const std::string alphabet = std::string("ab.-_/\\: \0\x80\xC3\xA9", 15) + "con";
  const std::vector<std::string> seeds = {"bin/game.exe", ".hidden/a-b_c.dat", "com0/lpt10.txt", std::string(861, 'a')};
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (int i = 0; i < kByteInputs; ++i) {
    std::string text;
    // Even rounds build up to 39 random characters; odd rounds make a single edit to a seed, which
    // stays close to the border between accepted and refused.
    if (i % 2 == 0) {
      const std::size_t length = pick(40);
      for (std::size_t k = 0; k < length; ++k) text.push_back(alphabet[pick(alphabet.size())]);
    } else {
      text = seeds[pick(seeds.size())];
      const std::size_t where = pick(text.size() + 1);
      if (pick(2) == 0) text.insert(text.begin() + where, alphabet[pick(alphabet.size())]);
      else if (where < text.size()) text.erase(where, 1);
    }
    // Refused text is done here: the check merely had to return.
    if (!isSafeRelativePath(text)) continue;
    // A safe relative path stays the same path under the Windows forms: no
    // root, nothing to fold.
    SCOPED_TRACE(text);
    const auto wide = utf8ToWide(text);
    // An accepted path must therefore be valid UTF-8, or the conversion would give no value.
    ASSERT_TRUE(wide.has_value());
    std::wstring backslashed = *wide;
    for (auto& c : backslashed) {
      if (c == L'/') c = L'\\';
    }
    // Only the separators may change: bin/game.exe becomes bin\game.exe.
    EXPECT_EQ(winpath::lexicallyNormal(*wide), backslashed);
    EXPECT_TRUE(winpath::rootPath(*wide).empty());
    EXPECT_FALSE(winpath::isAbsolute(*wide));
  }
}

}  // namespace
}  // namespace kaldo
