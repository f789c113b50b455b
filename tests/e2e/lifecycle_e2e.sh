#!/usr/bin/env bash
# The life of one installation over many updates, with the real
# KaldoLauncher.exe, the real UpdateHelper.exe in releases made by
# tools/make-release.py, the development release server and headless
# Chromium as the page's browser:
#   - a build whose game does not start (21), then a newer build: the update
#     is offered with the failure as its detail, and after it Ready;
#   - 更新 while the game runs is refused before any download; after the
#     game has ended the update applies;
#   - an apply killed half way and its repair: the next check tells the
#     rollback once, the check after it no more;
#   - a launcher started while the update program applies shows 正在安装,
#     then the new build's Ready, never the repair, and no second update
#     program starts;
#   - ten updates of a build with one 50 MiB file: .update keeps no backup of
#     a completed operation, at most one staged build and five operation
#     files; its size after each update is printed.
#
#   lifecycle_e2e.sh BUILD_DIR RELEASE_KEY_ID DEVELOPMENT_KEY_ID [SCREENSHOT_DIR]
#
# Runs inside a Wine session (scripts/wine-session.sh). Exit 77 = skipped,
# with the reason printed.
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
e2e_init "$@"
shots=${4:-$build/e2e/lifecycle}
helper=$build/bin/UpdateHelper.exe
for program in KaldoLauncher.exe UpdateHelper.exe kaldo-demo-game-1.0.0.exe kaldo-demo-game-1.1.0.exe; do
  [[ -f $build/bin/$program ]] || fail "$program was not built"
done
e2e_require

e2e_work kaldo-lifecycle-e2e
tag=$(basename "$work")
watcher=""
e2e_on_cleanup '[[ -n $watcher ]] && kill "$watcher" 2>/dev/null'
started=$(date +%s)
phase() { echo "== $* (at $(($(date +%s) - started)) s)"; }
game=$work/Game

# A release of the demo game: NAME VERSION GAME_EXE [KIND]; KIND "broken"
# ships a game program that cannot start, "many" 1,000 small files and one of
# 128 MiB (an apply that takes a few seconds), "big" one 50 MiB file.
make_release() {
  local name=$1 version=$2 game_exe=$3 kind=${4:-}
  local dir=$work/game-$name
  rm -rf "$dir"
  mkdir -p "$dir/data"
  if [[ $kind == broken ]]; then
    printf 'not a program\n' >"$dir/Kaldo.exe"
  else
    cp "$build/bin/$game_exe" "$dir/Kaldo.exe"
  fi
  printf 'Kaldo demo data %s\n' "$version" >"$dir/data/readme.txt"
  case $kind in
    many) mkdir -p "$dir/data/many"
          for i in $(seq -w 1 1000); do printf 'level %s of %s\n' "$i" "$version" >"$dir/data/many/$i.txt"; done
          head -c 134217728 /dev/urandom >"$dir/data/many.pak" ;;
    big) head -c 52428800 /dev/urandom >"$dir/data/big.pak" ;;
  esac
  python3 "$root/tools/make-release.py" --game-dir "$dir" --update-program "$helper" \
    --build-id "demo-$version" --app-version "$version" --entrypoint Kaldo.exe \
    --key "$dev_key" --key-id "$key_id" \
    --output "$work/release-$name" >/dev/null || fail "cannot make the $name release"
  rm -rf "$dir"
}
# The server re-reads the release folder on every request.
publish() {  # NAME
  rm -rf "$work/served/stable"
  mv "$work/release-$1/stable" "$work/served/stable"
  rm -rf "$work/release-$1"
}
mkdir -p "$work/served"
make_release first 1.0.0 kaldo-demo-game-1.0.0.exe
publish first

e2e_start_server "$work/served" --exit-after 900
storage_requests() {
  python3 - "$port" <<'PY'
import json, sys, urllib.request
log = json.load(urllib.request.urlopen("http://127.0.0.1:%s/__control/requests" % sys.argv[1]))["requests"]
print(sum(1 for r in log if r["path"].startswith("/storage/")))
PY
}

e2e_launcher_folder
export KALDO_DEMO_GAME_EXIT_AFTER_MS=1500

# The most update programs of this run alive at once, as the process list shows them.
(while :; do
   pgrep -f "$tag.Game.\.update.staging.*UpdateHelper\.exe" | wc -l >>"$work/helpers-alive"
   sleep 0.05
 done) &
watcher=$!
game_running() { pgrep -f "$tag.Game.Kaldo\.exe" >/dev/null; }
helper_running() { pgrep -f "$tag.Game.\.update.staging.*UpdateHelper\.exe" >/dev/null; }
# Until no game and no update program of this run is alive.
settle() {
  for _ in $(seq 1 300); do
    game_running || helper_running || return 0
    sleep 0.1
  done
  fail "a game or update program did not end"
}

drive() {  # NAME STEP...
  NODE_PATH=$node_modules node "$root/tests/e2e/lifecycle_driver.js" "$url" "$shots" "$@" ||
    fail "$1: the page did not show the expected states"
}
session() {  # NAME STEP...: one launcher, one page session
  e2e_start_launcher "$1"
  drive "$@"
  e2e_expect_launcher_exit "$1"
}
# Waits up to a minute until an operation whose target is BUILD_ID is in one
# of the phases (with its result, unless APPLYING), and prints it. Several
# operations may target one build: a rolled-back attempt and its retry.
operation_ends() {  # BUILD_ID PHASE...
  python3 - "$game" "$@" <<'PY'
import base64, glob, json, os, sys, time
game, build_id, phases = sys.argv[1], sys.argv[2], sys.argv[3:]
def target_of(operation):
    payload = operation["request"]["target_manifest_envelope"]["payload_base64url"]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))["build_id"]
deadline = time.time() + 60
seen = []
while time.time() < deadline:
    seen = []
    for path in glob.glob(os.path.join(game, ".update", "journal", "*.json")):
        try:
            operation = json.load(open(path, encoding="utf-8"))
        except (OSError, ValueError):
            continue
        if target_of(operation) == build_id:
            seen.append(operation["journal"]["state"])
            if operation["journal"]["state"] in phases and (operation["result"] or
                                                             operation["journal"]["state"] == "APPLYING"):
                print("%s: %s, exit code %s" % (build_id, operation["journal"]["state"],
                                                (operation["result"] or {}).get("exit_code")))
                sys.exit(0)
    time.sleep(0.05)
sys.exit("no operation to %s reached %s: %s" % (build_id, phases, seen))
PY
}
installed_build() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["build_id"])' "$game/.update/state.json"; }
launch_failure=更新文件已应用，但上次启动失败；点击开始游戏重试

phase "a build whose game cannot start, then a newer one"
session install title=准备下载 click=download closed
operation_ends demo-1.0.0 COMPLETED || fail "the first install did not complete"
settle
make_release broken 1.1.0 kaldo-demo-game-1.0.0.exe broken
publish broken
session broken title=发现新版本 click=update closed
operation_ends demo-1.1.0 COMPLETED || fail "the broken build was not applied"
settle
make_release fixed 1.2.0 kaldo-demo-game-1.1.0.exe
publish fixed
session fixed title=发现新版本 "detail=$launch_failure" shot=01-update-offered-after-launch-failure click=update closed
operation_ends demo-1.2.0 COMPLETED || fail "the fixed build was not applied"
settle
session fixed-ready title=已是最新版本 "detail=版本 1.2.0" never=操作未完成 shot=02-ready-after-fix close

phase "更新 while the game runs"
make_release later 1.3.0 kaldo-demo-game-1.1.0.exe
publish later
before=$(storage_requests)
KALDO_DEMO_GAME_EXIT_AFTER_MS=8000 session running title=发现新版本 click=start \
  "run=for i in \$(seq 1 100); do pgrep -f '$tag.Game.Kaldo\\.exe' >/dev/null && exit 0; sleep 0.1; done; exit 1" \
  click=update detail=游戏正在运行，请先退出游戏再更新 shot=03-update-refused-while-the-game-runs \
  "run=test \$(python3 -c 'import json,urllib.request; print(sum(1 for r in json.load(urllib.request.urlopen(\"http://127.0.0.1:$port/__control/requests\"))[\"requests\"] if r[\"path\"].startswith(\"/storage/\")))') = $before" \
  "run=for i in \$(seq 1 300); do pgrep -f '$tag.Game.Kaldo\\.exe' >/dev/null || exit 0; sleep 0.1; done; exit 1" \
  title=发现新版本 shot=03b-update-offered-again-once-the-game-ended click=update closed
operation_ends demo-1.3.0 COMPLETED || fail "the update after the game ended was not applied"
settle

phase "an apply killed half way, its repair, the outcome told once"
make_release interrupted 1.4.0 kaldo-demo-game-1.1.0.exe many
publish interrupted
python3 - "$game" "$tag" >"$work/kill.log" 2>&1 <<'PY' &
import glob, json, os, signal, subprocess, sys, time
game, tag = sys.argv[1:3]
deadline = time.time() + 180
while time.time() < deadline:
    for path in glob.glob(os.path.join(game, ".update", "journal", "*.json")):
        try:
            journal = json.load(open(path, encoding="utf-8"))["journal"]
        except (OSError, ValueError):
            continue
        moved = sum(1 for f in journal["files"] if f["phase"] != "PENDING")
        if journal["state"] == "APPLYING" and moved >= 20:
            pids = subprocess.run(["pgrep", "-f", tag + r".Game.\.update.staging.*UpdateHelper\.exe"],
                                  capture_output=True, text=True).stdout.split()
            for pid in pids:
                os.kill(int(pid), signal.SIGKILL)
            if pids:
                print("killed UpdateHelper.exe while APPLYING, %d of %d entries moved" % (moved, len(journal["files"])))
                sys.exit(0)
    time.sleep(0.005)
sys.exit("UpdateHelper.exe was never seen applying")
PY
killer=$!
session interrupted title=发现新版本 click=update closed
wait "$killer" || fail "$(cat "$work/kill.log")"
cat "$work/kill.log"
settle
session repair title=发现未完成更新 click=repair closed
operation_ends demo-1.4.0 ROLLED_BACK || fail "the repair did not roll back"
settle
[[ $(installed_build) == demo-1.3.0 ]] || fail "the rollback did not bring back 1.3.0"
session told-once title=发现新版本 "detail=版本 1.4.0；上次更新未完成，游戏已恢复到之前的版本" \
  shot=04-rollback-told click=check "detail=版本 1.3.0 → 1.4.0" title=发现新版本 close

phase "a launcher started while the update program applies"
e2e_start_launcher apply-start
drive apply-start title=发现新版本 click=update closed &
driver=$!
# As soon as the first launcher has handed over and ended, a second one.
for _ in $(seq 1 600); do kill -0 "$launcher" 2>/dev/null || break; sleep 0.05; done
wait "$driver" || fail "apply-start: the page did not show the expected states"
e2e_expect_launcher_exit apply-start
helper_running || fail "the update program ended before a second launcher could start"
e2e_start_launcher during-apply
drive during-apply title=正在安装 shot=05-applying-seen-by-a-second-launcher title=已是最新版本 "detail=版本 1.4.0" \
  never=发现未完成更新 close
e2e_expect_launcher_exit during-apply
operation_ends demo-1.4.0 COMPLETED || fail "the apply seen by the second launcher did not complete"
most=$(sort -n "$work/helpers-alive" | tail -1)
echo "most update programs alive at once: $most"
((most <= 1)) || fail "$most update programs ran at once"
settle

phase "the game the update program started"
make_release started 1.5.0 kaldo-demo-game-1.1.0.exe
publish started
# The game stays until this phase ends it.
KALDO_DEMO_GAME_EXIT_AFTER_MS=600000 session update-starts-game title=发现新版本 click=update closed
operation_ends demo-1.5.0 COMPLETED || fail "the update that starts the game was not applied"
for _ in $(seq 1 300); do game_running && break; sleep 0.1; done
game_running || fail "the update program did not start the game"
helper_running && for _ in $(seq 1 300); do helper_running || break; sleep 0.1; done
session game-from-update title=已是最新版本 button=start:游戏运行中 shot=06-game-started-by-the-update-program \
  ask=startGame:gameRunning "run=test \$(pgrep -fc '$tag.Game.Kaldo\\.exe') -eq 1" \
  "run=pkill -KILL -f '$tag.Game.Kaldo\\.exe'" button=start:开始游戏 title=已是最新版本 close
settle

phase "ten updates of a build with one 50 MiB file"
phase_started=$(date +%s)
sizes=()
for n in $(seq 1 10); do
  version=2.$n.0
  make_release "big-$n" "$version" kaldo-demo-game-1.1.0.exe big
  publish "big-$n"
  KALDO_DEMO_GAME_EXIT_AFTER_MS=300 session "big-$n" title=发现新版本 click=update closed
  operation_ends "demo-$version" COMPLETED >/dev/null || fail "update $n was not applied"
  settle
  sizes+=("$(du -sb "$game/.update" | cut -f1)")
  echo "after update $n: .update holds ${sizes[-1]} bytes"
done
echo "ten updates took $(($(date +%s) - phase_started)) s"
session last-check title=已是最新版本 "detail=版本 2.10.0" close
final=$(du -sb "$game/.update" | cut -f1)
echo ".update sizes after each update (bytes): ${sizes[*]}; after the next check: $final"
python3 - "$game/.update" <<'PY' || fail "the update workspace is not bounded"
import glob, json, os, sys
update = sys.argv[1]
journal = glob.glob(os.path.join(update, "journal", "*.json"))
completed = set()
for path in journal:
    operation = json.load(open(path, encoding="utf-8"))
    if operation["journal"]["state"] == "COMPLETED":
        completed.add(operation["request"]["operation_id"])
backups = set(os.listdir(os.path.join(update, "backup"))) if os.path.isdir(os.path.join(update, "backup")) else set()
staged = os.listdir(os.path.join(update, "staging")) if os.path.isdir(os.path.join(update, "staging")) else []
print("operation files: %d, backups: %s, staged builds: %s" % (len(journal), sorted(backups), staged))
assert len(journal) <= 5, journal
assert not (backups & completed), backups & completed
assert len(staged) <= 1, staged
PY

echo "screenshots: $shots"
echo "lifecycle took $(($(date +%s) - started)) s"
echo "1 passed, 0 failed"
