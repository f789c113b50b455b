#!/usr/bin/env bash
# The memory of a downloading launcher: the real KaldoLauncher.exe under Wine
# installs a build of 1,024 files (as many as a manifest may list: the entry
# point, the test update program and 1,022 of 1 KiB) from its page through
# to the hand-off, while its
# process is sampled every 20 ms. Fails when its private memory (anonymous
# resident pages: heap, stacks, buffers) ever reaches 64 MiB or when the
# staged build is not exactly the release; prints that peak and the peak
# resident size, which under Wine also counts Wine's own libraries.
#
#   memory_e2e.sh BUILD_DIR RELEASE_KEY_ID DEVELOPMENT_KEY_ID
#
# Runs inside a Wine session (scripts/wine-session.sh). Exit 77 = skipped,
# with the reason printed.
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
e2e_init "$@"
limit_kib=$((64 * 1024))
helper=$build/bin/kaldo-test-update-program.exe
[[ -f $helper ]] || fail "kaldo-test-update-program.exe was not built"
e2e_require
e2e_work kaldo-memory-e2e

files=()
for i in $(seq 0 1021); do files+=("data/many/f$i.bin=random:1024"); done
python3 "$root/tests/e2e/make_build_release.py" "$work/release" "$dev_key" "$key_id" build-memory 5.0.0 \
  Kaldo.exe=random:4096 "UpdateHelper.exe=@$helper" "${files[@]}" || fail "cannot make the release"
e2e_start_server "$work/release" --exit-after 300
e2e_launcher_folder
# Without its debug sections, as the player's Release build is: Wine reads
# the sections of this test build (about 44 MiB of them) into private memory.
x86_64-w64-mingw32-strip --strip-debug "$work/launcher/KaldoLauncher.exe" || fail "cannot strip the launcher's copy"
export KALDO_TEST_UPDATE_PROGRAM_REPORT
KALDO_TEST_UPDATE_PROGRAM_REPORT=$(winepath -w "$work/report.txt" 2>/dev/null)

e2e_start_launcher
grep -q "KaldoLauncher.exe" "/proc/$launcher/cmdline" 2>/dev/null ||
  fail "process $launcher is not the launcher: $(tr '\0' ' ' <"/proc/$launcher/cmdline" 2>/dev/null)"
# One line per sample: private KiB, peak resident KiB.
(while [[ -r /proc/$launcher/status ]]; do
   awk '/^RssAnon:/ {anon = $2} /^VmHWM:/ {hwm = $2} END {if (anon != "") print anon, hwm}' \
     "/proc/$launcher/status" 2>/dev/null
   sleep 0.02
 done) >"$work/samples" &
sampler=$!
e2e_on_cleanup "kill $sampler 2>/dev/null"

install_start=$(date +%s%N)
NODE_PATH=$node_modules node "$root/tests/e2e/cycle_driver.js" "$url" "$build/e2e/memory" install ||
  fail "the page did not show the install through to the hand-off"
e2e_expect_launcher_exit
echo "install from the page to the launcher's exit after the hand-off: $(( ($(date +%s%N) - install_start) / 1000000 )) ms"
wait "$sampler" 2>/dev/null
mkdir -p "$build/e2e/memory" && cp "$work/samples" "$build/e2e/memory/samples.txt"

python3 - "$work" <<'PY' || fail "the staged build is not the release"
import os, sys
work = sys.argv[1]
staging = os.path.join(work, "Game", ".update", "staging", "build-memory")
release = os.path.join(work, "release", "stable", "files")
names = ["Kaldo.exe", "UpdateHelper.exe"] + ["data/many/f%d.bin" % i for i in range(1022)]
for rel in names:
    with open(os.path.join(staging, *rel.split("/")), "rb") as a, open(os.path.join(release, *rel.split("/")), "rb") as b:
        assert a.read() == b.read(), rel
staged = sum(len(files) for _, _, files in os.walk(staging))
assert staged == len(names), "%d files staged" % staged
print("staged: %d files, each as released" % staged)
PY

read -r samples private_kib resident_kib < <(awk '{n++; if ($1 > a) a = $1; if ($2 > h) h = $2} END {print n+0, a+0, h+0}' \
  "$work/samples")
# The sampler must have watched the whole download, not a moment of it.
((samples >= 20)) || fail "only $samples memory samples were taken"
echo "launcher memory over $samples samples: peak private $((private_kib / 1024)) MiB ($private_kib KiB)," \
  "peak resident $((resident_kib / 1024)) MiB ($resident_kib KiB, with Wine's own libraries)"
((private_kib < limit_kib)) || fail "the launcher's private memory reached $private_kib KiB (limit $limit_kib KiB)"
echo "1 passed, 0 failed"
