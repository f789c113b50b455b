// Request heads reaching the page's loopback server: any bytes end in a
// route, and a route that lets a request through keeps the promises the
// server acts on (the page cookie, a servable file path, a bounded body).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/page/page_http.h"
#include "fuzz_check.h"

namespace {

constexpr std::string_view kSecret = "Zm9vYmFyYmF6cXV4";
constexpr std::uint16_t kPort = 49152;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const kaldo::PageRequest request = kaldo::routePageRequest(head, kSecret, kPort);
  if (request.route == kaldo::PageRoute::Refused) {
    KALDO_FUZZ_CHECK(request.status >= 400 && request.status <= 599);
    return 0;
  }
  KALDO_FUZZ_CHECK(size <= kaldo::kPageRequestHeadLimit);
  if (request.route == kaldo::PageRoute::Launch) {
    KALDO_FUZZ_CHECK(request.path.starts_with(kaldo::kPageLaunchPrefix));
    KALDO_FUZZ_CHECK(request.launch_token == request.path.substr(std::string_view(kaldo::kPageLaunchPrefix).size()));
  } else {
    KALDO_FUZZ_CHECK(request.path.starts_with("/"));
    KALDO_FUZZ_CHECK(head.find(kaldo::pageCookieName(kPort) + "=" + std::string(kSecret)) != std::string_view::npos);
  }
  KALDO_FUZZ_CHECK(request.origin.empty() || request.origin == "http://127.0.0.1:49152");
  if (request.route == kaldo::PageRoute::File) {
    KALDO_FUZZ_CHECK(kaldo::isServablePagePath(request.relative_path));
  }
  if (request.route == kaldo::PageRoute::Message) {
    KALDO_FUZZ_CHECK(request.origin == "http://127.0.0.1:49152");
    KALDO_FUZZ_CHECK(request.body_length <= kaldo::kPageMessageBodyLimit);
  } else {
    KALDO_FUZZ_CHECK(request.body_length == 0);
  }
  return 0;
}
