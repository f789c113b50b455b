// tools/sign-manifest.py, the release authority's signing command, makes
// envelopes that the launcher's verification accepts byte for byte.
#include <windows.h>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/signing.h"
#include "support/skip.h"
#include "support/temp_dir.h"
#include "trust/manifest_envelope.h"

namespace kaldo {
namespace {

// Wine's own export maps a Windows path to the Unix path a Linux program needs.
std::string unixPathOf(const std::wstring& windows_path) {
  using Fn = char*(__cdecl*)(const wchar_t*);
  auto fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (fn == nullptr) return {};
  char* unix_path = fn(windows_path.c_str());
  if (unix_path == nullptr) return {};
  std::string out(unix_path);
  HeapFree(GetProcessHeap(), 0, unix_path);
  return out;
}

std::wstring wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// Wine does not wait for a Linux child (the process it reports ends at once,
// and the child's standard output is not the pipe), so the envelope is
// written to a file, renamed into place by the tool, and waited for here.
std::string waitForFile(const std::wstring& path, DWORD timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  while (!test::fileExists(path)) {
    if (GetTickCount64() > deadline) return {};
    Sleep(20);
  }
  return test::readFile(path);
}

TEST(SignManifestTool, MakesEnvelopesTheLauncherVerifies) {
  test::TempDir dir;
  const std::string python_unix = "/usr/bin/python3";
  if (unixPathOf(dir.path()).empty()) KALDO_SKIP_BECAUSE("the Linux signing tool can only be started under Wine");
  if (GetFileAttributesW(test::unixToWindowsPath(python_unix).c_str()) == INVALID_FILE_ATTRIBUTES) {
    KALDO_SKIP_BECAUSE("python3 is not installed");
  }
  struct Case {
    const char* name;
    std::string payload;
    ManifestError error;
  } cases[] = {
      {"pretty-printed payload with a trailing line feed", test::sampleManifestPayload().dump(2) + "\n",
       ManifestError::None},
      {"payload that is not a manifest", "{\"a\":1}", ManifestError::PayloadInvalid},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring payload_file = dir.sub(L"payload" + std::to_wstring(i) + L".json");
    const std::wstring envelope_file = dir.sub(L"envelope" + std::to_wstring(i++) + L".json");
    test::writeFile(payload_file, c.payload);
    auto run = test::runProgram(test::unixToWindowsPath(python_unix),
                                {wide(KALDO_SIGN_MANIFEST_TOOL), L"--key", wide(KALDO_DEVELOPMENT_PRIVATE_KEY_FILE),
                                 L"--key-id", wide(std::string(test::developmentKeyId())), L"-o",
                                 wide(unixPathOf(envelope_file)), wide(unixPathOf(payload_file))});
    ASSERT_TRUE(run.started);
    const std::string envelope = waitForFile(envelope_file, 30000);
    ASSERT_FALSE(envelope.empty()) << "the signing tool wrote no envelope";
    const auto result = verifyManifestEnvelope(envelope, test::developmentTrustedKeys());
    EXPECT_EQ(result.outcome, c.error) << result.message;
    if (result.manifest) {
      EXPECT_EQ(result.manifest->signed_payload, c.payload);
    }
  }
}

}  // namespace
}  // namespace kaldo
