#!/usr/bin/env bash
# Plays a recording in r26view on a virtual X server, takes a picture of the
# window with ImageMagick and checks that its picture area shows a picture:
# many colours, not one flat fill.
# Usage: screenshot_test.sh <r26view program> <recording> <output folder>
# Exits 77 (skipped) only when xvfb-run is not installed.
set -euo pipefail

# The picture area: the recording's picture size at the window's top-left
# corner (the fixture is CIF).
crop=352x288+0+0

# Runs on the virtual display: starts the viewer, waits until its window is
# mapped and shows a picture, and keeps that shot.
inside() {
  local program=$1 recording=$2 shot=$3 title info id tries
  title="$(basename "$recording") - r26view"
  "$program" -platform xcb "$recording" &
  viewer_pid=$!
  trap 'kill "$viewer_pid" 2>/dev/null || true; wait "$viewer_pid" 2>/dev/null || true' EXIT
  # There is no clock to drive in another process: poll, with a bound.
  for ((tries = 0; tries < 200; tries++)); do
    if info=$(xwininfo -name "$title" 2>/dev/null) && grep -q 'IsViewable' <<<"$info"; then
      id=$(awk '/Window id:/ {print $4; exit}' <<<"$info")
      import -window "$id" "$shot"
      # The window is mapped before the first picture is drawn; a blank
      # picture area is taken again.
      if [[ $(convert "$shot" -crop "$crop" +repage -format '%k' info:) -gt 64 ]]; then
        return 0
      fi
    fi
    sleep 0.05
  done
  echo "the window did not appear or its picture stayed blank" >&2
  return 1
}
if [[ $1 == --inside ]]; then
  inside "$2" "$3" "$4"
  exit
fi

program=$1
recording=$2
out=$3
if ! command -v xvfb-run >/dev/null; then
  echo "xvfb-run is not installed; skipped"
  exit 77
fi
[[ -f $recording ]] || { echo "no recording at $recording" >&2; exit 1; }
mkdir -p "$out"
shot=$out/r26view.png
rm -f "$shot"
env -u QT_QPA_PLATFORM xvfb-run -a -s "-screen 0 800x600x24" "$0" --inside "$program" "$recording" "$shot"

read -r width height < <(identify -format '%w %h\n' "$shot")
read -r colours deviation < <(convert "$shot" -crop "$crop" +repage -format '%k %[fx:standard_deviation]\n' info:)
echo "screenshot $shot: ${width}x${height}; picture area $colours colours, deviation $deviation"
status=0
if ((width < 352 || height < 288)); then
  echo "the window is smaller than the recording's picture" >&2
  status=1
fi
if ((colours <= 64)) || ! awk -v d="$deviation" 'BEGIN { exit !(d > 0.05) }'; then
  echo "the picture area is blank" >&2
  status=1
fi
exit $status
