#!/usr/bin/env bash
# A whole download with the real KaldoLauncher.exe under Wine, the
# development release server (paced, so that the page can measure) and
# headless Chromium as the page's browser: a build of a 300,000-byte and a
# 100,000-byte file besides the test update program is downloaded from the
# page, staged and handed off; the update program must be started in the
# install root with the operation file, and the launcher must end with
# exit code 0.
#
#   download_e2e.sh BUILD_DIR RELEASE_KEY_ID DEVELOPMENT_KEY_ID
#
# Runs inside a Wine session (scripts/wine-session.sh). Exit 77 = skipped,
# with the reason printed.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
key_id=$2
development_key_id=$3
rate=400000

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

exe=$build/bin/KaldoLauncher.exe
helper=$build/bin/kaldo-test-update-program.exe
server_py=$root/tools/release-server/release_server.py
node_modules=$root/tests/ui/node_modules
[[ -f $exe ]] || fail "KaldoLauncher.exe was not built"
[[ -f $helper ]] || fail "kaldo-test-update-program.exe was not built"
[[ $key_id == "$development_key_id" ]] || skip "this build trusts another release key than the development key"
[[ -f $root/ui/index.html ]] || skip "the page (ui/index.html) is not in the tree"
if [[ ! -d $node_modules/playwright-core && -f $root/tests/ui/package-lock.json ]]; then
  (cd "$root/tests/ui" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund >/dev/null 2>&1)
fi
[[ -d $node_modules/playwright-core ]] || skip "playwright-core is not installed in tests/ui (npm ci failed)"
command -v chromium >/dev/null || skip "chromium is not installed"
python3 -c 'import cryptography' 2>/dev/null || skip "python3 cryptography is not installed"

# On C: of the prefix: the hand-off accepts only a launcher on a local fixed disk.
work=$(mktemp -d "$WINEPREFIX/drive_c/kaldo-download-e2e.XXXXXX")
server=""
launcher=""
cleanup() {
  [[ -n $launcher ]] && kill "$launcher" 2>/dev/null
  [[ -n $server ]] && kill "$server" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

python3 "$root/tests/e2e/make_build_release.py" "$work/release" "$root/keys/development/development-private-key.pem" \
  "$key_id" build-e2e 4.0.0 Kaldo.exe=random:300000 "UpdateHelper.exe=@$helper" data/level1.pak=random:100000 ||
  fail "cannot make the release"
python3 "$server_py" "$work/release" --port 0 --port-file "$work/port" --quiet --exit-after 300 --rate "$rate" \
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

printf '#!/bin/sh\nprintf "%%s" "$1" > "%s/url.txt"\n' "$work" >"$work/open_page.sh"
chmod +x "$work/open_page.sh"
export KALDO_PAGE_BROWSER KALDO_TEST_UPDATE_PROGRAM_REPORT
KALDO_PAGE_BROWSER=$(winepath -w "$work/open_page.sh" 2>/dev/null)
# The update program inherits the launcher's environment.
KALDO_TEST_UPDATE_PROGRAM_REPORT=$(winepath -w "$work/report.txt" 2>/dev/null)

wine "$work/launcher/KaldoLauncher.exe" </dev/null >"$work/launcher.log" 2>&1 &
launcher=$!
for _ in $(seq 1 300); do [[ -s $work/url.txt ]] && break; sleep 0.1; done
[[ -s $work/url.txt ]] || fail "the launcher did not open its page"

NODE_PATH=$node_modules node "$root/tests/e2e/download_driver.js" "$(cat "$work/url.txt")" "$build/e2e" "$rate" ||
  fail "the page did not show the download through to the hand-off"

status=1
for _ in $(seq 1 300); do
  if ! kill -0 "$launcher" 2>/dev/null; then wait "$launcher"; status=$?; launcher=""; break; fi
  sleep 0.1
done
[[ -z $launcher ]] || fail "the launcher did not exit after the hand-off"
[[ $status -eq 0 ]] || fail "the launcher exited with $status"

python3 - "$work" "$game_root" <<'PY' || fail "the install root or the update program's report is not as expected"
import glob, json, os, sys
work, game_root = sys.argv[1:3]
game = os.path.join(work, "Game")
staging = os.path.join(game, ".update", "staging", "build-e2e")
release = os.path.join(work, "release", "stable", "files")
for rel in ("Kaldo.exe", "UpdateHelper.exe", "data/level1.pak"):
    with open(os.path.join(staging, *rel.split("/")), "rb") as a, open(os.path.join(release, *rel.split("/")), "rb") as b:
        assert a.read() == b.read(), rel
assert not glob.glob(os.path.join(staging, "**", "*.part"), recursive=True), "partial files left"
cache = json.load(open(os.path.join(game, ".update", "manifest-cache.json"), encoding="utf-8"))
assert json.loads(cache["envelope_json"]) == json.load(open(os.path.join(work, "release", "stable", "envelope.json"), encoding="utf-8"))
operations = glob.glob(os.path.join(game, ".update", "journal", "*.json"))
assert len(operations) == 1, operations
operation = json.load(open(operations[0], encoding="utf-8"))
assert operation["journal"]["state"] == "PREPARED" and operation["journal"]["revision"] == 0, operation["journal"]
report = dict(line.split("=", 1) for line in open(os.path.join(work, "report.txt"), encoding="utf-8").read().splitlines())
program = game_root + "\\.update\\staging\\build-e2e\\UpdateHelper.exe"
request = game_root + "\\.update\\journal\\" + os.path.basename(operations[0])
expected = '"%s" --request "%s"' % (program, request)
assert report["command_line"] == expected, (report["command_line"], expected)
assert report["current_directory"] == game_root, report["current_directory"]
assert report["phase"] == "PREPARED", report
print("update program: " + report["command_line"])
PY

python3 - "$port" <<'PY' || fail "the server saw other object requests than three whole files"
import json, sys, urllib.request
log = json.load(urllib.request.urlopen("http://127.0.0.1:%s/__control/requests" % sys.argv[1]))["requests"]
objects = [r for r in log if r["path"].startswith("/storage/")]
assert len(objects) == 3 and all(r["range"] is None for r in objects), objects
PY
echo "screenshots: $build/e2e"
echo "1 passed, 0 failed"
