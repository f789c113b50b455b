#!/usr/bin/env bash
# The player's commands through the real page: the real KaldoLauncher.exe
# under Wine with its browser view, the development release server and
# headless Chromium. With an installed fixture, the page's shortcut button
# must show the success text (the shortcut is removed again afterwards), and
# the uninstall button, with the real confirmation box answered "Yes" through
# the X display (xdotool), must leave the install directory empty and the
# page in "游戏已卸载".
#
#   commands_e2e.sh BUILD_DIR RELEASE_KEY_ID DEVELOPMENT_KEY_ID
#
# Runs inside a Wine session (scripts/wine-session.sh). Exit 77 = skipped,
# with the reason printed.
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
e2e_init "$@"
version=3.4.5
e2e_require
e2e_work kaldo-e2e
locker=""
e2e_on_cleanup 'if [[ -n $locker ]]; then touch "$work/unlock"; wait "$locker" 2>/dev/null; fi'

python3 "$root/tests/e2e/make_build_release.py" "$work/release" "$dev_key" \
  "$key_id" build-e2e "$version" || fail "cannot make the release"
e2e_start_server "$work/release" --exit-after 300
e2e_launcher_folder

command -v xdotool >/dev/null || skip "xdotool is not installed"

# An installed build older than the served one.
python3 - "$work/Game" <<'PY'
import hashlib, json, os, sys
root = sys.argv[1]
game = b"installed game"
os.makedirs(os.path.join(root, ".update"), exist_ok=True)
open(os.path.join(root, ".kaldo-install-root"), "wb").write(b"KALDO_INSTALL_ROOT_V1\n")
open(os.path.join(root, "Kaldo.exe"), "wb").write(game)
state = {"schema_version": 1, "build_id": "build-old", "app_version": "1.0.0", "entrypoint": "Kaldo.exe",
         "files": [{"relative_path": "Kaldo.exe", "size_bytes": len(game), "sha256": hashlib.sha256(game).hexdigest()}]}
open(os.path.join(root, ".update", "state.json"), "w").write(json.dumps(state))
PY

# The shortcut goes to the prefix's desktop, which the launcher tests share:
# hold their lock, and keep whatever shortcut was there.
lock_exe=$build/bin/kaldo-test-desktop-lock.exe
[[ -f $lock_exe ]] || fail "kaldo-test-desktop-lock.exe was not built"
wine "$lock_exe" "$(winepath -w "$work" 2>/dev/null)\\locked" "$(winepath -w "$work" 2>/dev/null)\\unlock" \
  </dev/null >/dev/null 2>&1 &
locker=$!
for _ in $(seq 1 1200); do [[ -e $work/locked ]] && break; sleep 0.1; done
[[ -e $work/locked ]] || fail "the desktop lock was not taken"
desktop="$WINEPREFIX/drive_c/users/$(id -un)/Desktop"
shortcut="$desktop/卡朵.lnk"
if [[ -e $shortcut ]]; then cp -p "$shortcut" "$work/shortcut.before"; fi
restore_shortcut() {
  if [[ -e $work/shortcut.before ]]; then cp -p "$work/shortcut.before" "$shortcut"; else rm -f "$shortcut"; fi
}

e2e_start_launcher

answer_confirmation "$(basename "$work").launcher.KaldoLauncher\.exe" "$work/answer.log" &
answerer=$!

NODE_PATH=$node_modules node "$root/tests/e2e/commands_driver.js" "$url" "$build/e2e"
driver_status=$?
kill "$answerer" 2>/dev/null
wait "$answerer" 2>/dev/null
shortcut_made=no
[[ -e $shortcut ]] && shortcut_made=yes
restore_shortcut
cat "$work/answer.log" 2>/dev/null
[[ $driver_status -eq 0 ]] || fail "the page did not show the expected results"
[[ $shortcut_made == yes ]] || fail "no shortcut on the desktop after the page reported success"
[[ -d $work/Game ]] || fail "the install directory itself was removed"
[[ -z $(ls -A "$work/Game") ]] || fail "the install directory is not empty: $(ls -A "$work/Game")"

e2e_expect_launcher_exit
echo "1 passed, 0 failed"
