#!/usr/bin/env bash
# Cross-compiling emulator of the build: runs one Windows program under the
# build's Wine prefix. The session script must have started the services.
build_dir=$(cd "$(dirname "$0")" && pwd)
export WINEPREFIX="$build_dir/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export HOME="$build_dir/wine-home"
for arg in "$@"; do
  if [[ $arg == --gtest_list_tests ]]; then
    # Test discovery: under heavy load a Wine start can fail before the
    # program runs (exit 1, no output). Listing is side-effect free, so try again.
    for attempt in 1 2 3; do
      out=$(wine "$@" </dev/null)
      rc=$?
      if [[ $rc -eq 0 && -n $out ]]; then
        printf '%s\n' "$out"
        exit 0
      fi
      sleep $attempt
    done
    printf '%s\n' "$out"
    exit $rc
  fi
done
exec wine "$@" </dev/null
