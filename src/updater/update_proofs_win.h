#pragma once
// The proofs the update program makes before it takes an operation over:
// the operation file's place in the install root it was started in, the
// target envelope against the built-in release key and the staged program
// that runs, and the process that started it. Each refusal names its exit
// code; nothing here changes the disk.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/unique_handle_win.h"
#include "updater/update_plan.h"
#include "updater/update_program.h"

namespace kaldo::updater {

struct Refusal {
  ExitCode code;
};

// The process that started this one, held open so that its id cannot be
// reused while we look at it and wait for it.
struct Parent {
  win::KernelHandle process;
  DWORD pid = 0;
  std::uint64_t creation_time_100ns = 0;
  std::wstring image_path;
};

// The parent process, when it can be opened and was created before us.
[[nodiscard]] std::optional<Parent> openParent();

// The operation file lies in R\.update\journal under its own name, the
// program runs in R, R is an acceptable install root with its marker, and
// no link lies on the way. Fills ctx.root and ctx.update_root.
[[nodiscard]] std::optional<Refusal> proveLocation(Context& ctx);

// The target envelope verifies, no file of it or of an earlier journal names
// the workspace, and this program is the staged update program of that
// build. Fills the manifest and the places of ctx.
[[nodiscard]] std::optional<Refusal> proveManifest(Context& ctx);

// A fresh operation: the parent is the launcher process that asked (id,
// creation time, and from schema 2 the image digest). A repair: the same
// launcher file, or the launcher at its fixed place, or for the launcher's
// own operation the launcher in that folder.
[[nodiscard]] std::optional<Refusal> proveParent(const Context& ctx, const Parent& parent, bool fresh);

// The build named by state.json now (the launcher's own state for its
// folder), when the whole installed state reads.
[[nodiscard]] std::optional<std::string> installedBuildId(const std::wstring& root,
                                                          UpdateTarget target = UpdateTarget::Game);

}  // namespace kaldo::updater
