// The diagnostic log files: environment, system messages, narrow paths and
// the appends.
#include <windows.h>

#include <locale.h>

#include <fstream>
#include <vector>

#include "base/environment.h"
#include "base/unique_handle_win.h"
#include "update/diagnostic_log.h"

namespace kaldo {
namespace {

// The code page the C runtime and the file functions use for narrow names,
// as a number (CP_ACP and CP_OEMCP resolved, so that a system whose ANSI code
// page is UTF-8 is recognised).
UINT narrowPathCodePage() noexcept {
  if (___lc_codepage_func() == CP_UTF8) return CP_UTF8;
  return AreFileApisANSI() ? GetACP() : GetOEMCP();
}

// Absent when the code page cannot hold the path.
std::optional<std::string> narrowPath(const std::wstring& path) noexcept {
  try {
    if (path.empty()) return std::string();
    const UINT code_page = narrowPathCodePage();
    // UTF-8 and GB18030 hold every character: only invalid UTF-16 can fail,
    // and these code pages do not report a default character.
    const bool complete = code_page == CP_UTF8 || code_page == 54936;
    const DWORD flags = complete ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL used_default = FALSE;
    BOOL* used_default_out = complete ? nullptr : &used_default;
    const int size = WideCharToMultiByte(code_page, flags, path.data(), static_cast<int>(path.size()), nullptr, 0,
                                         nullptr, used_default_out);
    if (size <= 0 || used_default) return std::nullopt;
    std::string out(static_cast<std::size_t>(size), '\0');
    const int done = WideCharToMultiByte(code_page, flags, path.data(), static_cast<int>(path.size()), out.data(),
                                         size, nullptr, used_default_out);
    if (done != size || used_default) return std::nullopt;
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::wstring> helperDiagnosticLogPath() noexcept { return environmentVariable(kHelperDiagnosticLogVariable); }

std::optional<std::wstring> recoveryDiagnosticLogPath() noexcept {
  return environmentVariable(kRecoveryDiagnosticLogVariable);
}

std::string systemErrorMessage(std::uint32_t error_code) noexcept {
  try {
    std::vector<wchar_t> buffer(1024, L'\0');
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error_code, 0,
                                  buffer.data(), 1024, nullptr);
    if (length == 0) return "<FormatMessage failed>";
    while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n')) --length;
    const auto conversion_failed = [] {
      return "<FormatMessage UTF-8 conversion failed (" + std::to_string(GetLastError()) + ")>";
    };
    const int size =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, buffer.data(), static_cast<int>(length), nullptr, 0,
                            nullptr, nullptr);
    if (size <= 0) return conversion_failed();
    std::string out(static_cast<std::size_t>(size), '\0');
    const int done = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, buffer.data(), static_cast<int>(length),
                                         out.data(), size, nullptr, nullptr);
    if (done <= 0) return conversion_failed();
    out.resize(static_cast<std::size_t>(done));
    return out;
  } catch (...) {
    return "<FormatMessage failed>";
  }
}

void writeHelperDiagnostic(std::string_view operation, std::string_view source_role, const std::wstring& source,
                           std::string_view destination_role, const std::wstring& destination,
                           std::uint32_t error_code, std::uint32_t flags) noexcept {
  try {
    const auto log_path = helperDiagnosticLogPath();
    if (!log_path) return;
    const auto narrow_source = narrowPath(source);
    const auto narrow_destination = narrowPath(destination);
    if (!narrow_source || !narrow_destination) return;
    const std::string line =
        formatHelperDiagnosticLine(operation, source_role, *narrow_source, destination_role, *narrow_destination,
                                   error_code, systemErrorMessage(error_code), flags, diagnosticContext());
    win::FileHandle file(CreateFileW(log_path->c_str(), FILE_APPEND_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return;
    DWORD written = 0;
    (void)WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  } catch (...) {
    // A lost line never fails the operation it reports on.
  }
}

void writeRecoveryDiagnostic(std::string_view text) noexcept {
  try {
    const auto log_path = recoveryDiagnosticLogPath();
    if (!log_path) return;
    std::ofstream out(log_path->c_str(), std::ios::out | std::ios::app);
    if (!out) return;
    out << text << '\n';
  } catch (...) {
  }
}

}  // namespace kaldo
