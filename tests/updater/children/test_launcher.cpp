// A stand-in for the launcher's side of the hand-off: writes the first
// revision of an operation file (or leaves an existing one, for a repair),
// creates the ready event, starts the update program in the install root and
// waits for its handshake, as the launcher does. Writes what happened to the
// report file (not to standard output: under Wine the update program would
// hold an inherited pipe open, and a reader would wait for its end):
//   helper_pid=<pid>, then ready | exited=<code> | timeout | error=<text>
//
//   kaldo-test-launcher <report file> <operation file> <update program> <install root>
//                       <envelope file | -> <expected build id | -> <self | pid:creation>
// With "-" as envelope file the operation file is not written (a repair).
// With "launcher:<envelope file>" the launcher's own apply hand-off
// (launchUpdateHelper) does everything after the manifest cache is written;
// the operation file and program arguments are then not used. With "repair"
// the launcher's own repair (repairPendingUpdate) hands the operation that
// the scan finds back to its staged update program.

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/text.h"
#include "base/win_path.h"
#include "base/file_sha256.h"
#include "trust/manifest_cache.h"
#include "trust/release_key.h"
#include "update/journal_scan.h"
#include "update/operation_journal.h"
#include "update/update_handoff.h"
#include "update/update_repair.h"
#include "update/update_workspace.h"

namespace {

FILE* g_report = nullptr;

int fail(const std::string& text) {
  if (g_report) {
    std::fprintf(g_report, "error=%s\n", text.c_str());
    std::fclose(g_report);
  }
  return 1;
}

std::uint64_t ownCreationTime() {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::wstring quote(const std::wstring& text) { return L"\"" + text + L"\""; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 8) return 2;
  g_report = _wfopen(argv[1], L"w");
  if (!g_report) return 2;
  const std::wstring operation_file = argv[2], program = argv[3], root = argv[4], envelope_file = argv[5],
                     expected = argv[6], identity = argv[7];
  if (envelope_file == L"repair") {
    const auto scan = kaldo::findPendingOperation(root);
    if (!scan.pending) return fail("nothing pending");
    kaldo::LauncherConfig config;
    config.channel = "stable";
    config.install_root = root;
    const auto handed =
        kaldo::repairPendingUpdate(config, scan.pending->first, scan.pending->second, kaldo::builtInTrustedKeys());
    std::fprintf(g_report, handed.ok ? "ready\n" : "error=%s\n", handed.message.c_str());
    std::fclose(g_report);
    return 0;
  }
  if (envelope_file.rfind(L"launcher:", 0) == 0) {
    std::ifstream in(std::filesystem::path(envelope_file.substr(9)), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string envelope = text.str();
    while (!envelope.empty() && envelope.back() == '\n') envelope.pop_back();
    const auto verified = kaldo::verifyManifestEnvelope(envelope, kaldo::builtInTrustedKeys());
    if (!verified.manifest) return fail("envelope: " + verified.message);
    std::string error;
    const std::wstring cache = kaldo::manifestCachePath(root);
    if (!kaldo::writeManifestCache(cache, kaldo::ManifestCache{"\"demo\"", envelope}, error)) return fail(error);
    std::optional<std::string> installed;
    if (expected != L"-") installed = kaldo::wideToUtf8(expected);
    const auto handed = kaldo::launchUpdateHelper(root, *verified.manifest,
                                                  kaldo::stagingDirFor(root, verified.manifest->build_id), cache,
                                                  installed);
    std::fprintf(g_report, handed.ok ? "ready\n" : "error=%s\n", handed.message.c_str());
    std::fclose(g_report);
    return 0;
  }

  const std::wstring stem = kaldo::winpath::filename(operation_file);
  const auto id = kaldo::wideToUtf8(stem.substr(0, stem.size() > 5 ? stem.size() - 5 : 0));
  if (!id) return fail("operation id");

  if (envelope_file != L"-") {
    std::ifstream in(std::filesystem::path(envelope_file), std::ios::binary);
    std::stringstream envelope;
    envelope << in.rdbuf();
    wchar_t self[32768];
    const DWORD n = GetModuleFileNameW(nullptr, self, 32768);
    const auto digest = kaldo::computeFileSha256(std::wstring(self, n));
    kaldo::UpdateOperation op;
    op.operation_id = *id;
    op.pid = GetCurrentProcessId();
    op.creation_time_100ns = ownCreationTime();
    if (identity != L"self") {
      const auto colon = identity.find(L':');
      op.pid = static_cast<std::uint32_t>(std::wcstoul(identity.substr(0, colon).c_str(), nullptr, 10));
      op.creation_time_100ns = std::wcstoull(identity.substr(colon + 1).c_str(), nullptr, 10);
    }
    op.target_manifest_envelope = envelope.str();
    while (!op.target_manifest_envelope.empty() && op.target_manifest_envelope.back() == '\n') {
      op.target_manifest_envelope.pop_back();
    }
    if (expected != L"-") op.expected_current_build_id = kaldo::wideToUtf8(expected);
    op.image_sha256 = digest;
    op.schema_version = 3;
    const auto written = kaldo::persistOperation(operation_file, op);
    if (!written.ok) return fail(written.message);
  }

  const std::wstring event_name = L"Local\\KaldoUpdateReady-" + stem.substr(0, stem.size() - 5);
  SetLastError(0);
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
  if (!ready || GetLastError() == ERROR_ALREADY_EXISTS) return fail("event");
  std::wstring command = quote(program) + L" --request " + quote(operation_file);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, root.c_str(), &startup, &info)) {
    return fail("CreateProcessW " + std::to_string(GetLastError()));
  }
  CloseHandle(info.hThread);
  std::fprintf(g_report, "helper_pid=%lu\n", info.dwProcessId);
  std::fflush(g_report);
  HANDLE both[2] = {ready, info.hProcess};
  const DWORD wait = WaitForMultipleObjects(2, both, FALSE, 30000);
  if (wait == WAIT_OBJECT_0) {
    std::fprintf(g_report, "ready\n");
  } else if (wait == WAIT_OBJECT_0 + 1) {
    DWORD exit_code = 259;
    GetExitCodeProcess(info.hProcess, &exit_code);
    std::fprintf(g_report, "exited=%lu\n", exit_code);
  } else {
    std::fprintf(g_report, "timeout\n");
  }
  std::fclose(g_report);
  CloseHandle(info.hProcess);
  CloseHandle(ready);
  return 0;
}
