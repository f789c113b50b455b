#include "base/dll_search.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/skip.h"
#include "support/temp_dir.h"

namespace kaldo {
namespace {

// The DLL names of a PE32+ image's ordinary import table, in lower case;
// a description of the fault instead when the image does not read.
struct Imports {
  std::vector<std::string> dlls;
  std::string fault;
};

Imports importsOf(const std::string& image) {
  Imports out;
  auto at = [&](std::size_t offset, std::size_t size) { return offset <= image.size() && size <= image.size() - offset; };
  IMAGE_DOS_HEADER dos{};
  if (!at(0, sizeof dos)) return {{}, "no DOS header"};
  std::memcpy(&dos, image.data(), sizeof dos);
  IMAGE_NT_HEADERS64 nt{};
  if (dos.e_magic != IMAGE_DOS_SIGNATURE || !at(dos.e_lfanew, sizeof nt)) return {{}, "no NT headers"};
  std::memcpy(&nt, image.data() + dos.e_lfanew, sizeof nt);
  if (nt.Signature != IMAGE_NT_SIGNATURE || nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    return {{}, "not a PE32+ image"};
  }
  const std::size_t sections_at = dos.e_lfanew + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                                  nt.FileHeader.SizeOfOptionalHeader;
  std::vector<IMAGE_SECTION_HEADER> sections(nt.FileHeader.NumberOfSections);
  if (!at(sections_at, sections.size() * sizeof(IMAGE_SECTION_HEADER))) return {{}, "section table cut short"};
  std::memcpy(sections.data(), image.data() + sections_at, sections.size() * sizeof(IMAGE_SECTION_HEADER));
  // The file offset of a relative virtual address.
  auto offsetOf = [&](DWORD rva) -> std::size_t {
    for (const auto& s : sections) {
      if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.SizeOfRawData) {
        return rva - s.VirtualAddress + s.PointerToRawData;
      }
    }
    return image.size();
  };
  const auto& directory = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (std::size_t d = offsetOf(directory.VirtualAddress);; d += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    IMAGE_IMPORT_DESCRIPTOR descriptor{};
    if (!at(d, sizeof descriptor)) return {{}, "import table cut short"};
    std::memcpy(&descriptor, image.data() + d, sizeof descriptor);
    if (descriptor.Name == 0) break;
    const std::size_t name_at = offsetOf(descriptor.Name);
    if (!at(name_at, 1)) return {{}, "import name outside the image"};
    std::string name(image.data() + name_at, strnlen(image.data() + name_at, image.size() - name_at));
    std::transform(name.begin(), name.end(), name.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    out.dlls.push_back(name);
  }
  return out;
}

bool isKnownDll(const std::string& name) {
  return std::find(std::begin(kKnownDlls), std::end(kKnownDlls), name) != std::end(kKnownDlls);
}

// Windows resolves these imports before the first line of the program runs,
// searching its own folder first: only KnownDLLs, which always come from the
// system folder, may be among them.
TEST(DllSearch, ProgramsImportOnlyKnownDllsDirectly) {
  for (const wchar_t* program : {L"KaldoLauncher.exe", L"UpdateHelper.exe", L"kaldo-doctor.exe"}) {
    SCOPED_TRACE(testing::Message() << program);
    const Imports imports = importsOf(test::readFile(test::builtProgram(program)));
    ASSERT_EQ(imports.fault, "");
    EXPECT_FALSE(imports.dlls.empty());
    for (const auto& dll : imports.dlls) EXPECT_TRUE(isKnownDll(dll)) << dll << " is imported directly";
  }
}

// Sets an environment variable for the children of one test.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
    wchar_t old[4096];
    const DWORD n = GetEnvironmentVariableW(name, old, 4096);
    if (n > 0 && n < 4096) old_ = std::wstring(old, n);
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedVariable() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// A winhttp.dll beside a copy of the doctor, which asks a server for the
// latest manifest through WinHTTP: the copy takes winhttp from the system
// folder and never runs the plant.
TEST(DllSearch, ADllPlantedBesideAProgramIsNeverLoaded) {
  test::TempDir dir;
  const std::wstring marker = dir.sub(L"planted-dll-ran");
  const ScopedVariable marker_variable(L"KALDO_PLANTED_DLL_MARKER", marker);
  test::writeFile(dir.sub(L"winhttp.dll"), test::readFile(test::builtProgram(L"planted\\winhttp.dll")));
  test::writeFile(dir.sub(L"probe.exe"), test::readFile(test::builtProgram(L"kaldo-test-dll-probe.exe")));
  test::writeFile(dir.sub(L"kaldo-doctor.exe"), test::readFile(test::builtProgram(L"kaldo-doctor.exe")));
  // A release server that is not there: the request fails at once.
  test::writeFile(dir.sub(L"launcher-config.json"),
                  R"({"schema_version":2,"base_url":"http://127.0.0.1:9","channel":"stable",)"
                  R"("install_root":"C:\\Kaldo","trusted_key_id":"","trusted_public_key_path":"",)"
                  R"("entrypoint_override":"","allow_http_localhost":true,"download_only":false})");

  // The control: the default search takes the plant from the folder.
  const auto probe = test::runProgram(dir.sub(L"probe.exe"), {});
  ASSERT_TRUE(probe.started);
  const bool plant_loads = test::fileExists(marker);
  DeleteFileW(marker.c_str());

  const auto run = test::runProgram(dir.sub(L"kaldo-doctor.exe"), {L"latest", dir.sub(L"launcher-config.json")});
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.out.rfind("refused: Unreachable", 0), 0u) << run.out;
  EXPECT_FALSE(test::fileExists(marker)) << "the planted winhttp.dll ran in the doctor";
  // Wine takes its own winhttp before a native one (unless WINEDLLOVERRIDES
  // in the Unix environment of the whole run says otherwise).
  if (!plant_loads) KALDO_SKIP_BECAUSE("this platform loads no winhttp.dll from a program's folder, planted or not");
}

}  // namespace
}  // namespace kaldo
