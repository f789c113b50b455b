/*
 * Fixes which relative paths isSafeRelativePath accepts, with one table for each answer. The
 * function judges the bytes alone, so no file is made. Many rows are near misses of a row in the
 * other table, such as 861 and 862 bytes or com0 and com9, so a changed rule should be checked
 * against both.
 */
#include "base/relative_path.h"

#include <gtest/gtest.h>

#include <string>

namespace kaldo {
namespace {

// The limit counts the whole path with its slashes: 430 + 1 + 430 = 861. A device name is compared
// with the whole stem before the first dot, so cons.txt has the stem cons and x.con the stem x,
// and neither matches.
TEST(IsSafeRelativePath, AcceptsOrdinaryNames) {
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"folder and executable", "bin/game.exe"},
      {"hidden folder, dash and underscore", ".hidden/a-b_c.dat"},
      {"single byte", "a"},
      {"deep nesting", "a/b/c/d/e/f/g.h"},
      {"dot inside a name", "data/archive.tar.gz"},
      {"name of two dots and a letter", "..a"},
      // Device stems only match exactly.
      {"com0 is no device", "com0"},
      {"lpt10 is no device", "lpt10.txt"},
      {"console is no device", "console"},
      {"con prefix in a longer stem", "cons.txt"},
      {"device name not at the stem", "x.con"},
      {"com followed by a letter", "comx"},
      {"device-like name with a dash", "nul-file"},
      {"exactly 861 bytes", std::string(861, 'a')},
      {"861 bytes in segments", std::string(430, 'a') + "/" + std::string(430, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(isSafeRelativePath(c.path));
  }
}

// One bad segment refuses the whole path. The stem ends at the first dot, so aux.tar.gz is still
// aux. The row with the NUL byte passes its length, 5 + 1 + 6 = 12, because a string built from
// the literal alone would stop at the NUL.
TEST(IsSafeRelativePath, RefusesUnsafeForms) {
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      // Length window.
      {"empty", ""},
      {"862 bytes", std::string(862, 'a')},
      // Roots and empty segments.
      {"leading slash", "/bin/game.exe"},
      {"trailing slash", "bin/"},
      {"only a slash", "/"},
      {"two slashes in a row", "bin//game.exe"},
      // Dot segments anywhere.
      {"dot segment first", "./game.exe"},
      {"dot segment inside", "bin/./game.exe"},
      {"dot-dot segment first", "../game.exe"},
      {"dot-dot segment inside", "bin/../game.exe"},
      {"dot-dot alone", ".."},
      {"dot alone", "."},
      // Other separators and drive forms.
      {"backslash", "bin\\game.exe"},
      {"drive-relative", "C:game.exe"},
      {"colon stream", "game.exe:stream"},
      {"NUL byte", std::string("bin/g\0me.exe", 12)},
      // Names Windows trims.
      {"segment ending in a dot", "bin./game.exe"},
      {"last segment ending in a dot", "game."},
      {"segment ending in a space", "bin /game.exe"},
      {"space inside", "my game.exe"},
      {"leading space", " game.exe"},
      // Bytes outside the allowed set.
      {"non-ASCII letter", "caf\xC3\xA9.exe"},
      {"Chinese name", "\xE6\xB8\xB8\xE6\x88\x8F.exe"},
      {"lone high byte", "a\xFF"},
      {"asterisk", "*.exe"},
      {"question mark", "a?.exe"},
      {"tab", "a\tb"},
      {"plus sign", "a+b"},
      // Reserved device stems, any case, any extension, any depth.
      {"com9", "com9"},
      {"COM1 upper case", "COM1"},
      {"lpt1 with extension", "lpt1.log"},
      {"con", "con"},
      {"CON.log", "CON.log"},
      {"nul.txt", "nul.txt"},
      {"Nul.txt mixed case", "Nul.txt"},
      {"aux.tar.gz", "aux.tar.gz"},
      {"prn in a folder", "bin/prn"},
      {"device as a folder", "con/game.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(isSafeRelativePath(c.path));
  }
}

}  // namespace
}  // namespace kaldo
