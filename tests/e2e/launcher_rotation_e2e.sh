#!/usr/bin/env bash
# The release key replaced on the launcher's side, through the launcher's own
# updates, with the programs of the key sets {A}, {A,B} and {B} of the build
# (key-sets/a, ab and b: launcher versions 1.0.0, 1.1.0 and 1.2.0):
#   1. a launcher trusting A updates itself to the launcher trusting A and B,
#      a launcher release signed with A;
#   2. that launcher installs a game release signed with B;
#   3. it updates itself to the launcher trusting B alone, a launcher release
#      signed with B;
#   4. that launcher refuses manifests signed with A, the game's and its own
#      ("manifest key id is not trusted by this build"), and keeps the game.
#
#   launcher_rotation_e2e.sh BUILD_DIR KEY_A_ID KEY_A_PRIVATE KEY_B_ID KEY_B_PRIVATE
#
# Runs inside a Wine session (scripts/wine-session.sh). Exit 77 = skipped,
# with the reason printed.
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
e2e_key_sets_init "$@"
[[ -f $build/bin/kaldo-demo-game-1.0.0.exe ]] || fail "kaldo-demo-game-1.0.0.exe was not built"
exe=$sets/a/KaldoLauncher.exe
e2e_require
e2e_work kaldo-launcher-rotation-e2e
shots=$build/e2e/launcher-rotation
served=$work/served
mkdir -p "$served"

for set in a:1.0.0 ab:1.1.0 b:1.2.0; do
  e2e_launcher_package "$work/package-${set%:*}" "${set#*:}" "$sets/${set%:*}/KaldoLauncher.exe" \
    "$sets/${set%:*}/kaldo-doctor.exe" "$sets/${set%:*}/UpdateHelper.exe"
done
launcher_release() {  # SET VERSION KEY KEY_ID: launcher-VERSION from the set's package
  python3 "$root/tools/make-release.py" --launcher-package "$work/package-$1" --build-id "launcher-$2" \
    --app-version "$2" --key "$3" --key-id "$4" --wine-prefix "$WINEPREFIX" --output "$work/release-launcher-$2" \
    >"$work/make-launcher-$2.log" 2>&1 || fail "make-release.py: $(cat "$work/make-launcher-$2.log")"
}
game_release() {  # VERSION KEY KEY_ID HELPER_SET
  mkdir -p "$work/game-$1/data"
  cp "$build/bin/kaldo-demo-game-1.0.0.exe" "$work/game-$1/Kaldo.exe"
  printf 'Kaldo demo data %s\n' "$1" >"$work/game-$1/data/readme.txt"
  python3 "$root/tools/make-release.py" --game-dir "$work/game-$1" --update-program "$sets/$4/UpdateHelper.exe" \
    --build-id "demo-$1" --app-version "$1" --entrypoint Kaldo.exe --key "$2" --key-id "$3" \
    --wine-prefix "$WINEPREFIX" --output "$work/release-game-$1" >"$work/make-game-$1.log" 2>&1 ||
    fail "make-release.py: $(cat "$work/make-game-$1.log")"
}
publish() {  # CHANNEL_FOLDER RELEASE_DIR
  rm -rf "${served:?}/$1"
  cp -r "$2" "$served/$1"
}
launcher_release ab 1.1.0 "$a_key" "$a_id"
launcher_release b 1.2.0 "$b_key" "$b_id"
game_release 1.0.0 "$b_key" "$b_id" ab
game_release 1.1.0 "$a_key" "$a_id" ab
# A launcher release the launcher trusting B alone must refuse.
e2e_launcher_package "$work/package-a-1.3.0" 1.3.0 "$sets/a/KaldoLauncher.exe" "$sets/a/kaldo-doctor.exe" \
  "$sets/a/UpdateHelper.exe"
python3 "$root/tests/e2e/make_build_release.py" "$work/release-launcher-1.3.0" "$a_key" "$a_id" launcher-1.3.0 1.3.0 \
  "KaldoLauncher.exe=@$work/package-a-1.3.0/KaldoLauncher.exe" \
  "UpdateHelper.exe=@$work/package-a-1.3.0/UpdateHelper.exe" >/dev/null || fail "cannot sign launcher 1.3.0"

publish launcher-stable "$work/release-launcher-1.1.0/launcher-stable"
publish stable "$work/release-game-1.0.0/stable"
e2e_start_server "$served" --exit-after 900
export KALDO_E2E_LAUNCHER_FOLDER=$work/package-a
e2e_launcher_folder
export KALDO_DEMO_GAME_EXIT_AFTER_MS=1000
export KALDO_RECOVERY_DIAGNOSTIC_LOG
KALDO_RECOVERY_DIAGNOSTIC_LOG=$(winepath -w "$work/diagnostic.log" 2>/dev/null)
# Launchers the update program started are no children of this script.
e2e_on_cleanup 'for pid in $(pgrep -f "$(basename "$work").*(KaldoLauncher|UpdateHelper)\.exe"); do kill -9 "$pid"; done'
e2e_on_cleanup '[[ -s $work/diagnostic.log ]] && { echo "--- diagnostic log"; tr -d "\r" <"$work/diagnostic.log"; }'
drive() {  # NAME STEP...
  NODE_PATH=$node_modules node "$root/tests/e2e/lifecycle_driver.js" "$url" "$shots" "$@" ||
    fail "$1: the page did not show the expected states"
}
settle() {
  for _ in $(seq 1 600); do
    pgrep -f "$(basename "$work").*(KaldoLauncher|UpdateHelper|Kaldo)\.exe" >/dev/null || return 0
    sleep 0.1
  done
  fail "a launcher, an update program or the game did not end"
}
doctor_says() { wine "$work/launcher/kaldo-doctor.exe" "$@" </dev/null 2>/dev/null | tr -d '\r'; }

echo "== {A} takes the launcher trusting A and B, signed with A, which installs a game signed with B"
e2e_self_update to-ab
drive to-ab-after text=launcher-version:启动器版本\ 1.1.0 title=准备下载 click=download closed
e2e_installed_is demo-1.0.0 COMPLETED demo-1.0.0 || fail "the game signed with B was not installed"
settle
[[ $(doctor_says | grep -c '^release key: ') == 2 ]] || fail "the launcher's doctor trusts: $(doctor_says)"

echo "== {A,B} takes the launcher trusting B alone, signed with B"
publish launcher-stable "$work/release-launcher-1.2.0/launcher-stable"
publish stable "$work/release-game-1.1.0/stable"
e2e_self_update to-b
drive to-b-after text=launcher-version:启动器版本\ 1.2.0 title=离线模式 never=发现新版本 close
settle
[[ $(doctor_says | grep '^release key: ') == "release key: $b_id" ]] || fail "the launcher's doctor trusts: $(doctor_says)"

echo "== {B} refuses what A signs: the game's release and a launcher release"
verdict=$(doctor_says envelope "$(winepath -w "$served/stable/envelope.json" 2>/dev/null)")
[[ $verdict == "refused: manifest key id is not trusted by this build" ]] || fail "the game's release signed with A: $verdict"
publish launcher-stable "$work/release-launcher-1.3.0/stable"
e2e_start_launcher refused-a
drive refused-a title=离线模式 never=正在更新启动器 text=launcher-version:启动器版本\ 1.2.0 close
e2e_expect_launcher_exit refused-a
[[ $(grep -c "no launcher release: manifest verification failed: manifest key id is not trusted by this build" \
  "$work/diagnostic.log") -ge 1 ]] || fail "the launcher release signed with A was not refused for its key"
e2e_installed_is demo-1.0.0 COMPLETED demo-1.0.0 || fail "the game changed"
echo "1 passed, 0 failed"
