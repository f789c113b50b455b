#!/usr/bin/env bash
# The real KaldoLauncher.exe under Wine with its browser view, the
# development release server and headless Chromium as the page's browser:
# the page must reach "准备下载" with the served build's version, and the
# page's close button must end the launcher with exit code 0.
#
#   launcher_e2e.sh BUILD_DIR RELEASE_KEY_ID DEVELOPMENT_KEY_ID
#
# Runs inside a Wine session (scripts/wine-session.sh). Exit 77 = skipped,
# with the reason printed. KALDO_E2E_LAUNCHER_FOLDER runs the launcher of
# that folder (a player's package) instead of the build's, and
# KALDO_E2E_SIGNING_KEY signs the release with that private key for a
# launcher that trusts RELEASE_KEY_ID.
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
signing_key=${KALDO_E2E_SIGNING_KEY:-$root/keys/development/development-private-key.pem}
[[ -n ${KALDO_E2E_SIGNING_KEY:-} || $key_id == "$development_key_id" ]] ||
  skip "this build trusts another release key than the development key"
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
cleanup() {
  [[ -n $launcher ]] && kill "$launcher" 2>/dev/null
  [[ -n $server ]] && kill "$server" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

python3 "$root/tests/e2e/make_release.py" "$work/release" "$signing_key" \
  "$key_id" build-e2e "$version" || fail "cannot make the release"
python3 "$server_py" "$work/release" --port 0 --port-file "$work/port" --quiet --exit-after 300 \
  >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 1 100); do [[ -s $work/port ]] && break; sleep 0.1; done
[[ -s $work/port ]] || fail "the release server did not start: $(cat "$work/server.log")"
port=$(cat "$work/port")

mkdir -p "$work/Game"
if [[ -n ${KALDO_E2E_LAUNCHER_FOLDER:-} ]]; then
  cp -r "$KALDO_E2E_LAUNCHER_FOLDER" "$work/launcher"
else
  mkdir -p "$work/launcher"
  cp "$exe" "$work/launcher/"
  cp -r "$root/ui" "$work/launcher/ui"
fi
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

# The "browser" only hands the page address to the driver below.
printf '#!/bin/sh\nprintf "%%s" "$1" > "%s/url.txt"\n' "$work" >"$work/open_page.sh"
chmod +x "$work/open_page.sh"
export KALDO_PAGE_BROWSER
KALDO_PAGE_BROWSER=$(winepath -w "$work/open_page.sh" 2>/dev/null)

start_ms=$(date +%s%3N)
wine "$work/launcher/KaldoLauncher.exe" </dev/null >"$work/launcher.log" 2>&1 &
launcher=$!
for _ in $(seq 1 300); do [[ -s $work/url.txt ]] && break; sleep 0.1; done
[[ -s $work/url.txt ]] || fail "the launcher did not open its page"
url_ms=$(($(date +%s%3N) - start_ms))
url=$(cat "$work/url.txt")
echo "page: $url"
echo "startup_to_page_opened_ms=$url_ms (polled every 100 ms)"

NODE_PATH=$node_modules node "$root/tests/e2e/page_driver.js" "$url" "$version" "$start_ms" "$build/e2e" \
  || fail "the page did not reach the expected state"

status=1
for _ in $(seq 1 300); do
  if ! kill -0 "$launcher" 2>/dev/null; then wait "$launcher"; status=$?; launcher=""; break; fi
  sleep 0.1
done
[[ -z $launcher ]] || fail "the launcher did not exit after the page's close command"
[[ $status -eq 0 ]] || fail "the launcher exited with $status"
echo "screenshots: $build/e2e"
echo "1 passed, 0 failed"
