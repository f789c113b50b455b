#!/usr/bin/env bash
# The player's package as a release engineer makes it: a Release build with
# the development key is refused at configure time; a key made by
# tools/make-release-key.py builds a package of exactly the player's files,
# stripped, whose kaldo-doctor refuses a manifest of the development key and
# whose launcher reaches the Checking state and the download offer of a
# release signed with the new key; make-release.py refuses to publish what
# that package or its update program would refuse, and package.sh refuses a
# configuration the launcher would refuse or that is a test setting in a
# production package, leaving no package behind.
#
#   package_e2e.sh BUILD_DIR DEVELOPMENT_KEY_ID
#
# Runs inside a Wine session (scripts/wine-session.sh). Exit 77 = skipped,
# with the reason printed.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
development_key_id=$2

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
python3 -c 'import cryptography' 2>/dev/null || skip "python3 cryptography is not installed"

work=$build/package-e2e
rm -rf "$work"
mkdir -p "$work"
development_private=$root/keys/development/development-private-key.pem
toolchain=$root/cmake/toolchain-mingw64.cmake

# A shipping configuration with the development key stops at configure time.
if out=$(cmake -S "$root" -B "$work/refused" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DKALDO_BUILD_TESTS=OFF 2>&1); then
  fail "a Release build configured with the development key"
fi
grep -q "must not trust the development release key" <<<"${out//$'\n'/ }" ||
  fail "the configure refusal does not say why: $out"
echo "Release with the development key: refused at configure time"

python3 "$root/tools/make-release-key.py" "$work/key" >"$work/key.txt" || fail "make-release-key.py failed"
key_id=$(sed -n 's/^  -DKALDO_RELEASE_KEY_ID=//p' "$work/key.txt")
public=$(sed -n 's/^  -DKALDO_RELEASE_PUBLIC_KEY_FILE=//p' "$work/key.txt")
private=$work/key/$key_id-private-key.pem
[[ ${#key_id} -eq 28 && -f $public && -f $private ]] || fail "unexpected key tool output: $(cat "$work/key.txt")"

release_build=$work/release-build
package_with() {  # CONFIG_TEXT [PACKAGE ARGS...]
  printf '%s' "$1" >"$work/launcher-config.json"
  shift
  bash "$root/scripts/package.sh" --config "$work/launcher-config.json" "$@" "$release_build" \
    -DKALDO_RELEASE_KEY_ID="$key_id" -DKALDO_RELEASE_PUBLIC_KEY_FILE="$public" >"$work/package.log" 2>&1
}
config_text() {  # BASE_URL ALLOW_HTTP_LOCALHOST [EXTRA MEMBERS]
  printf '{"schema_version": 2, "base_url": "%s", "channel": "stable", "install_root": "%%LOCALAPPDATA%%\\\\Kaldo\\\\Game", "trusted_key_id": "", "trusted_public_key_path": "", "entrypoint_override": "", "allow_http_localhost": %s, "download_only": false%s}' "$1" "$2" "${3:-}"
}
production_config=$(config_text https://releases.kaldo.example false)

# Configurations the package must not ship, as a release engineer would
# write them: each refusal names the cause and leaves no package.
echo "building the package (Release, key $key_id)"
while IFS='|' read -r name text expected; do
  if package_with "$text"; then fail "$name: package.sh packaged it"; fi
  grep -qF -- "$expected" "$work/package.log" || fail "$name: the refusal does not name the cause: $(tail -5 "$work/package.log")"
  [[ ! -e $release_build/package ]] || fail "$name: a package was left behind"
  echo "refused ($name): $(grep -F -- "$expected" "$work/package.log" | head -1 | sed 's/^ *//')"
done <<CASES
misspelt member|${production_config/allow_http_localhost/allow_http_localhst}|unknown member "allow_http_localhst"
trailing comma|${production_config%\}}, }|JSON syntax error at byte offset
http base URL|$(config_text http://127.0.0.1:8765 true)|base_url http://127.0.0.1:8765 is plain http
CASES
package_with "$production_config" || fail "package.sh failed: $(tail -20 "$work/package.log")"
grep '^size: ' "$work/package.log"
folder=$release_build/package/KaldoLauncher
zip=$release_build/package/KaldoLauncher.zip

# Exactly the player's files: nothing of the tests; the update program of the launcher's own releases.
expected=$( (printf '%s\n' .launcher-update .launcher-update/state.json KaldoLauncher.exe README.txt UpdateHelper.exe icon icon/kaldo.ico icon/卡朵图标.ico kaldo-doctor.exe \
  launcher-config.json ui; (cd "$root/ui" && find . -mindepth 1 -printf 'ui/%P\n')) | LC_ALL=C sort)
actual=$(cd "$folder" && find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort)
[[ $actual == "$expected" ]] || fail "the package folder holds: $actual"
zipped=$(python3 -c 'import sys, zipfile; print("\n".join(sorted(n[len("KaldoLauncher/"):]
  for n in zipfile.ZipFile(sys.argv[1]).namelist())))' "$zip" | LC_ALL=C sort)
[[ $zipped == "$(cd "$folder" && find . -mindepth 1 -type f -printf '%P\n' | LC_ALL=C sort)" ]] ||
  fail "the zip holds other files than the folder: $zipped"
for program in "$folder"/*.exe "$release_build/bin/UpdateHelper.exe"; do
  x86_64-w64-mingw32-nm "$program" 2>&1 | grep -q 'no symbols' || fail "$(basename "$program") is not stripped"
done
echo "package: exactly the player's files, programs stripped, zip of the same"

# The packaged support tool names its key and is no development build.
doctor_out=$(wine "$folder/kaldo-doctor.exe" </dev/null 2>/dev/null)
[[ $doctor_out == "launcher version: 1.0.0"$'\n'"release key: $key_id" ]] || fail "kaldo-doctor without arguments printed: $doctor_out"

make_game() {
  mkdir -p "$work/game"
  printf 'game %s\n' "$key_id" >"$work/game/Kaldo.exe"
}
make_game
envelope_verdict() {  # ENVELOPE
  wine "$folder/kaldo-doctor.exe" envelope "$(winepath -w "$1" 2>/dev/null)" </dev/null 2>/dev/null
}
publish() {  # PRIVATE_KEY KEY_ID OUTPUT
  python3 "$root/tools/make-release.py" --game-dir "$work/game" --update-program "$release_build/bin/UpdateHelper.exe" \
    --build-id package-check --app-version 1.0.0 --entrypoint Kaldo.exe --key "$1" --key-id "$2" --output "$3" \
    --launcher-build "$folder"
}

# A release of the development key: the package refuses it, and so does the
# release tool when told which launcher build it is for.
if publish "$development_private" "$development_key_id" "$work/dev-release" 2>"$work/dev-release.err"; then
  fail "make-release.py published a development-key release for the package"
fi
grep -q "would refuse this release: manifest key id is not trusted by this build" "$work/dev-release.err" ||
  fail "make-release.py refused for another reason: $(cat "$work/dev-release.err")"
[[ ! -e $work/dev-release/stable ]] || fail "the refused release was published anyway"
# The development update program with the production key, and the
# development private key under the production key id: refused, nothing
# written.
while IFS='|' read -r name helper signing_key expected; do
  if python3 "$root/tools/make-release.py" --game-dir "$work/game" --update-program "$helper" \
    --build-id package-check --app-version 1.0.0 --entrypoint Kaldo.exe --key "$signing_key" \
    --key-id "$key_id" --output "$work/mistake" >/dev/null 2>"$work/mistake.err"; then
    fail "$name: make-release.py published it"
  fi
  grep -qF -- "$expected" "$work/mistake.err" || fail "$name: make-release.py said: $(cat "$work/mistake.err")"
  [[ ! -e $work/mistake ]] || fail "$name: the refused release left $work/mistake behind"
  echo "refused ($name): $(grep -F -- "$expected" "$work/mistake.err")"
done <<CASES
development update program|$build/bin/UpdateHelper.exe|$private|would refuse this release: manifest key id is not trusted by this build
development private key|$release_build/bin/UpdateHelper.exe|$development_private|is not the key of key id $key_id
CASES
# The development build's update program trusts the development key.
python3 "$root/tools/make-release.py" --game-dir "$work/game" --update-program "$build/bin/UpdateHelper.exe" \
  --build-id package-check --app-version 1.0.0 --entrypoint Kaldo.exe --key "$development_private" \
  --key-id "$development_key_id" --output "$work/dev-release" >/dev/null 2>"$work/dev-release.err" ||
  fail "cannot make the development release: $(cat "$work/dev-release.err")"
grep -q "^warning: signed with the DEVELOPMENT key" "$work/dev-release.err" ||
  fail "a development-key release was made without a warning"
verdict=$(envelope_verdict "$work/dev-release/stable/envelope.json")
[[ $verdict == "refused: manifest key id is not trusted by this build" ]] ||
  fail "the packaged kaldo-doctor said: $verdict"

publish "$private" "$key_id" "$work/own-release" >/dev/null || fail "make-release.py refused a release of the package's key"
verdict=$(envelope_verdict "$work/own-release/stable/envelope.json")
[[ $verdict == "ok build_id=package-check app_version=1.0.0 files=2" ]] || fail "the packaged kaldo-doctor said: $verdict"
echo "development-key release refused by the package and by make-release.py; own-key release accepted"

# The packaged launcher under Wine: Checking, then the offer of a release signed with its key.
KALDO_E2E_LAUNCHER_FOLDER=$folder KALDO_E2E_SIGNING_KEY=$private \
  bash "$root/tests/e2e/launcher_e2e.sh" "$build" "$key_id" "$development_key_id" >"$work/launcher.log" 2>&1
status=$?
grep -v '^1 passed' "$work/launcher.log"
((status != 77)) || skip "the packaged launcher's run was skipped"
((status == 0)) || fail "the packaged launcher did not reach its page's states"
echo "1 passed, 0 failed"
