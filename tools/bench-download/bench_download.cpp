// Downloads one file through downloadVerifiedFile and prints the time spent
// in the call and the process's peak memory, for scripts/bench-download.sh.
//   bench-download BASE_URL BUILD_ID FILE_ID SIZE SHA256 DESTINATION

#include <windows.h>
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "config/text.h"
#include "net/file_hash.h"
#include "net/verified_download.h"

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

  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  std::printf("status=%u message=\"%s\" seconds=%.3f sha256_alone_seconds=%.3f peak_working_set_bytes=%llu peak_private_bytes=%llu\n",
              static_cast<unsigned>(result.status), result.message.c_str(), seconds, digest ? hash_seconds : -1.0,
              static_cast<unsigned long long>(counters.PeakWorkingSetSize),
              static_cast<unsigned long long>(counters.PeakPagefileUsage));
  return result.status == kaldo::download::DownloadStatus::Completed ? 0 : 1;
}
