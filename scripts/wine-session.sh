#!/usr/bin/env bash
# Prepares the private Wine prefix of a build folder (once) and starts the
# services every test run needs: one Xvfb and one persistent wineserver whose
# output is detached, so that Wine's background services never hold ctest's
# pipes open.
#
#   source scripts/wine-session.sh BUILD_DIR   # exports the environment, starts services
#   kaldo_wine_session_stop                    # stops them again
set -uo pipefail

kaldo_build_dir=$(cd "$1" && pwd)
export WINEPREFIX="$kaldo_build_dir/wine"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Wine links Desktop, Documents, ... to $HOME: keep it private.
export HOME="$kaldo_build_dir/wine-home"
export WINEARCH=win64
mkdir -p "$HOME"

kaldo_pick_display() {
  local n
  for n in $(seq 57 199); do
    if [[ ! -e /tmp/.X$n-lock && ! -e /tmp/.X11-unix/X$n ]]; then
      echo "$n"
      return
    fi
  done
  echo 57
}

kaldo_start_xvfb() {
  local n
  n=$(kaldo_pick_display)
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
  KALDO_XVFB_PID=$!
  export DISPLAY=":$n"
  for _ in $(seq 1 50); do
    [[ -e /tmp/.X11-unix/X$n ]] && return 0
    sleep 0.1
  done
  echo "Xvfb did not start on :$n" >&2
  return 1
}

kaldo_user_dir() {
  echo "$WINEPREFIX/drive_c/users/$(id -un)"
}

kaldo_create_prefix() {
  echo "creating the Wine prefix in $WINEPREFIX"
  wine wineboot.exe -i </dev/null >/dev/null 2>&1
  wineserver -w
  # Known folders must be real folders of the prefix, not links into $HOME.
  local user_dir d
  user_dir=$(kaldo_user_dir)
  for d in Desktop Documents Downloads Music Pictures Videos; do
    if [[ -L "$user_dir/$d" ]]; then rm -f "$user_dir/$d"; fi
    mkdir -p "$user_dir/$d"
  done
  # Fixture drives of the kinds that are not local fixed disks.
  local fixtures="$WINEPREFIX/fixture-drives"
  mkdir -p "$fixtures/network" "$fixtures/removable" "$fixtures/optical"
  ln -sfn "$fixtures/network" "$WINEPREFIX/dosdevices/n:"
  ln -sfn "$fixtures/removable" "$WINEPREFIX/dosdevices/r:"
  ln -sfn "$fixtures/optical" "$WINEPREFIX/dosdevices/o:"
  wine reg add 'HKLM\Software\Wine\Drives' /v n: /t REG_SZ /d network /f </dev/null >/dev/null 2>&1
  wine reg add 'HKLM\Software\Wine\Drives' /v r: /t REG_SZ /d floppy /f </dev/null >/dev/null 2>&1
  wine reg add 'HKLM\Software\Wine\Drives' /v o: /t REG_SZ /d cdrom /f </dev/null >/dev/null 2>&1
  # A crashing child must not wait for a dialog; no window manager decorations.
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f </dev/null >/dev/null 2>&1
  # Drive types are read when the server starts.
  wineserver -k
  wineserver -w
  touch "$WINEPREFIX/.kaldo-ready"
}

# Wine's dialog fonts have no Chinese glyphs, and Wine does not fall back to
# the system's CJK font by itself: message boxes and captions drew Chinese
# as empty squares. Linking Noto Sans CJK to them fixes that; done once per
# prefix (also for prefixes made before this step existed).
kaldo_link_cjk_font() {
  local face
  for face in Tahoma "MS Shell Dlg" "MS Shell Dlg 2" "Microsoft Sans Serif" "MS Sans Serif" "Segoe UI" Arial \
    "Lucida Sans Unicode"; do
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' /v "$face" \
      /t REG_MULTI_SZ /d 'NotoSansCJK-Regular.ttc,Noto Sans CJK SC' /f </dev/null >/dev/null 2>&1 || return 1
  done
  wineserver -w
  touch "$WINEPREFIX/.kaldo-cjk-font"
}

kaldo_wine_session_stop() {
  wineserver -k >/dev/null 2>&1 || true
  if [[ -n "${KALDO_XVFB_PID:-}" ]]; then
    kill "$KALDO_XVFB_PID" >/dev/null 2>&1 || true
    wait "$KALDO_XVFB_PID" 2>/dev/null || true
  fi
}

kaldo_start_xvfb || return 1 2>/dev/null || exit 1
if [[ ! -e "$WINEPREFIX/.kaldo-ready" ]]; then
  rm -rf "$WINEPREFIX"
  kaldo_create_prefix
fi
[[ -e "$WINEPREFIX/.kaldo-cjk-font" ]] || kaldo_link_cjk_font
wineserver -p </dev/null >/dev/null 2>&1
wine cmd.exe /c exit </dev/null >/dev/null 2>&1
