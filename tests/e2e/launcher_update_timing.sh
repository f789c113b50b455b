#!/usr/bin/env bash
# What asking for the launcher's own release costs at start: the time from
# the start of the program to the page's first final state (已是最新版本, the game's check
# done), and to the game's check reaching the server (what comes before it is
# what the launcher's check adds), with no newer launcher release published, for KaldoLauncher.exe
# against the same build without the launcher's check, alternating, in one
# run. Prints every figure and the medians; a measurement, not a test.
#
#   launcher_update_timing.sh BUILD_DIR RELEASE_KEY_ID DEVELOPMENT_KEY_ID [ROUNDS]
#
# Runs inside a Wine session (scripts/wine-session.sh).
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
e2e_init "$@"
rounds=${4:-10}
for program in KaldoLauncher.exe KaldoLauncher-without-check.exe UpdateHelper.exe kaldo-demo-game-1.0.0.exe; do
  [[ -f $build/bin/$program ]] || fail "$program was not built"
done
e2e_require
e2e_work kaldo-launcher-timing
tag=$(basename "$work")
served=$work/served
mkdir -p "$served" "$work/game-1.0.0"
cp "$build/bin/kaldo-demo-game-1.0.0.exe" "$work/game-1.0.0/Kaldo.exe"
python3 "$root/tools/make-release.py" --game-dir "$work/game-1.0.0" --update-program "$build/bin/UpdateHelper.exe" \
  --build-id demo-1.0.0 --app-version 1.0.0 --entrypoint Kaldo.exe --key "$dev_key" --key-id "$key_id" \
  --output "$work/release-game" >/dev/null || fail "cannot make the game's release"
mv "$work/release-game/stable" "$served/stable"
# The server has a launcher release, and it is this launcher's own version.
python3 "$root/tests/e2e/make_build_release.py" "$work/release-launcher" "$dev_key" "$key_id" launcher-1.0.0 1.0.0 \
  "KaldoLauncher.exe=@$exe" "UpdateHelper.exe=@$build/bin/UpdateHelper.exe" >/dev/null || fail "cannot sign"
mv "$work/release-launcher/stable" "$served/launcher-stable"
e2e_start_server "$served" --exit-after 900
e2e_launcher_folder
cp "$build/bin/KaldoLauncher-without-check.exe" "$work/launcher/"
export KALDO_DEMO_GAME_EXIT_AFTER_MS=500

first_state() {  # PROGRAM: milliseconds to the first final state
  rm -f "$work/url.txt"
  local t0
  t0=$(date +%s%3N)
  wine "$work/launcher/$1" </dev/null >>"$work/launcher.log" 2>&1 &
  launcher=$!
  for _ in $(seq 1 300); do [[ -s $work/url.txt ]] && break; sleep 0.05; done
  [[ -s $work/url.txt ]] || fail "$1 did not open its page"
  KALDO_DRIVER_T0=$t0 NODE_PATH=$node_modules node "$root/tests/e2e/lifecycle_driver.js" "$(cat "$work/url.txt")" \
    "$work/shots" t \
    title=已是最新版本 elapsed close >"$work/t.out" || fail "$1: the page did not reach its state"
  wait "$launcher"
  launcher=""
  local asked
  asked=$(python3 - "$port" "$t0" <<'PY'
import json, sys, urllib.request
log = json.load(urllib.request.urlopen("http://127.0.0.1:%s/__control/requests" % sys.argv[1]))["requests"]
at = [r["at"] for r in log if r["path"].startswith("/api/v1/software-updates/")][-1]
print(round(at * 1000 - int(sys.argv[2])))
PY
)
  echo "$(sed -n 's/^t: elapsed=//p' "$work/t.out") $asked"
}
# The game is installed once, so that every start ends in 已是最新版本.
e2e_start_launcher install
NODE_PATH=$node_modules node "$root/tests/e2e/lifecycle_driver.js" "$url" "$work/shots" install title=准备下载 \
  click=download closed >/dev/null || fail "the game was not installed"
e2e_expect_launcher_exit install
for _ in $(seq 1 300); do [[ -f $work/Game/.update/state.json ]] && break; sleep 0.1; done
for _ in $(seq 1 100); do pgrep -f "$tag.Game.*\.exe" >/dev/null || break; sleep 0.1; done

with=() without=() with_asked=() without_asked=()
for round in $(seq 1 "$rounds"); do
  read -r state asked < <(first_state KaldoLauncher-without-check.exe)
  without+=("$state") without_asked+=("$asked")
  read -r state asked < <(first_state KaldoLauncher.exe)
  with+=("$state") with_asked+=("$asked")
  echo "round $round: page's first state without the check ${without[-1]} ms, with it ${with[-1]} ms;" \
    "game's check at the server ${without_asked[-1]} / ${with_asked[-1]} ms"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
echo "median page's first state: without the check $(median "${without[@]}") ms, with it $(median "${with[@]}") ms"
echo "median game's check at the server: without $(median "${without_asked[@]}") ms, with $(median "${with_asked[@]}") ms"
