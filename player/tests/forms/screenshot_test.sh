#!/usr/bin/env bash
# Kestrel on a real X server (Xvfb) of 1024 x 768: the screenshot has the
# screen's size, is not blank and shows the Chinese texts of the window.
# Exit 77 (skipped) when Xvfb or ImageMagick is missing.
set -euo pipefail
source "$(dirname "$0")/../../../tools/xvfb.sh"

# On the virtual display: the window, once drawn, a second later.
if [[ $1 == --inside ]]; then
  set +e
  xvfb_start "$2"
  xvfb_until_drawn "$3/screen.png" 50
  sleep 1
  import -window root "$3/screen.png"
  exit 0
fi

kestrel=$1
out=$2
xvfb_require Xvfb import
xvfb_run_dir "$out"
out=$run_dir
mkdir -p "$out/rt" "$out/home" "$out/C"; chmod 700 "$out/rt"
export DVR_RUNTIME_DIR=$out/rt DVR_KESTREL_DIR=$out/home DVR_DRIVES="C=$out/C" DVR_SOUND=silent
xvfb_run 1024x768 "$0" --inside "$kestrel" "$out" >/dev/null 2>&1

size=$(identify -format '%wx%h' "$out/screen.png")
[[ $size == 1024x768 ]] || { echo "screenshot is $size"; exit 1; }
# Not blank: many distinct colours.
colours=$(identify -format '%k' "$out/screen.png")
(( colours > 50 )) || { echo "screenshot has only $colours colours"; exit 1; }

# The Chinese texts are drawn: the record-type labels on the right panel
# ("普通录像", "报警录像") each match a rendering of their own text with the CJK
# font clearly better than the other label's text or empty boxes.
score() {  # crop, text, font: the normalised cross-correlation of the best place
  convert -size 70x16 xc:'rgb(213,222,229)' -font "$3" -pointsize 12 -fill black \
    -draw "text 0,12 '$2'" -trim +repage "$out/ref.png"
  { compare -metric NCC -dissimilarity-threshold 1 -subimage-search "$1" "$out/ref.png" null: 2>&1 || true; } | grep -o '^[0-9.e+-]\+' | head -n 1
}
convert "$out/screen.png" -crop 90x16+776+211 +repage "$out/normal.png"
convert "$out/screen.png" -crop 90x16+902+211 +repage "$out/alarm.png"
cjk=WenQuanYi-Zen-Hei
n_own=$(score "$out/normal.png" 普通录像 $cjk); n_other=$(score "$out/normal.png" 报警录像 $cjk)
a_own=$(score "$out/alarm.png" 报警录像 $cjk); a_other=$(score "$out/alarm.png" 普通录像 $cjk)
n_box=$(score "$out/normal.png" □□□□ DejaVu-Sans)
echo "normal: own $n_own other $n_other boxes $n_box; alarm: own $a_own other $a_other"
python3 - "$n_own" "$n_other" "$a_own" "$a_other" "$n_box" <<'PY'
import sys
n_own, n_other, a_own, a_other, n_box = map(float, sys.argv[1:])
ok = n_own > 1.2 * n_other and a_own > 1.2 * a_other and n_own > 1.2 * n_box
sys.exit(0 if ok else 1)
PY
