#!/usr/bin/env bash
# The demo: two releases of the demo game (1.0.0 and 1.1.0) made with
# tools/make-release.py, the development release server on
# http://127.0.0.1:8765 serving the older one, and KaldoLauncher.exe under
# Wine against it, its page in Chromium.
#
#   bash scripts/demo.sh [BUILD_DIR]
#
# With a display the launcher is shown there and the script waits for Enter
# to publish the newer build, then for Enter to stop. Without one it runs
# under Xvfb, publishes the newer build after a while and saves screenshots
# of the screen before and after in BUILD_DIR/demo/screenshots (nothing is
# clicked on the page there).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" >/dev/null
cmake --build "$build" --parallel "$(nproc)"

demo=$build/demo
rm -rf "$demo"
mkdir -p "$demo/served" "$demo/screenshots"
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

python3 "$root/tools/release-server/release_server.py" "$demo/served" --port 8765 --exit-after 7200 --quiet \
  >"$demo/server.log" 2>&1 &
server=$!
user_display=${DISPLAY:-}
# shellcheck source=wine-session.sh
source "$root/scripts/wine-session.sh" "$build"
cleanup() {
  kill "$server" 2>/dev/null || true
  kaldo_wine_session_stop
}
trap cleanup EXIT
[[ -n $user_display ]] && export DISPLAY=$user_display

shot() {
  [[ -n $user_display ]] && return 0
  import -window root "$demo/screenshots/$1.png" && echo "screenshot: $demo/screenshots/$1.png"
}

launcher=$build/bin/KaldoLauncher.exe
if [[ ! -f $launcher ]]; then
  echo "KaldoLauncher.exe is not built in $build/bin; the releases and the server are ready:"
  echo "  server  http://127.0.0.1:8765 (log $demo/server.log), serving $demo/served"
  echo "  releases $demo/release-1.0.0 and $demo/release-1.1.0"
  if [[ -t 0 ]]; then read -r -p "Press Enter to stop the server " _; fi
  exit 1
fi
# The page opens in Chromium (as root it needs --no-sandbox), on the display
# or on Xvfb where the screenshots see it.
cat >"$demo/browser.sh" <<SCRIPT
#!/bin/sh
exec /usr/bin/chromium --no-sandbox --no-first-run --disable-gpu --disable-sync --disable-features=Translate \\
  --test-type --window-size=1000,700 \\
  --user-data-dir='$demo/profile' --app="\$1" >'$demo/browser.log' 2>&1
SCRIPT
chmod +x "$demo/browser.sh"
export KALDO_PAGE_BROWSER="Z:${demo//\//\\}\\browser.sh"
wine "$launcher" </dev/null >"$demo/launcher.log" 2>&1 &
if [[ -n $user_display ]]; then
  read -r -p "Install and start 1.0.0 in the launcher, then press Enter to publish 1.1.0 " _
  publish 1.1.0
  read -r -p "Check for the update in the launcher and install it; press Enter to stop " _
else
  sleep 15; shot 1-first-check
  sleep 30; shot 2-after-install
  publish 1.1.0
  sleep 30; shot 3-update-offered
fi
