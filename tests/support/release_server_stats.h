#pragma once
// What the development release server counted since it started (requests,
// connections, storage_bytes), asked over the launcher's own transport.
// Header-only: the support library stays below the network code.

#include <gtest/gtest.h>

#include <string>

#include "net/http_transport.h"
#include "trust/strict_json.h"

namespace kaldo::test {

inline Json releaseServerStats(const std::string& origin) {
  http::WinHttpTransport transport;
  http::HttpRequest request;
  request.url = origin + "/__control/stats";
  request.max_response_bytes = 65536;
  const http::HttpResult result = transport.send(request);
  EXPECT_TRUE(result.response) << result.message;
  if (!result.response) return Json::object();
  return Json::parse(result.response->body);
}

}  // namespace kaldo::test
