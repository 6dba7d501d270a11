#!/usr/bin/env bash
# Plays a recording in r26view on a virtual X server, takes a picture of the
# window with ImageMagick and checks that its picture area shows a picture:
# many colours, not one flat fill.
# Usage: screenshot_test.sh <r26view program> <recording> <output folder>
# Exits 77 (skipped) only when Xvfb is not installed.
set -euo pipefail
source "$(dirname "$0")/../../xvfb.sh"

# The picture area: the recording's picture size at the window's top-left
# corner (the fixture is CIF).
crop=352x288+0+0

# Runs on the virtual display: starts the viewer, waits until its window is
# mapped and shows a picture, and keeps that shot.
if [[ $1 == --inside ]]; then
  xvfb_start "$2" -platform xcb "$3"
  xvfb_window_shot "$(basename "$3") - r26view" "$4" 64 200 "$crop" ||
    { echo "the window did not appear or its picture stayed blank" >&2; exit 1; }
  exit
fi

program=$1
recording=$2
out=$3
xvfb_require Xvfb
[[ -f $recording ]] || { echo "no recording at $recording" >&2; exit 1; }
# A folder of this run's own: a second test run of the build may run beside it.
xvfb_run_dir "$out"
shot=$run_dir/r26view.png
xvfb_run 800x600 "$0" --inside "$program" "$recording" "$shot"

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
