#include "net/installed_reuse.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "base/file_sha256.h"
#include "base/held_file_retry.h"
#include "base/proved_tree_win.h"
#include "base/unique_handle_win.h"
#include "base/win_path.h"

namespace kaldo::download {
namespace {

constexpr DWORD kCopyChunkBytes = 1048576;
// Read, and nobody may write it while it is hashed and linked.
constexpr tree::OpenMode kReadOnly{GENERIC_READ | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ};

// The path below root, as the walker takes it; absent when it is not below.
std::optional<std::wstring> relativeBelow(const std::wstring& root, const std::wstring& path) {
  const std::wstring relative = winpath::lexicallyRelative(winpath::lexicallyNormal(path), winpath::lexicallyNormal(root));
  if (relative.empty() || relative == L"." || relative == L".." || relative.rfind(L"..\\", 0) == 0) return std::nullopt;
  return relative;
}

// Copies the open source to "<staged>.part" in the staged folder while
// hashing what is written, then moves it to the staged name; the partial
// copy is removed on failure.
bool copyChecked(tree::ProvedTree& tree, HANDLE source, const std::wstring& staged,
                 const InstalledCopyRequest& request) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(source, start, nullptr, FILE_BEGIN)) return false;
  tree::Opened out = tree.openForWriting(staged + L".part");
  if (!out.ok()) return false;
  HANDLE file = out.node->handle.get();
  Sha256Stream digest;
  // A small file's buffer has its size (and one byte more to see the end):
  // some platforms commit a read's whole buffer first.
  const DWORD chunk = static_cast<DWORD>(std::min<std::uint64_t>(kCopyChunkBytes, request.size_bytes + 1));
  auto buffer = std::make_unique_for_overwrite<char[]>(chunk);
  std::uint64_t copied = 0;
  bool ok = SetEndOfFile(file) != FALSE;
  while (ok) {
    DWORD got = 0;
    if (!ReadFile(source, buffer.get(), chunk, &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    DWORD written = 0;
    ok = WriteFile(file, buffer.get(), got, &written, nullptr) && written == got;
    digest.update(buffer.get(), got);
    copied += got;
  }
  ok = ok && FlushFileBuffers(file) && copied == request.size_bytes && digest.finish() == request.sha256;
  if (ok && tree.move(*out.node, staged, false, false).ok()) return true;
  (void)tree.remove(*out.node);
  return false;
}

ReuseOutcome stage(tree::ProvedTree& tree, const InstalledCopyRequest& request) {
  const auto installed_relative = relativeBelow(request.install_root, request.installed);
  const auto staged_relative = relativeBelow(request.install_root, request.staged);
  if (!installed_relative || !staged_relative) return ReuseOutcome::NotReusable;

  tree::Opened source = tree.open(*installed_relative, kReadOnly);
  if (!source.ok() || source.node->isDirectory() || source.node->size != request.size_bytes) {
    return ReuseOutcome::NotReusable;
  }
  if (computeOpenFileSha256(source.node->handle.get()) != request.sha256) return ReuseOutcome::NotReusable;

  if (winpath::filename(*staged_relative).empty() || !tree.folder(winpath::parentPath(*staged_relative), true).ok()) {
    return ReuseOutcome::NotReusable;
  }
  tree::Opened old = tree.open(*staged_relative, tree::kRemove);
  if (old.ok()) {
    // Only a plain file is removed, never a link or a folder.
    if (old.node->isDirectory() || !tree.remove(*old.node).ok()) return ReuseOutcome::NotReusable;
  } else if (old.failure.kind != tree::Refusal::kMissing) {
    return ReuseOutcome::NotReusable;
  }
  // The tree checks where the new name landed and removes one that a link
  // took elsewhere; the folder is then not to be written at all.
  const tree::Failure linked = tree.link(*source.node, *staged_relative);
  if (linked.ok()) return ReuseOutcome::Linked;
  if (linked.kind == tree::Refusal::kLink || linked.kind == tree::Refusal::kOutside) return ReuseOutcome::NotReusable;
  return copyChecked(tree, source.node->handle.get(), *staged_relative, request) ? ReuseOutcome::Copied
                                                                                  : ReuseOutcome::NotReusable;
}

}  // namespace

ReuseOutcome stageInstalledFile(tree::ProvedTree& tree, const InstalledCopyRequest& request) noexcept {
  try {
    return stage(tree, request);
  } catch (...) {
    return ReuseOutcome::NotReusable;
  }
}

ReuseOutcome stageInstalledFile(const InstalledCopyRequest& request) noexcept {
  try {
    // An installed file a scanner holds for a moment is waited for rather
    // than downloaded again.
    HeldFileRetry held;
    tree::ProvedTree tree;
    tree.waitForHeldFiles(&held);
    if (!tree.open(winpath::lexicallyNormal(request.install_root)).ok()) return ReuseOutcome::NotReusable;
    return stage(tree, request);
  } catch (...) {
    return ReuseOutcome::NotReusable;
  }
}

}  // namespace kaldo::download
