#!/usr/bin/env bash
# The player's package: a Release build (stripped, without tests) laid out as
# the folder a player gets, and a zip of it.
#
# usage: bash scripts/package.sh [--config FILE] [--allow-insecure-config] [BUILD_DIR] [-DOPTION=VALUE...]
#
# BUILD_DIR (default build-release) holds the Release build; the package is
# written to BUILD_DIR/package/KaldoLauncher/ and BUILD_DIR/package/KaldoLauncher.zip.
# The -D options go to CMake: a shipping build names its release key with
# -DKALDO_RELEASE_KEY_ID=... -DKALDO_RELEASE_PUBLIC_KEY_FILE=..., or the keys
# of a key rotation with -DKALDO_RELEASE_KEYS=ID=FILE;ID=FILE (see
# tools/make-release-key.py); with the development key the configuration
# fails unless -DKALDO_ALLOW_DEVELOPMENT_KEY=ON is given. --config FILE ships
# that launcher-config.json instead of the development sample; it is checked
# first with the launcher's own rules (the build's kaldo-doctor, under the
# build folder's Wine prefix BUILD_DIR/wine), and a package that trusts a
# production key also refuses a plain-http base_url and allow_http_localhost
# true unless --allow-insecure-config is given. A refused configuration
# leaves no package behind.
# BUILD_DIR/bin/UpdateHelper.exe is the update program of the same build, for
# tools/make-release.py: it travels inside every signed build, and the package
# carries it too, as the update program of the launcher's own releases
# (make-release.py --launcher-package). -DKALDO_LAUNCHER_VERSION=X.Y.Z sets
# the launcher's version (default 1.0.0).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
config=$root/src/app/launcher-config.sample.json
allow_insecure=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --config) [[ $# -ge 2 ]] || { echo "package: --config needs a file" >&2; exit 2; }
              config=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift 2 ;;
    --allow-insecure-config) allow_insecure=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) break ;;
  esac
done
build=$root/build-release
if [[ $# -gt 0 && $1 != -D* ]]; then
  build=$1
  shift
fi
[[ -f $config ]] || { echo "package: no launcher configuration at $config" >&2; exit 2; }

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DKALDO_BUILD_TESTS=OFF "$@"
cmake --build "$build" --parallel "$(nproc)" --target KaldoLauncher kaldo-doctor kaldo-update-helper

# The launcher's own verdict on the configuration, before anything is packaged.
export WINEPREFIX=$build/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export HOME=$build/wine-home
mkdir -p "$HOME"
verdict=$build/config-check.txt
wine "$build/bin/kaldo-doctor.exe" config "Z:${config//\//\\}" </dev/null >"$verdict" 2>/dev/null || true
if [[ $(head -1 "$verdict") != ok\ * ]]; then
  { echo "package: refused: the launcher would refuse $config:"; sed 's/^/  /' "$verdict"; } >&2
  exit 1
fi
# Files, not pipes: Wine's background services would hold a pipe open.
wine "$build/bin/kaldo-doctor.exe" </dev/null >"$build/doctor-key.txt" 2>/dev/null || true
if ! grep -q '^DEVELOPMENT BUILD' "$build/doctor-key.txt" && ((allow_insecure == 0)); then
  # A production launcher reaches players over the internet: plain http or
  # loopback over http there is a test setting that slipped through.
  insecure=$(python3 - "$config" <<'PY'
import json, sys
config = json.load(open(sys.argv[1], encoding="utf-8"))
if config["base_url"].startswith("http://"):
    print("base_url %s is plain http" % config["base_url"])
if config["allow_http_localhost"]:
    print("allow_http_localhost is true")
PY
)
  if [[ -n $insecure ]]; then
    { echo "package: refused: $config is a test configuration for a package that trusts a production key:"
      sed 's/^/  /' <<<"$insecure"
      echo "  (pass --allow-insecure-config if this is meant)"; } >&2
    exit 1
  fi
fi

package=$build/package
folder=$package/KaldoLauncher
rm -rf "$package"
mkdir -p "$folder/icon"
cp "$build/bin/KaldoLauncher.exe" "$build/bin/kaldo-doctor.exe" "$build/bin/UpdateHelper.exe" "$folder/"
cp -r "$root/ui" "$folder/ui"
cp "$root/src/app/resources/kaldo.ico" "$folder/icon/卡朵图标.ico"
# The same icon under a name a launcher release can carry.
cp "$root/src/app/resources/kaldo.ico" "$folder/icon/kaldo.ico"
cp "$config" "$folder/launcher-config.json"
key_ids=$(sed -n 's/^KALDO_TRUSTED_RELEASE_KEY_IDS:INTERNAL=//p' "$build/CMakeCache.txt")
if [[ $key_ids == *";"* ]]; then
  trusted=$'the release keys this launcher\n'"trusts (${key_ids//;/, })"
else
  trusted=$'the release key this launcher\n'"trusts ($key_ids)"
fi
cat >"$folder/README.txt" <<TEXT
Kaldo Launcher - notes for support staff

KaldoLauncher.exe      the launcher; it shows its page from ui\\ and its icon from icon\\
launcher-config.json   release server, channel and default install folder
kaldo-doctor.exe       support tool: runs the launcher's own rules on a player's file
UpdateHelper.exe       replaces the launcher's own files when the launcher updates itself

kaldo-doctor.exe without arguments prints the launcher's version and
$trusted and lists its commands. Each command prints
"ok ..." or "refused: <reason>" (exit code 0 or 1; 2 for a wrong call), e.g.
  kaldo-doctor.exe envelope envelope.json     would the launcher accept this signed manifest?
  kaldo-doctor.exe config launcher-config.json   would it accept this configuration? (a second
                                              line names the member or the byte at fault)
The game's updates do not use this UpdateHelper.exe: every signed build of
the game brings its own.
TEXT
# Line ends a Windows editor shows as such.
sed -i 's/$/\r/' "$folder/README.txt"
# The launcher's own build as its first update finds it: exactly these files
# are its to replace.
launcher_version=$(sed -n 's/^KALDO_LAUNCHER_VERSION:STRING=//p' "$build/CMakeCache.txt")
python3 "$root/tools/launcher_state.py" "$folder" "$launcher_version"

python3 - "$package" <<'PY'
import os, sys, zipfile
package = sys.argv[1]
with zipfile.ZipFile(os.path.join(package, "KaldoLauncher.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    for current, dirs, files in os.walk(os.path.join(package, "KaldoLauncher")):
        dirs.sort()
        for name in sorted(files):
            full = os.path.join(current, name)
            z.write(full, os.path.relpath(full, package))
PY
echo "package: $folder"
echo "zip: $package/KaldoLauncher.zip"
for f in "$folder/KaldoLauncher.exe" "$folder/kaldo-doctor.exe" "$build/bin/UpdateHelper.exe" \
  "$package/KaldoLauncher.zip"; do
  echo "size: $(stat -c %s "$f") bytes $(basename "$f")"
done
