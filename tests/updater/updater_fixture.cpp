/*
 * Builds a throwaway installation on disk, has a separate launcher process start an update program
 * against it, and judges which build the folder holds afterwards. SetUp fills the shared root,
 * operation ids and the two builds that the other methods work from. A test then calls install,
 * stage and writeEnvelope before handOff, whose helper_pid goes to waitForHelper. buildOnDisk
 * compares the folder with old_ and new_ as they are at that moment, so a test that edits them
 * must do so before installing or staging.
 */
#include "updater_fixture.h"

#include <map>
#include <set>

#include "install/install_state.h"
#include "install/install_store.h"
#include "support/process.h"
#include "trust/strict_json.h"
#include "update/update_workspace.h"

namespace kaldo::test {
namespace {


// Every file below dir as "a/b" paths; links and folders are not followed
// into, and a link is reported as "<path> (link)".
void listFiles(const std::wstring& dir, const std::string& prefix, std::set<std::string>& out) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    std::string narrow;
    for (wchar_t c : name) narrow.push_back(static_cast<char>(c));
    const std::string relative = prefix.empty() ? narrow : prefix + "/" + narrow;
    // Tested before the folder flag because a link to a folder carries both attributes; the other
    // order would walk out of the tree or around a loop.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      out.insert(relative + " (link)");
    } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      // Only the contents are recorded, so an empty folder leaves no trace in the set.
      listFiles(dir + L"\\" + name, relative, out);
    } else {
      out.insert(relative);
    }
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

std::string bytesOf(const std::wstring& program) {
  const std::string bytes = readFile(builtProgram(program));
  EXPECT_FALSE(bytes.empty()) << "missing built program";
  return bytes;
}

}  // namespace

// Turns a manifest path into a Windows one: "data/new.pak" becomes "data\new.pak". Each byte
// becomes one wide character without UTF-8 decoding, and the unsigned cast keeps bytes above 0x7F
// from being sign-extended.
std::wstring widen(const std::string& text) {
  std::wstring out;
  for (char c : text) out.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return out;
}

// The order of the files matters: install names entry 0 as the entrypoint and stagedProgram runs
// entry 1. The two builds must also differ in their file names, here old-only.pak against new.pak,
// because buildOnDisk picks the build by its set of names before it looks at contents.
BuildFiles oldBuild() {
  return BuildFiles{"build-old", "1.0.0",
                    {{"Kaldo.exe", "old game"},
                     {"UpdateHelper.exe", "old update program"},
                     {"data/level1.pak", "level one, first cut"},
                     {"data/old-only.pak", "dropped in the next build"}}};
}

// Uses real executables for the first two entries, since the staged update program is actually
// run. The statics read them from disk once per test process.
BuildFiles newBuild() {
  static const std::string game = bytesOf(L"kaldo-test-game.exe");
  static const std::string helper = bytesOf(L"UpdateHelper.exe");
  return BuildFiles{"build-new", "1.1.0",
                    {{"Kaldo.exe", game},
                     {"UpdateHelper.exe", helper},
                     {"data/level1.pak", "level one, second cut"},
                     {"data/new.pak", "a new level"}}};
}

void UpdaterFixture::SetUp() {
  root_ = temp_.sub(L"Kaldo");
  launcher_program_ = builtProgram(L"kaldo-test-launcher.exe");
  id_ = newOperationId().value_or("");
  second_id_ = newOperationId().value_or("");
  ASSERT_FALSE(id_.empty() || second_id_.empty());
  old_ = oldBuild();
  new_ = newBuild();
  // Child processes started with the default environment inherit this, so it has to be set before
  // handOff.
  SetEnvironmentVariableW(L"KALDO_TEST_GAME_REPORT", temp_.sub(L"game-report.txt").c_str());
}

// Writes the files first and then a state.json whose hashes and sizes come from the same bytes. A
// fatal assertion here only leaves this function, so the calling test carries on unless it checks
// for the failure.
void UpdaterFixture::install(const BuildFiles& build) {
  std::string error;
  ASSERT_TRUE(ensureInstallRoot(root_, error)) << error;
  Json files = Json::array();
  for (const auto& f : build.files) {
    writeFile(root_ + L"\\" + widen(f.relative_path), f.content);
    files.push_back(Json{{"relative_path", f.relative_path}, {"sha256", sha256Hex(f.content)},
                         {"size_bytes", f.content.size()}});
  }
  const Json state{{"schema_version", 1}, {"build_id", build.build_id}, {"app_version", build.app_version},
                   {"entrypoint", build.files[0].relative_path}, {"files", files}};
  writeFile(root_ + L"\\.update\\state.json", *toCompactJson(state));
  writeFile(root_ + L"\\" + widen(kPlayerFile), kPlayerBytes);
  // Reads the handwritten state back, so a mistake in its format fails here and not later as a
  // puzzling update failure.
  ASSERT_TRUE(readInstallState(root_).ok) << readInstallState(root_).message;
}

void UpdaterFixture::stage(const BuildFiles& build) {
  const std::wstring staging = stagingDirFor(root_, build.build_id);
  for (const auto& f : build.files) writeFile(staging + L"\\" + widen(f.relative_path), f.content);
}

std::string UpdaterFixture::payloadOf(const BuildFiles& build) const {
  return *toCompactJson(manifestPayload(build.files, build.build_id, build.app_version));
}

std::wstring UpdaterFixture::writeEnvelope(const std::string& envelope_text) {
  const std::wstring path = temp_.sub(L"envelope.json");
  writeFile(path, envelope_text);
  return path;
}

std::wstring UpdaterFixture::operationPath(const std::string& id) const {
  return journalPathFor(root_, id);
}

std::wstring UpdaterFixture::stagedProgram(const BuildFiles& build) const {
  return stagingDirFor(root_, build.build_id) + L"\\" + widen(build.files[1].relative_path);
}

HandoffRun UpdaterFixture::handOff(const std::wstring& operation_file, const std::wstring& program,
                                   const std::wstring& envelope_file, const std::wstring& expected_build,
                                   const std::wstring& identity) {
  const std::wstring report = temp_.sub(L"launcher-report.txt");
  // A second hand-off in the same test must not read the report of the first.
  DeleteFileW(report.c_str());
  std::wstring command;
  for (const auto& a : {launcher_program_, report, operation_file, program, root_,
                        envelope_file, expected_build, identity}) {
    // Quotes let paths contain spaces. An argument must not contain a quote or end in a backslash,
    // which would escape the closing quote.
    command += (command.empty() ? L"\"" : L" \"") + a + L"\"";
  }
  // Started without pipes: under Wine the update program would inherit them.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  HandoffRun run;
  if (!CreateProcessW(launcher_program_.c_str(), command.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info)) {
    ADD_FAILURE() << "kaldo-test-launcher could not be started: " << GetLastError();
    return run;
  }
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
  // Starts as a failure value, so an exit code that cannot be read does not pass for 0.
  DWORD code = 0xFFFFFFFF;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  const std::string out = readFile(report);
  EXPECT_EQ(code, 0u) << out;
  run.output = out;
  const auto pid_at = out.find("helper_pid=");
  if (pid_at != std::string::npos) run.helper_pid = std::stoul(out.substr(pid_at + 11));
  // The newline makes this match only at the start of a line after the first one.
  run.ready = out.find("\nready") != std::string::npos;
  const auto exited_at = out.find("exited=");
  if (exited_at != std::string::npos) run.exited_before_ready = std::stoul(out.substr(exited_at + 7));
  return run;
}

// Works only while the process id still exists. For a program that may end soon, open a handle
// early and use the other overload.
HelperEnd UpdaterFixture::waitForHelper(unsigned long pid, unsigned timeout_ms) {
  HelperEnd end;
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) {
    ADD_FAILURE() << "update program " << pid << " could not be opened";
    return end;
  }
  end = waitForHelper(process, timeout_ms);
  CloseHandle(process);
  return end;
}

// The handle stays the caller's to close. After a timeout the exit code is STILL_ACTIVE (259), so
// look at ended before trusting exit_code.
HelperEnd UpdaterFixture::waitForHelper(HANDLE process, unsigned timeout_ms) {
  HelperEnd end;
  end.ended = WaitForSingleObject(process, timeout_ms) == WAIT_OBJECT_0;
  DWORD code = 0xFFFFFFFF;
  GetExitCodeProcess(process, &code);
  end.exit_code = code;
  return end;
}

// Returns "old" or "new" only if names, contents, the player's file and the recorded build id all
// agree; otherwise the text says what differs.
std::string UpdaterFixture::buildOnDisk() const {
  std::set<std::string> on_disk;
  listFiles(root_, "", on_disk);
  for (auto it = on_disk.begin(); it != on_disk.end();) {
    // The updater's own folder and the root marker belong to neither build.
    if (it->rfind(".update/", 0) == 0 || *it == ".kaldo-install-root") {
      it = on_disk.erase(it);
    } else {
      ++it;
    }
  }
  const auto state = readInstallState(root_);
  for (const BuildFiles* build : {&old_, &new_}) {
    std::set<std::string> expected{kPlayerFile};
    for (const auto& f : build->files) expected.insert(f.relative_path);
    // Sets must be equal, so one leftover or missing file rules the build out.
    if (expected != on_disk) continue;
    for (const auto& f : build->files) {
      if (readFile(root_ + L"\\" + widen(f.relative_path)) != f.content) return "mixed content in " + f.relative_path;
    }
    if (readFile(root_ + L"\\" + widen(kPlayerFile)) != kPlayerBytes) return "the player's file changed";
    if (!state.ok) return "state.json does not read: " + state.message;
    if (state.state.build_id != build->build_id) return "state.json names " + state.state.build_id;
    return build == &old_ ? "old" : "new";
  }
  std::string listing = "files match neither build:";
  for (const auto& name : on_disk) listing += " " + name;
  return listing;
}

}  // namespace kaldo::test
