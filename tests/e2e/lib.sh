# Shared set-up of the end-to-end scripts; sourced, never run. Each script
# runs inside a Wine session (scripts/wine-session.sh) with the arguments
#   BUILD_DIR RELEASE_KEY_ID DEVELOPMENT_KEY_ID [...]
# and exits 77 (skipped, reason printed), 1 (failed) or 0.

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

# Sets root, build, key_id and development_key_id from the arguments.
e2e_init() {
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  build=$(cd "$1" && pwd)
  key_id=$2
  development_key_id=$3
  exe=$build/bin/KaldoLauncher.exe
  server_py=$root/tools/release-server/release_server.py
  node_modules=$root/tests/ui/node_modules
  dev_key=$root/keys/development/development-private-key.pem
}

# Skips unless the pieces every page test needs are there: the development
# key trusted, the page, Playwright (installed here when missing), chromium
# and python3's cryptography; then each extra program named.
e2e_require() {
  [[ -f $exe ]] || fail "KaldoLauncher.exe was not built"
  [[ $key_id == "$development_key_id" ]] || skip "this build trusts another release key than the development key"
  [[ -f $root/ui/index.html ]] || skip "the page (ui/index.html) is not in the tree"
  [[ -f $server_py ]] || skip "the development release server is not in the tree"
  if [[ ! -d $node_modules/playwright-core && -f $root/tests/ui/package-lock.json ]]; then
    (cd "$root/tests/ui" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund >/dev/null 2>&1)
  fi
  [[ -d $node_modules/playwright-core ]] || skip "playwright-core is not installed in tests/ui (npm ci failed)"
  command -v chromium >/dev/null || skip "chromium is not installed"
  python3 -c 'import cryptography' 2>/dev/null || skip "python3 cryptography is not installed"
  local program
  for program in "$@"; do
    command -v "$program" >/dev/null || skip "$program is not installed"
  done
}

# A work folder on C: of the prefix (the hand-off accepts only a launcher on
# a local fixed disk), removed on exit with the launcher and the server.
# e2e_on_cleanup adds a command that runs first.
e2e_cleanups=()
e2e_on_cleanup() { e2e_cleanups+=("$1"); }
e2e_work() {  # NAME
  work=$(mktemp -d "$WINEPREFIX/drive_c/$1.XXXXXX")
  server=""
  launcher=""
  trap e2e_cleanup EXIT
}
e2e_cleanup() {
  local command
  for command in "${e2e_cleanups[@]}"; do eval "$command"; done
  [[ -n $launcher ]] && kill "$launcher" 2>/dev/null
  [[ -n $server ]] && kill "$server" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}

# The development release server on a free port; sets server and port.
e2e_start_server() {  # RELEASE_DIR [SERVER ARGS...]
  local dir=$1
  shift
  python3 "$server_py" "$dir" --port 0 --port-file "$work/port" --quiet "$@" >"$work/server.log" 2>&1 &
  server=$!
  for _ in $(seq 1 100); do [[ -s $work/port ]] && break; sleep 0.1; done
  [[ -s $work/port ]] || fail "the release server did not start: $(cat "$work/server.log")"
  port=$(cat "$work/port")
}

# The launcher's folder ($work/launcher: the program, ui/ and a configuration
# for the server at $port) and an empty install root $work/Game. The page's
# "browser" only writes the page address to $work/url.txt.
e2e_launcher_folder() {
  mkdir -p "$work/launcher" "$work/Game"
  cp "$exe" "$work/launcher/"
  cp -r "$root/ui" "$work/launcher/ui"
  local game_root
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
  export KALDO_PAGE_BROWSER
  KALDO_PAGE_BROWSER=$(winepath -w "$work/open_page.sh" 2>/dev/null)
}

# Starts the launcher and waits for it to open its page; sets launcher and
# url. The launcher's output is appended to $work/launcher.log.
e2e_start_launcher() {  # [STEP]
  local step=${1:+$1: }
  rm -f "$work/url.txt"
  wine "$work/launcher/KaldoLauncher.exe" </dev/null >>"$work/launcher.log" 2>&1 &
  launcher=$!
  for _ in $(seq 1 300); do [[ -s $work/url.txt ]] && break; sleep 0.1; done
  [[ -s $work/url.txt ]] || fail "${step}the launcher did not open its page"
  url=$(cat "$work/url.txt")
}

# Waits up to 30 s for the launcher to end and fails unless it ended with 0.
e2e_expect_launcher_exit() {  # [STEP]
  local step=${1:+$1: } status=1
  for _ in $(seq 1 300); do
    if ! kill -0 "$launcher" 2>/dev/null; then wait "$launcher"; status=$?; launcher=""; break; fi
    sleep 0.1
  done
  [[ -z $launcher ]] || fail "${step}the launcher did not exit after the page's close command"
  [[ $status -eq 0 ]] || fail "${step}the launcher exited with $status"
}

# Answers the launcher's uninstall confirmation box "Yes" as a person would:
# focus it on the X display and press its Yes key. Needs xdotool.
#
#   answer_confirmation LAUNCHER_PATH_PATTERN LOG_FILE
#
# LAUNCHER_PATH_PATTERN picks the launcher's own processes for pgrep -f, so
# that boxes of the same caption from other programs are left alone.
launcher_boxes() {
  local pid
  for pid in $(pgrep -f "$1"); do
    xdotool search --all --pid "$pid" --name '^彻底卸载卡朵游戏$' 2>/dev/null
  done
}

answer_confirmation() {
  local pattern=$1 log=$2 window="" attempt
  for _ in $(seq 1 600); do
    window=$(launcher_boxes "$pattern" | head -1)
    [[ -n $window ]] && break
    sleep 0.1
  done
  [[ -n $window ]] || { echo "no confirmation box" >>"$log"; return; }
  sleep 0.5
  # Other programs on the same display may take the focus away between the
  # two steps: press again until the box has gone.
  for attempt in $(seq 1 40); do
    xdotool windowfocus --sync "$window" 2>>"$log"
    # Only into the box: a stray key could answer another program's dialog.
    if [[ $(xdotool getwindowfocus 2>/dev/null) == "$window" ]]; then
      xdotool key --clearmodifiers y 2>>"$log"
    fi
    sleep 0.5
    if [[ -z $(launcher_boxes "$pattern") ]]; then
      echo "answered the confirmation box (attempt $attempt)" >>"$log"
      return
    fi
  done
  echo "the box did not take the answer" >>"$log"
}
