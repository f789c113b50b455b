// launcher-config.json and the base URL rule: every refusal carries one of
// the fixed messages, and an accepted configuration holds the values the
// launcher relies on without checking again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/launcher_config.h"
#include "base/relative_path.h"
#include "base/win_path.h"
#include "fuzz_check.h"

namespace {

bool isFixedMessage(std::string_view message) {
  for (std::string_view known : {
           "launcher configuration exceeds its size limit",
           "launcher configuration must use the exact v1 fields",
           "launcher configuration must use the exact schema fields",
           "launcher configuration field types are invalid",
           "download_only is forbidden in Release builds",
           "launcher URL, channel, or path is invalid",
           "trusted key id and public key path must be set together",
           "entrypoint override is not a safe relative path",
       }) {
    if (message == known) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The same bytes as a base URL: allowing http to this machine only ever
  // adds URLs, and without it only https passes.
  if (kaldo::isAllowedBaseUrl(bytes, false)) {
    KALDO_FUZZ_CHECK(kaldo::isAllowedBaseUrl(bytes, true));
    KALDO_FUZZ_CHECK(bytes.starts_with("https://"));
  }

  const kaldo::LauncherConfigResult result = kaldo::parseLauncherConfig(bytes, L"C:\\Games\\Kaldo");
  if (!result.ok) {
    KALDO_FUZZ_CHECK(isFixedMessage(result.message));
    return 0;
  }
  const kaldo::LauncherConfig& config = result.config;
  KALDO_FUZZ_CHECK(result.message.empty());
  KALDO_FUZZ_CHECK(kaldo::isAllowedBaseUrl(config.base_url, config.allow_http_localhost));
  KALDO_FUZZ_CHECK(config.channel == "stable" || config.channel == "beta");
  // Absolute, except a drive-relative value such as "D:x", which joining keeps
  // as written; the install-root rule refuses that later.
  KALDO_FUZZ_CHECK(!config.install_root.empty());
  KALDO_FUZZ_CHECK(kaldo::winpath::lexicallyNormal(config.install_root) == config.install_root);
  KALDO_FUZZ_CHECK(kaldo::winpath::isAbsolute(config.install_root) ||
                   kaldo::winpath::rootName(config.install_root) != L"C:");
  KALDO_FUZZ_CHECK(config.trusted_key_id.has_value() == config.trusted_public_key_path.has_value());
  if (config.trusted_key_id) {
    KALDO_FUZZ_CHECK(!config.trusted_key_id->empty() && config.trusted_key_id->size() <= 128);
  }
  if (config.entrypoint_override) KALDO_FUZZ_CHECK(kaldo::isSafeRelativePath(*config.entrypoint_override));
  KALDO_FUZZ_CHECK(!config.download_only);
  return 0;
}
