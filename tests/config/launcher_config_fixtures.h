#pragma once
// Launcher configuration documents for the configuration tests. Pure.

#include "trust/strict_json.h"

namespace kaldo::test {

// A valid schema 1 document with some members replaced or removed.
inline Json validV1() {
  return Json{{"schema_version", 1},
              {"base_url", "https://releases.example.com"},
              {"channel", "stable"},
              {"install_root", "C:\\Games\\Kaldo"},
              {"trusted_key_id", ""},
              {"trusted_public_key_path", ""},
              {"entrypoint_override", ""},
              {"allow_http_localhost", false}};
}

}  // namespace kaldo::test
