#pragma once
// Records and byte-level rules of the verified download. Pure: no I/O and no
// platform headers, so the rules build natively for fuzzing.

#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "trust/manifest_payload.h"

namespace kaldo::download {

// One per download run; set once by the controller, never reset.
struct CancellationToken {
  std::atomic<bool> cancelled{false};
  // Requested with the flag, so that a wait between two tries ends at once.
  std::stop_source stop;

  void cancel() noexcept {
    cancelled.store(true);
    stop.request_stop();
  }
};

struct FileDownloadRequest {
  std::string base_url;  // the configured server origin, UTF-8
  ManifestFile file;
  std::wstring destination;  // final path; the partial file is destination + ".part"
  // The folder the download writes below (the install root): the folders
  // from it down to the destination are made and checked without following
  // a link. Empty: the destination's folder, made by path as given.
  std::wstring within;
  bool allow_http_localhost = false;
};

// (bytes of this file now on disk, including a resumed part; size_bytes)
using ProgressCallback = std::function<void(std::uint64_t, std::uint64_t)>;

// Values are part of the record format: never renumber.
enum class DownloadStatus : std::uint32_t { Completed = 0, Cancelled = 1, Failed = 2 };

struct DownloadResult {
  DownloadStatus status = DownloadStatus::Failed;
  std::string message;   // English; empty unless Failed
  bool resumed = false;  // a partial file of usable length existed when the call began
};

struct DownloadUrl {
  std::wstring host;
  std::wstring path;  // URL path and query, or "/" when both are empty
  std::uint16_t port = 0;
  bool secure = false;
};

// "bytes <first>-<last>/<complete>" with plain decimal numbers, first equal
// to expected_start, complete equal to expected_total, first <= last < total.
[[nodiscard]] bool isValidContentRange(std::string_view value, std::uint64_t expected_start,
                                       std::uint64_t expected_total) noexcept;

// localhost, 127.0.0.1 or ::1, ASCII case folded.
[[nodiscard]] bool isLoopbackHost(std::wstring_view host) noexcept;

// The request's fields have the forms a verified manifest guarantees: a
// canonical lower-case UUID, a safe relative path, a positive size,
// lower-case SHA-256 hex, the download path of that file id, a destination.
[[nodiscard]] bool isValidDownloadRequest(const FileDownloadRequest& request) noexcept;

}  // namespace kaldo::download
