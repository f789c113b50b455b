#pragma once
// What the launcher holds between the update check and the commands, and the
// interface its worker flows use to reach it. The launcher keeps the one
// record under its state lock; each flow takes one copy of it when it starts
// and hands back what changes.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/page/page_sink.h"
#include "config/launcher_config.h"
#include "install/install_state.h"
#include "net/download_rules.h"
#include "net/manifest_client.h"
#include "trust/manifest_envelope.h"
#include "update/update_operation.h"

namespace kaldo {

// The held state. The update check replaces it whole once it has read the
// disk, and later the server's answer alone; an uninstall forgets the
// installed build and its pending operation.
struct HeldState {
  std::optional<LauncherConfig> config;  // absent before a check loaded one
  std::optional<InstallState> installed;
  // The one interrupted update operation: its operation file and record.
  std::optional<std::pair<std::wstring, UpdateOperation>> pending;
  LatestManifestResult last_result;
  std::vector<TrustedKey> trusted_keys;
  std::wstring manifest_cache_path;
};

// What a flow on the worker thread may ask of the launcher besides posting
// page messages. Callable from the worker; never blocks on the UI thread.
class WorkerHost : public PageSink {
 public:
  // What the update check found on the disk, before it asks the server:
  // replaces the whole held state.
  virtual void storeCheckedInstall(HeldState checked) = 0;
  virtual void storeLatestResult(LatestManifestResult result) = 0;

  // The worker ends: it is no longer busy.
  virtual void finishWorker() noexcept = 0;
  // The worker ends in failure: the error state (start allowed when a build
  // is installed), no cancellation left registered, no longer busy.
  virtual void failWorker(std::string_view message) noexcept = 0;
  // The worker ends with a final state that is no error: no cancellation
  // left registered, no longer busy.
  virtual void finishWithState(const StatusView& view) noexcept = 0;
  // The update program took the operation over: nothing stays registered or
  // held for it, the worker ends and the launcher closes so that the update
  // program can replace files.
  virtual void handOverToUpdateProgram() noexcept = 0;
};

}  // namespace kaldo
