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

# The scripts of a release key's replacement, with the arguments
#   BUILD_DIR KEY_A_ID KEY_A_PRIVATE KEY_B_ID KEY_B_PRIVATE
# Sets what e2e_init sets, a_id, a_key, b_id, b_key and sets (the build's
# key-sets folder, whose programs of {A}, {A,B} and {B} must be there). Their
# launchers trust test keys, not the development key.
e2e_key_sets_init() {
  a_id=$2
  a_key=$3
  b_id=$4
  b_key=$5
  export KALDO_E2E_SIGNING_KEY=$a_key
  e2e_init "$1" "$a_id" "$a_id"
  sets=$build/key-sets
  local program
  for program in {a,ab,b}/{KaldoLauncher,UpdateHelper,kaldo-doctor}.exe; do
    [[ -f $sets/$program ]] || fail "key-sets/$program was not built"
  done
}

# Skips unless the pieces every page test needs are there: the development
# key trusted, the page, Playwright (installed here when missing), chromium
# and python3's cryptography; then each extra program named.
e2e_require() {
  [[ -f $exe ]] || fail "KaldoLauncher.exe was not built"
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

# The production path: a test certificate authority made for the run (its
# root in the prefix's Root store until the script ends) and nginx as the
# storage host over https, under a second name, serving the objects of every
# release folder given. Sets https_server_args (the release server's TLS and
# storage origin), storage_log (nginx's work folder) and the https
# configuration for e2e_launcher_folder.
e2e_https_storage() {  # RATE RELEASE_DIR...
  local rate=$1 dir storage_host storage_address storage_port
  shift
  storage_py=$root/tests/support/storage_host.py
  local trust_root=$build/bin/kaldo-test-trust-root.exe
  [[ -x /usr/sbin/nginx ]] || skip "nginx is not installed (Debian package nginx-light)"
  [[ -f $trust_root ]] || fail "kaldo-test-trust-root.exe was not built"
  read -r storage_host storage_address < <(python3 "$storage_py" name)
  python3 "$root/tests/support/test_ca.py" "$work/ca" --storage-host "$storage_host" ||
    fail "the test certificates were not made"
  e2e_trusted_root=$(winepath -w "$work/ca/root.der" 2>/dev/null)
  e2e_on_cleanup "wine '$trust_root' remove \"\$e2e_trusted_root\" </dev/null"
  wine "$trust_root" add "$e2e_trusted_root" </dev/null || fail "the test root was not added to the Root store"
  # Every build's objects at once: nginx serves files, not the release folder.
  for dir in "$@"; do
    python3 "$storage_py" publish "$dir" "$work/storage" >/dev/null || fail "cannot lay out $dir as storage objects"
  done
  storage_log=$work/nginx
  mkdir -p "$storage_log"
  e2e_on_cleanup "python3 '$storage_py' stop '$storage_log'"
  storage_port=$(python3 "$storage_py" start "$storage_log" "$work/storage" --cert "$work/ca/storage.pem" \
    --key "$work/ca/server-key.pem" --rate "$rate" --address "$storage_address") || fail "nginx did not start"
  echo "storage: nginx on https://$storage_host:$storage_port"
  https_server_args=(--tls-cert "$work/ca/localhost.pem" --tls-key "$work/ca/server-key.pem"
                     --storage-origin "https://$storage_host:$storage_port")
  e2e_base_url=https://localhost
  e2e_allow_http_localhost=False
}

# How the storage requests nginx logged from line FROM on share connections.
e2e_storage_connections() {  # FROM
  python3 "$storage_py" connections "$storage_log" "$1"
}
e2e_storage_lines() { wc -l <"$storage_log/access.log" 2>/dev/null || echo 0; }

# The launcher's folder ($work/launcher: the program, ui/ and a configuration
# for the server at $port, over plain http to loopback unless
# e2e_https_storage ran) and an empty install root $work/Game. The page's
# "browser" only writes the page address to $work/url.txt.
# KALDO_E2E_LAUNCHER_FOLDER names another launcher folder (a player's
# package) to copy instead; KALDO_E2E_SIGNING_KEY, the private key of the
# key that launcher trusts.
e2e_launcher_folder() {
  mkdir -p "$work/Game"
  if [[ -n ${KALDO_E2E_LAUNCHER_FOLDER:-} ]]; then
    cp -r "$KALDO_E2E_LAUNCHER_FOLDER" "$work/launcher"
  else
    mkdir -p "$work/launcher"
    cp "$exe" "$work/launcher/"
    cp -r "$root/ui" "$work/launcher/ui"
  fi
  local game_root
  game_root=$(winepath -w "$work/Game" 2>/dev/null)
  python3 - "$work/launcher/launcher-config.json" "${e2e_base_url:-http://127.0.0.1}:$port" "$game_root" \
    "${e2e_allow_http_localhost:-True}" <<'PY'
import json, sys
path, base_url, install_root, allow = sys.argv[1:5]
config = {"schema_version": 1, "base_url": base_url, "channel": "stable", "install_root": install_root,
          "trusted_key_id": "", "trusted_public_key_path": "", "entrypoint_override": "",
          "allow_http_localhost": allow == "True"}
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

# Every start of the installed game ($work/Game/Kaldo.exe), as the process
# list shows it, watched for the rest of the script. Sets tag, the work
# folder's name, which every path of this run holds.
e2e_watch_game_starts() {
  tag=$(basename "$work")
  (while :; do
     pgrep -f "$tag.Game.Kaldo\.exe" >>"$work/game-pids" 2>/dev/null
     sleep 0.1
   done) &
  e2e_game_watcher=$!
  e2e_on_cleanup 'kill "$e2e_game_watcher" 2>/dev/null'
}
e2e_game_starts() { sort -u "$work/game-pids" 2>/dev/null | wc -l; }

# Waits until the operation of BUILD_ID has ended in PHASE, then checks that
# state.json names EXPECTED_BUILD and that every file it lists is on disk
# with its digest.
e2e_installed_is() {  # BUILD_ID PHASE EXPECTED_BUILD
  python3 - "$work/Game" "$@" <<'PY'
import base64, glob, hashlib, json, os, sys, time
def target_of(operation):
    payload = operation["request"]["target_manifest_envelope"]["payload_base64url"]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))["build_id"]
game, build_id, phase, expected = sys.argv[1:5]
deadline = time.time() + 60
journal = None
while time.time() < deadline:
    for path in glob.glob(os.path.join(game, ".update", "journal", "*.json")):
        try:
            operation = json.load(open(path, encoding="utf-8"))
        except (OSError, ValueError):
            continue
        if target_of(operation) == build_id:
            journal = operation["journal"]
    if journal and journal.get("state") == phase:
        break
    time.sleep(0.1)
else:
    sys.exit("the operation to %s did not end in %s: %s" % (build_id, phase, journal))
state = json.load(open(os.path.join(game, ".update", "state.json"), encoding="utf-8"))
assert state["build_id"] == expected, state["build_id"]
for entry in state["files"]:
    data = open(os.path.join(game, *entry["relative_path"].split("/")), "rb").read()
    assert hashlib.sha256(data).hexdigest() == entry["sha256"], entry["relative_path"]
listed = {e["relative_path"].lower() for e in state["files"]}
on_disk = set()
for folder, dirs, files in os.walk(game):
    rel = os.path.relpath(folder, game).replace(os.sep, "/")
    if rel == ".update" or rel.startswith(".update/"):
        continue
    for name in files:
        path = name if rel == "." else rel + "/" + name
        if path != ".kaldo-install-root":
            on_disk.add(path.lower())
assert on_disk == listed, sorted(on_disk ^ listed)[:10]
print("installed: %s (%d files), journal %s" % (expected, len(listed), phase))
PY
}

# A running game's files cannot be replaced: an update step starts once the
# game the last apply started has ended by itself.
e2e_wait_game_end() {
  for _ in $(seq 1 150); do pgrep -f "$tag.Game.Kaldo\.exe" >/dev/null || return 0; sleep 0.1; done
  fail "the game started by the last step did not end"
}

e2e_wait_game_start() {  # COUNT: the game has been started COUNT times in all
  for _ in $(seq 1 150); do (($(e2e_game_starts) >= $1)) && return 0; sleep 0.1; done
  fail "the game was not started (starts seen: $(e2e_game_starts), expected $1)"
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

# A launcher package folder as scripts/package.sh lays it out, its state
# included, from the given programs:
#   e2e_launcher_package DIR VERSION LAUNCHER_EXE DOCTOR_EXE UPDATE_PROGRAM [NOTE]
# NOTE names a file ui/NOTE that only this package has.
e2e_launcher_package() {
  local dir=$1 version=$2
  rm -rf "$dir"
  mkdir -p "$dir/icon"
  cp "$3" "$dir/KaldoLauncher.exe"
  cp "$4" "$dir/kaldo-doctor.exe"
  cp "$5" "$dir/UpdateHelper.exe"
  cp -r "$root/ui" "$dir/ui"
  cp "$root/src/app/resources/kaldo.ico" "$dir/icon/卡朵图标.ico"
  cp "$root/src/app/resources/kaldo.ico" "$dir/icon/kaldo.ico"
  [[ -n ${6:-} ]] && printf 'only in this build\n' >"$dir/ui/$6"
  python3 "$root/tools/launcher_state.py" "$dir" "$version" || fail "cannot record the state of $dir"
}

# The launcher updates itself at its next start: its page says so and
# closes, and the launcher its update program starts opens its own page
# (url is then that page's). Needs e2e_start_launcher's set-up.
e2e_self_update() {  # NAME
  e2e_start_launcher "$1"
  rm -f "$work/url.txt"
  NODE_PATH=$node_modules node "$root/tests/e2e/lifecycle_driver.js" "$url" "$shots" "$1" title=正在更新启动器 closed ||
    fail "$1: the launcher did not update itself"
  e2e_expect_launcher_exit "$1"
  for _ in $(seq 1 900); do [[ -s $work/url.txt ]] && break; sleep 0.1; done
  [[ -s $work/url.txt ]] || fail "$1: the updated launcher did not open its page"
  url=$(cat "$work/url.txt")
}
