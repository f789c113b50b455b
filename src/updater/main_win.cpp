// UpdateHelper.exe: "<program>" --request "<operation file>".
#include <windows.h>

#include <string>
#include <vector>

#include "base/dll_search.h"
#include "updater/update_program.h"

int wmain(int argc, wchar_t** argv) {
  if (!kaldo::restrictDllSearchToSystemFolder()) return static_cast<int>(kaldo::updater::ExitCode::Unexpected);
  // No error dialogs: nobody may be there to answer them, and a blocked
  // update program would hold the operation.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  try {
    std::vector<std::wstring> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return kaldo::updater::runUpdateProgram(args);
  } catch (...) {
    return static_cast<int>(kaldo::updater::ExitCode::Unexpected);
  }
}
