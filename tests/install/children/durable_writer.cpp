// kaldo-durable-writer TARGET FIRST_GENERATION COUNT [STALE]
// Writes generations FIRST.. of the test content to TARGET with
// writeFileDurably, one after another. Tests kill it at random moments.
// With STALE, first leaves STALE temporary files of its own process id with
// sequence numbers 0.. beside the target, as a crashed earlier process with
// the same id would have. A failed write prints its message and exits 1.

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "durable_content.h"
#include "install/install_store.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 4 && argc != 5) return 2;
  _setmode(_fileno(stdout), _O_BINARY);
  const std::wstring target = argv[1];
  const std::uint64_t first = std::wcstoull(argv[2], nullptr, 10);
  const std::uint64_t count = std::wcstoull(argv[3], nullptr, 10);
  const unsigned long stale = argc == 5 ? std::wcstoul(argv[4], nullptr, 10) : 0;
  for (unsigned long i = 0; i < stale; ++i) {
    const std::wstring name = target + L".tmp." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(i);
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 3;
    CloseHandle(h);
  }
  for (std::uint64_t k = first; k < first + count; ++k) {
    std::string error;
    if (!kaldo::writeFileDurably(target, kaldo::test::durableContent(k), error)) {
      std::printf("%s\n", error.c_str());
      return 1;
    }
  }
  return 0;
}
