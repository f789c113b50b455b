#!/usr/bin/env bash
# The launcher updates itself, with the real KaldoLauncher.exe of several
# versions, the real UpdateHelper.exe, the development release server and
# headless Chromium as the page's browser:
#   - launcher 1.0.0 installs the game; launcher 1.1.0 is published (made by
#     make-release.py --launcher-package): the next start updates the
#     launcher, the new one's page and kaldo-doctor say 1.1.0, the game's
#     files and state are untouched, launcher-config.json and the install-root
#     setting are kept, and the game's check runs (已是最新版本);
#   - a 1.2.0 whose program exits at once: rolled back to 1.1.0, which starts,
#     1.2.0 is recorded as failed and never tried again; 1.2.1 is taken, and
#     a file only 1.1.0 had is gone;
#   - refused, the launcher unchanged and the game's check going on: a lower
#     and an equal version, a release signed by an untrusted key, one whose
#     file escapes the folder, and one whose files lie behind a link;
#   - the update program killed at random points of the launcher's apply
#     (KALDO_LAUNCHER_KILL_TRIALS, default 20): the next start of whatever
#     launcher is there runs one whole build, old or new.
#
#   launcher_update_e2e.sh BUILD_DIR RELEASE_KEY_ID DEVELOPMENT_KEY_ID
#
# Runs inside a Wine session (scripts/wine-session.sh). Exit 77 = skipped,
# with the reason printed.
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
e2e_init "$@"
shots=$build/e2e/launcher-update
helper=$build/bin/UpdateHelper.exe
for program in KaldoLauncher.exe KaldoLauncher-1.1.0.exe KaldoLauncher-1.2.1.exe kaldo-doctor.exe \
  kaldo-doctor-1.1.0.exe UpdateHelper.exe kaldo-demo-game-1.0.0.exe; do
  [[ -f $build/bin/$program ]] || fail "$program was not built"
done
e2e_require
trials=${KALDO_LAUNCHER_KILL_TRIALS:-20}

e2e_work kaldo-launcher-update-e2e
tag=$(basename "$work")
started=$(date +%s)
phase() { echo "== $* (at $(($(date +%s) - started)) s)"; }
lroot=$work/launcher
game=$work/Game
served=$work/served
mkdir -p "$served" "$game"

package() {  # DIR VERSION LAUNCHER_EXE DOCTOR_EXE [NOTE]
  e2e_launcher_package "$1" "$2" "$3" "$4" "$helper" "${5:-}"
}
package "$work/package-1.0.0" 1.0.0 "$build/bin/KaldoLauncher.exe" "$build/bin/kaldo-doctor.exe"
package "$work/package-1.1.0" 1.1.0 "$build/bin/KaldoLauncher-1.1.0.exe" "$build/bin/kaldo-doctor-1.1.0.exe" only-1.1.0.txt
# 1.2.0's program is no launcher at all: it ends at once.
package "$work/package-1.2.0" 1.2.0 "$build/bin/kaldo-doctor.exe" "$build/bin/kaldo-doctor.exe"
package "$work/package-1.2.1" 1.2.1 "$build/bin/KaldoLauncher-1.2.1.exe" "$build/bin/kaldo-doctor.exe"

# A launcher release signed outside make-release.py: RELEASE_NAME VERSION
# PACKAGE [KEY KEY_ID] [EXTRA FILE SPEC...], laid out as launcher-stable.
signed_release() {
  local name=$1 version=$2 dir=$3 key=${4:-$dev_key} id=${5:-$key_id}
  shift 5 2>/dev/null || shift $#
  local specs=("KaldoLauncher.exe=@$dir/KaldoLauncher.exe") relative
  while IFS= read -r relative; do
    # As make-release.py: the shortcut's icon stays the package's.
    [[ $relative == KaldoLauncher.exe || $relative == icon/卡朵图标.ico ]] || specs+=("$relative=@$dir/$relative")
  done < <(cd "$dir" && find . -path ./.launcher-update -prune -o -type f -printf '%P\n' | LC_ALL=C sort)
  python3 "$root/tests/e2e/make_build_release.py" "$work/release-$name" "$key" "$id" "launcher-$name" "$version" \
    "${specs[@]}" "$@" >/dev/null || fail "cannot sign the launcher release $name"
  mv "$work/release-$name/stable" "$work/release-$name/launcher-stable"
}
publish_launcher() {  # RELEASE_NAME: the server re-reads the folder on every request
  rm -rf "$served/launcher-stable"
  cp -r "$work/release-$1/launcher-stable" "$served/launcher-stable"
}
unpublish_launcher() { rm -rf "$served/launcher-stable"; }

# The game: release 1.0.0 of the demo game.
mkdir -p "$work/game-1.0.0/data"
cp "$build/bin/kaldo-demo-game-1.0.0.exe" "$work/game-1.0.0/Kaldo.exe"
printf 'Kaldo demo data 1.0.0\n' >"$work/game-1.0.0/data/readme.txt"
python3 "$root/tools/make-release.py" --game-dir "$work/game-1.0.0" --update-program "$helper" \
  --build-id demo-1.0.0 --app-version 1.0.0 --entrypoint Kaldo.exe --key "$dev_key" --key-id "$key_id" \
  --output "$work/release-game" >/dev/null || fail "cannot make the game's release"
mv "$work/release-game/stable" "$served/stable"

# Launcher 1.1.0 through the release engineer's tool, which asks the
# package's own doctor for its version.
python3 "$root/tools/make-release.py" --launcher-package "$work/package-1.1.0" --build-id launcher-1.1.0 \
  --app-version 1.1.0 --key "$dev_key" --key-id "$key_id" --wine-prefix "$WINEPREFIX" \
  --output "$work/release-1.1.0" >"$work/make-1.1.0.log" 2>&1 || fail "make-release.py: $(cat "$work/make-1.1.0.log")"
python3 "$root/tools/make-release.py" --launcher-package "$work/package-1.1.0" --build-id launcher-1.1.1 \
  --app-version 1.1.1 --key "$dev_key" --key-id "$key_id" --wine-prefix "$WINEPREFIX" \
  --output "$work/release-wrong-version" >"$work/make-wrong.log" 2>&1 &&
  fail "make-release.py signed 1.1.1 for a package of launcher 1.1.0"
grep -q "the launcher package is version 1.1.0, not 1.1.1" "$work/make-wrong.log" ||
  fail "make-release.py refused the wrong version for another reason: $(cat "$work/make-wrong.log")"
signed_release 1.2.0 1.2.0 "$work/package-1.2.0"
signed_release 1.2.1 1.2.1 "$work/package-1.2.1"

e2e_start_server "$served" --exit-after 1200
# The player's folder: package 1.0.0, a configuration whose default install
# folder is not the one the player chose, and the chosen one remembered.
export KALDO_E2E_LAUNCHER_FOLDER=$work/package-1.0.0
e2e_launcher_folder
python3 - "$lroot/launcher-config.json" "$(winepath -w "$work/Default" 2>/dev/null)" <<'PY'
import json, sys
path, default = sys.argv[1:3]
config = json.load(open(path, encoding="utf-8"))
config["install_root"] = default
json.dump(config, open(path, "w", encoding="utf-8"), ensure_ascii=False)
PY
printf '%s' "$(winepath -w "$game" 2>/dev/null)" >"$lroot/launcher-install-root.txt"
export KALDO_DEMO_GAME_EXIT_AFTER_MS=1500
# A launcher the update program started is no child of this script.
e2e_on_cleanup 'for pid in $(launcher_pids) $(helper_pids); do kill -9 "$pid" 2>/dev/null; done'
# What the launchers logged, for a failure's reader.
e2e_on_cleanup '[[ -s $work/diagnostic.log ]] && { echo "--- diagnostic log"; tr -d "\r" <"$work/diagnostic.log"; }'
export KALDO_RECOVERY_DIAGNOSTIC_LOG
KALDO_RECOVERY_DIAGNOSTIC_LOG=$(winepath -w "$work/diagnostic.log" 2>/dev/null)

launcher_pids() { pgrep -f "$tag.launcher.KaldoLauncher\.exe"; }
helper_pids() { pgrep -f "$tag.launcher.\.launcher-update.staging.*UpdateHelper\.exe"; }
# Until no launcher and no update program of the launcher's folder is alive.
settle() {
  for _ in $(seq 1 600); do
    [[ -z $(launcher_pids) && -z $(helper_pids) ]] && return 0
    sleep 0.1
  done
  fail "a launcher or its update program did not end"
}
drive() {  # NAME STEP...
  NODE_PATH=$node_modules node "$root/tests/e2e/lifecycle_driver.js" "$url" "$shots" "$@" ||
    fail "$1: the page did not show the expected states"
}
# The page of a launcher this script did not start (the update program did).
wait_page() {  # NAME
  for _ in $(seq 1 900); do [[ -s $work/url.txt ]] && break; sleep 0.1; done
  [[ -s $work/url.txt ]] || fail "$1: no launcher opened its page"
  url=$(cat "$work/url.txt")
}
session() {  # NAME STEP...: one launcher the script starts, one page session
  e2e_start_launcher "$1"
  drive "$@"
  e2e_expect_launcher_exit "$1"
}
# The launcher updates itself: its page says so and closes, and the launcher
# the update program starts shows STEPS.
self_update() {  # NAME STEP...
  local name=$1
  shift
  e2e_self_update "$name"
  drive "$name-after" "$@"
  settle
}
# Every file of the launcher's folder with its digest, but the workspace.
folder_digest() {  # DIR
  (cd "$1" && find . -path ./.launcher-update -prune -o -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum)
}
# The game's files and its state (the rest of .update is the game check's own).
game_digest() {
  (cd "$game" && { find . -path ./.update -prune -o -type f -print; echo ./.update/state.json; } | LC_ALL=C sort |
     xargs -d '\n' sha256sum)
}
# The launcher's folder holds exactly PACKAGE's files and the player's two.
holds_package() {  # PACKAGE_DIR
  [[ $(folder_digest "$1") == "$(folder_digest "$lroot" | grep -v -e ' ./launcher-config.json$' \
    -e ' ./launcher-install-root.txt$')" ]]
}
# The launcher operations' phases and results, for a failure's reader.
operations() {
  python3 - "$lroot" <<'PY'
import glob, json, os, sys
for path in glob.glob(os.path.join(sys.argv[1], ".launcher-update", "journal", "*.json")):
    operation = json.load(open(path, encoding="utf-8"))
    print(operation["journal"]["state"], operation["result"])
PY
}
doctor_version() { wine "$lroot/kaldo-doctor.exe" version </dev/null 2>/dev/null | tr -d '\r'; }
# The launcher operation of BUILD_ID: "<phase> <exit code>".
launcher_operation() {  # BUILD_ID
  python3 - "$lroot" "$1" <<'PY'
import base64, glob, json, os, sys
root, build_id = sys.argv[1:3]
for path in glob.glob(os.path.join(root, ".launcher-update", "journal", "*.json")):
    operation = json.load(open(path, encoding="utf-8"))
    payload = operation["request"]["target_manifest_envelope"]["payload_base64url"]
    if json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))["build_id"] == build_id:
        print(operation["journal"]["state"], (operation["result"] or {}).get("exit_code"))
PY
}

phase "launcher 1.0.0 installs the game"
session install title=准备下载 text=launcher-version:启动器版本\ 1.0.0 click=download closed
for _ in $(seq 1 300); do [[ -f $game/.update/state.json ]] && break; sleep 0.1; done
e2e_installed_is demo-1.0.0 COMPLETED demo-1.0.0 || fail "the game was not installed"
for _ in $(seq 1 150); do pgrep -f "$tag.Game.Kaldo\.exe" >/dev/null || break; sleep 0.1; done
config_before=$(sha256sum <"$lroot/launcher-config.json")
setting_before=$(sha256sum <"$lroot/launcher-install-root.txt")
game_before=$(game_digest)

phase "launcher 1.1.0 is published: the next start updates the launcher"
publish_launcher 1.1.0
self_update to-1.1.0 title=已是最新版本 text=launcher-version:启动器版本\ 1.1.0 shot=01-updated-to-1.1.0 close
holds_package "$work/package-1.1.0" || fail "the launcher's folder is not exactly launcher 1.1.0"
[[ $(doctor_version) == "launcher version: 1.1.0" ]] || fail "kaldo-doctor says: $(doctor_version)"
[[ $(sha256sum <"$lroot/launcher-config.json") == "$config_before" ]] || fail "launcher-config.json changed"
[[ $(sha256sum <"$lroot/launcher-install-root.txt") == "$setting_before" ]] || fail "the install-root setting changed"
[[ $(game_digest) == "$game_before" ]] || fail "the game's files or state changed"
[[ $(launcher_operation launcher-1.1.0) == "COMPLETED 0" ]] || fail "operation: $(launcher_operation launcher-1.1.0)"
echo "updated to 1.1.0; the game and the player's files untouched"

phase "a 1.2.0 that exits at once goes back to 1.1.0 and is never tried again"
publish_launcher 1.2.0
self_update to-1.2.0 title=已是最新版本 text=launcher-version:启动器版本\ 1.1.0 close
holds_package "$work/package-1.1.0" || fail "1.1.0 is not back whole"
[[ $(launcher_operation launcher-1.2.0) == "ROLLED_BACK 20" ]] || fail "operation: $(launcher_operation launcher-1.2.0)"
grep -q '"launcher-1.2.0"' "$lroot/.launcher-update/failed-builds.json" || fail "1.2.0 is not recorded as failed"
session not-again title=已是最新版本 never=正在更新启动器 close
settle
[[ $(launcher_operation launcher-1.2.0 | wc -l) == 1 ]] || fail "1.2.0 was tried again"

phase "1.2.1 is taken"
publish_launcher 1.2.1
self_update to-1.2.1 title=已是最新版本 text=launcher-version:启动器版本\ 1.2.1 close
holds_package "$work/package-1.2.1" || fail "the launcher's folder is not exactly launcher 1.2.1 (only-1.1.0.txt must be gone)"
[[ $(game_digest) == "$game_before" ]] || fail "the game's files or state changed"

phase "refusals leave the launcher as it is and the game's check goes on"
python3 "$root/tools/make-release-key.py" "$work/other-key" >"$work/other-key.txt" || fail "make-release-key.py failed"
other_id=$(sed -n 's/^  -DKALDO_RELEASE_KEY_ID=//p' "$work/other-key.txt")
signed_release lower 1.1.5 "$work/package-1.2.1"
signed_release equal 1.2.1 "$work/package-1.2.1"
signed_release untrusted 1.3.0 "$work/package-1.2.1" "$work/other-key/$other_id-private-key.pem" "$other_id"
signed_release escape 1.3.1 "$work/package-1.2.1" "$dev_key" "$key_id" "../outside.txt=text:escaped"
signed_release linked 1.3.2 "$work/package-1.2.1" "$dev_key" "$key_id" "ui/new-in-1.3.2.txt=text:new"
before=$(folder_digest "$lroot")
for name in lower equal untrusted escape; do
  publish_launcher "$name"
  session "refused-$name" title=已是最新版本 text=launcher-version:启动器版本\ 1.2.1 never=正在更新启动器 close
  settle
  [[ $(folder_digest "$lroot") == "$before" ]] || fail "$name: the launcher's folder changed"
  [[ ! -e $work/outside.txt ]] || fail "$name: a file was written outside the launcher's folder"
done
grep -q "not newer than this launcher 1.2.1" "$work/diagnostic.log" || fail "no log line names the version refusal"
# The page folder behind a link: the update program refuses to write
# through it, records the build and starts the launcher that is there.
mv "$lroot/ui" "$work/ui-linked"
ln -s "$work/ui-linked" "$lroot/ui"
publish_launcher linked
self_update refused-linked title=已是最新版本 text=launcher-version:启动器版本\ 1.2.1 close
[[ -L $lroot/ui && ! -e $work/ui-linked/new-in-1.3.2.txt ]] || fail "linked: a file was written behind the link"
grep -q '"launcher-linked"' "$lroot/.launcher-update/failed-builds.json" || fail "linked: not recorded as failed"
rm "$lroot/ui"
mv "$work/ui-linked" "$lroot/ui"
holds_package "$work/package-1.2.1" || fail "linked: the launcher's files changed"
unpublish_launcher

phase "the update program killed at random points of the launcher's apply ($trials trials)"
# Each trial starts from launcher 1.1.0 in the folder, 1.2.1 published.
declare -A outcomes=()
for trial in $(seq 1 "$trials"); do
  rm -rf "$lroot/.launcher-update"
  find "$lroot" -mindepth 1 -maxdepth 1 ! -name launcher-config.json ! -name launcher-install-root.txt \
    -exec rm -rf {} +
  cp -r "$work/package-1.1.0/." "$lroot/"
  publish_launcher 1.2.1
  e2e_start_launcher "trial-$trial"
  # The page's first load starts the check; it stays open until the launcher closes.
  NODE_PATH=$node_modules node "$root/tests/e2e/lifecycle_driver.js" "$url" "$shots" "trial-$trial-start" \
    title=正在更新启动器 closed >/dev/null 2>&1 &
  page_driver=$!
  pid=""
  for _ in $(seq 1 600); do pid=$(helper_pids | head -1); [[ -n $pid ]] && break; sleep 0.05; done
  [[ -n $pid ]] || fail "trial $trial: the update program did not start; processes: $(pgrep -af "$tag" | head)"
  # The apply begins once the launcher that asked has ended: a random point
  # of the next half second covers its validation, moves, state and the start
  # of the new launcher.
  for _ in $(seq 1 600); do kill -0 "$launcher" 2>/dev/null || break; sleep 0.02; done
  sleep "$(python3 -c 'import random; print(random.uniform(0, 0.5))')"
  kill -9 "$pid" 2>/dev/null
  unpublish_launcher
  kill "$page_driver" 2>/dev/null
  wait "$page_driver" 2>/dev/null
  for other in $(launcher_pids) $(helper_pids); do kill -9 "$other" 2>/dev/null; done
  wait "$launcher" 2>/dev/null
  launcher=""
  settle
  killed_at=$(python3 - "$lroot" <<'PY'
import glob, json, os, sys
phases = [json.load(open(p, encoding="utf-8"))["journal"]["state"]
          for p in glob.glob(os.path.join(sys.argv[1], ".launcher-update", "journal", "*.json"))]
print(phases[0] if phases else "NONE")
PY
)
  [[ -f $lroot/KaldoLauncher.exe ]] || fail "trial $trial: no KaldoLauncher.exe left (killed at $killed_at)"
  # Whatever launcher is there: it repairs (closes, and the update program
  # starts the launcher it leaves whole) or runs.
  rm -f "$work/url.txt"
  wine "$lroot/KaldoLauncher.exe" </dev/null >>"$work/launcher.log" 2>&1 &
  launcher=$!
  for _ in $(seq 1 900); do [[ -s $work/url.txt ]] && break; sleep 0.1; done
  [[ -s $work/url.txt ]] ||
    fail "trial $trial (killed at $killed_at): no launcher opened its page; operations: $(operations)"
  url=$(cat "$work/url.txt")
  seen=closed
  for _ in 1 2; do
    [[ $seen == closed ]] || break
    NODE_PATH=$node_modules node "$root/tests/e2e/lifecycle_driver.js" "$url" "$shots" "trial-$trial" \
      either=已是最新版本 print=launcher-version close >"$work/trial.out" 2>&1 ||
      fail "trial $trial (killed at $killed_at): the page did not settle: $(tail -3 "$work/trial.out")"
    seen=$(grep -E ': (closed|title)$' "$work/trial.out" | tail -1 | sed 's/.*: //')
    if [[ $seen == closed ]]; then
      rm -f "$work/url.txt"
      wait_page "trial-$trial"
    fi
  done
  [[ $seen == title ]] || fail "trial $trial: no launcher settled"
  settle
  if holds_package "$work/package-1.1.0"; then whole=1.1.0; elif holds_package "$work/package-1.2.1"; then whole=1.2.1
  else fail "trial $trial (killed at $killed_at): the folder holds no whole launcher build"; fi
  shown=$(sed -n 's/.*: launcher-version=//p' "$work/trial.out")
  [[ $shown == "启动器版本 $whole" ]] || fail "trial $trial: the running launcher says \"$shown\", the folder holds $whole"
  pending=$(python3 - "$lroot" <<'PY'
import glob, json, os, sys
print(sum(json.load(open(p, encoding="utf-8"))["journal"]["state"] in ("APPLYING", "ROLLING_BACK", "ROLLBACK_FAILED")
          for p in glob.glob(os.path.join(sys.argv[1], ".launcher-update", "journal", "*.json"))))
PY
)
  [[ $pending == 0 ]] || fail "trial $trial: the operation was not repaired"
  outcomes[$killed_at→$whole]=$((${outcomes[$killed_at→$whole]:-0} + 1))
done
for outcome in "${!outcomes[@]}"; do echo "killed at $outcome: ${outcomes[$outcome]}"; done
echo "screenshots: $shots"
echo "1 passed, 0 failed"
