#!/usr/bin/env bash
# Shows four channels of the simulated capture board in r44view on a virtual
# X server, takes pictures of the window with ImageMagick and checks that its
# first tile shows a picture (many colours), not the colour key, that the
# picture moves (a later picture of the tile differs), and that the tile is
# brighter when r44view starts with a higher brightness setting.
# Usage: r44view_screenshot.sh <r44view program> <output folder>
# Exits 77 (skipped) only when Xvfb is not installed.
set -euo pipefail
source "$(dirname "$0")/../xvfb.sh"

crop=352x288+0+0

# --inside PROGRAM SHOT [R44VIEW OPTIONS...]: SHOT.png once the tile is drawn,
# SHOT-later.png once a picture of the tile differs from it.
if [[ $1 == --inside ]]; then
  program=$2 shot=$3
  shift 3
  DVR_IPC_DIR=$(mktemp -d) xvfb_start "$program" -platform xcb --channels 4 "$@"
  xvfb_window_shot r44view "$shot.png" 64 300 "$crop" ||
    { echo "the window did not appear or its first tile stayed without a picture" >&2; exit 1; }
  id=$(xwininfo -name r44view | awk '/Window id:/ {print $4; exit}')
  convert "$shot.png" -crop "$crop" +repage "$shot-tile.png"
  for ((n = 0; n < 300; n++)); do
    import -window "$id" "$shot-later.png"
    convert "$shot-later.png" -crop "$crop" +repage "$shot-later-tile.png"
    differing=$(compare -metric AE "$shot-tile.png" "$shot-later-tile.png" null: 2>&1 || true)
    (($(awk '{printf "%d", $1}' <<<"$differing") > 1000)) && exit 0
    sleep 0.05
  done
  echo "the first tile's picture did not move" >&2
  exit 1
fi

program=$1
out=$2
xvfb_require Xvfb
# A folder of this run's own: a second test run of the build may run beside it.
xvfb_run_dir "$out"
shot=$run_dir/r44view
xvfb_run 1024x768 "$0" --inside "$program" "$shot"
read -r colours deviation < <(convert "$shot.png" -crop "$crop" +repage -format '%k %[fx:standard_deviation]\n' info:)
echo "screenshot $shot.png: first tile $colours colours, deviation $deviation; it moves ($shot-later.png)"
if ((colours <= 64)); then
  echo "the first tile shows no picture" >&2
  exit 1
fi
# The brightness setting reaches the pictures: the tile's mean goes up (the
# later pictures, made after the setting).
xvfb_run 1024x768 "$0" --inside "$program" "$shot-bright" --brightness 200
mean() { convert "$1" -crop "$crop" +repage -colorspace gray -format '%[fx:int(255 * mean)]' info:; }
plain=$(mean "$shot-later.png") bright=$(mean "$shot-bright-later.png")
echo "first tile's mean grey: $plain at brightness 128, $bright at brightness 200"
if ((bright < plain + 40)); then
  echo "the first tile did not follow the brightness setting" >&2
  exit 1
fi
