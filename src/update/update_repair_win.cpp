// The repair hand-off.
#include "update/update_repair.h"

#include "base/path_rules.h"
#include "base/proved_tree_win.h"
#include "base/text.h"
#include "base/win_path.h"
#include "update/update_workspace.h"

namespace kaldo {
namespace {

// Decides whether an interrupted update may be handed back to its staged program, and then hands
// it over. The checks run from the signed manifest outwards, since the build id and program path
// used later come from that verified manifest and not from loose fields of the operation. Binding,
// workspace paths, staged program and running launcher follow, and the first failure returns its
// message before anything is started. Only when all have passed does the handshake run, on the
// existing operation file.
HandoffResult failure(std::string_view message) { return {false, std::string(message)}; }

// The operation file and the staged build, opened through a tree proved on
// the install root: neither may lie behind a link. A staged build that is
// missing is left to the program check, which names it.
bool isWorkspaceWayProved(const std::wstring& root, std::string_view operation_id, std::string_view build_id) {
  const auto id = utf8ToWide(operation_id);
  const auto build = utf8ToWide(build_id);
  if (!id || !build) return false;
  tree::ProvedTree tree;
  if (!tree.open(winpath::lexicallyNormal(root)).ok()) return false;
  const std::wstring update_root(kUpdateRootName);
  const tree::Opened file = tree.open(
      winpath::join(winpath::join(update_root, kJournalDirName), *id + std::wstring(kOperationFileSuffix)),
      tree::kAttributes);
  // Unlike the staged build below, the operation file has to be there, and a folder of that name
  // does not count.
  if (!file.ok() || file.node->isDirectory()) return false;
  const tree::Failure staged = tree.folder(winpath::join(winpath::join(update_root, kStagingDirName), *build));
  return staged.ok() || staged.kind == tree::Refusal::kMissing;
}

bool isAcceptableRepairLauncher(const std::wstring& launcher, const std::wstring& configured_root,
                                std::int32_t schema_version) {
  if (launcher.empty()) return false;
  // The schema picks where the search for reparse points starts. For schema 1 and a root of
  // D:\Games\Kaldo it starts at D:\Games; for the others it starts at the volume root.
  if (schema_version == 1) {
    if (!isReparseFreeBelow(winpath::parentPath(configured_root), launcher, true)) return false;
  } else if (!isReparseFreeFromVolumeRoot(launcher, true)) {
    return false;
  }
  if (!isPlainFile(launcher) || !isOnLocalFixedVolume(launcher)) return false;
  // Schema 1 accepts just the fixed launcher path; other schemas have passed by this point.
  return schema_version != 1 || isSamePath(launcher, fixedLauncherPath());
}

}  // namespace

HandoffResult repairPendingUpdate(const LauncherConfig& config, const std::wstring& operation_file,
                                  const UpdateOperation& operation, const std::vector<TrustedKey>& trusted_keys,
                                  const HandoffOptions& options) noexcept {
  try {
    const ManifestVerification verified = verifyManifestEnvelope(operation.target_manifest_envelope, trusted_keys);
    if (!verified.manifest) return failure(kRepairManifestMessage);
    const Manifest& manifest = *verified.manifest;

    // Only the first and the last phase are refused here. WAITING_FOR_PARENT or APPLIED would
    // pass, so choosing a pending operation is left to the caller.
    if (manifest.platform != "Windows" || manifest.channel != config.channel ||
        operation.phase == JournalPhase::Prepared || operation.phase == JournalPhase::Completed) {
      return failure(kRepairBindingMessage);
    }

    const std::wstring& root = config.install_root;
    const std::wstring staging_dir = stagingDirFor(root, manifest.build_id);
    // The file and the operation arrive as separate arguments, so the path is compared with the
    // one the operation's id gives. Both comparisons without a tree come first; the disk is opened
    // only when they hold.
    if (staging_dir.empty() || !isSamePath(operation_file, journalPathFor(root, operation.operation_id)) ||
        !isWorkspaceWayProved(root, operation.operation_id, manifest.build_id)) {
      return failure(kRepairPathMessage);
    }

    const auto helper_path = utf8ToWide(manifest.helper_path);
    if (!helper_path) return failure(kRepairProgramCheckMessage);
    const std::wstring program_file = winpath::join(staging_dir, *helper_path);
    const std::optional<StagedProgram> program =
        checkStagedProgram(root, manifest, program_file, HandoffFlow::Repair);
    // The handshake below receives this checked result, not the path built from the manifest.
    if (!program) return failure(kRepairProgramCheckMessage);

    // A launcher supplied in the options replaces the current process as the one to be judged.
    const LauncherProcess launcher = options.launcher ? *options.launcher : currentLauncherProcess();
    if (!isAcceptableRepairLauncher(launcher.image_path, root, operation.schema_version)) {
      return failure(operation.schema_version == 2 ? kRepairCustomLauncherMessage : kRepairFixedLauncherMessage);
    }

    return runReadyHandshake(operation.operation_id, *program, operation_file, root, HandoffFlow::Repair, options);
  } catch (...) {
    // An exception from any step ends here, so this message can also come from a step after the
    // path check.
    return failure(kRepairPathMessage);
  }
}

}  // namespace kaldo
