#!/usr/bin/env bash
# The demo: two releases of the demo game (1.0.0 and 1.1.0) made with
# tools/make-release.py, the development release server on
# http://127.0.0.1:8765 serving the older one, and KaldoLauncher.exe under
# Wine against it, its page in Chromium.
#
#   bash scripts/demo.sh [--https] [BUILD_DIR]
#
# With a display the launcher is shown there and the script waits for Enter
# to publish the newer build, then for Enter to stop. Without one it runs
# under Xvfb with the page in headless Chromium and walks through the first
# install, the start of the game, the update to the newer build and the
# uninstall by driving the page (tests/e2e/cycle_driver.js), saving a
# numbered screenshot of every step in BUILD_DIR/demo/screenshots and
# printing where they are. After every step it checks the page's settled
# state and the build state.json names (tests/e2e/demo_steps.js); a step
# that did not get there ends the demo with exit 1, naming the step and what
# the page showed.
#
# --https runs the production path instead: a test certificate authority made
# for the run (its root added to the demo prefix's Root store and removed on
# exit), the release server over https on https://localhost:8765 without
# allow_http_localhost, and nginx (nginx-light) as the storage host behind the
# file endpoint's redirect. It always runs headless (the launcher shown on a
# display reads the sample http configuration of build/bin).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
https=0
if [[ ${1:-} == --https ]]; then
  https=1
  shift
fi
build=${1:-$root/build}

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
  -DKALDO_ALLOW_DEVELOPMENT_KEY=ON >/dev/null
cmake --build "$build" --parallel "$(nproc)"

demo=$build/demo
rm -rf "$demo"
mkdir -p "$demo/served" "$demo/screenshots"

user_display=${DISPLAY:-}
if ((https)) && [[ -n $user_display ]]; then
  echo "--https runs headless: the launcher shown on a display reads the http configuration of build/bin"
  user_display=""
fi
# shellcheck source=wine-session.sh
source "$root/scripts/wine-session.sh" "$build"
# shellcheck source=../tests/e2e/lib.sh
source "$root/tests/e2e/lib.sh"
server=""
cleanup() {
  [[ -z $server ]] || kill "$server" 2>/dev/null || true
  local command
  for command in "${e2e_cleanups[@]}"; do eval "$command" || true; done
  kaldo_wine_session_stop
}
trap cleanup EXIT
# Made inside the session: make-release.py asks the update program under
# the build's Wine prefix, whose server the session keeps.
key_dir=$root/keys/development
for version in 1.0.0 1.1.0; do
  game=$demo/game-$version
  mkdir -p "$game/data"
  cp "$build/bin/kaldo-demo-game-$version.exe" "$game/Kaldo.exe"
  printf 'Kaldo demo data %s\n' "$version" >"$game/data/readme.txt"
  [[ $version == 1.1.0 ]] && printf 'A level that came with 1.1.0\n' >"$game/data/level2.txt"
  python3 "$root/tools/make-release.py" --game-dir "$game" --update-program "$build/bin/UpdateHelper.exe" \
    --build-id "demo-$version" --app-version "$version" --entrypoint Kaldo.exe \
    --key "$key_dir/development-private-key.pem" --key-id kaldo-development-key-000001 \
    --output "$demo/release-$version"
done
publish() {  # the server re-reads the release folder on every request
  rm -rf "$demo/served/stable.new"
  cp -r "$demo/release-$1/stable" "$demo/served/stable.new"
  rm -rf "$demo/served/stable"
  mv "$demo/served/stable.new" "$demo/served/stable"
  echo "published $1"
}
publish 1.0.0
[[ -n $user_display ]] && export DISPLAY=$user_display

# One count for the demo's and the page driver's screenshots: numbered in the order taken.
export KALDO_SHOT_SEQUENCE=$demo/screenshots/.count

server_args=()
base_url=http://127.0.0.1
if ((https)); then
  work=$demo
  e2e_https_storage 0 "$demo/release-1.0.0" "$demo/release-1.1.0"
  echo "the test root is trusted in $WINEPREFIX until the demo ends; nginx logs to $storage_log/access.log"
  server_args=("${https_server_args[@]}")
  base_url=$e2e_base_url
fi
# The launcher of build/bin is configured for port 8765; the headless demo
# writes its own configuration and takes any free port, so that it never
# meets another server on this machine.
port=8765
[[ -n $user_display ]] || port=0
python3 "$root/tools/release-server/release_server.py" "$demo/served" --port "$port" --port-file "$demo/port" \
  --exit-after 7200 --quiet "${server_args[@]}" >"$demo/server.log" 2>&1 &
server=$!
# Only a server that answers is ours: a busy port ends the demo here.
for _ in $(seq 1 100); do [[ -s $demo/port ]] && break; kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
[[ -s $demo/port ]] && kill -0 "$server" 2>/dev/null || {
  echo "the release server did not start on port $port: $(cat "$demo/server.log")"
  exit 1
}
origin=$base_url:$(cat "$demo/port")
# -k: this only proves that the server answers; the launcher checks the certificate.
curl -sk -o /dev/null --max-time 10 "$origin/software-update/v1/latest" ||
  { echo "the release server at $origin does not answer"; exit 1; }
echo "release server: $origin"

shot() {
  [[ -n $user_display ]] && return 0
  local count name
  count=$(($(cat "$KALDO_SHOT_SEQUENCE" 2>/dev/null || echo 0) + 1))
  echo "$count" >"$KALDO_SHOT_SEQUENCE"
  name=$(printf '%02d-%s' "$count" "$1")
  import -window root "$demo/screenshots/$name.png" && echo "screenshot: $demo/screenshots/$name.png"
}

launcher=$build/bin/KaldoLauncher.exe
if [[ ! -f $launcher ]]; then
  echo "KaldoLauncher.exe is not built in $build/bin; the releases and the server are ready:"
  echo "  server  $origin (log $demo/server.log), serving $demo/served"
  echo "  releases $demo/release-1.0.0 and $demo/release-1.1.0"
  if [[ -t 0 ]]; then read -r -p "Press Enter to stop the server " _; fi
  exit 1
fi
if [[ -n $user_display ]]; then
  # The page opens in Chromium (as root it needs --no-sandbox) on the display.
  cat >"$demo/browser.sh" <<SCRIPT
#!/bin/sh
exec /usr/bin/chromium --no-sandbox --no-first-run --no-default-browser-check --disable-gpu --disable-sync \\
  --lang=zh-CN --accept-lang=zh-CN --disable-features=Translate --test-type --window-size=1000,700 \\
  --user-data-dir='$demo/profile' --app="\$1" >'$demo/browser.log' 2>&1
SCRIPT
  chmod +x "$demo/browser.sh"
  export KALDO_PAGE_BROWSER="Z:${demo//\//\\}\\browser.sh"
  wine "$launcher" </dev/null >"$demo/launcher.log" 2>&1 &
  read -r -p "Install and start 1.0.0 in the launcher, then press Enter to publish 1.1.0 " _
  publish 1.1.0
  read -r -p "Check for the update in the launcher and install it; press Enter to stop " _
  exit 0
fi

# Headless: a launcher of its own on C: (the hand-off accepts only a launcher
# on a local fixed disk) with a fresh install root, the page in headless
# Chromium driven step by step; the game windows are shot on the Xvfb screen.
(cd "$root/tests/ui" && [[ -d node_modules/playwright-core ]] ||
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund >/dev/null)
place=$WINEPREFIX/drive_c/kaldo-demo
rm -rf "$place"
mkdir -p "$place/launcher" "$place/Game"
cp "$launcher" "$place/launcher/"
cp -r "$root/ui" "$place/launcher/ui"
python3 - "$place/launcher/launcher-config.json" 'C:\kaldo-demo\Game' "$origin" <<'PY'
import json, sys
config = {"schema_version": 1, "base_url": sys.argv[3], "channel": "stable",
          "install_root": sys.argv[2], "trusted_key_id": "", "trusted_public_key_path": "",
          "entrypoint_override": "", "allow_http_localhost": sys.argv[3].startswith("http:")}
json.dump(config, open(sys.argv[1], "w", encoding="utf-8"))
PY
# Run by the page driver after it started the game: the update waits for the
# game to end (a running game keeps its files from being replaced).
cat >"$demo/publish.sh" <<SCRIPT
#!/usr/bin/env bash
set -e
for _ in \$(seq 1 300); do [[ -e '$demo/game-seen' ]] && break; sleep 0.1; done
[[ -e '$demo/game-seen' ]] || { echo "the game did not start"; exit 1; }
for _ in \$(seq 1 300); do pgrep -f 'kaldo-demo.Game.Kaldo\\.exe' >/dev/null || break; sleep 0.1; done
if pgrep -f 'kaldo-demo.Game.Kaldo\\.exe' >/dev/null; then echo "the game did not end"; exit 1; fi
echo "the game has ended"
rm -rf '$demo/served/stable.new'
cp -r '$demo/release-1.1.0/stable' '$demo/served/stable.new'
rm -rf '$demo/served/stable'
mv '$demo/served/stable.new' '$demo/served/stable'
echo "published 1.1.0"
SCRIPT
printf '#!/bin/sh\nprintf "%%s" "$1" > "%s/url.txt"\n' "$demo" >"$demo/open_page.sh"
chmod +x "$demo/open_page.sh"
export KALDO_PAGE_BROWSER="Z:${demo//\//\\}\\open_page.sh"
# The game shows its window for a while, then ends by itself (a running game
# keeps its files from being updated or removed).
export KALDO_DEMO_GAME_EXIT_AFTER_MS=3000
session() {  # STEP [OUTPUT]
  rm -f "$demo/url.txt"
  wine "$place/launcher/KaldoLauncher.exe" </dev/null >>"$demo/launcher.log" 2>&1 &
  local launcher=$!
  for _ in $(seq 1 300); do [[ -s $demo/url.txt ]] && break; sleep 0.1; done
  [[ -s $demo/url.txt ]] || { echo "the launcher did not open its page"; exit 1; }
  if ! NODE_PATH=$root/tests/ui/node_modules node "$root/tests/e2e/cycle_driver.js" "$(cat "$demo/url.txt")" \
    "$demo/screenshots" "$1" "$demo/publish.sh" | tee "${2:-/dev/null}"; then
    kill "$launcher" 2>/dev/null || true
    echo "the demo stopped at the step $1 (screenshots in $demo/screenshots)"
    return 1
  fi
  wait "$launcher" || true
}
game_shot() {  # NAME: the game's window on the Xvfb screen, once it is up
  for _ in $(seq 1 100); do
    pgrep -f 'kaldo-demo.Game.Kaldo\.exe' >/dev/null && break
    sleep 0.1
  done
  sleep 1
  shot "$1"
  for _ in $(seq 1 100); do
    pgrep -f 'kaldo-demo.Game.Kaldo\.exe' >/dev/null || break
    sleep 0.1
  done
}
wait_for_update_program() {  # the staged update program of the install root ends
  for _ in $(seq 1 1200); do
    pgrep -f 'kaldo-demo.Game.*UpdateHelper\.exe' >/dev/null || return 0
    sleep 0.1
  done
  echo "the update program did not end"
  exit 1
}
check_step() {  # STEP: the page's settled state and state.json after STEP
  session look "$demo/look.txt"
  local page
  page=$(sed -n 's/^page: //p' "$demo/look.txt")
  node "$root/tests/e2e/demo_steps.js" "$1" "$page" "$place/Game/.update/state.json" ||
    { echo "the demo stopped after the step $1 (screenshots in $demo/screenshots)"; exit 1; }
}
session install
wait_for_update_program
game_shot game-1.0.0-started-after-install
check_step install
# Notes that the game the page starts is running, for publish.sh.
rm -f "$demo/game-seen"
(for _ in $(seq 1 600); do
  pgrep -f 'kaldo-demo.Game.Kaldo\.exe' >/dev/null && { touch "$demo/game-seen"; break; }
  sleep 0.1
done) &
session start-and-update
wait_for_update_program
game_shot game-1.1.0-started-after-update
check_step update
# Without errexit: its searches fail until the box is there.
(set +e +o pipefail; answer_confirmation 'kaldo-demo.launcher.KaldoLauncher\.exe' "$demo/answer.log") &
answerer=$!
session uninstall || { cat "$demo/answer.log" 2>/dev/null; exit 1; }
kill "$answerer" 2>/dev/null || true
cat "$demo/answer.log" 2>/dev/null || true
check_step uninstall
((https)) && echo "storage requests: $(e2e_storage_connections 0)"
echo "screenshots of every step: $demo/screenshots"
