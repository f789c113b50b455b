/*
 * Checks that a drive letter has the kind a test needs and provides folders to work in. A drive or
 * build folder that does not fit comes back as a text giving the reason, without failing the test
 * here. DriveFolder owns the folder it creates and removes it in its destructor.
 */
#include "support/fixture_drives.h"

#include <windows.h>

#include <atomic>

#include "support/process.h"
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
  // Reached only by a value outside the enumerators, which is then treated as a network drive.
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
  // Only a name that is already taken is worth another try, and the counter makes the next name
  // different. Any other error, such as a missing drive, leaves path_ empty at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring candidate = drive_root + L"kaldo-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                             std::to_wstring(g_counter.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount64());
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) return;
  }
}

DriveFolder::~DriveFolder() {
  if (!path_.empty()) removeTreeNoFollow(path_);
}

std::wstring mountPointDriveFolder(std::string& reason) {
  const DWORD root = GetFileAttributesW(L"Z:\\");
  if (root == INVALID_FILE_ATTRIBUTES || !(root & FILE_ATTRIBUTE_REPARSE_POINT)) {
    reason = "Z:\\ is not a mount point here";
    return {};
  }
  if (GetDriveTypeW(L"Z:\\") != DRIVE_FIXED) {
    reason = "Z: is not a fixed drive here";
    return {};
  }
  // The folder above the built programs, element by element from the root.
  std::wstring folder = builtProgram(L"");
  while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
  // Takes off the last element: Z:\build\tests becomes Z:\build. The trailing backslashes had to
  // go first, or this would cut only the empty name after them.
  folder = folder.substr(0, folder.find_last_of(L'\\'));
  if (folder.rfind(L"Z:\\", 0) != 0) {
    reason = "the build folder is not on Z:";
    return {};
  }
  // Starts past the three characters of the root, which is expected to be a reparse point. For
  // Z:\a\b it checks Z:\a, then finds no further backslash and checks the whole path before it
  // leaves the loop.
  for (std::size_t at = folder.find(L'\\', 3); ; at = folder.find(L'\\', at + 1)) {
    const std::wstring step = folder.substr(0, at);
    const DWORD attributes = GetFileAttributesW(step.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      reason = "a folder on the way to the build folder on Z: is a link";
      return {};
    }
    if (at == std::wstring::npos) break;
  }
  // This only names the folder; nothing is created here.
  return folder + L"\\mount-point-drive";
}

}  // namespace kaldo::test
