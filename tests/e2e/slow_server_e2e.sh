#!/usr/bin/env bash
# The real KaldoLauncher.exe against a release server that sends one byte
# every five seconds: closing during the check and during a download ends
# the process within 2 s with exit code 0, and a cancelled download keeps what came.
# Prints the times from the close (and the cancel) to the effect.
#
#   slow_server_e2e.sh BUILD_DIR RELEASE_KEY_ID DEVELOPMENT_KEY_ID
#
# Runs inside a Wine session (scripts/wine-session.sh). Exit 77 = skipped,
# with the reason printed.
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
e2e_init "$@"
e2e_require
e2e_work kaldo-slow

python3 "$root/tests/e2e/make_build_release.py" "$work/release" "$dev_key" "$key_id" build-slow 2.0.0 \
  "Kaldo.exe=random:1088" "UpdateHelper.exe=text:not a real update program" || fail "cannot make the release"

slowest=0
# One launcher run: STEP, then the release server's --drip argument (or "").
run_step() {
  local step=$1 drip=$2
  rm -f "$work/port"
  e2e_start_server "$work/release" --exit-after 200 ${drip:+--drip "$drip"}
  e2e_launcher_folder
  e2e_start_launcher "$step"
  NODE_PATH=$node_modules node "$root/tests/e2e/slow_server_driver.js" "$url" "$step" "http://127.0.0.1:$port" \
    >"$work/driver.log" 2>&1 || fail "$step: $(cat "$work/driver.log")"
  cat "$work/driver.log"
  local pressed status=1 ended
  pressed=$(sed -n 's/^close_pressed_at_ms=//p' "$work/driver.log")
  for _ in $(seq 1 400); do
    if ! kill -0 "$launcher" 2>/dev/null; then
      ended=$(date +%s%3N)
      wait "$launcher"
      status=$?
      launcher=""
      break
    fi
    sleep 0.025
  done
  [[ -z $launcher ]] || fail "$step: the launcher did not end after close"
  [[ $status -eq 0 ]] || fail "$step: the launcher exited with $status"
  local took=$((ended - pressed))
  echo "close_during_${step}_ms=$took (process exit, polled every 25 ms)"
  ((took > slowest)) && slowest=$took
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  server=""
}

run_step check manifest:5:0
run_step download ""
python3 - "$work" <<'PY' || fail "the cancelled download did not keep a prefix of the file"
import glob, os, sys
work = sys.argv[1]
parts = glob.glob(os.path.join(work, "Game", ".update", "staging", "**", "Kaldo.exe.part"), recursive=True)
assert len(parts) == 1, parts
kept = open(parts[0], "rb").read()
whole = open(os.path.join(work, "release", "stable", "files", "Kaldo.exe"), "rb").read()
assert 512 <= len(kept) < len(whole) and whole.startswith(kept), (len(kept), len(whole))
print("kept_bytes=%d of %d" % (len(kept), len(whole)))
PY
((slowest < 2000)) || fail "closing took up to $slowest ms, more than 2 s"
echo "1 passed, 0 failed"
