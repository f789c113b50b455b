#!/usr/bin/env bash
# The release key replaced, on the game's side, with the real programs of
# three key sets (key-sets/a, ab and b of the build: KaldoLauncher.exe,
# UpdateHelper.exe and kaldo-doctor.exe trusting the test keys {A}, {A,B}
# and {B}), releases of the demo game made by tools/make-release.py, the
# development release server and headless Chromium as the page's browser:
#
#   1. every program of every set takes exactly the envelopes of its own keys
#      (kaldo-doctor envelope, UpdateHelper.exe --check-envelope), and
#      kaldo-doctor names the set's keys;
#   2. a launcher trusting A installs 1.0.0 signed with A;
#   3. its folder gets the launcher trusting A and B: 1.1.0, signed with B
#      and carrying the update program of {A,B}, installs over it;
#   4. its folder gets the launcher trusting B alone: 1.2.0 signed with A is
#      refused (the page offers the installed 1.1.0 offline, which stays),
#      and a new player's launcher of that set shows the reason, "manifest
#      key id is not trusted by this build"; make-release.py refuses to
#      publish it for that launcher.
#
#   key_rotation_e2e.sh BUILD_DIR KEY_A_ID KEY_A_PRIVATE KEY_B_ID KEY_B_PRIVATE
#
# Runs inside a Wine session (scripts/wine-session.sh). Exit 77 = skipped,
# with the reason printed.
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
e2e_key_sets_init "$@"
for program in kaldo-demo-game-1.0.0.exe kaldo-demo-game-1.1.0.exe; do
  [[ -f $build/bin/$program ]] || fail "$program was not built"
done
[[ -f $a_key && -f $b_key ]] || fail "the test keys are missing: $a_key $b_key"
exe=$sets/a/KaldoLauncher.exe
e2e_require
e2e_work kaldo-key-rotation-e2e
shots=$build/e2e/key-rotation

make_release() {  # NAME VERSION GAME_EXE KEY KEY_ID HELPER_SET [MAKE-RELEASE OPTIONS...]
  local name=$1 version=$2 game_exe=$3 key=$4 id=$5 helper_set=$6
  shift 6
  local dir=$work/game-$name
  mkdir -p "$dir/data"
  cp "$build/bin/$game_exe" "$dir/Kaldo.exe"
  printf 'Kaldo demo data %s\n' "$version" >"$dir/data/readme.txt"
  python3 "$root/tools/make-release.py" --game-dir "$dir" --update-program "$sets/$helper_set/UpdateHelper.exe" \
    --build-id "demo-$version" --app-version "$version" --entrypoint Kaldo.exe --key "$key" --key-id "$id" \
    --output "$work/release-$name" "$@"
}
publish() {  # VERSION: the server re-reads the release folder on every request
  rm -rf "$work/served/stable"
  cp -r "$work/release-$1/stable" "$work/served/stable"
}

echo "== the releases"
make_release 1.0.0 1.0.0 kaldo-demo-game-1.0.0.exe "$a_key" "$a_id" a --launcher-build "$sets/a" >/dev/null ||
  fail "cannot make 1.0.0 signed with A"
make_release 1.1.0 1.1.0 kaldo-demo-game-1.1.0.exe "$b_key" "$b_id" ab --launcher-build "$sets/ab" >/dev/null ||
  fail "cannot make 1.1.0 signed with B"
make_release 1.2.0 1.2.0 kaldo-demo-game-1.1.0.exe "$a_key" "$a_id" ab >/dev/null || fail "cannot make 1.2.0 signed with A"
# The release tool stops a release the named launcher would refuse.
if make_release 1.2.0-for-b 1.2.0 kaldo-demo-game-1.1.0.exe "$a_key" "$a_id" ab --launcher-build "$sets/b" \
  >/dev/null 2>"$work/refused.err"; then
  fail "make-release.py published a release signed with A for a launcher trusting B alone"
fi
grep -q "would refuse this release: manifest key id is not trusted by this build" "$work/refused.err" ||
  fail "make-release.py refused for another reason: $(cat "$work/refused.err")"

echo "== which programs take which envelopes"
signed_by_a=$(winepath -w "$work/release-1.0.0/stable/envelope.json" 2>/dev/null)
signed_by_b=$(winepath -w "$work/release-1.1.0/stable/envelope.json" 2>/dev/null)
# A program that printed nothing did not get to answer (seen under heavy
# load): it is asked once more, as make-release.py does.
verdict_of() {  # PROGRAM ARGS...
  local out
  out=$(wine "$@" </dev/null 2>/dev/null | tr -d '\r')
  [[ -n $out ]] || out=$(wine "$@" </dev/null 2>/dev/null | tr -d '\r')
  printf '%s' "$out"
}
verdicts=0
while read -r set signer verdict; do
  [[ -n $set ]] || continue
  envelope=$signed_by_a
  [[ $signer == B ]] && envelope=$signed_by_b
  expected=${verdict/refused/refused: manifest key id is not trusted by this build}
  for program in "kaldo-doctor.exe envelope" "UpdateHelper.exe --check-envelope"; do
    read -r name argument <<<"$program"
    out=$(verdict_of "$sets/$set/$name" "$argument" "$envelope")
    if [[ $expected == ok ]]; then
      [[ $out == ok\ * ]] || fail "$set/$name on the envelope signed with $signer printed: $out"
    else
      [[ $out == "$expected" ]] || fail "$set/$name on the envelope signed with $signer printed: $out"
    fi
    verdicts=$((verdicts + 1))
  done
done <<'TABLE'
a  A ok
a  B refused
ab A ok
ab B ok
b  A refused
b  B ok
TABLE
echo "verdicts as expected: $verdicts"
for case in "a:$a_id" "ab:$a_id $b_id" "b:$b_id"; do
  set=${case%%:*}
  expected=""
  for id in ${case#*:}; do expected+="release key: $id"$'\n'; done
  out=$(verdict_of "$sets/$set/kaldo-doctor.exe" | grep '^release key: \|^DEVELOPMENT')
  [[ $out$'\n' == "$expected" ]] || fail "kaldo-doctor of {$set} printed: $out"
done

mkdir -p "$work/served"
publish 1.0.0
e2e_start_server "$work/served" --exit-after 600
e2e_launcher_folder
export KALDO_DEMO_GAME_EXIT_AFTER_MS=2000
e2e_watch_game_starts

run_session() {  # STEP NAME: one launcher, one page session; the launcher must end with 0
  e2e_start_launcher "$2"
  NODE_PATH=$node_modules node "$root/tests/e2e/cycle_driver.js" "$url" "$shots" "$1" >"$work/$2.out" ||
    fail "$2: the page did not show the expected states: $(cat "$work/$2.out")"
  e2e_expect_launcher_exit "$2"
}

echo "== the launcher trusting A installs 1.0.0 signed with A"
run_session install install-a
e2e_installed_is demo-1.0.0 COMPLETED demo-1.0.0 || fail "1.0.0 is not in place"
e2e_wait_game_start 1

echo "== the launcher trusting A and B installs 1.1.0 signed with B"
cp "$sets/ab/KaldoLauncher.exe" "$work/launcher/KaldoLauncher.exe"
publish 1.1.0
e2e_wait_game_end
run_session optional-update update-ab
e2e_installed_is demo-1.1.0 COMPLETED demo-1.1.0 || fail "1.1.0 signed with B is not in place"
e2e_wait_game_start 2

echo "== the launcher trusting B alone refuses 1.2.0 signed with A"
cp "$sets/b/KaldoLauncher.exe" "$work/launcher/KaldoLauncher.exe"
publish 1.2.0
e2e_wait_game_end
# With a build installed the refused check leaves the game playable offline.
run_session look refuse-b
shown=$(sed -n 's/^page: //p' "$work/refuse-b.out")
[[ $shown == '{"title":"离线模式","detail":"版本检查暂不可用，可启动已安装版本","technical":""}' ]] ||
  fail "the launcher trusting B alone showed: $shown"
echo "shown: $shown"
e2e_installed_is demo-1.1.0 COMPLETED demo-1.1.0 || fail "1.1.0 did not stay in place"
# A new player's launcher of the same set says why, in the technical text
# the page holds under its sentence.
mkdir -p "$work/Game2"
python3 - "$work/launcher/launcher-config.json" "$(winepath -w "$work/Game2" 2>/dev/null)" <<'PY'
import json, sys
path, install_root = sys.argv[1:3]
with open(path, encoding="utf-8") as f:
    config = json.load(f)
config["install_root"] = install_root
with open(path, "w", encoding="utf-8") as f:
    json.dump(config, f, ensure_ascii=False)
PY
run_session look refuse-b-new-player
shown=$(sed -n 's/^page: //p' "$work/refuse-b-new-player.out")
expected='{"title":"服务暂不可用","detail":"服务器返回了无效的数据",'
expected+='"technical":"manifest verification failed: manifest key id is not trusted by this build"}'
[[ $shown == "$expected" ]] ||
  fail "a new player's launcher trusting B alone showed: $shown"
echo "shown: $shown"
[[ -z $(ls -A "$work/Game2" | grep -v '^\.kaldo-install-root$\|^\.update$') ]] ||
  fail "the refused release left files in the new install root: $(ls -A "$work/Game2")"
echo "screenshots: $shots"
echo "1 passed, 0 failed"
