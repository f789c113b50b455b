#pragma once
// The test update program (kaldo-test-update-program.exe, built beside the
// tests) and staged builds that carry it as their update program, for tests
// of the hand-off, the repair and the download flow. A failure fails the
// calling test (ADD_FAILURE) and returns an empty result.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/signing.h"
#include "trust/manifest_payload.h"

namespace kaldo::test {

// What the test update program does after it has written its report.
inline constexpr const wchar_t* kUpdateProgramModeVariable = L"KALDO_TEST_UPDATE_PROGRAM_MODE";
inline constexpr const wchar_t* kUpdateProgramReportVariable = L"KALDO_TEST_UPDATE_PROGRAM_REPORT";
inline constexpr const wchar_t* kUpdateProgramSignals = L"signal";
inline constexpr const wchar_t* kUpdateProgramHangs = L"hang";
inline constexpr const wchar_t* kUpdateProgramCrashes = L"crash";  // an access violation
// "exit=<code>": exits with the code without signalling.
std::wstring updateProgramExitsWith(std::uint32_t code);

// Full path of the built test update program, and its bytes.
std::wstring testUpdateProgramPath();
std::string testUpdateProgramBytes();

// Sets an environment variable of this process (inherited by the programs it
// starts) for the lifetime of the object; the previous value comes back.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::wstring name, const std::optional<std::wstring>& value);
  ~ScopedEnvironmentVariable();
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> previous_;
};

// The key=value lines the test update program wrote to its report file
// (pid, command_line, current_directory, request, operation_id, phase,
// revision); empty when there is no report.
std::map<std::string, std::string> readUpdateProgramReport(const std::wstring& report_path);

// Ends a process started by a test (a hanging update program) and waits for
// it, but only while that process id still names the given program image:
// an id whose process has ended may already belong to a process of another
// test running in parallel.
void terminateProcessIfImage(std::uint32_t pid, const std::wstring& image_path);
// True while the process runs.
bool isProcessRunning(std::uint32_t pid);

struct StagedTestBuild {
  std::string payload;        // the signed payload bytes
  std::string envelope;       // the signed envelope text (compact JSON)
  Manifest manifest;          // verified with developmentTrustedKeys()
  std::wstring staging_dir;   // install root\.update\staging\<build id>
  std::wstring program_file;  // staging_dir\UpdateHelper.exe
};

// A signed build of "Kaldo.exe" (entry point), "UpdateHelper.exe" (the test
// update program, with its real size and digest) and the extra files,
// written into its staged build directory of the install root, signed with
// the development key for the given channel.
StagedTestBuild stageTestBuild(const std::wstring& install_root, const std::vector<PayloadFile>& extra_files = {},
                               const std::string& build_id = "build-1", const std::string& channel = "stable");

// manifest-cache.json in the form the launcher writes.
std::string manifestCacheText(const std::string& etag, const std::string& envelope);

}  // namespace kaldo::test
