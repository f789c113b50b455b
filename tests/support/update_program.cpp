/*
 * Stages signed builds for update tests and follows the program they start. stageTestBuild turns a
 * file list into a signed payload, verifies the envelope and then writes the same list into the
 * staging directory. ScopedEnvironmentVariable sets variables that a started program inherits, so
 * the object has to be alive when the program starts. Afterwards the report is read back as a map,
 * and the process id serves to poll the program or to end it.
 */
#include "support/update_program.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "base/path_rules.h"
#include "base/text.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "trust/manifest_envelope.h"
#include "trust/strict_json.h"

namespace kaldo::test {

std::wstring updateProgramExitsWith(std::uint32_t code) { return L"exit=" + std::to_wstring(code); }

std::wstring testUpdateProgramPath() { return builtProgram(L"kaldo-test-update-program.exe"); }

std::string testUpdateProgramBytes() {
  std::string bytes = readFile(testUpdateProgramPath());
  if (bytes.empty()) ADD_FAILURE() << "kaldo-test-update-program.exe is missing beside the tests";
  return bytes;
}

namespace {
// An undefined variable gives nullopt and one set to nothing gives an empty string, so the
// destructor below can restore either state.
std::optional<std::wstring> readVariable(const std::wstring& name) {
  std::wstring value(32768, L'\0');
  // A return of 0 is ambiguous. Clearing the last error first keeps an old ERROR_ENVVAR_NOT_FOUND
  // from making an empty variable look undefined.
  SetLastError(0);
  const DWORD units = GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
  if (units == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  value.resize(units < value.size() ? units : 0);
  return value;
}
}  // namespace

// previous_ is read through name_ because the parameter has been moved from by then. This depends
// on name_ being declared before previous_ in the class.
ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::wstring name, const std::optional<std::wstring>& value)
    : name_(std::move(name)), previous_(readVariable(name_)) {
  // A null value deletes the variable.
  SetEnvironmentVariableW(name_.c_str(), value ? value->c_str() : nullptr);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
  SetEnvironmentVariableW(name_.c_str(), previous_ ? previous_->c_str() : nullptr);
}

std::map<std::string, std::string> readUpdateProgramReport(const std::wstring& report_path) {
  std::map<std::string, std::string> values;
  const std::string text = readFile(report_path);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const std::size_t equals = line.find('=');
    // Splits at the first equals sign, so "command_line=a --x=1" keeps "a --x=1" as its value.
    // Lines without one are skipped, and a repeated key keeps its last value.
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    start = end + 1;
  }
  return values;
}

void terminateProcessIfImage(std::uint32_t pid, const std::wstring& image_path) {
  // While this handle is open the id cannot pass to another process, so the image checked below
  // belongs to the process that is ended.
  HANDLE process = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return;
  std::wstring image(32768, L'\0');
  DWORD units = static_cast<DWORD>(image.size());
  if (QueryFullProcessImageNameW(process, 0, image.data(), &units)) {
    image.resize(units);
    if (isSamePath(image, image_path)) {
      TerminateProcess(process, 0xDEAD);
      // TerminateProcess returns before the process is gone, hence the wait, limited to ten
      // seconds.
      WaitForSingleObject(process, 10000);
    }
  }
  CloseHandle(process);
}

bool isProcessRunning(std::uint32_t pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return false;
  // A zero wait just polls: a process object becomes signalled when it ends, so a timeout means it
  // still runs.
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

StagedTestBuild stageTestBuild(const std::wstring& install_root, const std::vector<PayloadFile>& extra_files,
                               const std::string& build_id, const std::string& channel) {
  StagedTestBuild build;
  std::vector<PayloadFile> files = {{"Kaldo.exe", "game program"}, {"UpdateHelper.exe", testUpdateProgramBytes()}};
  files.insert(files.end(), extra_files.begin(), extra_files.end());
  Json payload = manifestPayload(files, build_id);
  payload["channel"] = channel;
  const auto payload_text = toCompactJson(payload);
  if (!payload_text) {
    ADD_FAILURE() << "payload cannot be written";
    return build;
  }
  build.payload = *payload_text;
  build.envelope = signedEnvelope(build.payload);
  // Verified before the first file is written, so a build that fails here leaves nothing on disk.
  ManifestVerification verified = verifyManifestEnvelope(build.envelope, developmentTrustedKeys());
  if (!verified.manifest) {
    ADD_FAILURE() << "staged test build does not verify: " << verified.message;
    return build;
  }
  build.manifest = *verified.manifest;
  const auto wide_id = utf8ToWide(build_id);
  if (!wide_id) {
    ADD_FAILURE() << "build id is not UTF-8";
    return build;
  }
  std::wstring root = install_root;
  while (!root.empty() && (root.back() == L'\\' || root.back() == L'/')) root.pop_back();
  // With trailing separators removed, the root "C:\Kaldo\" gives
  // "C:\Kaldo\.update\staging\build-1".
  build.staging_dir = root + L"\\.update\\staging\\" + *wide_id;
  for (const PayloadFile& file : files) {
    const auto relative = utf8ToWide(file.relative_path);
    if (!relative) {
      ADD_FAILURE() << "relative path is not UTF-8";
      return build;
    }
    std::wstring path = build.staging_dir + L"\\" + *relative;
    // Manifest paths may use forward slashes: "content/a.bin" becomes "content\a.bin" below the
    // staging directory.
    for (wchar_t& c : path) {
      if (c == L'/') c = L'\\';
    }
    writeFile(path, file.content);
  }
  build.program_file = build.staging_dir + L"\\UpdateHelper.exe";
  return build;
}

std::string manifestCacheText(const std::string& etag, const std::string& envelope) {
  // The envelope goes in as a string, not as nested JSON, so its quotes are escaped and its exact
  // text survives.
  const auto text = toCompactJson(Json{{"envelope_json", envelope}, {"etag", etag}, {"schema_version", 1}});
  if (!text) ADD_FAILURE() << "manifest cache cannot be written";
  return text.value_or(std::string());
}

}  // namespace kaldo::test
