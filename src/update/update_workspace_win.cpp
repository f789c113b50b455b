// Workspace names that need the platform: GUIDs and the environment.
#include <windows.h>
#include <objbase.h>

#include <vector>

#include "base/environment.h"
#include "base/win_path.h"
#include "update/update_workspace.h"

namespace kaldo {

std::optional<std::string> newOperationId() noexcept {
  // CoCreateGuid reports failure by its result, but growing the string can throw, and an exception
  // leaving a noexcept function would end the process.
  try {
    GUID guid{};
    if (FAILED(CoCreateGuid(&guid))) return std::nullopt;
    wchar_t text[39] = {};
    // 39 counts the 36 wanted characters, two braces and the terminating null, which is why the
    // loop reads indexes 1 to 36.
    if (StringFromGUID2(guid, text, 39) != 39) return std::nullopt;
    std::string id;
    id.reserve(kOperationIdLength);
    for (int i = 1; i <= 36; ++i) {
      wchar_t c = text[i];
      // StringFromGUID2 writes upper-case hexadecimal, which isOperationId refuses; "3F" becomes
      // "3f" here.
      if (c >= L'A' && c <= L'F') c = static_cast<wchar_t>(c - L'A' + L'a');
      if (c > 0x7F) return std::nullopt;
      id.push_back(static_cast<char>(c));
    }
    if (!isOperationId(id)) return std::nullopt;
    return id;
  } catch (...) {
    return std::nullopt;
  }
}

std::wstring fixedLauncherPath() {
  const auto local_app_data = environmentVariable(L"LOCALAPPDATA");
  const auto tail = [](std::wstring base) {
    return winpath::join(winpath::join(winpath::join(base, L"Programs"), L"KaldoLauncher"), L"KaldoLauncher.exe");
  };
  // The tail goes on before normalising, so slashes or dots inside the variable are tidied
  // together with the whole path.
  if (local_app_data) return winpath::lexicallyNormal(tail(*local_app_data));
  // Written out so that the forward slashes stay as they are.
  return L"C:/Users/Default/AppData/Local\\Programs\\KaldoLauncher\\KaldoLauncher.exe";
}

}  // namespace kaldo
