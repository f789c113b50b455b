// The control of the planted-DLL test: loads "winhttp.dll" by name with the
// default search, as an ordinary import would be resolved, and exits 0 when
// the load succeeded.
#include <windows.h>

int wmain() { return LoadLibraryW(L"winhttp.dll") != nullptr ? 0 : 1; }
