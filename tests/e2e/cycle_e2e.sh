#!/usr/bin/env bash
# The whole cycle with the real KaldoLauncher.exe, the real UpdateHelper.exe
# in releases of the demo game made by tools/make-release.py, the paced
# development release server and headless Chromium as the page's browser:
# first install, Ready and start, an optional update, a mandatory update
# (start disabled) cancelled and resumed, an update whose UpdateHelper.exe is
# killed while applying, the recovery state and its repair (the complete
# previous build back), and the uninstall with the real confirmation box
# answered on the X display.
#
#   cycle_e2e.sh [--https] BUILD_DIR RELEASE_KEY_ID DEVELOPMENT_KEY_ID [SCREENSHOT_DIR]
#
# With --https the launcher takes the production path: base_url
# https://localhost:<port> without allow_http_localhost, the release server
# over TLS with a certificate of a test authority made for the run, and the
# file endpoint redirecting to nginx as the storage host, over https under a
# second name, with nginx's own range handling (e2e_https_storage). nginx's
# access log shows how each launcher run's storage requests share
# connections.
#
# Runs inside a Wine session (scripts/wine-session.sh). Exit 77 = skipped,
# with the reason printed.
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
https=0
if [[ ${1:-} == --https ]]; then
  https=1
  shift
fi
e2e_init "$@"
shots=${4:-$build/e2e/cycle$( ((https)) && echo -https)}
rate=1000000
helper=$build/bin/UpdateHelper.exe
for program in KaldoLauncher.exe UpdateHelper.exe kaldo-demo-game-1.0.0.exe kaldo-demo-game-1.1.0.exe; do
  [[ -f $build/bin/$program ]] || fail "$program was not built"
done
e2e_require xdotool

e2e_work kaldo-cycle-e2e
started=$(date +%s)

# The releases: 1.0.0 and 1.1.0 (optional) of the demo game, 1.2.0
# (mandatory) with a large data file to cancel and resume, 1.3.0
# (mandatory) with many files so that its apply takes long enough to be
# interrupted.
make_release() {  # NAME VERSION GAME_EXE [--mandatory] [EXTRA]
  local name=$1 version=$2 game_exe=$3 mandatory=${4:-} extra=${5:-}
  local dir=$work/game-$name
  mkdir -p "$dir/data"
  cp "$build/bin/$game_exe" "$dir/Kaldo.exe"
  printf 'Kaldo demo data %s\n' "$version" >"$dir/data/readme.txt"
  case $extra in
    big) head -c 3000000 /dev/urandom >"$dir/data/big.pak" ;;
    many) mkdir -p "$dir/data/many"
          for i in $(seq -w 1 200); do printf 'level %s of %s\n' "$i" "$version" >"$dir/data/many/$i.txt"; done ;;
  esac
  python3 "$root/tools/make-release.py" --game-dir "$dir" --update-program "$helper" \
    --build-id "demo-$version" --app-version "$version" --entrypoint Kaldo.exe $mandatory \
    --key "$dev_key" --key-id "$key_id" \
    --output "$work/release-$name" >/dev/null || fail "cannot make the $name release"
}
make_release first 1.0.0 kaldo-demo-game-1.0.0.exe
make_release optional 1.1.0 kaldo-demo-game-1.1.0.exe
make_release mandatory 1.2.0 kaldo-demo-game-1.1.0.exe --mandatory big
make_release interrupted 1.3.0 kaldo-demo-game-1.1.0.exe --mandatory many
cat >"$work/publish.sh" <<SCRIPT
#!/usr/bin/env bash
# The server re-reads the release folder on every request.
set -e
rm -rf '$work/served/stable.new'
cp -r '$work/release-'"\$1"'/stable' '$work/served/stable.new'
rm -rf '$work/served/stable'
mv '$work/served/stable.new' '$work/served/stable'
echo "published \$1"
SCRIPT
mkdir -p "$work/served"
bash "$work/publish.sh" first >/dev/null

if ((https)); then
  e2e_https_storage "$rate" "$work"/release-{first,optional,mandatory,interrupted}
  e2e_start_server "$work/served" --exit-after 600 "${https_server_args[@]}"
else
  e2e_start_server "$work/served" --exit-after 600 --rate "$rate"
fi
e2e_launcher_folder

export KALDO_DEMO_GAME_EXIT_AFTER_MS=2000

e2e_watch_game_starts

run_session() {  # STEP: one launcher, one page session; the launcher must end with 0
  local step=$1 logged=0
  ((https)) && logged=$(e2e_storage_lines)
  e2e_start_launcher "$step"
  NODE_PATH=$node_modules node "$root/tests/e2e/cycle_driver.js" "$url" "$shots" "$step" \
    "$work/publish.sh" || fail "$step: the page did not show the expected states"
  e2e_expect_launcher_exit "$step"
  if ((https)); then
    echo "$step: storage $(e2e_storage_connections "$logged")"
  fi
}

echo "== first install"
run_session install
e2e_installed_is demo-1.0.0 COMPLETED demo-1.0.0 || fail "the first install is not in place"
e2e_wait_game_start 1

echo "== Ready, start, optional update"
run_session start-and-update
e2e_wait_game_start 2
e2e_installed_is demo-1.1.0 COMPLETED demo-1.1.0 || fail "the optional update is not in place"
e2e_wait_game_start 3

echo "== mandatory update, cancelled and resumed"
bash "$work/publish.sh" mandatory
e2e_wait_game_end
run_session mandatory
e2e_installed_is demo-1.2.0 COMPLETED demo-1.2.0 || fail "the mandatory update is not in place"
e2e_wait_game_start 4
if ((https)); then
  # nginx's own 206 answers to the resumed request.
  ranged=$(python3 "$storage_py" ranges "$storage_log" | grep -E '^bytes=[1-9][0-9]*-$' | paste -sd, -)
  [[ -n $ranged ]] || fail "the resumed download did not ask nginx for the rest of the file"
  echo "resumed with: $ranged (206 from nginx)"
else
  python3 - "$port" <<'PY' || fail "the resumed download did not ask for the rest of the file"
import json, sys, urllib.request
log = json.load(urllib.request.urlopen("http://127.0.0.1:%s/__control/requests" % sys.argv[1]))["requests"]
ranged = [r for r in log if r["path"].startswith("/storage/") and r["range"]]
assert ranged, "no ranged request"
print("resumed with: " + ", ".join(r["range"] for r in ranged))
PY
fi

echo "== update interrupted by killing UpdateHelper.exe"
bash "$work/publish.sh" interrupted
# Kills the update program once part of the new build's files are moved
# (they appear in data/many, which only the new build has): the journal,
# written in batches, may not name those moves yet, so the repair must
# decide them from the disk.
python3 - "$work/Game" "$tag" >"$work/kill.log" 2>&1 <<'PY' &
import glob, json, os, signal, subprocess, sys, time
game, tag = sys.argv[1:3]
many = os.path.join(game, "data", "many")
deadline = time.time() + 180
while time.time() < deadline:
    try:
        moved = len(os.listdir(many))
    except OSError:
        moved = 0
    if moved >= 20:
        pids = subprocess.run(["pgrep", "-f", tag + r".Game.\.update.staging.*UpdateHelper\.exe"],
                              capture_output=True, text=True).stdout.split()
        for pid in pids:
            os.kill(int(pid), signal.SIGKILL)
        if pids:
            moved = len(os.listdir(many))
            states = []
            for path in glob.glob(os.path.join(game, ".update", "journal", "*.json")):
                journal = json.load(open(path, encoding="utf-8"))["journal"]
                states.append("%s revision %d" % (journal["state"], journal["revision"]))
            print("killed UpdateHelper.exe (%s) with %d of 200 new files moved; journal: %s"
                  % (" ".join(pids), moved, ", ".join(states)))
            sys.exit(0)
    time.sleep(0.002)
print("UpdateHelper.exe was never seen applying")
sys.exit(1)
PY
killer=$!
e2e_wait_game_end
run_session update
wait "$killer" || fail "$(cat "$work/kill.log")"
cat "$work/kill.log"
sleep 1
python3 - "$work/Game" <<'PY' || fail "the interrupted operation is not left pending"
import base64, glob, json, os, sys
def target_of(operation):
    payload = operation["request"]["target_manifest_envelope"]["payload_base64url"]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))["build_id"]
for path in glob.glob(os.path.join(sys.argv[1], ".update", "journal", "*.json")):
    operation = json.load(open(path, encoding="utf-8"))
    if target_of(operation) == "demo-1.3.0":
        print("left in " + operation["journal"]["state"])
        assert operation["journal"]["state"] == "APPLYING"
        sys.exit(0)
sys.exit("no operation")
PY

echo "== recovery and repair"
run_session repair
e2e_installed_is demo-1.3.0 ROLLED_BACK demo-1.2.0 || fail "the repair did not bring back the complete previous build"

echo "== uninstall"
answer_confirmation "$tag.launcher.KaldoLauncher\.exe" "$work/answer.log" &
answerer=$!
run_session uninstall
kill "$answerer" 2>/dev/null
wait "$answerer" 2>/dev/null
cat "$work/answer.log" 2>/dev/null
[[ -d $work/Game ]] || fail "the install directory itself was removed"
[[ -z $(ls -A "$work/Game") ]] || fail "the install directory is not empty: $(ls -A "$work/Game")"

echo "game starts seen: $(e2e_game_starts)"
echo "screenshots: $shots"
echo "cycle took $(($(date +%s) - started)) s"
echo "1 passed, 0 failed"
