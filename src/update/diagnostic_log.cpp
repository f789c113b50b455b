// Pure part of the diagnostic logs: the per-thread context and the line
// format. No <windows.h>.
#include "update/diagnostic_log.h"

#include <cstdio>

namespace kaldo {
namespace {
// Keeps one journal state per thread and composes the text of a helper log line. The setter
// replaces the whole state and the getter hands out a copy. The formatter takes the context as an
// argument, so its result depends on nothing but its parameters.
thread_local DiagnosticContext t_context;
}  // namespace

void setDiagnosticContext(DiagnosticContext context) noexcept { t_context = std::move(context); }

DiagnosticContext diagnosticContext() noexcept {
  // Copying the two phase texts can allocate; if that fails the caller gets revision 0 and empty
  // phases instead of an exception.
  try {
    return t_context;
  } catch (...) {
    return {};
  }
}

std::string formatHelperDiagnosticLine(std::string_view operation, std::string_view source_role,
                                       std::string_view source, std::string_view destination_role,
                                       std::string_view destination, std::uint32_t error_code,
                                       std::string_view message, std::uint32_t flags,
                                       const DiagnosticContext& context) {
  // A 32-bit value needs at most eight hex digits and the terminator, so 16 bytes are enough.
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(flags));
  std::string line;
  line.reserve(256 + source.size() + destination.size() + message.size());
  line += "operation=";
  line += operation;
  line += " source_role=";
  line += source_role;
  line += " source=\"";
  line += source;
  line += "\" destination_role=";
  line += destination_role;
  line += " destination=\"";
  line += destination;
  line += "\" error_code=";
  line += std::to_string(error_code);
  line += " message=\"";
  line += message;
  line += "\" flags=0x";
  line += hex;
  line += " journal_revision=";
  line += std::to_string(context.revision);
  line += " journal_phase=";
  line += context.journal_phase;
  line += " file_phase=";
  line += context.file_phase;
  line += "\r\n";
  return line;
}

}  // namespace kaldo
