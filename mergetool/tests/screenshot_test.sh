#!/usr/bin/env bash
# Shows Fileweld's window on a virtual X server, takes a picture of it with
# ImageMagick and checks its size and that something is drawn in it.
# Usage: screenshot_test.sh <Fileweld program> <output folder>
# Exits 77 (skipped) only when Xvfb is not installed.
set -euo pipefail
source "$(dirname "$0")/../../tools/xvfb.sh"

# Runs on the virtual display: starts the program, waits until its window is
# mapped and drawn (more than 16 colours), and takes the picture.
if [[ $1 == --inside ]]; then
  xvfb_start "$2" -platform xcb
  xvfb_window_shot Form1 "$3" 16 200 || { echo "the window did not appear or stayed blank" >&2; exit 1; }
  exit
fi

program=$1
out=$2
xvfb_require Xvfb
# A folder of this run's own: a second test run of the build may run beside it.
xvfb_run_dir "$out"
shot=$run_dir/fileweld.png
xvfb_run 800x600 "$0" --inside "$program" "$shot"

read -r width height colours deviation < <(identify -format '%w %h %k %[fx:standard_deviation]\n' "$shot")
echo "screenshot $shot: ${width}x${height}, $colours colours, deviation $deviation"
status=0
if [[ $width != 524 || $height != 196 ]]; then
  echo "expected a window of 524x196" >&2
  status=1
fi
if [[ $colours -le 16 ]] || ! awk -v d="$deviation" 'BEGIN { exit !(d > 0.02) }'; then
  echo "the window is blank" >&2
  status=1
fi
exit $status
