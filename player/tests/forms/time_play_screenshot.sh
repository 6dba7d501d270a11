#!/usr/bin/env bash
# Kestrel plays from the time bars on a real X server (Xvfb, 1024 x 768): a
# day of four channels from tools/make_demo_day.sh (today), all four ticked
# at the hour grid's corner, 09:00 clicked in the hour grid and 09:00:06 in
# the minute grid, then play. A few seconds later every one of the four play
# windows shows a moving picture: two screenshots a second apart differ in
# every window, and none is black.
# Usage: time_play_screenshot.sh KESTREL BIN_DIR TOOLS_DIR OUT_DIR
# Exit 77 (skipped) when Xvfb, xdotool, ImageMagick or ffmpeg is missing.
set -euo pipefail
source "$(dirname "$0")/../../../tools/xvfb.sh"

# On the virtual display: the window drawn, the clicks, then screenshots.
if [[ $1 == --inside ]]; then
  set +e
  xvfb_start "$2" 4
  xvfb_until_drawn "$3/start.png" 50
  sleep 1
  click() { xdotool mousemove "$1" "$2" click 1; sleep 0.5; }
  click 61 714   # the hour grid's corner: every channel ticked
  click 436 730  # channel 1, hour 09, its left edge: 09:00:00
  click 24 672   # the minute grid, minute 00, 2 pixels in: 09:00:06
  click 830 308  # play
  # Slow machines start later: a screenshot every second for 12 s.
  for n in $(seq 12); do
    sleep 1
    import -window root "$3/shot-$n.png"
  done
  exit 0
fi

kestrel=$1 bin=$2 tools=$3 out=$4
xvfb_require Xvfb xdotool import ffmpeg
xvfb_run_dir "$out"
out=$run_dir
mkdir -p "$out/rt" "$out/home" "$out/C"; chmod 700 "$out/rt"
"$tools/make_demo_day.sh" "$out/C" --bin "$bin" --day "$(date +%Y%m%d)" --seconds 20 >/dev/null
export DVR_RUNTIME_DIR=$out/rt DVR_KESTREL_DIR=$out/home DVR_DRIVES="C=$out/C" DVR_SOUND=silent
xvfb_run 1024x768 "$0" --inside "$kestrel" "$out" >/dev/null 2>&1

# The play area (11, 19, 731 x 580) in the layout of four: the middle of
# each quarter. Some pair of screenshots a second apart must show all four
# windows lit and moving.
pair_moves() {  # A.png B.png
  local cell x y geometry mean changed
  for cell in 193x164 559x164 193x454 559x454; do
    x=${cell%x*} y=${cell#*x}
    geometry=160x120+$((x - 80))+$((y - 60))
    convert "$1" -crop "$geometry" +repage "$out/a-$cell.png"
    convert "$2" -crop "$geometry" +repage "$out/b-$cell.png"
    mean=$(convert "$out/a-$cell.png" -colorspace Gray -format '%[fx:mean]' info:)
    changed=$({ compare -metric AE -fuzz 2% "$out/a-$cell.png" "$out/b-$cell.png" null: 2>&1 || true; } | grep -o '^[0-9]\+' | head -n 1)
    echo "  window at $cell: mean $mean, pixels changed ${changed:-none}"
    python3 -c "import sys; sys.exit(0 if float('$mean') > 0.05 and int('${changed:-0}') > 200 else 1)" || return 1
  done
}
for n in $(seq 11); do
  [[ -f $out/shot-$n.png && -f $out/shot-$((n + 1)).png ]] || continue
  echo "screenshots $n and $((n + 1)):"
  pair_moves "$out/shot-$n.png" "$out/shot-$((n + 1)).png" && exit 0
done
echo "no two screenshots show four moving pictures"
exit 1
