#pragma once
// Stages an unchanged installed file instead of downloading it again: the
// installed file must be a plain file (no link on its way) with the signed
// size and SHA-256, hashed here from disk; then the staged name becomes a
// hard link to it when the volume allows one, otherwise a copy that is
// hashed while it is written. Everything is reached through the proved tree
// of the install root, which checks where the new name landed. The update
// program re-hashes every staged file before it applies anything, so a file
// changed after this check is still refused there.
//
// Touches the disk only; blocks the calling thread; any thread.

#include <cstdint>
#include <string>

namespace kaldo::tree {
class ProvedTree;
}

namespace kaldo::download {

// Values are never renumbered.
enum class ReuseOutcome : std::uint32_t {
  Linked = 0,       // the staged name is a hard link to the installed file
  Copied = 1,       // the staged file is a verified copy
  NotReusable = 2,  // missing, behind a link, another size or digest, or not stageable: download it
};

struct InstalledCopyRequest {
  std::wstring install_root;
  std::wstring installed;  // the installed file, below install_root
  std::uint64_t size_bytes = 0;
  std::string sha256;      // 64 lower-case hex digits
  std::wstring staged;     // the staged file to create below install_root; an old plain file there is replaced
};

[[nodiscard]] ReuseOutcome stageInstalledFile(const InstalledCopyRequest& request) noexcept;
// The same through a tree already open at install_root (a download run's).
[[nodiscard]] ReuseOutcome stageInstalledFile(tree::ProvedTree& tree, const InstalledCopyRequest& request) noexcept;

}  // namespace kaldo::download
