#!/usr/bin/env bash
# Throughput of the verified download against the curl + sha256sum pipeline,
# on one loopback release server, in the same run. Not part of ctest.
#   bash scripts/bench-download.sh [BUILD_DIR] [SIZE_MIB] [FILES]   (defaults: build, 512, 1024)
# Prints both throughputs, their ratio, the time against a bare WinHTTP read
# of the same object and the peak memory of the downloading process. Then
# FILES files of 1 KiB from a server that delays every new connection by
# 100 ms and every request by 20 ms, with a session per file (before) and one
# session for the run (after), and once more without delays: requests,
# connections and time of each. Then a patch: a PATCH_MIB file (default 256)
# whose new version rewrites 8 scattered 64 KiB regions, inserts 1 MiB near
# the start, deletes 512 KiB in the middle and appends 2 MiB, built from the
# installed one against a full download of it from the same server, unpaced
# and paced to 20 MiB/s: bytes fetched and time of each, once chunking the
# installed file and once with its index held (as after an install by the
# launcher), how many times faster each is than the full download, and the
# chunking speed over the installed file against SHA-256 alone.
# KALDO_BENCH_PARTS="big many patch" picks the parts.
# KALDO_BENCH_BEFORE_REV=REV (for example main) builds the same benchmark over
# the download code of that revision into BUILD_DIR/bench-before and takes the
# "before" figure from it; without it "before" is this build's single-file
# download called once per file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
size_mib=${2:-512}
many_files=${3:-1024}
parts=${KALDO_BENCH_PARTS:-big many patch}
patch_mib=${PATCH_MIB:-256}
[[ -x "$build/bin/bench-download.exe" ]] || cmake --build "$build" --target bench-download

# shellcheck source=wine-session.sh
source "$root/scripts/wine-session.sh" "$build"
work=$(mktemp -d "$WINEPREFIX/drive_c/kaldo-bench.XXXXXX")
server_pid=
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
  kaldo_wine_session_stop
}
trap cleanup EXIT

# The envelope of one file bench.bin (FILE BUILD_ID FILE_ID SIZE SHA256). The
# server maps file ids through its payload and never checks the signature, so
# a placeholder signature is enough here.
bench_envelope() {
  python3 - "$@" <<'PY'
import base64, json, sys
path, build_id, file_id, size, digest = sys.argv[1:]
payload = {"build_id": build_id, "files": [{"file_id": file_id, "relative_path": "bench.bin",
           "size_bytes": int(size), "sha256": digest, "required": True,
           "download_path": "/software-update/v1/builds/%s/files/%s" % (build_id, file_id)}]}
b64 = base64.urlsafe_b64encode(json.dumps(payload).encode()).rstrip(b"=").decode()
json.dump({"schema_version": 1, "key_id": "bench", "algorithm": "ECDSA_P256_SHA256", "signature_format": "DER",
           "payload_base64url": b64, "signature_base64url": "AA"}, open(path, "w"))
PY
}

big_part() {
build_id=bench-1
file_id=4f1c2a3b-5d6e-4f70-8a9b-0c1d2e3f4a5b
release="$work/release"
mkdir -p "$release/stable/files"
echo "creating a ${size_mib} MiB file"
head -c "$((size_mib * 1048576))" /dev/urandom >"$release/stable/files/bench.bin"
size=$(stat -c %s "$release/stable/files/bench.bin")
digest=$(sha256sum "$release/stable/files/bench.bin" | cut -d' ' -f1)
bench_envelope "$release/stable/envelope.json" "$build_id" "$file_id" "$size" "$digest"

python3 "$root/tools/release-server/release_server.py" "$release" --port 0 --port-file "$work/port" \
  >/dev/null 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 1 50); do [[ -s "$work/port" ]] && break; sleep 0.1; done
origin="http://127.0.0.1:$(cat "$work/port")"
endpoint="$origin/software-update/v1/builds/$build_id/files/$file_id"
cat "$release/stable/files/bench.bin" >/dev/null  # same warm page cache for both

# curl follows the same redirect, writes the file, then sha256sum reads it back.
curl_out="$work/curl.bin"
start=$(date +%s.%N)
curl -sS -L -o "$curl_out" "$endpoint"
curl_digest=$(sha256sum "$curl_out" | cut -d' ' -f1)
end=$(date +%s.%N)
[[ "$curl_digest" == "$digest" ]] || { echo "curl pipeline produced a wrong digest" >&2; exit 1; }
rm -f "$curl_out"
curl_seconds=$(echo "$end - $start" | bc -l)

dest_unix="$work/kaldo.bin"
dest_windows="C:\\$(basename "$work")\\kaldo.bin"
line=$(/usr/bin/time -f "linux_max_rss_kib=%M" -o "$work/time.txt" \
  "$build/wine-run.sh" "$build/bin/bench-download.exe" "$origin" "$build_id" "$file_id" "$size" "$digest" \
  "$dest_windows")
echo "$line"
cat "$work/time.txt"
[[ "$line" == status=0* ]] || { echo "downloadVerifiedFile failed" >&2; exit 1; }
[[ "$(sha256sum "$dest_unix" | cut -d' ' -f1)" == "$digest" ]] || { echo "wrong file promoted" >&2; exit 1; }
kaldo_seconds=$(sed -E 's/.*message="[^"]*" seconds=([0-9.]+).*/\1/' <<<"$line")

mib=$(echo "$size / 1048576" | bc -l)
printf 'file: %d bytes\n' "$size"
printf 'curl + sha256sum:      %8.3f s  %8.1f MiB/s\n' "$curl_seconds" "$(echo "$mib / $curl_seconds" | bc -l)"
printf 'downloadVerifiedFile:  %8.3f s  %8.1f MiB/s\n' "$kaldo_seconds" "$(echo "$mib / $kaldo_seconds" | bc -l)"
printf 'ratio (kaldo / curl pipeline throughput): %.2f\n' "$(echo "$curl_seconds / $kaldo_seconds" | bc -l)"
hash_seconds=$(sed -E 's/.*sha256_alone_seconds=([0-9.]+).*/\1/' <<<"$line")
raw_seconds=$(sed -E 's/.*raw_winhttp_read_seconds=([0-9.]+).*/\1/' <<<"$line")
printf 'where the time goes: SHA-256 through CNG alone %.3f s (%.1f MiB/s); a bare WinHTTP read of the object %.3f s (%.1f MiB/s)\n' \
  "$hash_seconds" "$(echo "$mib / $hash_seconds" | bc -l)" "$raw_seconds" "$(echo "$mib / $raw_seconds" | bc -l)"
  printf 'downloadVerifiedFile / bare WinHTTP read (time): %.2f\n' "$(echo "$kaldo_seconds / $raw_seconds" | bc -l)"
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

# A build of many small files; the server's counters tell requests and connections.
many_part() {
  local release="$work/many-release" build_id=bench-many list="$work/many.txt"
  mkdir -p "$release/stable/files"
  python3 - "$release" "$build_id" "$many_files" "$list" <<'PY'
import base64, hashlib, json, os, sys, uuid
release, build_id, count, list_path = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
files = []
with open(list_path, "w") as out:
    for i in range(count):
        rel = "data/f%04d.bin" % i
        data = os.urandom(1024)
        path = os.path.join(release, "stable", "files", *rel.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, "wb").write(data)
        fid = str(uuid.UUID(int=i + 1, version=4))
        dp = "/software-update/v1/builds/%s/files/%s" % (build_id, fid)
        digest = hashlib.sha256(data).hexdigest()
        files.append({"file_id": fid, "relative_path": rel, "size_bytes": 1024, "sha256": digest,
                      "required": True, "download_path": dp})
        out.write("%s 1024 %s %s %s\n" % (fid, digest, dp, rel))
payload = {"build_id": build_id, "files": files}
b64 = base64.urlsafe_b64encode(json.dumps(payload).encode()).rstrip(b"=").decode()
json.dump({"schema_version": 1, "key_id": "bench", "algorithm": "ECDSA_P256_SHA256", "signature_format": "DER",
           "payload_base64url": b64, "signature_base64url": "AA"}, open(os.path.join(release, "stable", "envelope.json"), "w"))
PY
  local list_windows="C:\\$(basename "$work")\\many.txt"
  local before_exe="$build/bin/bench-download.exe"
  if [[ -n "${KALDO_BENCH_BEFORE_REV:-}" ]]; then
    local src="$build/bench-before/src"
    rm -rf "$src" && mkdir -p "$src"
    git -C "$root" archive "$KALDO_BENCH_BEFORE_REV" | tar -x -C "$src"
    cp "$root/tools/bench-download/bench_download.cpp" "$root/tools/bench-download/CMakeLists.txt" \
      "$src/tools/bench-download/"
    { cmake -S "$src" -B "$build/bench-before/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-mingw64.cmake" \
        -DKALDO_BENCH_BEFORE=ON -DKALDO_BUILD_TESTS=OFF &&
      cmake --build "$build/bench-before/build" --target bench-download --parallel 6; } >"$work/before-build.log" 2>&1 ||
      { cat "$work/before-build.log" >&2; echo "the benchmark over $KALDO_BENCH_BEFORE_REV did not build" >&2; exit 1; }
    before_exe="$build/bench-before/build/bin/bench-download.exe"
    echo "before: the download code of $(git -C "$root" rev-parse --short "$KALDO_BENCH_BEFORE_REV")"
  fi
  run_many() {  # exe, mode, extra server arguments...
    local exe=$1 mode=$2; shift 2
    rm -f "$work/port"; rm -rf "$work/many-$mode"
    python3 "$root/tools/release-server/release_server.py" "$release" --port 0 --port-file "$work/port" --quiet "$@" \
      >/dev/null 2>>"$work/server.log" &
    server_pid=$!
    for _ in $(seq 1 50); do [[ -s "$work/port" ]] && break; sleep 0.1; done
    local origin="http://127.0.0.1:$(cat "$work/port")"
    local line stats
    line=$("$build/wine-run.sh" "$exe" --many "$origin" "$list_windows" \
      "C:\\$(basename "$work")\\many-$mode" "$mode")
    stats=$(curl -sS "$origin/__control/stats")
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
    printf '%-40s %s %s\n' "$mode ${*:-(no delays)}" "$line" "$stats"
    [[ "$line" == *"failed=0"* ]] || { echo "the many-file download failed" >&2; exit 1; }
  }
  echo "$many_files files of 1 KiB:"
  run_many "$before_exe" before --connection-delay 0.1 --request-delay 0.02
  run_many "$build/bin/bench-download.exe" after --connection-delay 0.1 --request-delay 0.02
  run_many "$build/bin/bench-download.exe" after
}

# One changed file: the patch path against the full download, same server.
patch_part() {
  local release="$work/patch-release" install="$work/patch-root" build_id=bench-patch
  local file_id=5a2b3c4d-6e7f-4a81-9b2c-3d4e5f6a7b8c
  mkdir -p "$release/stable/files" "$release/stable/chunks" "$install"
  echo "creating a ${patch_mib} MiB installed file and its new version"
  python3 - "$install/bench.bin" "$release/stable/files/bench.bin" "$((patch_mib * 1048576))" <<'PY'
import os, sys
old_path, new_path, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
mib = 1 << 20
with open(old_path, "wb") as f:
    for _ in range(size // mib):
        f.write(os.urandom(mib))
eighth, changed = size // 8, 0
with open(old_path, "rb") as old, open(new_path, "wb") as new:
    def keep(to):
        while old.tell() < to:
            new.write(old.read(min(mib, to - old.tell())))
    def fresh(length):
        global changed
        new.write(os.urandom(length))
        changed += length
    keep(size // 64); fresh(mib)
    for i in range(8):
        if i == 4:
            keep(size // 2); old.seek(512 * 1024, 1)
        keep(i * eighth + eighth // 2); fresh(64 * 1024); old.seek(64 * 1024, 1)
    keep(size); fresh(2 * mib)
print("changed bytes: %d" % changed)
PY
  python3 -c "import sys; sys.path.insert(0, sys.argv[1]); import chunk_index; open(sys.argv[3], 'wb').write(chunk_index.index_of(sys.argv[2]))" \
    "$root/tools" "$release/stable/files/bench.bin" "$release/stable/chunks/bench.bin"
  local size digest
  size=$(stat -c %s "$release/stable/files/bench.bin")
  digest=$(sha256sum "$release/stable/files/bench.bin" | cut -d' ' -f1)
  printf 'index: %d bytes\n' "$(stat -c %s "$release/stable/chunks/bench.bin")"
  bench_envelope "$release/stable/envelope.json" "$build_id" "$file_id" "$size" "$digest"
  local install_windows="C:\\$(basename "$work")\\patch-root"
  for rate in 0 20971520; do
    local full_seconds=
    for mode in full patch indexed; do
      rm -f "$work/port"
      python3 "$root/tools/release-server/release_server.py" "$release" --port 0 --port-file "$work/port" --quiet \
        --rate "$rate" >/dev/null 2>>"$work/server.log" &
      server_pid=$!
      for _ in $(seq 1 50); do [[ -s "$work/port" ]] && break; sleep 0.1; done
      local origin="http://127.0.0.1:$(cat "$work/port")" line stats
      line=$("$build/wine-run.sh" "$build/bin/bench-download.exe" --patch "$origin" "$build_id" "$file_id" "$size" \
        "$digest" "$install_windows" "$mode")
      stats=$(curl -sS "$origin/__control/stats")
      kill "$server_pid" 2>/dev/null || true
      wait "$server_pid" 2>/dev/null || true
      server_pid=
      [[ "$line" == status=0* ]] || { echo "the $mode download failed: $line" >&2; exit 1; }
      [[ "$(sha256sum "$install/stage/bench.bin" | cut -d' ' -f1)" == "$digest" ]] ||
        { echo "the $mode download staged a wrong file" >&2; exit 1; }
      printf '%-7s rate=%-9s %s server=%s\n' "$mode" "${rate/#0/unpaced}" "$line" "$stats"
      local seconds=${line#*seconds=}
      seconds=${seconds%% *}
      if [[ $mode == full ]]; then
        full_seconds=$seconds
      else
        python3 -c "import sys; print('%s at %s: %.1fx faster than the full download' % (sys.argv[1], sys.argv[2], float(sys.argv[3]) / float(sys.argv[4])))" \
          "$mode" "${rate/#0/unpaced}" "$full_seconds" "$seconds"
      fi
    done
  done
}

for part in $parts; do "${part}_part"; done
