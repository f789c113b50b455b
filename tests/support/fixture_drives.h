#pragma once
// Drive letters of the kinds that are not local fixed disks. The Wine test
// prefix maps each to a folder and gives it its kind in the registry
// (scripts/wine-session.sh): N: network, R: removable, O: optical.

#include <string>

namespace kaldo::test {

enum class DriveKind { kNetwork, kRemovable, kOptical };

struct FixtureDrive {
  std::wstring root;    // "N:\\"
  std::string problem;  // empty when GetDriveTypeW reports the expected kind
};

[[nodiscard]] FixtureDrive fixtureDrive(DriveKind kind);
[[nodiscard]] const char* driveKindName(DriveKind kind);

// A fresh folder on a fixture drive, removed (without following links) when
// the object goes away. path() is empty when it could not be made.
class DriveFolder {
 public:
  explicit DriveFolder(const std::wstring& drive_root);
  ~DriveFolder();
  DriveFolder(const DriveFolder&) = delete;
  DriveFolder& operator=(const DriveFolder&) = delete;
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
};

// A local folder on a fixed drive whose root is a mount point, as every
// drive under Wine is: the build folder on Z:, which the test prefix maps to
// "/". Empty with the reason (to skip with) when Z:\\ is no mount point here,
// is not a fixed drive, or a folder on the way to the build folder is a link.
[[nodiscard]] std::wstring mountPointDriveFolder(std::string& reason);

}  // namespace kaldo::test
