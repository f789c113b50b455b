#!/usr/bin/env bash
# The one command: installs the dependencies, builds every program for
# Windows and runs every test under Wine.
#   bash scripts/test.sh [BUILD_DIR]     (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}

bash "$root/scripts/install-deps.sh"

# A test build trusts the development key, whatever its build type.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
  -DKALDO_ALLOW_DEVELOPMENT_KEY=ON
cmake --build "$build" --parallel "$(nproc)"
# The byte-level core natively (clang), for its tests under ASan and UBSan.
cmake -S "$root/native" -B "$build/native" -G Ninja
cmake --build "$build/native" --parallel "$(nproc)"

# shellcheck source=wine-session.sh
source "$root/scripts/wine-session.sh" "$build"
trap kaldo_wine_session_stop EXIT
set +e
(cd "$build" && ctest --output-on-failure --parallel "$(nproc)" --timeout 600)
status=$?
# The page in a real browser: Debian's chromium driven by Playwright.
(cd "$root/tests/ui" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund &&
  KALDO_UI_SCREENSHOTS="$build/ui-screenshots" node --test --test-reporter=spec)
ui_status=$?
(cd "$build/native" && ctest --output-on-failure --parallel "$(nproc)" --timeout 300) || status=1
set -e
((status != 0)) || status=$ui_status
exit $status
