// Validation of launcher-config.json and the base URL rule. No <windows.h>:
// the environment expansion of path values is base/environment.h, the file
// read launcher_config_win.cpp.

#include "config/launcher_config.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <vector>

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

LauncherConfigResult failure(const char* message, std::string detail) {
  LauncherConfigResult result;
  result.message = message;
  result.detail = std::move(detail);
  return result;
}

std::string memberName(std::string_view name) { return "\"" + std::string(name) + "\""; }

// Walks the text once more only to say where a syntax error or a duplicate
// name is: the strict reader itself answers no more than yes or no.
class SyntaxLocator {
 public:
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  bool start_object(std::size_t) {
    names_.emplace_back();
    return deepEnough();
  }
  bool key(string_t& name) {
    if (!names_.empty() && !names_.back().insert(name).second) {
      problem_ = "member " + memberName(name) + " appears twice in one object";
      return false;
    }
    return true;
  }
  bool end_object() {
    if (!names_.empty()) names_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    names_.emplace_back();
    return deepEnough();
  }
  bool end_array() { return end_object(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
    // The library counts the bytes read, the offending one included.
    offset_ = position > 0 ? position - 1 : 0;
    const std::string what = error.what();
    const auto at = what.find("syntax error ");
    problem_ = at == std::string::npos ? std::string() : ": " + what.substr(at + 13);
    located_ = true;
    return false;
  }

  std::string describe(std::string_view text) {
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) return "a NUL byte" + where(text, nul);
    try {
      Json::sax_parse(text.begin(), text.end(), this, nlohmann::detail::input_format_t::json, true, false);
    } catch (...) {
      return "the text cannot be read as JSON";
    }
    if (located_) return "JSON syntax error" + where(text, offset_) + problem_;
    return problem_.empty() ? "the text cannot be read as JSON" : problem_;
  }

 private:
  bool deepEnough() {
    if (names_.size() <= kMaxJsonNesting) return true;
    problem_ = "nested deeper than " + std::to_string(kMaxJsonNesting) + " levels";
    return false;
  }
  // Line and column as an editor counts them, from 1.
  static std::string where(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
      if (text[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return " at byte offset " + std::to_string(offset) + " (line " + std::to_string(line) + ", column " +
           std::to_string(offset - line_start + 1) + ")";
  }

  std::vector<std::set<std::string>> names_;
  std::string problem_;
  std::size_t offset_ = 0;
  bool located_ = false;
};

// The members a schema lacks and those it does not know, by name.
std::string memberSetDetail(const Json& doc, std::initializer_list<std::string_view> names) {
  std::string unknown, missing;
  for (const auto& [name, value] : doc.items()) {
    if (std::find(names.begin(), names.end(), name) == names.end()) unknown += (unknown.empty() ? "" : ", ") + memberName(name);
  }
  for (std::string_view name : names) {
    if (doc.find(name) == doc.end()) missing += (missing.empty() ? "" : ", ") + memberName(name);
  }
  std::string detail;
  if (!unknown.empty()) detail = "unknown member " + unknown;
  if (!missing.empty()) detail += (detail.empty() ? "missing member " : "; missing member ") + missing;
  return detail;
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

const std::initializer_list<std::string_view> kSchema1Members = {
    "schema_version",          "base_url",            "channel",
    "install_root",            "trusted_key_id",      "trusted_public_key_path",
    "entrypoint_override",     "allow_http_localhost"};
const std::initializer_list<std::string_view> kSchema2Members = {
    "schema_version",      "base_url",            "channel",     "install_root", "trusted_key_id",
    "trusted_public_key_path", "entrypoint_override", "allow_http_localhost", "download_only"};

LauncherConfigResult parse(std::string_view bytes, const std::wstring& base_dir) {
  if (bytes.empty() || bytes.size() > kLauncherConfigMaxBytes)
    return failure(kSizeLimit, "the file has " + std::to_string(bytes.size()) + " bytes; 1 to " +
                                   std::to_string(kLauncherConfigMaxBytes) + " are allowed");

  auto parsed = parseStrictJson(bytes);
  if (!parsed) return failure(kNotV1, SyntaxLocator().describe(bytes));
  if (!parsed->is_object()) return failure(kNotV1, "the text is JSON but not one object");
  const Json& doc = *parsed;
  auto version_it = doc.find("schema_version");
  if (version_it == doc.end()) return failure(kNotV1, "missing member \"schema_version\"");
  if (!isJsonInteger(*version_it)) return failure(kNotV1, "member \"schema_version\" must be an integer number");

  // An unsigned value above INT64_MAX is no valid version either.
  const bool is_v1 = version_it->is_number_integer() && *version_it == 1;
  const bool is_v2 = version_it->is_number_integer() && *version_it == 2;
  if (!is_v1 && !is_v2) return failure(kNotSchema, "member \"schema_version\" must be 1 or 2, not " + version_it->dump());
  const auto& members = is_v1 ? kSchema1Members : kSchema2Members;
  if (!hasExactMembers(doc, members))
    return failure(kNotSchema, memberSetDetail(doc, members) + " (schema " + (is_v1 ? "1" : "2") + ")");

  const auto typed = [&](std::string_view name, bool ok, const char* type) -> std::optional<LauncherConfigResult> {
    if (ok) return std::nullopt;
    return failure(kTypes, "member " + memberName(name) + " must be " + type);
  };
  const Json& base_url = doc.at("base_url");
  const Json& channel = doc.at("channel");
  const Json& key_id = doc.at("trusted_key_id");
  const Json& entrypoint = doc.at("entrypoint_override");
  const Json& allow_http = doc.at("allow_http_localhost");
  for (auto wrong : {typed("base_url", base_url.is_string(), "a string"),
                     typed("channel", channel.is_string(), "a string"),
                     typed("trusted_key_id", key_id.is_string(), "a string"),
                     typed("entrypoint_override", entrypoint.is_string(), "a string"),
                     typed("allow_http_localhost", allow_http.is_boolean(), "true or false"),
                     typed("download_only", !is_v2 || doc.at("download_only").is_boolean(), "true or false")}) {
    if (wrong) return std::move(*wrong);
  }
  if (is_v2 && doc.at("download_only").get<bool>())
    return failure(kDownloadOnly, "member \"download_only\" must be false");

  auto install_root = resolveConfigPath(doc.at("install_root"), base_dir, false);
  auto key_path = resolveConfigPath(doc.at("trusted_public_key_path"), base_dir, true);
  const auto& url_text = base_url.get_ref<const std::string&>();
  const auto& channel_text = channel.get_ref<const std::string&>();
  const bool allow = allow_http.get<bool>();
  if (!install_root)
    return failure(kUrlChannelPath, "member \"install_root\" must be a non-empty string that names a usable path");
  if (!key_path) return failure(kUrlChannelPath, "member \"trusted_public_key_path\" must be a string that names a usable path");
  if (!isAllowedBaseUrl(url_text, allow)) {
    return failure(kUrlChannelPath,
                   "member \"base_url\" must be https://host[:port] without a path, or plain http to localhost, "
                   "127.0.0.1 or [::1] with \"allow_http_localhost\" true");
  }
  if (channel_text != "stable" && channel_text != "beta")
    return failure(kUrlChannelPath, "member \"channel\" must be \"stable\" or \"beta\"");

  const auto& key_id_text = key_id.get_ref<const std::string&>();
  if (key_id_text.empty() != key_path->empty())
    return failure(kKeyPair, "members \"trusted_key_id\" and \"trusted_public_key_path\" must be both empty or both set");
  if (key_id_text.size() > kTrustedKeyIdMaxBytes)
    return failure(kKeyPair, "member \"trusted_key_id\" is longer than " + std::to_string(kTrustedKeyIdMaxBytes) + " bytes");

  const auto& entry_text = entrypoint.get_ref<const std::string&>();
  if (!entry_text.empty() && !isSafeRelativePath(entry_text))
    return failure(kEntrypoint, "member \"entrypoint_override\" must be a relative path of '/'-separated names, "
                                "without '..', backslashes or device names");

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
