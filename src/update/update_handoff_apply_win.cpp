// The apply hand-off: checks, the first revision of the operation file, and
// the handshake with the staged update program.
#include <windows.h>

#include <memory>

#include "base/path_rules.h"
#include "base/proved_tree_win.h"
#include "base/text.h"
#include "base/win_path.h"
#include "install/install_store.h"
#include "base/file_sha256.h"
#include "trust/manifest_cache.h"
#include "update/journal_files_win.h"
#include "update/operation_journal.h"
#include "update/update_handoff.h"
#include "update/update_operation.h"
#include "update/update_workspace.h"

namespace kaldo {
namespace {

// Turns a staged build into a running update program. launchUpdateHelper first refuses an
// unsuitable update root or staged program, then gathers the launcher's path, process identity and
// digest together with the cached manifest envelope, and only after the path guards writes the
// operation file that the update program is started with. A failed step returns at once with a
// message, so the order decides both what the player reads and what is left on disk. One operation
// id ties the file's path, its content and the ready event together.
HandoffResult failure(std::string_view message) { return {false, std::string(message)}; }

HandoffResult unsafeRequest(std::string_view reason) {
  return {false, std::string(kUnsafeRequestMessage) + "：" + std::string(reason)};
}

// The launcher's own file must be a real local image: its digest goes into
// the request, and the update program may trust it to start the game again.
bool isAcceptableLauncherFile(const std::wstring& path) {
  if (!winpath::isAbsolute(path)) return false;
  // The attributes are those of the path itself, so a link at the end shows its reparse bit here
  // and is refused instead of being judged by its target.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return false;
  }
  // The path tests come first, so the image is opened only once its location has been accepted.
  return isOnLocalFixedVolume(path) && isReparseFreeFromVolumeRoot(path, true) && isX64PeImage(path);
}

// A place inside the update workspace, as the staged build must be.
bool isWorkspacePlace(const std::wstring& place, UpdateTarget target) {
  const std::wstring prefix = std::wstring(updateRootNameFor(target)) + L"\\";
  return place.size() > prefix.size() && place.starts_with(prefix);
}

// No link on the way: the folder is proved, missing, or a file stands in
// its place (which the creation then refuses with its own message).
bool isLinkFree(const tree::Failure& failure) {
  return failure.ok() || failure.kind == tree::Refusal::kMissing || failure.kind == tree::Refusal::kNotDirectory;
}

}  // namespace

HandoffResult launchUpdateHelper(const std::wstring& install_root, const Manifest& manifest,
                                 const std::wstring& staging_dir, const std::wstring& manifest_cache_path,
                                 const std::optional<std::string>& installed_build_id,
                                 const HandoffOptions& options) noexcept {
  try {
    const UpdateTarget target = options.target;
    const std::wstring update_root = updateRootFor(install_root, target);
    if (target == UpdateTarget::Game && isSamePath(update_root, siblingUpdateRootFor(install_root))) {
      return failure(kSiblingUpdateRootMessage);
    }

    const auto helper_path = utf8ToWide(manifest.helper_path);
    if (!helper_path) return failure(kApplyProgramCheckMessage);
    const std::wstring program_file = winpath::join(staging_dir, *helper_path);
    // Held from here to the start of the program: nobody may change it between.
    const std::optional<StagedProgram> program =
        checkStagedProgram(install_root, manifest, program_file, HandoffFlow::Apply, target);
    if (!program) return failure(kApplyProgramCheckMessage);

    const std::optional<std::string> operation_id = newOperationId();
    if (!operation_id) return unsafeRequest(kNoOperationIdReason);
    const LauncherProcess launcher = options.launcher ? *options.launcher : currentLauncherProcess();
    if (launcher.image_path.empty()) return unsafeRequest(kLauncherPathReason);
    if (launcher.creation_time_100ns == 0) return unsafeRequest(kLauncherCreationTimeReason);
    // Proved before it is read: a digest of a file behind a link or on a
    // share would vouch for something else.
    if (!isAcceptableLauncherFile(launcher.image_path)) return unsafeRequest(kLauncherFileReason);
    const std::optional<std::string> launcher_digest = computeFileSha256(launcher.image_path);
    if (!launcher_digest) return unsafeRequest(kLauncherDigestReason);
    const std::optional<ManifestCache> cache = readManifestCache(manifest_cache_path);
    if (!cache) return unsafeRequest(kManifestCacheReason);

    const std::wstring operation_file = journalPathFor(install_root, *operation_id, target);
    if (operation_file.empty()) return unsafeRequest(kOperationPathReason);
    // Every folder of the workspace is reached through a tree proved on the
    // install root, so that one swapped for a link is refused, not written.
    const std::wstring root_path = winpath::lexicallyNormal(install_root);
    auto held = std::make_unique<tree::ProvedTree>();
    tree::ProvedTree& tree = *held;
    const std::wstring staging_place = winpath::lexicallyRelative(winpath::lexicallyNormal(staging_dir), root_path);
    if (!tree.open(root_path).ok() || !isWorkspacePlace(staging_place, target) ||
        !tree.folder(updateRootNameFor(target)).ok()) {
      return failure(kUnsafeWorkspaceMessage);
    }
    if (!isLinkFree(tree.folder(staging_place)) || !isLinkFree(tree.folder(journalPlace(target)))) {
      return failure(kUnsafeWorkspaceMessage);
    }
    // The update root exists, so the journal directory is the only one that
    // can be missing.
    if (!tree.folder(journalPlace(target), true).ok() || !tree.folder(staging_place).ok()) {
      return failure(kRequestDirectoryMessage);
    }

    UpdateOperation operation;
    operation.operation_id = *operation_id;
    operation.pid = launcher.pid;
    operation.creation_time_100ns = launcher.creation_time_100ns;
    operation.launcher_image_path = launcher.image_path;
    operation.install_root = install_root;
    operation.staging_path = staging_dir;
    operation.target_manifest_envelope = cache->envelope_json;
    operation.created_at_utc.clear();
    operation.install_id = "default";
    operation.expected_current_build_id = installed_build_id;
    operation.image_sha256 = launcher_digest;
    operation.schema_version = 3;
    operation.phase = JournalPhase::Prepared;
    operation.revision = 0;
    const JournalWriteResult written = persistOperation(tree, operation, target);
    if (!written.ok) return failure(written.message);

    {
      const tree::Opened request =
          tree.open(winpath::join(journalPlace(target), winpath::filename(operation_file)), tree::kAttributes);
      if (!request.ok() || request.node->isDirectory()) return failure(kUnsafeRequestPathMessage);
    }
    // The update program replaces the operation file and deletes in the
    // workspace from its start: nothing of it may still be held open then.
    held.reset();

    return runReadyHandshake(*operation_id, *program, operation_file, install_root, HandoffFlow::Apply, options);
  } catch (...) {
    return failure(kUnsafeRequestMessage);
  }
}

}  // namespace kaldo
