#pragma once
// A fresh folder under the Windows temporary folder (the Wine C: drive),
// removed with everything in it when the object goes away. The removal never
// follows links: it stops at reparse points, so a fixture link never takes
// its target with it.

#include <filesystem>
#include <string>
#include <vector>
#include <string_view>

namespace kaldo::test {

class TempDir {
 public:
  TempDir();
  // A fresh folder in base (made when missing) rather than the temporary-files folder.
  explicit TempDir(const std::wstring& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::wstring& path() const { return path_; }
  // path() + L"\\" + relative
  std::wstring sub(std::wstring_view relative) const;

 private:
  std::wstring path_;
};

// Writes bytes to a file, creating missing parent folders. Fails the test on error.
void writeFile(const std::wstring& path, std::string_view bytes);
// Reads a whole file; empty when absent.
std::string readFile(const std::wstring& path);
bool fileExists(const std::wstring& path);
// The names in a folder, "." and ".." left out; empty when it cannot be listed.
std::vector<std::wstring> namesInFolder(const std::wstring& folder);
// n bytes of a fixed pseudo-random sequence: file contents no rule can guess.
std::string randomBytes(std::size_t n, unsigned seed);
void makeDirectories(const std::wstring& path);

// Removes a tree without following reparse points; a link itself is removed
// as a Unix link (Wine's DeleteFileW would delete its target).
void removeTreeNoFollow(const std::wstring& path);

}  // namespace kaldo::test
