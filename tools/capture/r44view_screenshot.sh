#!/usr/bin/env bash
# Shows four channels of the simulated capture board in r44view on a virtual
# X server, takes a picture of the window with ImageMagick and checks that
# its first tile shows a picture (many colours), not the colour key.
# Usage: r44view_screenshot.sh <r44view program> <output folder>
# Exits 77 (skipped) only when xvfb-run is not installed.
set -euo pipefail

crop=352x288+0+0

inside() {
  local program=$1 shot=$2 info id tries
  DVR_IPC_DIR=$(mktemp -d) "$program" -platform xcb --channels 4 &
  viewer_pid=$!
  trap 'kill "$viewer_pid" 2>/dev/null || true; wait "$viewer_pid" 2>/dev/null || true' EXIT
  for ((tries = 0; tries < 300; tries++)); do
    if info=$(xwininfo -name r44view 2>/dev/null) && grep -q 'IsViewable' <<<"$info"; then
      id=$(awk '/Window id:/ {print $4; exit}' <<<"$info")
      import -window "$id" "$shot"
      if [[ $(convert "$shot" -crop "$crop" +repage -format '%k' info:) -gt 64 ]]; then
        return 0
      fi
    fi
    sleep 0.05
  done
  echo "the window did not appear or its first tile stayed without a picture" >&2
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
shot=$out/r44view.png
rm -f "$shot"
env -u QT_QPA_PLATFORM xvfb-run -a -s "-screen 0 1024x768x24" "$0" --inside "$program" "$shot"
read -r colours deviation < <(convert "$shot" -crop "$crop" +repage -format '%k %[fx:standard_deviation]\n' info:)
echo "screenshot $shot: first tile $colours colours, deviation $deviation"
if ((colours <= 64)); then
  echo "the first tile shows no picture" >&2
  exit 1
fi
