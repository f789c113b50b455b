/*
 * Checks the two rules that guard a file download: whether a Content-Range value fits the range
 * that was asked for, and whether a download request holds only fields that a verified manifest
 * could have produced. Both rules are called directly, without network or disk. Each test walks a
 * table; the request table starts from one good request and spoils a single thing per case, so a
 * failing case name points at the rule that changed.
 */
#include "net/download_rules.h"

#include <gtest/gtest.h>

namespace kaldo::download {
namespace {

// A value passes when its first position equals start, its total equals total, and its last
// position lies between the first and total - 1. With start 1000 and total 5000, "bytes
// 1000-1999/5000" passes although it stops early, while a last position of 5000 fails because 4999
// is the last byte.
TEST(IsValidContentRange, AcceptsOnlyTheExpectedSatisfiedRange) {
  struct Case {
    const char* name;
    const char* value;
    std::uint64_t start;
    // The overflow case expects 0 because 18446744073709551616 is 2 to the 64th and would wrap to
    // exactly 0. A parser that wrapped would then find the totals equal.
    std::uint64_t total;
    bool valid;
  } cases[] = {
      {"whole tail", "bytes 1000-4999/5000", 1000, 5000, true},
      {"shorter last position", "bytes 1000-1999/5000", 1000, 5000, true},
      {"single last byte", "bytes 4999-4999/5000", 4999, 5000, true},
      {"leading zeros are plain digits", "bytes 01000-4999/5000", 1000, 5000, true},
      {"largest 64-bit values", "bytes 0-18446744073709551614/18446744073709551615", 0, 18446744073709551615ull, true},
      // wrong numbers
      {"other start", "bytes 0-4999/5000", 1000, 5000, false},
      {"other total", "bytes 1000-4998/4999", 1000, 5000, false},
      {"last at total", "bytes 1000-5000/5000", 1000, 5000, false},
      {"last before first", "bytes 1000-999/5000", 1000, 5000, false},
      {"64-bit overflow", "bytes 1000-4999/18446744073709551616", 1000, 0, false},
      // wrong forms
      {"unknown total", "bytes 1000-4999/*", 1000, 5000, false},
      {"unsatisfied form", "bytes */5000", 1000, 5000, false},
      {"capital unit", "Bytes 1000-4999/5000", 1000, 5000, false},
      {"two spaces", "bytes  1000-4999/5000", 1000, 5000, false},
      {"equals sign", "bytes=1000-4999/5000", 1000, 5000, false},
      {"sign", "bytes +1000-4999/5000", 1000, 5000, false},
      {"space inside", "bytes 1000 -4999/5000", 1000, 5000, false},
      {"trailing space", "bytes 1000-4999/5000 ", 1000, 5000, false},
      {"empty last", "bytes 1000-/5000", 1000, 5000, false},
      {"empty first", "bytes -4999/5000", 1000, 5000, false},
      {"second range", "bytes 1000-4999/5000,1-2", 1000, 5000, false},
      {"unit only", "bytes", 0, 1, false},
      {"empty", "", 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidContentRange(c.value, c.start, c.total), c.valid);
  }
}

ManifestFile goodFile() {
  ManifestFile f;
  // The cases edit this id by index: 8 is the first hyphen, 14 the version digit '4' and 19 the
  // variant digit '9'. Keep that layout if the id changes.
  f.file_id = "0b9d7c1e-3f2a-4c5b-9d8e-7f6a5b4c3d2e";
  f.relative_path = "data/game.pak";
  f.size_bytes = 5000;
  // A SHA-256 digest is 32 bytes, so 64 lower-case hex digits.
  f.sha256 = std::string(64, 'a');
  f.required = true;
  // The last segment must be the file's own id; one case swaps in an id that differs only in its
  // first character.
  f.download_path = "/software-update/v1/builds/b-1/files/" + f.file_id;
  return f;
}

TEST(IsValidDownloadRequest, RefusesFieldsAVerifiedManifestCannotHold) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; each change works on
    // the request it is given.
    void (*change)(FileDownloadRequest&);
    bool valid;
  } cases[] = {
      {"good", [](FileDownloadRequest&) {}, true},
      {"upper-case file id", [](FileDownloadRequest& r) { r.file.file_id[0] = 'B'; }, false},
      {"version 6 file id", [](FileDownloadRequest& r) { r.file.file_id[14] = '6'; }, false},
      {"variant c file id", [](FileDownloadRequest& r) { r.file.file_id[19] = 'c'; }, false},
      {"hyphen missing", [](FileDownloadRequest& r) { r.file.file_id[8] = '0'; }, false},
      {"unsafe path", [](FileDownloadRequest& r) { r.file.relative_path = "../game.pak"; }, false},
      {"zero size", [](FileDownloadRequest& r) { r.file.size_bytes = 0; }, false},
      {"negative as signed", [](FileDownloadRequest& r) { r.file.size_bytes = 1ull << 63; }, false},
      {"upper-case digest", [](FileDownloadRequest& r) { r.file.sha256[10] = 'A'; }, false},
      {"short digest", [](FileDownloadRequest& r) { r.file.sha256.pop_back(); }, false},
      {"path of another file",
       [](FileDownloadRequest& r) {
         r.file.download_path = "/software-update/v1/builds/b-1/files/1b9d7c1e-3f2a-4c5b-9d8e-7f6a5b4c3d2e";
       },
       false},
      {"other prefix",
       [](FileDownloadRequest& r) { r.file.download_path = "/software-update/v2/builds/b/files/" + r.file.file_id; },
       false},
      {"no files segment",
       [](FileDownloadRequest& r) { r.file.download_path = "/software-update/v1/builds/b/" + r.file.file_id; }, false},
      {"empty destination", [](FileDownloadRequest& r) { r.destination.clear(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one case's damage cannot reach the next.
    FileDownloadRequest request;
    request.base_url = "https://updates.example";
    request.file = goodFile();
    request.destination = L"C:\\games\\kaldo\\data\\game.pak";
    c.change(request);
    EXPECT_EQ(isValidDownloadRequest(request), c.valid);
  }
}

}  // namespace
}  // namespace kaldo::download
