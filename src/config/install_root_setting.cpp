// Framing tolerated in launcher-install-root.txt. No <windows.h>.

#include "config/install_root_setting.h"

namespace kaldo {

std::string_view stripInstallRootSettingFraming(std::string_view bytes) noexcept {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  while (!bytes.empty() && (bytes.back() == '\r' || bytes.back() == '\n' || bytes.back() == ' ' ||
                            bytes.back() == '\t'))
    bytes.remove_suffix(1);
  // Line breaks at the start are not framing: the text then is no absolute path.
  while (!bytes.empty() && (bytes.front() == ' ' || bytes.front() == '\t')) bytes.remove_prefix(1);
  return bytes;
}

}  // namespace kaldo
