// kaldo-test-update-program.exe: an update program for tests. It follows the
// launcher's contract (started as `"<program>" --request "<operation file>"`
// in the install root, it opens the ready event named after the operation id
// and signals it) and does nothing else, unless told otherwise through its
// environment:
//   KALDO_TEST_UPDATE_PROGRAM_MODE    "signal" (default), "exit=<code>" (exit
//                                     with that unsigned code without
//                                     signalling), "crash" (an access
//                                     violation), "hang" (never signal; ends
//                                     by itself after 120 s)
//   KALDO_TEST_UPDATE_PROGRAM_REPORT  a file that receives, before anything
//                                     else happens, what the program saw:
//                                     pid=, command_line=, current_directory=,
//                                     request=, operation_id=, phase=,
//                                     revision= (UTF-8 lines)
// Exit codes of its own: 0 after signalling, 64 wrong arguments, 65 the
// operation file is unreadable, 66 the ready event cannot be opened, 67 the
// report cannot be written.
#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace {

constexpr DWORD kHangLimitMs = 120000;

std::wstring environment(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  const DWORD units = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (units == 0 || units >= value.size()) return {};
  value.resize(units);
  return value;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size : 0, '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  }
  return out;
}

std::wstring currentDirectory() {
  std::wstring dir(32768, L'\0');
  const DWORD units = GetCurrentDirectoryW(static_cast<DWORD>(dir.size()), dir.data());
  dir.resize(units < dir.size() ? units : 0);
  return dir;
}

// Written to a temporary file and renamed, so that a test never reads half a report.
bool writeReport(const std::wstring& path, const std::string& text) {
  const std::wstring temporary = path + L".tmp";
  {
    std::ofstream out(temporary.c_str(), std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    if (!out.flush()) return false;
  }
  return MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

std::optional<DWORD> parseExitCode(const std::wstring& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  if (value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<DWORD>(value);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  try {
    if (argc != 3 || std::wcscmp(argv[1], L"--request") != 0) return 64;
    const std::wstring request = argv[2];

    std::string bytes;
    {
      std::ifstream in(request.c_str(), std::ios::binary);
      if (!in) return 65;
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const nlohmann::json document = nlohmann::json::parse(bytes, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return 65;
    const auto& id = document["request"]["operation_id"];
    if (!id.is_string()) return 65;
    const std::string operation_id = id.get<std::string>();
    const auto& journal = document["journal"];
    const std::string phase = journal["state"].is_string() ? journal["state"].get<std::string>() : "";
    const std::string revision = journal["revision"].is_number_unsigned() ? journal["revision"].dump() : "";

    const std::wstring report = environment(L"KALDO_TEST_UPDATE_PROGRAM_REPORT");
    if (!report.empty()) {
      const std::string text =
          "pid=" + std::to_string(GetCurrentProcessId()) + "\n" + "command_line=" + narrow(GetCommandLineW()) + "\n" +
          "current_directory=" + narrow(currentDirectory()) + "\n" + "request=" + narrow(request) + "\n" +
          "operation_id=" + operation_id + "\n" + "phase=" + phase + "\n" + "revision=" + revision + "\n";
      if (!writeReport(report, text)) return 67;
    }

    const std::wstring mode = environment(L"KALDO_TEST_UPDATE_PROGRAM_MODE");
    if (mode.rfind(L"exit=", 0) == 0) {
      const auto code = parseExitCode(mode.substr(5));
      if (!code) return 64;
      ExitProcess(*code);
    }
    if (mode == L"crash") {
      volatile int* nowhere = nullptr;
      *nowhere = 1;
      return 0;
    }
    if (mode == L"hang") {
      Sleep(kHangLimitMs);
      return 0;
    }
    if (!mode.empty() && mode != L"signal") return 64;

    const std::wstring name = L"Local\\KaldoUpdateReady-" + std::wstring(operation_id.begin(), operation_id.end());
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
    if (event == nullptr) return 66;
    const BOOL signalled = SetEvent(event);
    CloseHandle(event);
    return signalled ? 0 : 66;
  } catch (...) {
    return 65;
  }
}
