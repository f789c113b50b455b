#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: a
# machine that has them all is left alone.
set -euo pipefail
packages=(
  cmake ninja-build g++-mingw-w64-x86-64-posix wine64 xvfb nlohmann-json3-dev googletest
  python3 python3-cryptography curl xdotool chromium imagemagick x11-utils nginx-light
  clang libclang-rt-14-dev llvm
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js comes with the machine image; Debian's nodejs only where it does not.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  echo "installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
