// Validation of launcher-config.json and the base URL rule. No <windows.h>:
// the environment expansion of path values is base/environment.h, the file
// read launcher_config_win.cpp.

#include "config/launcher_config.h"

#include <cstdint>

#include "base/relative_path.h"
#include "base/text.h"
#include "base/win_path.h"

namespace kaldo {
namespace {

// The header lists these texts in the order of the checks, so a changed text or order has to be
// changed there too.
constexpr const char* kSizeLimit = "launcher configuration exceeds its size limit";
constexpr const char* kNotV1 = "launcher configuration must use the exact v1 fields";
constexpr const char* kNotSchema = "launcher configuration must use the exact schema fields";
constexpr const char* kTypes = "launcher configuration field types are invalid";
constexpr const char* kDownloadOnly = "download_only is forbidden in Release builds";
constexpr const char* kUrlChannelPath = "launcher URL, channel, or path is invalid";
constexpr const char* kKeyPair = "trusted key id and public key path must be set together";
constexpr const char* kEntrypoint = "entrypoint override is not a safe relative path";

constexpr std::size_t kTrustedKeyIdMaxBytes = 128;

// ok keeps its default of false, and the config stays at its defaults, so a refusal carries no
// partly read values.
LauncherConfigResult failure(const char* message) {
  LauncherConfigResult result;
  result.message = message;
  return result;
}

// The range test inside the loop keeps value at 655359 or less before each refusal, which fits 32
// bits. "00080" gives 80 and passes, "70000" is refused at its last digit, and "0" fails the final
// test.
bool isValidPort(std::string_view port) {
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;  // stops before any overflow, leading zeros still allowed
  }
  return value >= 1;
}

LauncherConfigResult parse(std::string_view bytes, const std::wstring& base_dir) {
  if (bytes.empty() || bytes.size() > kLauncherConfigMaxBytes) return failure(kSizeLimit);

  auto parsed = parseStrictJson(bytes);
  if (!parsed || !parsed->is_object()) return failure(kNotV1);
  const Json& doc = *parsed;
  auto version_it = doc.find("schema_version");
  // A version that is no integer gets the v1 message, while an integer such as 3 passes here and
  // gets the schema message further down.
  if (version_it == doc.end() || !isJsonInteger(*version_it)) return failure(kNotV1);

  // An unsigned value above INT64_MAX is no valid version either.
  const bool is_v1 = version_it->is_number_integer() && *version_it == 1;
  const bool is_v2 = version_it->is_number_integer() && *version_it == 2;
  if (is_v1) {
    if (!hasExactMembers(doc, {"schema_version", "base_url", "channel", "install_root", "trusted_key_id",
                               "trusted_public_key_path", "entrypoint_override", "allow_http_localhost"}))
      return failure(kNotSchema);
  } else if (is_v2) {
    if (!hasExactMembers(doc, {"schema_version", "base_url", "channel", "install_root", "trusted_key_id",
                               "trusted_public_key_path", "entrypoint_override", "allow_http_localhost",
                               "download_only"}))
      return failure(kNotSchema);
  } else {
    return failure(kNotSchema);
  }

  // These lookups cannot miss, because hasExactMembers has passed for the version. Without it, at
  // would throw and the caller would see the v1 message from the catch.
  const Json& base_url = doc.at("base_url");
  const Json& channel = doc.at("channel");
  const Json& key_id = doc.at("trusted_key_id");
  const Json& entrypoint = doc.at("entrypoint_override");
  const Json& allow_http = doc.at("allow_http_localhost");
  // The two path members are not tested here. resolveConfigPath refuses a non-string, so a number
  // as install_root is reported as a bad URL, channel or path, not as a bad type.
  if (!base_url.is_string() || !channel.is_string() || !key_id.is_string() || !entrypoint.is_string() ||
      !allow_http.is_boolean())
    return failure(kTypes);
  // is_v2 has to be tested first: a version 1 document has no download_only member, and at would
  // throw.
  if (is_v2 && !doc.at("download_only").is_boolean()) return failure(kTypes);
  if (is_v2 && doc.at("download_only").get<bool>()) return failure(kDownloadOnly);

  // An empty install_root is refused, while an empty key path is a valid value that means no key
  // was configured.
  auto install_root = resolveConfigPath(doc.at("install_root"), base_dir, false);
  auto key_path = resolveConfigPath(doc.at("trusted_public_key_path"), base_dir, true);
  // The text references point into parsed, which must stay alive and unchanged until the values
  // are copied into the result.
  const auto& url_text = base_url.get_ref<const std::string&>();
  const auto& channel_text = channel.get_ref<const std::string&>();
  const bool allow = allow_http.get<bool>();
  if (!install_root || !key_path || !isAllowedBaseUrl(url_text, allow) ||
      (channel_text != "stable" && channel_text != "beta"))
    return failure(kUrlChannelPath);

  const auto& key_id_text = key_id.get_ref<const std::string&>();
  // Both empty or both set passes. An id of "k1" with an empty path compares false with true and
  // is refused, as is an id of 129 bytes.
  if (key_id_text.empty() != key_path->empty() || key_id_text.size() > kTrustedKeyIdMaxBytes)
    return failure(kKeyPair);

  const auto& entry_text = entrypoint.get_ref<const std::string&>();
  // Empty text means no override and has to be let through before the path rule, which refuses
  // empty text.
  if (!entry_text.empty() && !isSafeRelativePath(entry_text)) return failure(kEntrypoint);

  LauncherConfigResult result;
  result.ok = true;
  result.config.base_url = url_text;
  result.config.channel = channel_text;
  result.config.install_root = std::move(*install_root);
  if (!key_id_text.empty()) {
    result.config.trusted_key_id = key_id_text;
    result.config.trusted_public_key_path = std::move(*key_path);
  }
  if (!entry_text.empty()) result.config.entrypoint_override = entry_text;
  result.config.allow_http_localhost = allow;
  result.config.download_only = false;
  return result;
}

}  // namespace

LauncherConfigResult parseLauncherConfig(std::string_view bytes, const std::wstring& base_dir) noexcept {
  try {
    return parse(bytes, base_dir);
  } catch (...) {
    // Only allocation can throw here; the file is not accepted.
    LauncherConfigResult result;
    // Copying the message can itself allocate and throw, which would end the process in a noexcept
    // function. The message then stays empty, and ok is still false.
    try {
      result.message = kNotV1;
    } catch (...) {
    }
    return result;
  }
}

std::optional<std::wstring> resolveConfigPath(const Json& value, const std::wstring& base_dir,
                                              bool allow_empty) noexcept {
  try {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) {
      if (allow_empty) return std::wstring();
      return std::nullopt;
    }
    if (text.size() > 0x7FFFFFFFu) return std::nullopt;
    auto wide = utf8ToWide(text);
    if (!wide) return std::nullopt;
    std::wstring path = std::move(*wide);
    // Expansion comes before the absolute test: "%LOCALAPPDATA%\x" only gets its drive once
    // expanded and would otherwise be joined to base_dir.
    if (path.find(L'%') != std::wstring::npos) {
      auto expanded = expandEnvironmentStrings(path);
      if (!expanded) return std::nullopt;
      path = std::move(*expanded);
    }
    // With base_dir "C:\app", "keys\a.pem" becomes "C:\app\keys\a.pem", and "..\data" is folded to
    // "C:\data" by the normal form.
    if (!winpath::isAbsolute(path)) path = winpath::join(base_dir, path);
    return winpath::lexicallyNormal(path);
  } catch (...) {
    return std::nullopt;
  }
}

bool isAllowedBaseUrl(std::string_view url, bool allow_http_localhost) noexcept {
  if (url.size() < 9 || url.size() > 2048) return false;
  if (url.back() == '/') return false;
  // Refusing these characters leaves no query, fragment or user part, so the rest after the scheme
  // can only be host, port or a path.
  if (url.find_first_of("?#@") != std::string_view::npos) return false;

  bool https = false;
  std::string_view authority;
  if (url.starts_with("https://")) {
    https = true;
    authority = url.substr(8);
  } else if (url.starts_with("http://")) {
    authority = url.substr(7);
  } else {
    return false;
  }
  if (authority.find('/') != std::string_view::npos) return false;

  std::string_view host;
  std::string_view port;
  // An IPv6 host contains colons itself, so the closing bracket has to be found before the port.
  // "[::1]:8080" closes at index 4, giving host "[::1]" with its brackets and port "8080";
  // "[::1]8080" is refused.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    // The first colon splits host from port, and without one the host is the whole authority.
    // "a:1:2" gives port "1:2", which fails the digit test, and an unbracketed "::1" gives an
    // empty host.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return false;
  if (!port.empty() && !isValidPort(port)) return false;

  if (https) return true;
  // These are exact matches on the whole host, so "localhost.example" and "LOCALHOST" are refused
  // over http even when it is allowed.
  return allow_http_localhost && (host == "localhost" || host == "127.0.0.1" || host == "[::1]");
}

}  // namespace kaldo
