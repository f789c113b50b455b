#!/usr/bin/env bash
# Cross-compiling emulator of the build: runs one Windows program under the
# build's Wine prefix. The session script must have started the services.
build_dir=$(cd "$(dirname "$0")" && pwd)
export WINEPREFIX="$build_dir/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export HOME="$build_dir/wine-home"

is_gtest=0
for arg in "$@"; do
  [[ $arg == --gtest_* ]] && is_gtest=1
done
if ((is_gtest == 0)); then
  exec wine "$@" </dev/null
fi

# A GoogleTest program always prints before it can fail. Under heavy load a
# Wine start sometimes fails before the program runs at all (exit 1, nothing
# printed); only such a silent start is tried again.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for attempt in 1 2 3; do
  wine "$@" </dev/null >"$out" 2>&1
  rc=$?
  if [[ $rc -eq 0 || -s $out ]]; then
    cat "$out"
    exit $rc
  fi
  echo "wine-run: silent start failure (exit $rc), attempt $attempt" >&2
  sleep "$attempt"
done
exit $rc
