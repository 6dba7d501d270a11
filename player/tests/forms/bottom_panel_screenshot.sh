#!/usr/bin/env bash
# Kestrel with 16 channels on real X servers (Xvfb) of 800 x 600,
# 1024 x 768, 1280 x 1024 and 1920 x 1080: on the time page the hour grid's
# vertical scroll bar ends on the screen (its down arrow is in the bottom 60
# rows), and after the mode button the file page shows its channel list's
# down arrow there too. The arrow is scroll_down_arrow.png beside this
# script, cut from such a screenshot.
# Usage: bottom_panel_screenshot.sh KESTREL OUT
# Exit 77 (skipped) when Xvfb, xdotool or ImageMagick is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../../tools/xvfb.sh"

# On the virtual display ($2 program, $3 folder, $4 screen width): the time
# page once drawn, then the file page after the mode button.
if [[ $1 == --inside ]]; then
  set +e
  xvfb_start "$2" 16
  xvfb_until_drawn "$3/time.png" 50
  sleep 1
  import -window root "$3/time.png"
  # The mode button (the third of the right panel's first row).
  xdotool mousemove $(( $4 - 280 + 170 )) 258 click 1
  for _ in $(seq 20); do
    sleep 0.5
    import -window root "$3/file.png"
    cmp -s <(convert "$3/time.png" rgb:-) <(convert "$3/file.png" rgb:-) || break
  done
  sleep 1
  import -window root "$3/file.png"
  exit 0
fi

kestrel=$1
out=$2
xvfb_require Xvfb xdotool import convert
xvfb_run_dir "$out"
out=$run_dir

# Where the arrow lies, exactly, in the bottom 60 rows of the play area's
# column (at most 760 pixels wide); "none" when it is not there.
find_arrow() {  # image, width, height
  local w=$(( $2 - 280 < 760 ? $2 - 280 : 760 ))
  convert "$1" -crop "${w}x60+0+$(( $3 - 60 ))" +repage "$out/strip.rgb"
  convert "$here/scroll_down_arrow.png" "$out/arrow.rgb"
  python3 - "$out/strip.rgb" "$w" "$out/arrow.rgb" 14 <<'PY'
import sys
strip = open(sys.argv[1], "rb").read(); sw = int(sys.argv[2])
arrow = open(sys.argv[3], "rb").read(); aw = int(sys.argv[4])
sh, ah = len(strip) // (3 * sw), len(arrow) // (3 * aw)
rows = [arrow[r * 3 * aw:(r + 1) * 3 * aw] for r in range(ah)]
for y in range(sh - ah + 1):
    line = strip[y * 3 * sw:(y + 1) * 3 * sw]
    x = line.find(rows[0])
    while x >= 0:
        if x % 3 == 0 and all(strip[(y + r) * 3 * sw + x:(y + r) * 3 * sw + x + 3 * aw] == rows[r] for r in range(ah)):
            print(f"{x // 3},{y}")
            sys.exit(0)
        x = line.find(rows[0], x + 1)
print("none")
PY
}

status=0
for size in 800x600 1024x768 1280x1024 1920x1080; do
  w=${size%x*}; h=${size#*x}
  dir=$out/$size
  mkdir -p "$dir/rt" "$dir/home" "$dir/C"; chmod 700 "$dir/rt"
  DVR_RUNTIME_DIR=$dir/rt DVR_KESTREL_DIR=$dir/home DVR_DRIVES="C=$dir/C" DVR_SOUND=silent \
    xvfb_run "$size" "$0" --inside "$kestrel" "$dir" "$w" >/dev/null 2>&1
  for page in time file; do
    got=$(identify -format '%wx%h' "$dir/$page.png")
    [[ $got == "$size" ]] || { echo "$size $page: screenshot is $got"; status=1; continue; }
    at=$(find_arrow "$dir/$page.png" "$w" "$h")
    echo "$size $page: down arrow at $at"
    [[ $at != none ]] || status=1
  done
  if cmp -s <(convert "$dir/time.png" rgb:-) <(convert "$dir/file.png" rgb:-); then
    echo "$size: the mode button did not change the page"; status=1
  fi
done
exit $status
