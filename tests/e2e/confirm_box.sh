# Answers the launcher's uninstall confirmation box "Yes" as a person would:
# focus it on the X display and press its Yes key. Sourced; needs xdotool.
#
#   answer_confirmation LAUNCHER_PATH_PATTERN LOG_FILE
#
# LAUNCHER_PATH_PATTERN picks the launcher's own processes for pgrep -f, so
# that boxes of the same caption from other programs are left alone.

launcher_boxes() {
  local pid
  for pid in $(pgrep -f "$1"); do
    xdotool search --all --pid "$pid" --name '^彻底卸载卡朵游戏$' 2>/dev/null
  done
}

answer_confirmation() {
  local pattern=$1 log=$2 window="" attempt
  for _ in $(seq 1 600); do
    window=$(launcher_boxes "$pattern" | head -1)
    [[ -n $window ]] && break
    sleep 0.1
  done
  [[ -n $window ]] || { echo "no confirmation box" >>"$log"; return; }
  sleep 0.5
  # Other programs on the same display may take the focus away between the
  # two steps: press again until the box has gone.
  for attempt in $(seq 1 40); do
    xdotool windowfocus --sync "$window" 2>>"$log"
    # Only into the box: a stray key could answer another program's dialog.
    if [[ $(xdotool getwindowfocus 2>/dev/null) == "$window" ]]; then
      xdotool key --clearmodifiers y 2>>"$log"
    fi
    sleep 0.5
    if [[ -z $(launcher_boxes "$pattern") ]]; then
      echo "answered the confirmation box (attempt $attempt)" >>"$log"
      return
    fi
  done
  echo "the box did not take the answer" >>"$log"
}
