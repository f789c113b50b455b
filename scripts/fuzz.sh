#!/usr/bin/env bash
# Fuzzes the byte-level core natively: builds the libFuzzer targets (clang,
# AddressSanitizer, UndefinedBehaviorSanitizer, leak checks) and runs every
# target at once for a bounded time, starting from its seed corpus.
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]     (default: 60 s, every target)
# New inputs go to build/native-fuzz/corpus/<target> (the seeds in
# fuzz/corpus stay untouched). A crash, leak, timeout or sanitizer report is
# copied into fuzz/corpus/<target>/ as crash-*: from then on the sanitizer
# test build replays it in `bash scripts/test.sh` until it is fixed.
# Extra libFuzzer flags: FUZZ_FLAGS="-max_len=65536" bash scripts/fuzz.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
build=${KALDO_FUZZ_BUILD:-$root/build/native-fuzz}
[[ $seconds =~ ^[0-9]+$ && $seconds -gt 0 ]] || { echo "usage: fuzz.sh [SECONDS] [TARGET...]" >&2; exit 2; }

bash "$root/scripts/install-deps.sh"
cmake -S "$root/native" -B "$build" -G Ninja -DKALDO_NATIVE_LIBFUZZER=ON >/dev/null
cmake --build "$build" --parallel "$(nproc)"

if (($#)); then
  targets=("$@")
else
  mapfile -t targets <"$build/fuzz-targets.txt"
fi
((${#targets[@]})) || { echo "no fuzz target has its code in this tree" >&2; exit 1; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
pids=()
for t in "${targets[@]}"; do
  [[ -x $build/fuzz_$t ]] || { echo "unknown or unbuilt fuzz target: $t" >&2; exit 2; }
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  rm -f "$build/artifacts/$t"/*
  flags=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
         -artifact_prefix="$build/artifacts/$t/")
  [[ -f $root/fuzz/$t.dict ]] && flags+=(-dict="$root/fuzz/$t.dict")
  # shellcheck disable=SC2086
  "$build/fuzz_$t" "${flags[@]}" ${FUZZ_FLAGS:-} "$build/corpus/$t" "$root/fuzz/corpus/$t" \
    >"$build/$t.log" 2>&1 &
  pids+=($!)
done
echo "fuzzing ${targets[*]} for $seconds s each (logs: $build/<target>.log)"

status=0
printf '%-20s %-8s %12s %10s %8s %8s %8s\n' target result executions exec/s cov ft corpus
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  rc=0
  wait "${pids[$i]}" || rc=$?
  log=$build/$t.log
  line=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$line")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$line")
  corp=$(sed -nE 's/.* corp: ([0-9]+)\/.*/\1/p' <<<"$line")
  runs=$(sed -nE 's/^stat::number_of_executed_units: ([0-9]+)/\1/p' "$log")
  rate=$(sed -nE 's/^stat::average_exec_per_sec: +([0-9]+)/\1/p' "$log")
  result=ok
  found=("$build/artifacts/$t"/*)
  if ((rc != 0)) || [[ -e ${found[0]} ]]; then
    result=FAILED
    status=1
    for f in "${found[@]}"; do
      [[ -e $f ]] || continue
      name=$(basename "$f")
      [[ $name == crash-* ]] || name=crash-$name
      cp "$f" "$root/fuzz/corpus/$t/$name"
      echo "$t: kept $name as a regression input in fuzz/corpus/$t/ (see $log)" >&2
    done
  fi
  printf '%-20s %-8s %12s %10s %8s %8s %8s\n' "$t" "$result" "${runs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" \
    "${corp:-?}"
done
exit $status
