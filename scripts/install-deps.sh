#!/usr/bin/env bash
# Installs the Debian packages of scripts/requirements.txt that this machine
# lacks, then checks that every entry is there, naming the package of each
# one that is not. Idempotent: a machine that has them all is left alone.
#
#   bash scripts/install-deps.sh           # install what is missing, then check
#   bash scripts/install-deps.sh --check   # only check (exit 1 when something is missing)
set -euo pipefail
requirements=${KALDO_REQUIREMENTS:-$(cd "$(dirname "$0")" && pwd)/requirements.txt}

has() {  # ENTRY
  case $1 in
    python3:*) command -v python3 >/dev/null && python3 -c "import ${1#python3:}" 2>/dev/null ;;
    font:*) command -v fc-list >/dev/null && [[ -n $(fc-list ":lang=${1#font:}" family 2>/dev/null) ]] ;;
    /*) compgen -G "$1" >/dev/null ;;
    *) command -v "$1" >/dev/null ;;
  esac
}

describe() {  # ENTRY
  case $1 in
    python3:*) echo "the python3 module ${1#python3:}" ;;
    font:*) echo "a font with ${1#font:} glyphs" ;;
    *) echo "$1" ;;
  esac
}

missing_packages=()
missing_lines=()
check() {
  missing_packages=()
  missing_lines=()
  local package entries entry
  while read -r package entries; do
    [[ -z $package || $package == \#* ]] && continue
    for entry in ${entries%%#*}; do
      has "$entry" && continue
      missing_lines+=("missing: $(describe "$entry") (Debian package $package)")
      [[ " ${missing_packages[*]} " == *" $package "* ]] || missing_packages+=("$package")
    done
  done <"$requirements"
  ((${#missing_packages[@]} == 0))
}

if [[ ${1:-} == --check ]]; then
  check && exit 0
  printf '%s\n' "${missing_lines[@]}" >&2
  exit 1
fi

if ! check; then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  echo "installing: ${missing_packages[*]}"
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends \
    "${missing_packages[@]}"
  # A font installed just now is found by the next fc-list only after this.
  command -v fc-cache >/dev/null && fc-cache >/dev/null 2>&1 || true
  if ! check; then
    printf '%s\n' "${missing_lines[@]}" >&2
    echo "install-deps: the packages above did not provide everything; see the lines above" >&2
    exit 1
  fi
fi
