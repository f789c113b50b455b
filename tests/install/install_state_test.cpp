/*
 * Runs readInstallState against a real folder tree in a temporary directory. The fixture builds an
 * install root whose marker and two files are good. A test then writes .update/state.json,
 * complete or with one thing wrong, and reads it back. On success the result carries the parsed
 * state and the full path of the entry point; on failure, a message that tells which stage
 * refused. Expected messages therefore also fix the order of the checks: marker, document,
 * top-level values, then the files in turn. The last test calls the text rules directly, without a
 * disk.
 */
#include "install/install_state.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "install/install_store.h"
#include "support/links.h"
#include "support/skip.h"
#include "support/temp_dir.h"
#include "trust/strict_json.h"

namespace kaldo {
namespace {

// A well-formed digest of 64 lower-case hex digits, but not that of the bytes the fixture writes.
// States using it are still accepted, so reading a state checks the form of a hash and does not
// compare it with the file's content.
const std::string kHash(64, 'a');

// The size is unsigned here, so the cases with a negative, fractional or string size build their
// Json by hand instead.
Json fileEntry(const std::string& path, std::uint64_t size, const std::string& hash = kHash) {
  return Json{{"relative_path", path}, {"size_bytes", size}, {"sha256", hash}};
}

// Holds exactly the five members the reader accepts; a sixth makes the document invalid. The
// default entry point matches the first element of validFiles(), as it must be declared there.
Json stateDoc(Json files, const std::string& entry = "bin/game.exe") {
  return Json{{"schema_version", 1},
              {"build_id", "2026.12.20-r1_a"},
              {"app_version", "1.2.3"},
              {"entrypoint", entry},
              {"files", std::move(files)}};
}

// An install root with a marker, a game and a data file, and state.json
// declaring them.
class InstallStateTest : public ::testing::Test {
 protected:
  // Leaves state.json unwritten, so a test must call writeState before it reads. The contents
  // matter by length: "MZ-game" is 7 bytes and "0123456789" is 10, the sizes validFiles()
  // declares. Change one and the other must follow.
  void SetUp() override {
    root_ = dir_.sub(L"Kaldo");
    test::writeFile(root_ + L"\\.kaldo-install-root", kInstallMarkerBytes);
    test::writeFile(root_ + L"\\bin\\game.exe", "MZ-game");
    test::writeFile(root_ + L"\\data\\pack.dat", "0123456789");
  }
  Json validFiles() const { return Json::array({fileEntry("bin/game.exe", 7), fileEntry("data/pack.dat", 10)}); }
  // Takes raw text so that a test can write what a Json value cannot hold, such as a duplicate
  // key, an empty file or padding.
  void writeState(const std::string& text) { test::writeFile(root_ + L"\\.update\\state.json", text); }
  void writeState(const Json& doc) { writeState(doc.dump()); }

  // The root is a subfolder of this directory, not the directory itself, which leaves room beside
  // it for a link target outside the install.
  test::TempDir dir_;
  std::wstring root_;
};

TEST_F(InstallStateTest, ReadsAValidState) {
  writeState(stateDoc(validFiles()));
  auto result = readInstallState(root_);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.message, "");
  EXPECT_EQ(result.state.build_id, "2026.12.20-r1_a");
  EXPECT_EQ(result.state.app_version, "1.2.3");
  EXPECT_EQ(result.state.entrypoint, "bin/game.exe");
  ASSERT_EQ(result.state.files.size(), 2u);
  EXPECT_EQ(result.state.files[1].relative_path, "data/pack.dat");
  EXPECT_EQ(result.state.files[1].size_bytes, 10u);
  EXPECT_EQ(result.state.files[1].sha256, kHash);
  // The state keeps the declared spelling with forward slashes, while entry_path is the root
  // joined to it with backslashes.
  EXPECT_EQ(result.entry_path, root_ + L"\\bin\\game.exe");
}

TEST_F(InstallStateTest, RequiresTheExactMarker) {
  // The state is valid in all three cases, so the marker alone can cause the refusal. The two
  // wrong markers differ from the right one just at the end: the bare text is 21 bytes, and CR LF
  // makes it 23.
  writeState(stateDoc(validFiles()));
  struct Case {
    const char* name;
    std::string marker;  // empty: no marker file
  } cases[] = {
      {"no marker", ""},
      {"21 bytes", "KALDO_INSTALL_ROOT_V1"},
      {"23 bytes", "KALDO_INSTALL_ROOT_V1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the marker left by SetUp or by the previous case; without this the "no marker" case
    // would still find one.
    DeleteFileW((root_ + L"\\.kaldo-install-root").c_str());
    if (!c.marker.empty()) test::writeFile(root_ + L"\\.kaldo-install-root", c.marker);
    auto result = readInstallState(root_);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "install marker is missing or invalid");
    // A refused state must not leave a path behind that a caller could go on to start.
    EXPECT_TRUE(result.entry_path.empty());
  }
}

TEST_F(InstallStateTest, RefusesEachKindOfFault) {
  // One message for each stage of the check, in the order the stages run. A case that is wrong in
  // one way but reports another stage's message shows that the order has changed.
  const std::string state = "install state is missing or invalid";
  const std::string values = "install state values are invalid";
  const std::string declaration = "installed file declaration is invalid";
  const std::string file_values = "installed file values are invalid";
  const std::string disk = "an installed file is missing or has the wrong size";
  const std::string undeclared = "install entrypoint is not declared";

  // Replaces one member of an otherwise valid document, so nothing else can explain the refusal.
  auto with = [&](const char* key, Json value) {
    Json doc = stateDoc(validFiles());
    doc[key] = std::move(value);
    return doc.dump();
  };
  // Appends after the two valid elements, which must pass first, disk check included, before the
  // bad one is reached.
  auto withFile = [&](Json entry) {
    Json files = validFiles();
    files.push_back(std::move(entry));
    return stateDoc(files).dump();
  };
  // One more than the 1,024 files accepted further down. None of them exists, yet the expected
  // message is the one for the whole document, so the count is checked before any element is
  // looked up on disk.
  Json too_many = Json::array();
  for (int i = 0; i < 1025; ++i) too_many.push_back(fileEntry("f" + std::to_string(i), 1));
  Json six = stateDoc(validFiles());
  six["extra"] = 1;
  std::string duplicate = stateDoc(validFiles()).dump();
  // Position 1 is just after the opening brace, giving {"build_id":"x", and later the real
  // build_id. It is done on the text because a Json object keeps one value per key.
  duplicate.insert(1, "\"build_id\":\"x\",");
  Json fourth = fileEntry("data/x", 1);
  fourth["mode"] = 0;
  Json numeric_path = fileEntry("data/x", 1);
  numeric_path["relative_path"] = 5;
  // Padded with spaces to 2,097,153 bytes, one more than 2 MiB. Trailing spaces are legal JSON, so
  // the length alone makes that case fail.
  const std::string valid_text = stateDoc(validFiles()).dump();

  // Values sit just past a limit where there is one: "1.2." plus 61 digits is 65 bytes, and 63
  // letters plus "A" has the right length but the wrong case. "DATA/Pack.dat" declares the true
  // size of 10, so it is refused as a repeat and not by the disk. "bin/Game.exe" would open the
  // same file on Windows, but the entry point has to match a declared path letter for letter.
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      // The file as a whole.
      {"empty file", "", state},
      {"2,097,153 bytes", valid_text + std::string(2097153 - valid_text.size(), ' '), state},
      {"sixth member", six.dump(), state},
      {"duplicate key", duplicate, state},
      {"top-level array", "[]", state},
      {"schema_version 2", with("schema_version", 2), state},
      {"schema_version 1.0", with("schema_version", 1.0), state},
      {"build_id number", with("build_id", 7), state},
      {"files object", with("files", Json::object()), state},
      {"files empty", with("files", Json::array()), state},
      {"1,025 files, none of them on disk", with("files", too_many), state},
      // Top-level values.
      {"app_version 1.2", with("app_version", "1.2"), values},
      {"app_version 1.2.3.4", with("app_version", "1.2.3.4"), values},
      {"app_version v1.2.3", with("app_version", "v1.2.3"), values},
      {"app_version 1..3", with("app_version", "1..3"), values},
      {"app_version trailing dot", with("app_version", "1.2.3."), values},
      {"app_version of 65 bytes", with("app_version", "1.2." + std::string(61, '3')), values},
      {"build_id with a space", with("build_id", "build 1"), values},
      {"build_id of 65 bytes", with("build_id", std::string(65, 'b')), values},
      {"build_id empty", with("build_id", ""), values},
      {"entrypoint unsafe", with("entrypoint", "../game.exe"), values},
      // One element's declaration.
      {"fourth member", withFile(fourth), declaration},
      {"relative_path number", withFile(numeric_path), declaration},
      {"element not an object", withFile("data/x"), declaration},
      // One element's values.
      {"size 0", withFile(fileEntry("data/x", 0)), file_values},
      {"size 5,000,000,000", withFile(fileEntry("data/x", 5000000000ull)), file_values},
      {"size -1", withFile(Json{{"relative_path", "data/x"}, {"size_bytes", -1}, {"sha256", kHash}}), file_values},
      {"size 12.5", withFile(Json{{"relative_path", "data/x"}, {"size_bytes", 12.5}, {"sha256", kHash}}), file_values},
      {"size as a string", withFile(Json{{"relative_path", "data/x"}, {"size_bytes", "1"}, {"sha256", kHash}}),
       file_values},
      {"upper-case hex", withFile(fileEntry("data/x", 1, std::string(63, 'a') + "A")), file_values},
      {"63 hex digits", withFile(fileEntry("data/x", 1, std::string(63, 'a'))), file_values},
      {"unsafe path", withFile(fileEntry("data/../x", 1)), file_values},
      {"path repeated in another case", withFile(fileEntry("DATA/Pack.dat", 10)), file_values},
      // The disk.
      {"declared file missing", withFile(fileEntry("data/missing.dat", 1)), disk},
      {"file on disk one byte longer", stateDoc(Json::array({fileEntry("bin/game.exe", 6)})).dump(), disk},
      {"a directory in its place", withFile(fileEntry("data", 1)), disk},
      {"wrong size", stateDoc(Json::array({fileEntry("bin/game.exe", 8)})).dump(), disk},
      // The entry point must be declared exactly.
      {"entrypoint differs in case", stateDoc(validFiles(), "bin/Game.exe").dump(), undeclared},
      {"entrypoint not among files", stateDoc(validFiles(), "bin/other.exe").dump(), undeclared},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeState(c.text);
    auto result = readInstallState(root_);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, c.error);
    EXPECT_TRUE(result.entry_path.empty());
  }
}

TEST_F(InstallStateTest, TheFirstOffendingElementDecides) {
  // A missing first file is reported before a malformed second element.
  Json files = Json::array({fileEntry("bin/game.exe", 7), fileEntry("data/missing.dat", 1), fileEntry("x", 0)});
  // Elements are checked completely, disk included, one after another. Here data/missing.dat fails
  // on disk before the zero size of "x" is seen; below, the same two are swapped and the zero size
  // is reported instead. Checking all values first and the disk afterwards would break the first
  // half.
  writeState(stateDoc(files));
  EXPECT_EQ(readInstallState(root_).message, "an installed file is missing or has the wrong size");

  files = Json::array({fileEntry("bin/game.exe", 7), fileEntry("x", 0), fileEntry("data/missing.dat", 1)});
  writeState(stateDoc(files));
  EXPECT_EQ(readInstallState(root_).message, "installed file values are invalid");
}

TEST_F(InstallStateTest, RefusesADeclaredFileThatIsALink) {
  test::makeDirectories(dir_.sub(L"throwaway"));
  const std::string why = test::makeDirectoryLink(dir_.sub(L"throwaway"), root_ + L"\\linked");
  // Creating a link can fail on some machines. The helper returns the reason, or an empty string
  // on success, and the test is skipped with that reason.
  if (!why.empty()) KALDO_SKIP_BECAUSE("directory link: " + why);
  // Three bytes, as declared below, so a wrong size cannot be what refuses it.
  test::writeFile(dir_.sub(L"throwaway\\file.dat"), "abc");
  Json files = validFiles();
  files.push_back(fileEntry("linked/file.dat", 3));
  writeState(stateDoc(files));
  // The file itself is plain; only the folder on the way is a link, which is
  // no way to an installed file either.
  EXPECT_EQ(readInstallState(root_).message, "an installed file is missing or has the wrong size");

  // Now the link itself is declared as a file, not something behind it.
  files = validFiles();
  files.push_back(fileEntry("linked", 3));
  writeState(stateDoc(files));
  EXPECT_EQ(readInstallState(root_).message, "an installed file is missing or has the wrong size");
}

// 1,024 files of large declared sizes, each held open without any sharing
// while the state is read: opening one for its content (to hash it) would
// fail, and hashing these sizes would take minutes.
TEST_F(InstallStateTest, ReadsAThousandFilesWithoutOpeningThem) {
  // The largest count a state may have; 1,025 is refused above.
  constexpr int kFiles = 1024;
  constexpr std::uint64_t kSize = 1ull << 30;  // sparse: 1 GiB each, 1 TiB declared in all
  Json files = Json::array();
  std::vector<HANDLE> held;
  for (int i = 0; i < kFiles; ++i) {
    // The same file in two spellings: forward slashes for the declaration, backslashes for the
    // Windows call.
    const std::string name = "data/chunk-" + std::to_string(i) + ".bin";
    const std::wstring path = root_ + L"\\data\\chunk-" + std::to_wstring(i) + L".bin";
    // Share mode 0 makes any later open for reading or writing fail until this handle is closed,
    // while the size can still be queried.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(kSize);
    // Moving the pointer and then setting the end gives the file its length without writing any
    // data.
    ASSERT_TRUE(SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h));
    held.push_back(h);
    files.push_back(fileEntry(name, kSize));
  }
  // The entry point has to be declared, so it takes the place of chunk 0 and the count stays at
  // 1,024. The file chunk-0.bin stays on disk undeclared, which does not invalidate the state.
  files[0] = fileEntry("bin/game.exe", 7);
  CloseHandle(held[0]);
  // The game is held without sharing too, so the entry point is under the same condition as the
  // data files.
  held[0] = CreateFileW((root_ + L"\\bin\\game.exe").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held[0], INVALID_HANDLE_VALUE);
  writeState(stateDoc(files));

  const auto start = std::chrono::steady_clock::now();
  auto result = readInstallState(root_);
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Closed before the assertion, which returns from the test on failure and would otherwise leave
  // the files locked when the temporary directory is removed.
  for (HANDLE h : held) CloseHandle(h);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.state.files.size(), 1024u);
  EXPECT_LT(elapsed, 20.0);
  // Element 0 is the small game file, so 1,023 files of 1 GiB are counted.
  std::printf("[          ] state of %d files (%.0f GiB declared) read in %.3f s\n", kFiles,
              double(kSize) * (kFiles - 1) / double(1ull << 30), elapsed);
}

TEST(InstallStateRules, BuildIdsVersionsAndHashes) {
  EXPECT_TRUE(isValidBuildId("a"));
  // 64 bytes is the longest build id; 65 is refused in the cases above.
  EXPECT_TRUE(isValidBuildId(std::string(64, 'Z')));
  EXPECT_FALSE(isValidBuildId("a/b"));
  // A letter outside ASCII, given as its two UTF-8 bytes.
  EXPECT_FALSE(isValidBuildId("\xC3\xA9"));
  EXPECT_TRUE(isValidAppVersion("10.0.0"));
  EXPECT_TRUE(isValidAppVersion("0.0.0"));
  // Three parts are needed and none may be empty; a sign is not a digit either, as "1.2.-3" shows.
  EXPECT_FALSE(isValidAppVersion(".1.2"));
  EXPECT_FALSE(isValidAppVersion("1.2.-3"));
  EXPECT_FALSE(isValidAppVersion(""));
}

}  // namespace
}  // namespace kaldo
