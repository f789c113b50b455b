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
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
key_id=$2
development_key_id=$3
version=3.4.5

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

exe=$build/bin/KaldoLauncher.exe
server_py=$root/tools/release-server/release_server.py
node_modules=$root/tests/ui/node_modules
[[ -f $exe ]] || fail "KaldoLauncher.exe was not built"
[[ $key_id == "$development_key_id" ]] || skip "this build trusts another release key than the development key"
[[ -f $root/ui/index.html ]] || skip "the page (ui/index.html) is not in the tree"
[[ -f $server_py ]] || skip "the development release server is not in the tree"
if [[ ! -d $node_modules/playwright-core && -f $root/tests/ui/package-lock.json ]]; then
  (cd "$root/tests/ui" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund >/dev/null 2>&1)
fi
[[ -d $node_modules/playwright-core ]] || skip "playwright-core is not installed in tests/ui (npm ci failed)"
command -v chromium >/dev/null || skip "chromium is not installed"
python3 -c 'import cryptography' 2>/dev/null || skip "python3 cryptography is not installed"

work=$(mktemp -d "$WINEPREFIX/drive_c/kaldo-e2e.XXXXXX")
server=""
launcher=""
locker=""
cleanup() {
  [[ -n $launcher ]] && kill "$launcher" 2>/dev/null
  if [[ -n $locker ]]; then touch "$work/unlock"; wait "$locker" 2>/dev/null; fi
  [[ -n $server ]] && kill "$server" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

python3 "$root/tests/e2e/make_release.py" "$work/release" "$root/keys/development/development-private-key.pem" \
  "$key_id" build-e2e "$version" || fail "cannot make the release"
python3 "$server_py" "$work/release" --port 0 --port-file "$work/port" --quiet --exit-after 300 \
  >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 1 100); do [[ -s $work/port ]] && break; sleep 0.1; done
[[ -s $work/port ]] || fail "the release server did not start: $(cat "$work/server.log")"
port=$(cat "$work/port")

mkdir -p "$work/launcher" "$work/Game"
cp "$exe" "$work/launcher/"
cp -r "$root/ui" "$work/launcher/ui"
game_root=$(winepath -w "$work/Game" 2>/dev/null)
python3 - "$work/launcher/launcher-config.json" "http://127.0.0.1:$port" "$game_root" <<'PY'
import json, sys
path, base_url, install_root = sys.argv[1:4]
config = {"schema_version": 1, "base_url": base_url, "channel": "stable", "install_root": install_root,
          "trusted_key_id": "", "trusted_public_key_path": "", "entrypoint_override": "",
          "allow_http_localhost": True}
with open(path, "w", encoding="utf-8") as f:
    json.dump(config, f, ensure_ascii=False)
PY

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

printf '#!/bin/sh\nprintf "%%s" "$1" > "%s/url.txt"\n' "$work" >"$work/open_page.sh"
chmod +x "$work/open_page.sh"
export KALDO_PAGE_BROWSER
KALDO_PAGE_BROWSER=$(winepath -w "$work/open_page.sh" 2>/dev/null)

wine "$work/launcher/KaldoLauncher.exe" </dev/null >"$work/launcher.log" 2>&1 &
launcher=$!
for _ in $(seq 1 300); do [[ -s $work/url.txt ]] && break; sleep 0.1; done
[[ -s $work/url.txt ]] || fail "the launcher did not open its page"
url=$(cat "$work/url.txt")

# Answers the confirmation box "Yes" as a person would: focus it on the X
# display and press its Yes key. Writes what it found to answer.log.
launcher_boxes() {
  local pid
  for pid in $(pgrep -f "$(basename "$work").launcher.KaldoLauncher\.exe"); do
    xdotool search --all --pid "$pid" --name '^彻底卸载卡朵游戏$' 2>/dev/null
  done
}
answer_confirmation() {
  local window=""
  for _ in $(seq 1 300); do
    # Only the launcher's own box: test programs running beside this one
    # show boxes of the same caption.
    window=$(launcher_boxes | head -1)
    [[ -n $window ]] && break
    sleep 0.1
  done
  [[ -n $window ]] || { echo "no confirmation box" >"$work/answer.log"; return; }
  sleep 0.5
  # Other test programs on the same display may take the focus away between
  # the two steps: press again until the box has gone.
  local attempt
  for attempt in $(seq 1 40); do
    xdotool windowfocus --sync "$window" 2>>"$work/answer.log"
    # Only into the box: a stray key could answer another test's dialog.
    if [[ $(xdotool getwindowfocus 2>/dev/null) == "$window" ]]; then
      xdotool key --clearmodifiers y 2>>"$work/answer.log"
    fi
    sleep 0.5
    if [[ -z $(launcher_boxes) ]]; then
      echo "answered $window (attempt $attempt)" >>"$work/answer.log"
      return
    fi
  done
  echo "the box did not take the answer" >>"$work/answer.log"
}
answer_confirmation &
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

for _ in $(seq 1 300); do
  if ! kill -0 "$launcher" 2>/dev/null; then wait "$launcher"; status=$?; launcher=""; break; fi
  sleep 0.1
done
[[ -z $launcher ]] || fail "the launcher did not exit after the page's close command"
[[ $status -eq 0 ]] || fail "the launcher exited with $status"
echo "1 passed, 0 failed"
