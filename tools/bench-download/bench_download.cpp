// Downloads one file through downloadVerifiedFile and prints the time spent
// in the call and the process's peak memory, for scripts/bench-download.sh.
//   bench-download BASE_URL BUILD_ID FILE_ID SIZE SHA256 DESTINATION

#include <windows.h>
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/text.h"
#include "base/file_sha256.h"
#include "net/verified_download_win.h"
#include "net/winhttp_session_win.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: bench-download BASE_URL BUILD_ID FILE_ID SIZE SHA256 DESTINATION\n");
    return 2;
  }
  auto arg = [&](int i) { return kaldo::wideToUtf8(argv[i]).value_or(""); };
  kaldo::download::FileDownloadRequest request;
  request.base_url = arg(1);
  request.file.file_id = arg(3);
  request.file.relative_path = "bench.bin";
  request.file.size_bytes = std::stoull(arg(4));
  request.file.sha256 = arg(5);
  request.file.required = true;
  request.file.download_path = "/software-update/v1/builds/" + arg(2) + "/files/" + arg(3);
  request.destination = argv[6];
  request.allow_http_localhost = true;
  DeleteFileW((request.destination + L".part").c_str());
  DeleteFileW(request.destination.c_str());

  kaldo::download::CancellationToken token;
  const auto start = std::chrono::steady_clock::now();
  auto result = kaldo::download::downloadVerifiedFile(request, token, nullptr);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // The digest step alone, over the promoted file, to show where time goes.
  const auto hash_start = std::chrono::steady_clock::now();
  auto digest = kaldo::computeFileSha256(request.destination);
  const double hash_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - hash_start).count();

  // The same object read through WinHTTP and thrown away: the ceiling that
  // the platform's HTTP stack sets for any WinHTTP client on this machine.
  double raw_seconds = -1.0;
  std::uint64_t raw_bytes = 0;
  auto endpoint = kaldo::download::openDownloadRequest(request.base_url + request.file.download_path, true,
                                                       std::nullopt);
  if (endpoint.ok() && endpoint.location) {
    const std::string location = *endpoint.location;
    endpoint.close();
    const auto raw_start = std::chrono::steady_clock::now();
    auto object = kaldo::download::openDownloadRequest(location, true, std::nullopt);
    static char buffer[262144];
    DWORD got = 0;
    while (object.ok() && kaldo::net::readAvailable(object.request.get(), buffer, sizeof buffer, &got) && got > 0) {
      raw_bytes += got;
    }
    raw_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - raw_start).count();
  }

  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  std::printf("status=%u message=\"%s\" seconds=%.3f sha256_alone_seconds=%.3f raw_winhttp_read_seconds=%.3f raw_winhttp_bytes=%llu peak_working_set_bytes=%llu peak_private_bytes=%llu\n",
              static_cast<unsigned>(result.status), result.message.c_str(), seconds, digest ? hash_seconds : -1.0, raw_seconds,
              static_cast<unsigned long long>(raw_bytes),
              static_cast<unsigned long long>(counters.PeakWorkingSetSize),
              static_cast<unsigned long long>(counters.PeakPagefileUsage));
  return result.status == kaldo::download::DownloadStatus::Completed ? 0 : 1;
}
