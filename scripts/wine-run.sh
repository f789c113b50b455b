#!/usr/bin/env bash
# Cross-compiling emulator of the build: runs one Windows program under the
# build's Wine prefix. The session script must have started the services.
build_dir=$(cd "$(dirname "$0")" && pwd)
export WINEPREFIX="$build_dir/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export HOME="$build_dir/wine-home"
exec wine "$@" </dev/null
