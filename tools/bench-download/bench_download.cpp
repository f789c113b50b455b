// Downloads one file through downloadVerifiedFile and prints the time spent
// in the call and the process's peak memory, for scripts/bench-download.sh.
//   bench-download BASE_URL BUILD_ID FILE_ID SIZE SHA256 DESTINATION
// or a whole build, listed one file a line as "FILE_ID SIZE SHA256
// DOWNLOAD_PATH RELATIVE_PATH": "after" stages it as the launcher does (one
// session for the run, small files a few at a time), "before" calls the
// single-file download once per file, in order:
//   bench-download --many BASE_URL LIST_FILE DEST_DIR before|after
// or one changed file built from the installed one (INSTALL_ROOT\bench.bin),
// staged at INSTALL_ROOT\stage\bench.bin, then the chunking of the
// installed file against SHA-256 alone over it; "indexed" holds the
// installed file's index beforehand (untimed), as the launcher does for a
// build it installed, so the patch makes no pass over the installed file:
//   bench-download --patch BASE_URL BUILD_ID FILE_ID SIZE SHA256 INSTALL_ROOT full|patch|indexed

#include <windows.h>
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/file_sha256.h"
#include "base/text.h"
// KALDO_BENCH_BEFORE: built over an earlier revision of the download code
// (see scripts/bench-download.sh), which has no session for a run.
#ifndef KALDO_BENCH_BEFORE
#include "app/flows/build_staging.h"
#include "net/chunk_scan_win.h"
#include "net/download_session_win.h"
#include "net/patch_download_win.h"
#endif
#include "net/verified_download_win.h"
#include "net/winhttp_session_win.h"

namespace {

void printPeakMemory() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  std::printf(" peak_working_set_bytes=%llu peak_private_bytes=%llu\n",
              static_cast<unsigned long long>(counters.PeakWorkingSetSize),
              static_cast<unsigned long long>(counters.PeakPagefileUsage));
}

int downloadMany(int argc, wchar_t** argv) {
  if (argc != 6) return 2;
  const std::string base_url = kaldo::wideToUtf8(argv[2]).value_or("");
  std::ifstream list(kaldo::wideToUtf8(argv[3]).value_or(""));
  const std::wstring dest_dir = argv[4];
  const bool before = std::wstring(argv[5]) == L"before";
  std::vector<kaldo::download::FileDownloadRequest> requests;
  std::string line;
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    kaldo::download::FileDownloadRequest r;
    std::string relative;
    fields >> r.file.file_id >> r.file.size_bytes >> r.file.sha256 >> r.file.download_path >> relative;
    if (!fields) continue;
    r.file.relative_path = relative;
    r.file.required = true;
    r.base_url = base_url;
    r.allow_http_localhost = true;
    r.destination = dest_dir + L"\\" + kaldo::utf8ToWide(relative).value_or(L"x");
    requests.push_back(std::move(r));
  }
  kaldo::download::CancellationToken token;
  // The launcher stages below an install root that exists.
  CreateDirectoryW(dest_dir.c_str(), nullptr);
  const auto start = std::chrono::steady_clock::now();
  std::size_t failed = 0;
  if (before) {
    for (const auto& r : requests) {
      if (kaldo::download::downloadVerifiedFile(r, token, nullptr).status !=
          kaldo::download::DownloadStatus::Completed) {
        ++failed;
      }
    }
  } else {
#ifdef KALDO_BENCH_BEFORE
    failed = requests.size();
#else
    kaldo::Manifest manifest;
    for (const auto& r : requests) manifest.files.push_back(r.file);
    const kaldo::StagingPlan plan = kaldo::planStaging(manifest, {}, dest_dir);
    kaldo::StagingRequest staging;
    staging.base_url = base_url;
    staging.allow_http_localhost = true;
    staging.manifest = &manifest;
    staging.plan = &plan;
    staging.install_root = dest_dir;
    staging.staging_dir = dest_dir;
    const auto result = kaldo::stageBuild(staging, token, nullptr);
    if (result.status != kaldo::download::DownloadStatus::Completed) failed = 1;
#endif
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("mode=%s files=%zu failed=%zu seconds=%.3f", before ? "before" : "after", requests.size(), failed,
              seconds);
  printPeakMemory();
  return failed == 0 ? 0 : 1;
}

// One GET on WinHTTP alone, none of the download's code on the way, so
// that the figure means the same for every revision measured.
std::uint64_t bareRead(const std::string& url) {
  using kaldo::win::WinHttpHandle;
  auto target = kaldo::net::crackHttpUrl(url);
  if (!target) return 0;
  WinHttpHandle session(WinHttpOpen(L"bench", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return 0;
  WinHttpHandle connection(WinHttpConnect(session.get(), target->host.c_str(), target->port, 0));
  if (!connection) return 0;
  WinHttpHandle request(WinHttpOpenRequest(connection.get(), L"GET", target->path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, target->secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request || !WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(request.get(), nullptr)) {
    return 0;
  }
  static char buffer[262144];
  std::uint64_t bytes = 0;
  DWORD got = 0;
  while (kaldo::net::readAvailable(request.get(), buffer, sizeof buffer, &got) && got > 0) bytes += got;
  return bytes;
}

}  // namespace

// The bench file from the arguments BASE_URL BUILD_ID FILE_ID SIZE SHA256.
static kaldo::download::FileDownloadRequest requestOf(wchar_t** args, const std::wstring& destination) {
  auto arg = [&](int i) { return kaldo::wideToUtf8(args[i]).value_or(""); };
  kaldo::download::FileDownloadRequest request;
  request.base_url = arg(0);
  request.file.file_id = arg(2);
  request.file.relative_path = "bench.bin";
  request.file.size_bytes = std::stoull(arg(3));
  request.file.sha256 = arg(4);
  request.file.required = true;
  request.file.download_path = "/software-update/v1/builds/" + arg(1) + "/files/" + arg(2);
  request.destination = destination;
  request.allow_http_localhost = true;
  return request;
}

#ifndef KALDO_BENCH_BEFORE
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int downloadPatch(int argc, wchar_t** argv) {
  if (argc != 9) return 2;
  const std::wstring root = argv[7];
  const std::wstring mode = argv[8];
  const bool full = mode == L"full";
  kaldo::download::FileDownloadRequest request = requestOf(argv + 2, root + L"\\stage\\bench.bin");
  request.within = root;
  CreateDirectoryW((root + L"\\stage").c_str(), nullptr);
  DeleteFileW((request.destination + L".part").c_str());
  DeleteFileW(request.destination.c_str());

  kaldo::download::CancellationToken token;
  kaldo::download::DownloadSession session;
  kaldo::download::DownloadTree folders;
  kaldo::download::PatchReport report;
  const std::wstring installed = root + L"\\bench.bin";
  kaldo::download::ChunkIndex held;
  kaldo::download::KnownIndexes known;
  if (mode == L"indexed") {
    HANDLE file = CreateFileW(installed.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    auto scan = kaldo::download::scanOpenFileChunks(file, kaldo::download::ChunkParams{}, false);
    CloseHandle(file);
    held.file_size = scan.size;
    held.chunks = std::move(scan.chunks);
    known.installed = &held;
  }
  auto start = std::chrono::steady_clock::now();
  const auto result = full ? kaldo::download::downloadVerifiedFile(session, folders, request, token, nullptr)
                           : kaldo::download::downloadPatchedFile(session, folders, request, L"bench.bin", token,
                                                                  nullptr, &report, known);
  const double seconds = secondsSince(start);

  // Chunking the installed file (boundaries and a hash per chunk) against
  // SHA-256 alone over the same file, both from the page cache.
  (void)kaldo::computeFileSha256(installed);
  start = std::chrono::steady_clock::now();
  (void)kaldo::computeFileSha256(installed);
  const double sha_seconds = secondsSince(start);
  HANDLE file = CreateFileW(installed.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  start = std::chrono::steady_clock::now();
  const auto scan = kaldo::download::scanOpenFileChunks(file, kaldo::download::ChunkParams{}, false);
  const double chunk_seconds = secondsSince(start);
  CloseHandle(file);
  std::printf("status=%u message=\"%s\" seconds=%.3f patched=%d fallback=\"%s\" index_bytes=%llu copied_bytes=%llu "
              "fetched_bytes=%llu chunks=%zu chunking_seconds=%.3f sha256_alone_seconds=%.3f",
              static_cast<unsigned>(result.status), result.message.c_str(), seconds, report.patched ? 1 : 0,
              report.fallback.c_str(), static_cast<unsigned long long>(report.index_bytes),
              static_cast<unsigned long long>(report.copied_bytes),
              static_cast<unsigned long long>(report.fetched_bytes), scan.chunks.size(), chunk_seconds, sha_seconds);
  printPeakMemory();
  return result.status == kaldo::download::DownloadStatus::Completed ? 0 : 1;
}
#endif

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wstring(argv[1]) == L"--many") return downloadMany(argc, argv);
#ifndef KALDO_BENCH_BEFORE
  if (argc >= 2 && std::wstring(argv[1]) == L"--patch") return downloadPatch(argc, argv);
#endif
  if (argc != 7) {
    std::fprintf(stderr, "usage: bench-download BASE_URL BUILD_ID FILE_ID SIZE SHA256 DESTINATION\n");
    return 2;
  }
  kaldo::download::FileDownloadRequest request = requestOf(argv + 1, argv[6]);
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
    const auto raw_start = std::chrono::steady_clock::now();
    raw_bytes = bareRead(*endpoint.location);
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
