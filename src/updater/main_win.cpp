// UpdateHelper.exe: "<program>" --request "<operation file>".
// UpdateHelper.exe --check-envelope FILE: would this program accept the
// signed manifest? Prints "ok ..." or "refused: <message>" (exit 0 or 12),
// so that a release tool can prove the update program it ships trusts the
// key that signs the build.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/dll_search.h"
#include "base/file_io.h"
#include "trust/manifest_envelope.h"
#include "trust/release_key.h"
#include "updater/update_program.h"

namespace {

int checkEnvelope(const std::wstring& path) {
  _setmode(_fileno(stdout), _O_BINARY);
  std::string line;
  kaldo::FileReadResult read = kaldo::readFileBounded(path, kaldo::kManifestEnvelopeMaxBytes);
  if (!read.ok() && read.outcome != kaldo::FileReadOutcome::TooLarge) {
    line = "refused: cannot read file";
  } else {
    // The same verification the apply runs on the operation's envelope.
    const auto verified = kaldo::verifyManifestEnvelope(read.bytes, kaldo::builtInTrustedKeys());
    line = verified.manifest ? "ok build_id=" + verified.manifest->build_id +
                                   " app_version=" + verified.manifest->app_version
                             : "refused: " + verified.message;
  }
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
  return line.starts_with("ok ") ? kaldo::updater::code(kaldo::updater::ExitCode::Ok)
                                 : kaldo::updater::code(kaldo::updater::ExitCode::EnvelopeRejected);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (!kaldo::restrictDllSearchToSystemFolder()) return static_cast<int>(kaldo::updater::ExitCode::Unexpected);
  // No error dialogs: nobody may be there to answer them, and a blocked
  // update program would hold the operation.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  try {
    std::vector<std::wstring> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    if (args.size() == 2 && args[0] == L"--check-envelope" && !args[1].empty()) return checkEnvelope(args[1]);
    return kaldo::updater::runUpdateProgram(args);
  } catch (...) {
    return static_cast<int>(kaldo::updater::ExitCode::Unexpected);
  }
}
