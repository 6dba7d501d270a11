#!/usr/bin/env bash
# Shows four channels of the simulated capture board in r44view on a virtual
# X server, takes a picture of the window with ImageMagick and checks that
# its first tile shows a picture (many colours), not the colour key.
# Usage: r44view_screenshot.sh <r44view program> <output folder>
# Exits 77 (skipped) only when Xvfb is not installed.
set -euo pipefail
source "$(dirname "$0")/../xvfb.sh"

crop=352x288+0+0

if [[ $1 == --inside ]]; then
  DVR_IPC_DIR=$(mktemp -d) xvfb_start "$2" -platform xcb --channels 4
  xvfb_window_shot r44view "$3" 64 300 "$crop" ||
    { echo "the window did not appear or its first tile stayed without a picture" >&2; exit 1; }
  exit
fi

program=$1
out=$2
xvfb_require Xvfb
# A folder of this run's own: a second test run of the build may run beside it.
xvfb_run_dir "$out"
shot=$run_dir/r44view.png
xvfb_run 1024x768 "$0" --inside "$program" "$shot"
read -r colours deviation < <(convert "$shot" -crop "$crop" +repage -format '%k %[fx:standard_deviation]\n' info:)
echo "screenshot $shot: first tile $colours colours, deviation $deviation"
if ((colours <= 64)); then
  echo "the first tile shows no picture" >&2
  exit 1
fi
