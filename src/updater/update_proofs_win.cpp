// The proofs of the update program.
#include "updater/update_proofs_win.h"

#include <tlhelp32.h>

#include "base/ascii.h"
#include "base/file_sha256.h"
#include "base/path_rules.h"
#include "base/process.h"
#include "base/proved_tree_win.h"
#include "base/relative_path.h"
#include "base/win_path.h"
#include "install/install_state.h"
#include "install/install_store.h"
#include "trust/manifest_envelope.h"
#include "trust/release_key.h"
#include "update/launcher_release.h"
#include "update/update_workspace.h"

namespace kaldo::updater {
namespace {

// In UTF-16 units, terminator included. It leaves room for paths far beyond MAX_PATH, so the
// callers below use one fixed buffer and treat a full one as failure instead of retrying.
constexpr DWORD kImagePathUnits = 32768;

std::wstring currentDirectory() {
  std::wstring buffer(kImagePathUnits, L'\0');
  const DWORD n = GetCurrentDirectoryW(kImagePathUnits, buffer.data());
  // Here a short buffer is reported by the size needed, which is above 32768; the same test
  // catches both this and the 0 of a failed call.
  if (n == 0 || n >= kImagePathUnits) return {};
  buffer.resize(n);
  return buffer;
}

std::uint64_t creationTimeOf(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  // 0 stands for unknown. openParent refuses it for either process, so a failed query cannot pass
  // the age comparison.
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::optional<DWORD> parentProcessId() {
  win::FileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return std::nullopt;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is set beforehand.
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    // This id was recorded when we were created and is not updated when the parent ends, so
    // openParent still has to check whom it names now.
    if (entry.th32ProcessID == self) return entry.th32ParentProcessID;
  }
  return std::nullopt;
}

bool imageMatchesDigest(const std::wstring& image, const std::optional<std::string>& digest) {
  // A missing digest counts as a mismatch, which makes an operation of schema 2 or later without
  // one fail here.
  if (!digest || !isPlainFile(image)) return false;
  const auto actual = computeFileSha256(image);
  return actual && *actual == *digest;
}

// The file or folder at path is reached from the install root through its
// proved tree: it exists, and no element on the way is a link.
bool isProvedBelow(const std::wstring& root, const std::wstring& path) {
  const std::wstring relative = winpath::lexicallyRelative(winpath::lexicallyNormal(path), root);
  if (relative.empty() || relative == L"." || relative.starts_with(L"..")) return false;
  tree::ProvedTree proved;
  return proved.open(root).ok() && proved.open(relative, tree::kInspect).ok();
}

}  // namespace

std::optional<Parent> openParent() {
  const auto pid = parentProcessId();
  if (!pid || *pid == 0) return std::nullopt;
  Parent parent;
  parent.pid = *pid;
  // SYNCHRONIZE is for the wait in run; the limited query right is enough for the creation time
  // and the image path.
  parent.process.reset(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, *pid));
  if (!parent.process) return std::nullopt;
  parent.creation_time_100ns = creationTimeOf(parent.process.get());
  // A parent created after us is another process that reuses a dead parent's id.
  const std::uint64_t own = creationTimeOf(GetCurrentProcess());
  if (parent.creation_time_100ns == 0 || own == 0 || parent.creation_time_100ns > own) return std::nullopt;
  std::wstring image(kImagePathUnits, L'\0');
  // In: the buffer size. Out: the length without the terminator, which the resize below relies on.
  DWORD units = kImagePathUnits;
  if (!QueryFullProcessImageNameW(parent.process.get(), 0, image.data(), &units)) return std::nullopt;
  image.resize(units);
  parent.image_path = std::move(image);
  return parent;
}

std::optional<Refusal> proveLocation(Context& ctx) {
  const std::wstring path = winpath::lexicallyNormal(ctx.operation_path);
  const std::wstring journal_dir = winpath::parentPath(path);
  const std::wstring update_root = winpath::parentPath(journal_dir);
  const std::wstring root = winpath::parentPath(update_root);
  // The workspace the operation lies in says whose files it replaces.
  const std::wstring workspace = winpath::filename(update_root);
  if (equalsIgnoringAsciiCase(workspace, kUpdateRootName)) {
    ctx.target = UpdateTarget::Game;
  } else if (equalsIgnoringAsciiCase(workspace, kLauncherUpdateRootName)) {
    ctx.target = UpdateTarget::Launcher;
  } else {
    return Refusal{ExitCode::NotProved};
  }
  if (!equalsIgnoringAsciiCase(winpath::filename(journal_dir), kJournalDirName) || root.empty()) {
    return Refusal{ExitCode::NotProved};
  }
  ctx.root = root;
  ctx.update_root = updateRootFor(root, ctx.target);
  if (!isSamePath(path, journalPathFor(root, ctx.op.operation_id, ctx.target))) return Refusal{ExitCode::NotProved};
  // The launcher starts us in the install root; another directory means
  // another caller.
  const std::wstring cwd = currentDirectory();
  if (cwd.empty() || !isSamePath(cwd, root)) return Refusal{ExitCode::NotProved};
  // A launcher's folder has no install marker: the launcher there is what
  // proves it (proveParent).
  if (!isAcceptableInstallRoot(root, true)) return Refusal{ExitCode::NotProved};
  if (ctx.target == UpdateTarget::Game && !hasValidInstallMarker(root)) return Refusal{ExitCode::NotProved};
  if (!isProvedBelow(ctx.root, path)) return Refusal{ExitCode::NotProved};
  return std::nullopt;
}

std::optional<Refusal> proveManifest(Context& ctx) {
  auto verified = verifyManifestEnvelope(ctx.op.target_manifest_envelope, builtInTrustedKeys());
  if (!verified.manifest) return Refusal{ExitCode::EnvelopeRejected};
  ctx.manifest = std::move(*verified.manifest);
  for (const auto& file : ctx.manifest.files) {
    if (isWorkspacePath(file.relative_path)) return Refusal{ExitCode::NotProved};
  }
  if (ctx.target == UpdateTarget::Launcher) {
    // Only the launcher's package: the player's files in its folder stay theirs.
    if (ctx.manifest.entrypoint != kLauncherEntrypoint || ctx.manifest.helper_path != kLauncherHelperPath) {
      return Refusal{ExitCode::NotProved};
    }
    for (const auto& file : ctx.manifest.files) {
      if (isLauncherPlayerFile(file.relative_path)) return Refusal{ExitCode::NotProved};
    }
  }
  ctx.new_files = newFileIndex(ctx.manifest);
  // A journal left by an earlier run names the files a rollback moves: only
  // game files of the install root, never anything else.
  if (ctx.op.files.size() > kMaxJournalFileEntries) return Refusal{ExitCode::NotProved};
  for (const auto& entry : ctx.op.files) {
    if (!isSafeRelativePath(entry.relative_path) || isWorkspacePath(entry.relative_path) ||
        (ctx.target == UpdateTarget::Launcher && isLauncherPlayerFile(entry.relative_path))) {
      return Refusal{ExitCode::NotProved};
    }
  }
  if (!placeFiles(ctx) || !isProvedBelow(ctx.root, ctx.staging)) {
    return Refusal{ExitCode::NotProved};
  }
  // Only the staged update program of this very build may run the operation.
  const auto own_place = below(ctx.staging, ctx.manifest.helper_path);
  const std::wstring self = runningProgramPath().value_or(L"");
  if (!own_place || self.empty() || !isSamePath(self, *own_place) ||
      !isProvedBelow(ctx.root, *own_place)) {
    return Refusal{ExitCode::NotProved};
  }
  return std::nullopt;
}

std::optional<Refusal> proveParent(const Context& ctx, const Parent& parent, bool fresh) {
  const UpdateOperation& op = ctx.op;
  if (fresh) {
    if (parent.pid != op.pid || parent.creation_time_100ns != op.creation_time_100ns) {
      return Refusal{ExitCode::ParentNotLauncher};
    }
    if (op.schema_version >= 2 && !imageMatchesDigest(parent.image_path, op.image_sha256)) {
      return Refusal{ExitCode::ParentNotLauncher};
    }
    return std::nullopt;
  }
  // A repair is asked by a later launcher process: the same launcher file as
  // the one that asked first, or the launcher at its fixed place.
  if (op.schema_version >= 2 && imageMatchesDigest(parent.image_path, op.image_sha256)) return std::nullopt;
  if (isPlainFile(parent.image_path) && isSamePath(parent.image_path, fixedLauncherPath())) return std::nullopt;
  // The launcher's own operation is repaired by whatever launcher its folder
  // holds now: half an apply may have left either build's program there.
  if (ctx.target == UpdateTarget::Launcher && isPlainFile(parent.image_path) &&
      isSamePath(parent.image_path, winpath::join(ctx.root, L"KaldoLauncher.exe"))) {
    return std::nullopt;
  }
  return Refusal{ExitCode::ParentNotLauncher};
}

// The build named by state.json now, when the whole installed state reads.
std::optional<std::string> installedBuildId(const std::wstring& root, UpdateTarget target) {
  const auto state = target == UpdateTarget::Launcher ? readLauncherState(root) : readInstallState(root);
  if (!state.ok) return std::nullopt;
  return state.state.build_id;
}

}  // namespace kaldo::updater
