#pragma once
// The two optional diagnostic logs of the update hand-off (the helper log
// also names what the workspace clean-up left). Neither exists
// unless its environment variable names a file; the variable is read again for
// every line. Logging never fails and never throws: whatever goes wrong only
// loses the line. Any thread; the diagnostic context is per thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kaldo {

inline constexpr const wchar_t* kHelperDiagnosticLogVariable = L"KALDO_HELPER_DIAGNOSTIC_LOG";
inline constexpr const wchar_t* kRecoveryDiagnosticLogVariable = L"KALDO_RECOVERY_DIAGNOSTIC_LOG";

// The journal state of the most recent operation-file write on this thread,
// printed at the end of every helper log line. persistOperation sets it
// before it writes; a fresh thread starts with 0 and empty texts.
struct DiagnosticContext {
  std::uint64_t revision = 0;
  std::string journal_phase;  // phase name, e.g. "PREPARED"
  std::string file_phase;     // phase text of the last file entry
};
void setDiagnosticContext(DiagnosticContext context) noexcept;
[[nodiscard]] DiagnosticContext diagnosticContext() noexcept;

// The log file named by KALDO_HELPER_DIAGNOSTIC_LOG when its value is 1 to
// 32,767 units long; nothing otherwise. Reads the environment only.
[[nodiscard]] std::optional<std::wstring> helperDiagnosticLogPath() noexcept;
// The same for KALDO_RECOVERY_DIAGNOSTIC_LOG.
[[nodiscard]] std::optional<std::wstring> recoveryDiagnosticLogPath() noexcept;

// Appends, when the helper log is enabled, one line
//   operation=<op> source_role=<role> source="<path>" destination_role=<role>
//   destination="<path>" error_code=<n> message="<text>" flags=0x<hex>
//   journal_revision=<n> journal_phase=<name> file_phase=<text>\r\n
// (one line, single spaces) with one append on a handle shared for reading,
// writing and deletion. Paths are narrowed with the code page the C runtime
// and the file functions use for narrow names; a path that code page cannot
// hold drops the line.
void writeHelperDiagnostic(std::string_view operation, std::string_view source_role, const std::wstring& source,
                           std::string_view destination_role, const std::wstring& destination,
                           std::uint32_t error_code, std::uint32_t flags) noexcept;

// The system's text for a Windows error code as UTF-8, trailing line breaks
// removed; "<FormatMessage failed>" when the system has none.
[[nodiscard]] std::string systemErrorMessage(std::uint32_t error_code) noexcept;

// Appends the ASCII text and a line end (CR LF on disk, text-mode stream) to
// the file named by KALDO_RECOVERY_DIAGNOSTIC_LOG, when set.
void writeRecoveryDiagnostic(std::string_view text) noexcept;

// The helper log line without its file: pure composition from already
// narrowed parts (the CR LF included).
[[nodiscard]] std::string formatHelperDiagnosticLine(std::string_view operation, std::string_view source_role,
                                                     std::string_view source, std::string_view destination_role,
                                                     std::string_view destination, std::uint32_t error_code,
                                                     std::string_view message, std::uint32_t flags,
                                                     const DiagnosticContext& context);

}  // namespace kaldo
