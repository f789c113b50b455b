#!/usr/bin/env bash
# The real KaldoLauncher.exe under Wine with its browser view, the
# development release server and headless Chromium as the page's browser:
# the page must reach "准备下载" with the served build's version, and the
# page's close button must end the launcher with exit code 0.
#
#   launcher_e2e.sh BUILD_DIR RELEASE_KEY_ID DEVELOPMENT_KEY_ID
#
# Runs inside a Wine session (scripts/wine-session.sh). Exit 77 = skipped,
# with the reason printed. KALDO_E2E_LAUNCHER_FOLDER runs the launcher of
# that folder (a player's package) instead of the build's, and
# KALDO_E2E_SIGNING_KEY signs the release with that private key for a
# launcher that trusts RELEASE_KEY_ID.
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
e2e_init "$@"
version=3.4.5
e2e_require
e2e_work kaldo-e2e

python3 "$root/tests/e2e/make_build_release.py" "$work/release" "${KALDO_E2E_SIGNING_KEY:-$dev_key}" \
  "$key_id" build-e2e "$version" || fail "cannot make the release"
e2e_start_server "$work/release" --exit-after 300
e2e_launcher_folder

start_ms=$(date +%s%3N)
e2e_start_launcher
url_ms=$(($(date +%s%3N) - start_ms))
echo "page: $url"
echo "startup_to_page_opened_ms=$url_ms (polled every 100 ms)"

NODE_PATH=$node_modules node "$root/tests/e2e/page_driver.js" "$url" "$version" "$start_ms" "$build/e2e" \
  || fail "the page did not reach the expected state"

e2e_expect_launcher_exit
echo "screenshots: $build/e2e"
echo "1 passed, 0 failed"
