// The launcher's update of itself, before the game's check.
#include "app/flows/launcher_update.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/flows/build_staging.h"
#include "base/file_io.h"
#include "base/path_rules.h"
#include "base/text.h"
#include "base/win_path.h"
#include "install/install_store.h"
#include "net/deadline_transport.h"
#include "net/http_transport.h"
#include "net/manifest_client.h"
#include "trust/launcher_version.h"
#include "trust/manifest_cache.h"
#include "trust/manifest_envelope.h"
#include "trust/release_key.h"
#include "update/diagnostic_log.h"
#include "update/journal_scan.h"
#include "update/launcher_release.h"
#include "update/update_handoff.h"
#include "update/update_lock.h"
#include "update/update_workspace.h"

namespace kaldo {
namespace {

constexpr UpdateTarget kLauncher = UpdateTarget::Launcher;

// Joining the text may allocate and throw; swallowing that here keeps a failed log line from
// changing the outcome of an update.
void logLine(const std::string& text) noexcept {
  try {
    writeRecoveryDiagnostic("launcher update: " + text);
  } catch (...) {
  }
}

// A list that cannot be read or parsed counts as empty, so the release check then goes on without
// any build named as failed.
std::vector<std::string> failedBuilds(const std::wstring& launcher_dir) {
  const std::wstring path = winpath::join(updateRootFor(launcher_dir, kLauncher), kFailedLauncherBuildsName);
  FileReadResult read = readFileBounded(path, kFailedLauncherBuildsMaxBytes);
  if (!read.ok()) return {};
  return parseFailedLauncherBuilds(read.bytes).value_or(std::vector<std::string>{});
}

// The interrupted operation goes back to the staged update program that
// ran it, which ends it and starts whichever launcher it leaves whole.
LauncherUpdateOutcome repairPending(const std::wstring& dir, const std::pair<std::wstring, UpdateOperation>& pending,
                                    const std::vector<TrustedKey>& keys, const LauncherConfig& config) {
  const UpdateOperation& op = pending.second;
  // The envelope stored in the operation record is verified again, so the build id and helper path
  // used below come from a manifest that one of the keys vouches for, not from loose fields of the
  // record.
  const ManifestVerification verified = verifyManifestEnvelope(op.target_manifest_envelope, keys);
  if (!verified.manifest || verified.manifest->channel != config.channel) {
    logLine("an interrupted launcher update cannot be repaired: its manifest does not verify");
    return LauncherUpdateOutcome::Continue;
  }
  const std::wstring staging = stagingDirFor(dir, verified.manifest->build_id, kLauncher);
  const auto helper = utf8ToWide(verified.manifest->helper_path);
  // Three conditions must hold before a path is used: the build has a staging folder, the helper
  // path converts from UTF-8, and the operation file lies exactly where its own operation id would
  // place it in this workspace.
  if (staging.empty() || !helper || !isSamePath(pending.first, journalPathFor(dir, op.operation_id, kLauncher))) {
    logLine("an interrupted launcher update cannot be repaired: its paths are not its workspace's");
    return LauncherUpdateOutcome::Continue;
  }
  // The staged program is checked against the manifest before the handshake starts it; being
  // present in the staging folder is not enough.
  const auto program = checkStagedProgram(dir, *verified.manifest, winpath::join(staging, *helper),
                                          HandoffFlow::Repair, kLauncher);
  if (!program) {
    logLine("an interrupted launcher update cannot be repaired: its staged update program does not verify");
    return LauncherUpdateOutcome::Continue;
  }
  // Only a completed handshake counts as handed over. Each earlier exit returns Continue and
  // leaves the operation file where it is, so a later start can try again.
  const HandoffResult handed =
      runReadyHandshake(op.operation_id, *program, pending.first, dir, HandoffFlow::Repair);
  if (!handed.ok) {
    logLine("the repair of an interrupted launcher update was not taken over: " + handed.message);
    return LauncherUpdateOutcome::Continue;
  }
  return LauncherUpdateOutcome::HandedOver;
}

// Runs from cheap checks to costly ones: running update programs, an interrupted operation, the
// server's answer, the release rules, the folder, then the download and the hand-off. Nothing is
// created in the launcher's folder for a new release until that release has passed its rules.
// HandedOver is returned only after a successful handshake; every other return is Continue with a
// logged reason, save for an empty folder path.
LauncherUpdateOutcome run(const LauncherUpdatePlaces& places, const LauncherConfig& config, WorkerHost& host,
                          std::stop_token stop, Clock& clock) {
  const std::wstring dir = winpath::lexicallyNormal(places.launcher_dir);
  if (dir.empty()) return LauncherUpdateOutcome::Continue;
  // Both places are asked, because an update program at work on the game is as much a reason to
  // wait as one at work on the launcher.
  if (isUpdateProgramAlive(places.game_root) || isUpdateProgramAlive(dir, kLauncher)) {
    logLine("an update program runs: the launcher does not update itself now");
    return LauncherUpdateOutcome::Continue;
  }
  const std::vector<TrustedKey> keys = builtInTrustedKeys();
  const PendingOperationScan scan = findPendingOperation(dir, kLauncher);
  if (scan.unsafe || scan.multiple) {
    logLine("the launcher's update workspace cannot be read safely: no update of the launcher");
    return LauncherUpdateOutcome::Continue;
  }
  // An interrupted operation comes before any new release. The result is returned either way, so a
  // repair that fails also means no new release is fetched in this run.
  if (scan.pending) return repairPending(dir, *scan.pending, keys, config);

  // Real time, as the server's answers are; never past the check's deadline.
  Clock& network_time = steadyClock();
  // Without a deadline from the caller the limit counts from now. The transport and the client
  // share this one point in time, so connecting and reading draw on the same allowance.
  const Clock::TimePoint ask_until =
      places.ask_until.value_or(network_time.now() + kLauncherReleaseAskLimit);
  http::DeadlineTransport transport(std::make_shared<http::WinHttpTransport>(), network_time, ask_until);
  // No cache before the folder is known to be writable: the envelope is small.
  ManifestClient client{transport, config, keys, std::wstring(), network_time};
  client.deadline = ask_until;
  client.latest_path = kLauncherLatestManifestPath;
  // Once: an unreachable or busy server must not hold up the game's check,
  // which tries again itself.
  client.attempts = 1;
  LatestManifestResult latest = client.fetchLatestManifest(stop);
  if (latest.outcome != LatestOutcome::ManifestAvailable || !latest.manifest) {
    logLine("no launcher release: " + latest.message);
    return LauncherUpdateOutcome::Continue;
  }
  const Manifest& manifest = *latest.manifest;
  if (manifest.channel != config.channel) {
    logLine("launcher release is for another channel");
    return LauncherUpdateOutcome::Continue;
  }
  // A returned text is the reason to refuse; an empty optional lets the release through.
  if (auto refusal = launcherReleaseRefusal(manifest, launcherVersion(), failedBuilds(dir))) {
    logLine(*refusal);
    return LauncherUpdateOutcome::Continue;
  }

  // A folder the player cannot write (below Program Files, say) keeps its launcher.
  if (!isAcceptableInstallRoot(dir, true)) {
    logLine("the launcher's folder is not on a local fixed disk or is reached through a link: not updated");
    return LauncherUpdateOutcome::Continue;
  }
  // Creating the update root doubles as the test that the folder can be written, and it must come
  // before the manifest cache, which is written for the same workspace.
  if (!createChildDirectory(dir, updateRootFor(dir, kLauncher))) {
    logLine("the launcher's folder cannot be written: not updated");
    return LauncherUpdateOutcome::Continue;
  }
  const std::wstring cache_path = manifestCachePathFor(dir, kLauncher);
  std::string error;
  // The entity tag and envelope are stored before the download because the hand-off below passes
  // this file's path to the update program.
  if (!writeManifestCache(cache_path, ManifestCache{latest.etag, latest.envelope_json}, error)) {
    logLine("the launcher's folder cannot be written: not updated (" + error + ")");
    return LauncherUpdateOutcome::Continue;
  }
  const std::wstring staging_dir = stagingDirFor(dir, manifest.build_id, kLauncher);
  InstallStateResult installed = readLauncherState(dir);
  static const std::vector<InstalledFile> kNone;
  // Without a readable launcher state no installed file is offered for reuse, and the plan is made
  // from the manifest and the staging folder alone.
  const StagingPlan plan = planStaging(manifest, installed.ok ? installed.state.files : kNone, staging_dir);
  if (auto refusal = diskSpaceRefusal(dir, plan)) {
    logLine("not enough room for the launcher release");
    return LauncherUpdateOutcome::Continue;
  }

  // From here the page shows the launcher's update, so each later return of Continue in this
  // function first posts the checking view again. A hand-over leaves the view as it is.
  host.postState(launcherUpdatingView(manifest.app_version));
  StagingRequest request;
  request.base_url = config.base_url;
  request.allow_http_localhost = config.allow_http_localhost;
  request.manifest = &manifest;
  request.plan = &plan;
  request.install_root = dir;
  request.staging_dir = staging_dir;
  request.keep_chunk_indexes = false;
  // The token must be declared before the callback that refers to it: locals are destroyed in
  // reverse order, so the callback is unregistered while the token still exists. If stop was
  // already requested, the callback runs at once and the download starts out cancelled.
  download::CancellationToken token;
  // A closing launcher stops the download between chunks.
  const std::stop_callback cancel(stop, [&token] { token.cancel(); });
  const StagingResult staged =
      stageBuild(request, token, [&host](std::uint64_t done, std::uint64_t total) { host.postProgress(done, total); });
  if (staged.status != download::DownloadStatus::Completed) {
    logLine("the launcher release was not downloaded: " + staged.message);
    host.postState(checkingView());
    return LauncherUpdateOutcome::Continue;
  }
  // The answer from the start of the run is stale after a download, so the game's folder is asked
  // again just before the hand-off.
  if (isUpdateProgramAlive(places.game_root)) {
    logLine("an update program of the game started meanwhile: the launcher does not update itself now");
    host.postState(checkingView());
    return LauncherUpdateOutcome::Continue;
  }
  HandoffOptions options;
  options.target = kLauncher;
  // The hand-off runs on the caller's clock, unlike the network part above, which uses the steady
  // clock.
  options.clock = &clock;
  // The update program is told which build to expect only if the launcher state could be read;
  // otherwise the value stays absent.
  const std::optional<std::string> installed_build =
      installed.ok ? std::optional<std::string>(installed.state.build_id) : std::nullopt;
  const HandoffResult handed = launchUpdateHelper(dir, manifest, staging_dir, cache_path, installed_build, options);
  if (!handed.ok) {
    logLine("the launcher release was not handed over: " + handed.message);
    host.postState(checkingView());
    return LauncherUpdateOutcome::Continue;
  }
  return LauncherUpdateOutcome::HandedOver;
}

}  // namespace

// Needs no server: the manifest comes from the operation record, and the configuration is loaded
// for its channel, which repairPending compares. True means the staged update program has taken
// over; a failed load or repair gives false.
bool handBackInterruptedLauncherUpdate(const std::wstring& launcher_dir) noexcept {
  try {
    const std::wstring dir = winpath::lexicallyNormal(launcher_dir);
    // A live update program may still be working on the operation, so it is left alone.
    if (dir.empty() || isUpdateProgramAlive(dir, kLauncher)) return false;
    const PendingOperationScan scan = findPendingOperation(dir, kLauncher);
    if (!scan.pending) return false;
    const LauncherConfigResult config = loadLauncherConfig(winpath::join(dir, kLauncherConfigFileName));
    if (!config.ok) {
      logLine("an interrupted launcher update waits for a valid configuration: " + config.message);
      return false;
    }
    return repairPending(dir, *scan.pending, builtInTrustedKeys(), config.config) == LauncherUpdateOutcome::HandedOver;
  } catch (...) {
    return false;
  }
}

// The boundary for exceptions: whatever run throws, a failed allocation for instance, becomes
// Continue, so a fault in the launcher's own update does not end the caller's work.
LauncherUpdateOutcome runLauncherUpdate(const LauncherUpdatePlaces& places, const LauncherConfig& config,
                                        WorkerHost& host, std::stop_token stop, Clock& clock) noexcept {
  try {
    return run(places, config, host, std::move(stop), clock);
  } catch (...) {
    logLine("the launcher release could not be checked");
    return LauncherUpdateOutcome::Continue;
  }
}

}  // namespace kaldo
