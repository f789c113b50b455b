// The page commands of the launcher: each keeps the busy rule and takes its
// snapshot of the held state under the lock, then runs its flow, on the
// worker slot where the flow blocks.

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/flows/download_flow.h"
#include "app/host/folder_picker_win.h"
#include "app/flows/install_root_choice.h"
#include "app/host/launcher_app_win.h"
#include "app/flows/repair_command.h"
#include "app/host/shortcut_command.h"
#include "app/flows/start_game.h"
#include "app/flows/uninstall.h"
#include "app/flows/uninstall_command.h"
#include "app/flows/update_check.h"
#include "app/flows/update_history_view.h"
#include "config/speed_limit_setting.h"
#include "install/game_process_win.h"
#include "update/update_repair.h"

namespace kaldo {
namespace {

constexpr std::string_view kWorkerNotStartedMessage = "the operation could not be started";
// How soon a game started outside the launcher (a shortcut, the player) is
// seen; one started by the launcher or running at a check is seen at once.
constexpr auto kGameLookPeriod = std::chrono::seconds(2);

}  // namespace

void LauncherApp::startUpdateCheck() {
  if (busy_.exchange(true)) return;
  postState(checkingView());
  const bool ask_for_launcher_release = std::exchange(update_launcher_, false);
  try {
    startWorker([this, ask_for_launcher_release](std::stop_token stop) {
      runUpdateCheck(UpdateCheckPlaces{config_path_, launcher_dir_, ask_for_launcher_release}, *this, std::move(stop),
                     clock_);
    });
  } catch (...) {
    // No thread could be started: the page leaves the Checking state and
    // nothing stays busy.
    failWorker(kWorkerNotStartedMessage);
  }
}

void LauncherApp::beginDownload() { beginStaging(false); }
void LauncherApp::beginVerify() { beginStaging(true); }

void LauncherApp::beginStaging(bool verify) {
  if (busy_.exchange(true)) return;
  try {
    auto token = std::make_shared<download::CancellationToken>();
    DownloadContext context;
    {
      std::lock_guard lock(state_mutex_);
      context.held = held_;
      cancellation_ = token;
    }
    context.token = token;
    context.pace = &download_pace_;

    const HeldState& held = context.held;
    std::string_view refusal;
    bool start_allowed = held.installed.has_value();
    if (!held.config || !held.last_result.manifest || held.last_result.etag.empty() ||
        held.last_result.envelope_json.empty()) {
      refusal = verify ? kVerifyNeedsManifestMessage : kNoVerifiedManifestMessage;
    } else if (isGameRunningFor(context)) {
      refusal = kGameRunningUpdateMessage;
      start_allowed = true;
    }
    if (!refusal.empty()) {
      {
        // Nothing will run: no token may stay registered for a cancel.
        std::lock_guard lock(state_mutex_);
        if (cancellation_ == token) cancellation_.reset();
      }
      finishWorker();
      postErrorState(refusal, start_allowed);
      return;
    }

    if (verify) {
      postState(verifyingView());
      startWorker([this, context = std::move(context)](std::stop_token) mutable { runVerify(std::move(context), *this); });
      return;
    }
    postState(downloadingView());
    startWorker([this, context = std::move(context)](std::stop_token) mutable { runDownload(std::move(context), *this); });
  } catch (...) {
    // No worker could be started (allocation, thread creation): the page
    // leaves the Downloading state, nothing stays busy or registered.
    failWorker(kWorkerNotStartedMessage);
  }
}

void LauncherApp::setSpeedLimit(unsigned mebibytes_per_second) {
  // In force at once, for the download under way too, even if it cannot
  // be kept: the player asked for it now.
  speed_limit_mib_ = mebibytes_per_second;
  download_pace_.setBytesPerSecond(mebibytes_per_second * kMebibyte);
  std::string error;
  if (writeSpeedLimitSetting(launcher_dir_, mebibytes_per_second, error)) error.clear();
  postPageMessage(speedLimitMessage(mebibytes_per_second, error));
}

void LauncherApp::repairPending() {
  if (busy_.exchange(true)) return;
  try {
    const HeldState held = heldState();
    if (!held.config || !held.pending) {
      finishWorker();
      postErrorState(kNothingToRepairMessage, false);
      return;
    }
    RepairRequest request{*held.config, held.pending->first, held.pending->second, held.trusted_keys};
    postState(applyingView());
    startWorker([this, request = std::move(request)](std::stop_token) { runRepair(request, *this); });
  } catch (...) {
    // No worker could be started: the page leaves the Applying state and
    // nothing stays busy.
    failWorker(kWorkerNotStartedMessage);
  }
}

void LauncherApp::chooseInstallRoot() {
  bool busy = false;
  {
    std::lock_guard lock(state_mutex_);
    busy = busy_.load();
  }
  // A download or check is running: no dialog at all.
  if (busy) return;
  const bool chosen = kaldo::chooseInstallRoot(
      launcher_dir_,
      [this]() -> std::optional<std::wstring> {
        std::optional<std::wstring> folder;
        {
          const DialogScope dialog(*this, IDCANCEL);
          folder = pickInstallFolder(dialog.owner());
        }
        // Commands are refused while the dialog is open; a worker that still
        // got going meanwhile keeps the directory it started with.
        if (busy_.load()) return std::nullopt;
        return folder;
      },
      *this);
  // Dropped by the busy rule if a worker started meanwhile; the setting is
  // written all the same and the next check reads it.
  if (chosen) startUpdateCheck();
}

void LauncherApp::createShortcut() { kaldo::createShortcut(launcher_dir_, *this); }

namespace {

// The running game of the held install, whoever started it.
win::KernelHandle findHeldGame(const HeldState& held) {
  if (!held.config) return {};
  return findInstalledGameProcess(held.config->install_root, held.config->entrypoint_override,
                                  held.installed ? std::optional<std::string>(held.installed->entrypoint)
                                                 : std::nullopt);
}

}  // namespace

void LauncherApp::startGameWatch() {
  (void)game_watch_.start(
      [this] {
        HeldState held;
        {
          // Only what names the game: the manifest may be large.
          std::lock_guard lock(state_mutex_);
          held.config = held_.config;
          held.installed = held_.installed;
        }
        return findHeldGame(held);
      },
      [this](bool running) {
        postPageMessage(gameRunningMessage(running));
        const HWND window = window_.load();
        if (!running && window != nullptr) PostMessageW(window, kGameEndedWindowMessage, 0, 0);
      },
      kGameLookPeriod);
}

void LauncherApp::onGameEnded() {
  // A refusal that held only while the game ran: the offer it refused is
  // back without a click.
  if (auto behind = replay_.settledStateBehindError(kGameRunningUpdateMessage)) postPageMessage(*behind);
}

void LauncherApp::startGame() {
  const HeldState held = heldState();
  // One copy at a time, whoever started the one that runs.
  if (win::KernelHandle running = findHeldGame(held)) {
    game_watch_.adopt(std::move(running), true);
    return;
  }
  const std::optional<std::uint32_t> started = kaldo::startGame(held, *this);
  if (!started) return;
  // Opened at once; a game that is gone before that has ended already.
  game_watch_.adopt(win::KernelHandle(OpenProcess(SYNCHRONIZE, FALSE, *started)), false);
}

void LauncherApp::uninstallGame() {
  const bool busy = busy_.load();
  UninstallHooks hooks;
  hooks.confirm = [this](const std::wstring& text) {
    const DialogScope dialog(*this, IDNO);
    return MessageBoxW(dialog.owner(), text.c_str(), kUninstallConfirmationCaption,
                       MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
  };
  hooks.current = [this] { return std::make_pair(heldState(), busy_.load()); };
  hooks.forget_installed_build = [this] {
    std::lock_guard lock(state_mutex_);
    held_.installed.reset();
    held_.pending.reset();
  };
  kaldo::uninstallGame(busy ? HeldState{} : heldState(), busy, launcher_dir_, hooks, *this);
}

void LauncherApp::cancelDownload() {
  std::lock_guard lock(state_mutex_);
  if (cancellation_) cancellation_->cancel();
}

HeldState LauncherApp::heldState() const {
  std::lock_guard lock(state_mutex_);
  return held_;
}

bool LauncherApp::cancellationRegistered() const {
  std::lock_guard lock(state_mutex_);
  return static_cast<bool>(cancellation_);
}

void LauncherApp::storeCheckedInstall(HeldState checked) {
  {
    std::lock_guard lock(state_mutex_);
    held_ = std::move(checked);
  }
  // The game may be another one now, or be running since before the launcher.
  game_watch_.lookAgain();
}

void LauncherApp::storeLatestResult(LatestManifestResult result) {
  std::lock_guard lock(state_mutex_);
  held_.last_result = std::move(result);
}

void LauncherApp::failWorker(std::string_view message) noexcept {
  bool installed = false;
  {
    std::lock_guard lock(state_mutex_);
    installed = held_.installed.has_value();
    cancellation_.reset();
  }
  postErrorState(message, installed);
  finishWorker();
}

void LauncherApp::finishWithState(const StatusView& view) noexcept {
  {
    std::lock_guard lock(state_mutex_);
    cancellation_.reset();
  }
  postState(view);
  finishWorker();
}

void LauncherApp::handOverToUpdateProgram() noexcept {
  try {
    std::lock_guard lock(state_mutex_);
    cancellation_.reset();
    held_.pending.reset();
  } catch (...) {
    // The process ends next; a kept copy no longer matters.
  }
  finishWorker();
  PostMessageW(window_.load(), WM_CLOSE, 0, 0);
}

}  // namespace kaldo
