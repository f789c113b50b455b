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
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
e2e_init "$@"
rate=400000
helper=$build/bin/kaldo-test-update-program.exe
[[ -f $helper ]] || fail "kaldo-test-update-program.exe was not built"
e2e_require
e2e_work kaldo-download-e2e

python3 "$root/tests/e2e/make_build_release.py" "$work/release" "$dev_key" \
  "$key_id" build-e2e 4.0.0 Kaldo.exe=random:300000 "UpdateHelper.exe=@$helper" data/level1.pak=random:100000 ||
  fail "cannot make the release"
e2e_start_server "$work/release" --exit-after 300 --rate "$rate"
e2e_launcher_folder
game_root=$(winepath -w "$work/Game" 2>/dev/null)

export KALDO_TEST_UPDATE_PROGRAM_REPORT
# The update program inherits the launcher's environment.
KALDO_TEST_UPDATE_PROGRAM_REPORT=$(winepath -w "$work/report.txt" 2>/dev/null)

e2e_start_launcher

NODE_PATH=$node_modules node "$root/tests/e2e/download_driver.js" "$url" "$build/e2e" "$rate" ||
  fail "the page did not show the download through to the hand-off"

e2e_expect_launcher_exit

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
