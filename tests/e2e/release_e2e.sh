#!/usr/bin/env bash
# A release engineer's road to the players, with the tools the README names:
# a new release key, a player's package trusting it, releases 1.0.0 and
# 1.1.0 made by make-release.py for that package, both published with
# publish-release.py into the folder nginx serves over https; the packaged
# launcher installs 1.0.0 while 1.1.0 is published in the middle of its
# download (it finishes the build it verified), then updates to 1.1.0.
# Publishing 1.0.0 again (a replay) does not take it back: the launcher keeps
# 1.1.0, says so and starts the game.
#
#   release_e2e.sh BUILD_DIR RELEASE_KEY_ID DEVELOPMENT_KEY_ID
#
# Runs inside a Wine session (scripts/wine-session.sh). Exit 77 = skipped,
# with the reason printed.
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
e2e_init "$@"
shots=$build/e2e/release
for program in kaldo-demo-game-1.0.0.exe kaldo-demo-game-1.1.0.exe; do
  [[ -f $build/bin/$program ]] || fail "$program was not built"
done
python3 -c 'import cryptography' 2>/dev/null || skip "python3 cryptography is not installed"

# The key and the package live beside the build: a Release build is large.
made=$build/release-e2e
rm -rf "$made"
mkdir -p "$made"
python3 "$root/tools/make-release-key.py" "$made/key" >"$made/key.txt" || fail "make-release-key.py failed"
release_key_id=$(sed -n 's/^  -DKALDO_RELEASE_KEY_ID=//p' "$made/key.txt")
public=$(sed -n 's/^  -DKALDO_RELEASE_PUBLIC_KEY_FILE=//p' "$made/key.txt")
private=$made/key/$release_key_id-private-key.pem
export KALDO_E2E_SIGNING_KEY=$private
e2e_require
cat >"$made/launcher-config.json" <<'JSON'
{
  "schema_version": 2,
  "base_url": "https://releases.kaldo.example",
  "channel": "stable",
  "install_root": "%LOCALAPPDATA%\\Kaldo\\Game",
  "trusted_key_id": "",
  "trusted_public_key_path": "",
  "entrypoint_override": "",
  "allow_http_localhost": false,
  "download_only": false
}
JSON
echo "packaging a launcher that trusts $release_key_id"
bash "$root/scripts/package.sh" --config "$made/launcher-config.json" "$made/release-build" \
  -DKALDO_RELEASE_KEY_ID="$release_key_id" -DKALDO_RELEASE_PUBLIC_KEY_FILE="$public" >"$made/package.log" 2>&1 ||
  fail "package.sh failed: $(tail -20 "$made/package.log")"
package=$made/release-build/package/KaldoLauncher
export KALDO_E2E_LAUNCHER_FOLDER=$package

e2e_work kaldo-release-e2e
# Thirty files of 100 kB: the launcher asks the file endpoint for each, so
# some of 1.0.0's requests come after 1.1.0 is published.
for version in 1.0.0 1.1.0; do
  dir=$work/game-$version
  mkdir -p "$dir/data"
  cp "$build/bin/kaldo-demo-game-$version.exe" "$dir/Kaldo.exe"
  for i in $(seq -w 1 30); do head -c 100000 /dev/urandom >"$dir/data/part-$i.pak"; done
  # A pack the update changes in one place: 1.1.0 takes the rest from 1.0.0's.
  if [[ $version == 1.0.0 ]]; then
    head -c 2097152 /dev/urandom >"$dir/data/world.pak"
  else
    { head -c 1048576 "$work/game-1.0.0/data/world.pak"; head -c 65536 /dev/urandom
      tail -c +1114113 "$work/game-1.0.0/data/world.pak"; } >"$dir/data/world.pak"
  fi
  python3 "$root/tools/make-release.py" --game-dir "$dir" --update-program "$made/release-build/bin/UpdateHelper.exe" \
    --build-id "demo-$version" --app-version "$version" --entrypoint Kaldo.exe --key "$private" \
    --key-id "$release_key_id" --output "$work/release-$version" --launcher-build "$package" \
    >"$work/make-$version.log" 2>&1 || fail "make-release.py refused $version: $(cat "$work/make-$version.log")"
  cat "$work/make-$version.log"
done

# nginx serves the storage root; the release server answers from the same folder.
storage_root=$work/storage
mkdir -p "$storage_root"
e2e_https_storage 200000
# publish.sh VERSION: publish-release.py, then how many requests the
# release server had seen when the envelope changed (once it runs).
cat >"$work/publish.sh" <<SCRIPT
#!/usr/bin/env bash
python3 '$root/tools/publish-release.py' '$work/release-'"\$1"'/stable' '$storage_root' >'$work/publish-'"\$1"'.log' || exit 1
[[ -s '$work/port' ]] || exit 0
python3 '$root/tests/e2e/release_requests.py' "https://localhost:\$(cat '$work/port')" >'$work/published-'"\$1"'.at'
echo "published \$1"
SCRIPT
bash "$work/publish.sh" 1.0.0 || fail "publish-release.py did not publish 1.0.0: $(cat "$work/publish-1.0.0.log")"
e2e_start_server "$storage_root" --exit-after 900 "${https_server_args[@]}"
e2e_launcher_folder
export KALDO_DEMO_GAME_EXIT_AFTER_MS=2000
e2e_watch_game_starts

run_session() {  # STEP [PUBLISH_ARG]: one launcher, one page session; the launcher must end with 0
  local step=$1
  e2e_start_launcher "$step"
  NODE_PATH=$node_modules node "$root/tests/e2e/cycle_driver.js" "$url" "$shots" "$step" "$work/publish.sh" \
    "${2:-}" || fail "$step: the page did not show the expected states"
  e2e_expect_launcher_exit "$step"
}

echo "== install 1.0.0 while 1.1.0 is published"
run_session install-while-publishing 1.1.0
e2e_installed_is demo-1.0.0 COMPLETED demo-1.0.0 || fail "1.0.0 is not in place after the publish of 1.1.0"
later=$(python3 "$root/tests/e2e/release_requests.py" "https://localhost:$port" "$(cat "$work/published-1.1.0.at")" \
  /software-update/v1/builds/demo-1.0.0/)
echo "file requests of 1.0.0 after 1.1.0 was published: $later"
((later > 0)) ||
  fail "the download did not outlast the publish"
e2e_wait_game_start 1
e2e_wait_game_end

echo "== update to 1.1.0"
run_session optional-update
e2e_installed_is demo-1.1.0 COMPLETED demo-1.1.0 || fail "1.1.0 is not in place"
[[ "$(sha256sum <"$work/game-1.1.0/data/world.pak")" == "$(sha256sum <"$work/Game/data/world.pak")" ]] ||
  fail "world.pak is not 1.1.0's"
# The changed pack came from nginx as closed ranges of its object, after its
# chunk index, and far less of it than its size.
python3 - "$work/release-1.1.0/stable/envelope.json" "$storage_log/access.log" <<'PY' || fail "world.pak was not patched"
import base64, json, re, sys
envelope = json.load(open(sys.argv[1]))
payload = json.loads(base64.urlsafe_b64decode(envelope["payload_base64url"] + "=" * (-len(envelope["payload_base64url"]) % 4)))
entry = next(f for f in payload["files"] if f["relative_path"] == "data/world.pak")
obj = "/storage/%s/%s" % (payload["build_id"], entry["file_id"])
log = [line.split(" ") for line in open(sys.argv[2]).read().splitlines()]
index = [f for f in log if f[4] == obj + ".chunks"]
answers = [f for f in log if f[4] == obj]
ranges = [f[5] for f in answers if f[2] == "206" and re.fullmatch(r"bytes=\d+-\d+", f[5])]
sent = sum(int(f[6]) for f in answers)
print("world.pak: index %s, closed ranges %s, %d of %d bytes from storage"
      % ([f[2] for f in index], ranges, sent, entry["size_bytes"]))
assert index and index[0][2] == "200", "the chunk index was not fetched"
assert ranges and all(f[2] == "206" for f in answers), "not only closed ranges"
assert sent < entry["size_bytes"] // 4, "too much of the file travelled"
PY
e2e_wait_game_start 2
e2e_wait_game_end

echo "== the server replays 1.0.0"
bash "$work/publish.sh" 1.0.0 2>"$work/replay.err" || fail "publish-release.py refused the replay"
grep -q "is older than the published 1.1.0" "$work/replay.err" || fail "the replay was published without a warning"
run_session older-ignored
e2e_wait_game_start 3
e2e_installed_is demo-1.1.0 COMPLETED demo-1.1.0 || fail "the replay changed the install"
echo "kept 1.1.0; game starts seen: $(e2e_game_starts)"
echo "screenshots: $shots"
echo "1 passed, 0 failed"
