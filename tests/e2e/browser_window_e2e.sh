#!/usr/bin/env bash
# The page's window ends with the launcher, in the real flow: the real
# KaldoLauncher.exe and UpdateHelper.exe with releases of the demo game, and
# as the page's browser a small Windows browser with a real window and a
# helper process of its own that does not end with it (kaldo_page_browser.exe,
# given commands through the page's own command address, as its page would
# send them). After the hand-off of a first install and after the page's ✕,
# no window and no process of that browser is left once the launcher has
# ended; after the hand-off the update program's window (when it stays long
# enough to be seen) and the game's come up only once the browser's is gone. With a browser the launcher
# did not start (headless Chromium, handed the address by a script) the page
# keeps the hand-off notice and the closed notice, in its own styles, and a
# page of another 127.0.0.1 port in that browser, which embeds the event
# stream and posts a command with the player's cookie, takes neither the
# stream nor the launcher.
#
#   browser_window_e2e.sh BUILD_DIR RELEASE_KEY_ID DEVELOPMENT_KEY_ID [SCREENSHOT_DIR]
#
# Runs inside a Wine session (scripts/wine-session.sh). Exit 77 = skipped,
# with the reason printed.
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
e2e_init "$@"
shots=${4:-$build/e2e/browser-window}
for program in KaldoLauncher.exe UpdateHelper.exe kaldo_page_browser.exe kaldo-demo-game-1.0.0.exe \
               kaldo-demo-game-1.1.0.exe; do
  [[ -f $build/bin/$program ]] || fail "$program was not built"
done
e2e_require xdotool pgrep

e2e_work kaldo-browser-window-e2e
for version in 1.0.0 1.1.0; do
  mkdir -p "$work/game-$version/data"
  cp "$build/bin/kaldo-demo-game-$version.exe" "$work/game-$version/Kaldo.exe"
  printf 'Kaldo demo data %s\n' "$version" >"$work/game-$version/data/readme.txt"
  python3 "$root/tools/make-release.py" --game-dir "$work/game-$version" --update-program "$build/bin/UpdateHelper.exe" \
    --build-id "demo-$version" --app-version "$version" --entrypoint Kaldo.exe --key "$dev_key" --key-id "$key_id" \
    --output "$work/release-$version" >/dev/null || fail "cannot make the $version release"
done
mkdir -p "$work/served"
cp -r "$work/release-1.0.0/stable" "$work/served/stable"
e2e_start_server "$work/served" --exit-after 400
e2e_launcher_folder
default_browser=$KALDO_PAGE_BROWSER
export KALDO_DEMO_GAME_EXIT_AFTER_MS=2000
e2e_watch_game_starts

# The launcher's own browser, in the work folder so that its processes carry
# the run's tag.
mkdir -p "$work/browser"
cp "$build/bin/kaldo_page_browser.exe" "$work/browser/"
report=$work/browser/report.txt
own_browser=$(winepath -w "$work/browser/kaldo_page_browser.exe" 2>/dev/null)
export KALDO_PAGE_BROWSER_REPORT
KALDO_PAGE_BROWSER_REPORT=$(winepath -w "$report" 2>/dev/null)
browser_pattern="$tag.browser.kaldo_page_browser\.exe"

# Every visible window of the browser, the update program and the game, one
# line "<ms since the epoch> <who>" per sighting, for the rest of the script.
(while :; do
   now=$(($(date +%s%N) / 1000000))
   for who in browser update game; do
     case $who in
       browser) pattern=$browser_pattern ;;
       update) pattern="$tag.Game.\.update.*UpdateHelper\.exe" ;;
       game) pattern="$tag.Game.Kaldo\.exe" ;;
     esac
     for pid in $(pgrep -f "$pattern"); do
       [[ -n $(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -1) ]] && echo "$now $who"
     done
   done >>"$work/windows.log"
   sleep 0.05
 done) &
window_watcher=$!
e2e_on_cleanup 'kill "$window_watcher" 2>/dev/null'
e2e_on_cleanup 'for pid in $(pgrep -f "$browser_pattern"); do kill -KILL "$pid" 2>/dev/null; done'

# Waits until the browser has reported a state event that holds every text given.
wait_state() {  # STEP TEXT...
  local step=$1
  shift
  python3 - "$report" "$@" <<'PY' || fail "$step: the page was not told the state"
import sys, time
report, texts = sys.argv[1], sys.argv[2:]
deadline = time.time() + 120
while time.time() < deadline:
    try:
        lines = open(report, encoding="utf-8").read().splitlines()
    except OSError:
        lines = []
    if any(l.startswith("event ") and '"type":"state"' in l and all(t in l for t in texts) for l in lines):
        sys.exit(0)
    time.sleep(0.1)
sys.exit(1)
PY
}

# Sends COMMAND as the page does: its origin, its cookie, same-origin.
send_command() {  # STEP COMMAND
  python3 - "$report" "$2" <<'PY' || fail "$1: the command $2 was not taken"
import sys, urllib.request
report, command = sys.argv[1:3]
pages = [l.split(" ") for l in open(report, encoding="utf-8").read().splitlines() if l.startswith("page ")]
_, origin, cookie = pages[-1]
request = urllib.request.Request(origin + "/message", data=command.encode(), method="POST", headers={
    "Origin": origin, "Cookie": cookie, "Sec-Fetch-Site": "same-origin", "Content-Type": "text/plain;charset=UTF-8"})
assert urllib.request.urlopen(request, timeout=10).status == 204
PY
}

own_session() {  # STEP: one launcher with its own browser
  rm -f "$report"
  KALDO_PAGE_BROWSER=$own_browser
  wine "$work/launcher/KaldoLauncher.exe" </dev/null >>"$work/launcher.log" 2>&1 &
  launcher=$!
}

# The launcher has ended: nothing of its browser may be left. Wine's own
# side of a process ends a moment after its Windows side.
expect_browser_gone() {  # STEP
  for _ in $(seq 1 50); do
    [[ -z $(pgrep -f "$browser_pattern") ]] && break
    sleep 0.1
  done
  local left
  left=$(pgrep -af "$browser_pattern")
  [[ -z $left ]] || fail "$1: the launcher's browser outlived it: $left"
  [[ $(grep -c '^helper ' "$report") -ge 1 ]] || fail "$1: the browser's helper never ran"
  echo "$1: no process and no window of the launcher's browser is left"
}

echo "== first install, handed off, with the launcher's own browser"
own_session
wait_state install '"mode":"DownloadRequired"' '"showDownload":true'
send_command install startDownload
e2e_expect_launcher_exit install
ended=$(($(date +%s%N) / 1000000))
expect_browser_gone install
e2e_installed_is demo-1.0.0 COMPLETED demo-1.0.0 || fail "the first install is not in place"
e2e_wait_game_start 1
for _ in $(seq 1 100); do grep -q ' game$' "$work/windows.log" && break; sleep 0.1; done
python3 - "$work/windows.log" "$ended" <<'PY' || fail "install: the windows did not follow one another"
import sys
seen = {}
for line in open(sys.argv[1]):
    ms, who = line.split()
    seen.setdefault(who, []).append(int(ms))
ended = int(sys.argv[2])
assert "browser" in seen, "the browser's window was never seen"
assert "game" in seen, "the game's window was never seen"
last_browser, first_game = max(seen["browser"]), min(seen["game"])
assert last_browser < first_game, "the browser's window was still there when the game's came up"
update = seen.get("update")
if update:
    # The update program shows its window once the launcher has ended.
    assert min(update) > last_browser, "the update program's window came up beside the browser's"
print("install: browser window last seen %d ms before the launcher's end was seen; update program window %s; "
      "game window %d ms after the browser's last" % (
          ended - last_browser,
          "seen for %d ms" % (max(update) - min(update)) if update else "too brief to be seen",
          first_game - last_browser))
PY

echo "== the page's ✕ with the launcher's own browser"
e2e_wait_game_end
own_session
wait_state close '"mode":"Ready"'
send_command close close
e2e_expect_launcher_exit close
expect_browser_gone close

# Chromium, which the launcher did not start, stays with the page's notices.
echo "== an update handed off in a browser the launcher did not start"
KALDO_PAGE_BROWSER=$default_browser
rm -rf "$work/served/stable.new"
cp -r "$work/release-1.1.0/stable" "$work/served/stable.new"
rm -rf "$work/served/stable"
mv "$work/served/stable.new" "$work/served/stable"
e2e_start_launcher update
NODE_PATH=$node_modules node "$root/tests/e2e/lifecycle_driver.js" "$url" "$shots" update \
  title=发现新版本 click=update closed styled shot=handed-off-notice || fail "update: the page's notice"
e2e_expect_launcher_exit update
e2e_installed_is demo-1.1.0 COMPLETED demo-1.1.0 || fail "the update is not in place"

echo "== the page's ✕ in a browser the launcher did not start"
e2e_wait_game_end
e2e_start_launcher closed
NODE_PATH=$node_modules node "$root/tests/e2e/lifecycle_driver.js" "$url" "$shots" closed \
  title=已是最新版本 foreign close styled shot=closed-notice || fail "closed: the page's notice"
e2e_expect_launcher_exit closed

echo "screenshots: $shots"
echo "1 passed, 0 failed"
