#!/usr/bin/env bash
# Shows Fileweld's window on a virtual X server, takes a picture of it with
# ImageMagick and checks its size and that something is drawn in it.
# Usage: screenshot_test.sh <Fileweld program> <output folder>
# Exits 77 (skipped) only when xvfb-run is not installed.
set -euo pipefail

# Runs on the virtual display: starts the program, waits until its window is
# mapped and drawn, and takes the picture.
inside() {
  local program=$1 shot=$2 id="" tries
  "$program" -platform xcb &
  fileweld_pid=$!
  trap 'kill "$fileweld_pid" 2>/dev/null || true; wait "$fileweld_pid" 2>/dev/null || true' EXIT
  # There is no clock to drive in another process: poll, with a bound.
  for ((tries = 0; tries < 200; tries++)); do
    if info=$(xwininfo -name Form1 2>/dev/null) && grep -q 'IsViewable' <<<"$info"; then
      id=$(awk '/Window id:/ {print $4; exit}' <<<"$info")
      import -window "$id" "$shot"
      # The window is mapped before it is painted; a blank picture is taken again.
      if [[ $(identify -format '%k' "$shot") -gt 16 ]]; then
        return 0
      fi
    fi
    sleep 0.05
  done
  echo "the window did not appear or stayed blank" >&2
  return 1
}
if [[ $1 == --inside ]]; then
  inside "$2" "$3"
  exit
fi

program=$1
out=$2
if ! command -v xvfb-run >/dev/null; then
  echo "xvfb-run is not installed; skipped"
  exit 77
fi
mkdir -p "$out"
shot=$out/fileweld.png
rm -f "$shot"
env -u QT_QPA_PLATFORM xvfb-run -a -s "-screen 0 800x600x24" "$0" --inside "$program" "$shot"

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
