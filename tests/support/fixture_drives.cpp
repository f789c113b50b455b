/*
 * Ties each drive kind to a root path, the type Windows should report for it and a word for
 * messages, all held in one switch. fixtureDrive compares that expectation with the running system
 * and reports a mismatch as text instead of failing. The root it returns is what a DriveFolder can
 * be built on.
 */
#include "support/fixture_drives.h"

#include <windows.h>

#include <atomic>

#include "support/temp_dir.h"

namespace kaldo::test {
namespace {

std::atomic<unsigned> g_counter{0};

struct KindInfo {
  const wchar_t* root;
  UINT drive_type;
  const char* name;
};

KindInfo infoOf(DriveKind kind) {
  switch (kind) {
    case DriveKind::kNetwork:
      return {L"N:\\", DRIVE_REMOTE, "network"};
    case DriveKind::kRemovable:
      return {L"R:\\", DRIVE_REMOVABLE, "removable"};
    case DriveKind::kOptical:
      return {L"O:\\", DRIVE_CDROM, "optical"};
  }
  return {L"N:\\", DRIVE_REMOTE, "network"};
}

}  // namespace

const char* driveKindName(DriveKind kind) { return infoOf(kind).name; }

FixtureDrive fixtureDrive(DriveKind kind) {
  const KindInfo info = infoOf(kind);
  FixtureDrive drive{info.root, {}};
  const UINT type = GetDriveTypeW(info.root);
  if (type != info.drive_type) {
    drive.problem = std::string("drive ") + static_cast<char>(info.root[0]) + ": is not set up as a " + info.name +
                    " drive here (GetDriveTypeW gave " + std::to_string(type) + ")";
  }
  return drive;
}

DriveFolder::DriveFolder(const std::wstring& drive_root) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The process id separates test processes running at once, the counter separates folders
    // within one process, and the tick count separates a reused id from leftovers.
    std::wstring candidate = drive_root + L"kaldo-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                             std::to_wstring(g_counter.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount64());
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
    // Another name can only cure a collision; other errors end the search with path_ empty.
    if (GetLastError() != ERROR_ALREADY_EXISTS) return;
  }
}

DriveFolder::~DriveFolder() {
  if (!path_.empty()) removeTreeNoFollow(path_);
}

}  // namespace kaldo::test
