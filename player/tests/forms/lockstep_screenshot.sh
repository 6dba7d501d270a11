#!/usr/bin/env bash
# Lock-step play of 16 windows on a real X server (Xvfb, 1280 x 1024), driven
# as a user drives it (xdotool) and read from screenshots: see
# lockstep_screenshot.py beside this script for what it asserts.
# Usage: lockstep_screenshot.sh KESTREL BIN_DIR TOOLS_DIR OUT_DIR
# Exit 77 (skipped) when Xvfb, xdotool or ImageMagick is missing.
set -euo pipefail
kestrel=$1 bin=$2 tools=$3 out=$4
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../../tools/xvfb.sh"
xvfb_require Xvfb xdotool import
xvfb_run_dir "$out"
out=$run_dir
mkdir -p "$out/rt" "$out/home" "$out/C"; chmod 700 "$out/rt"
# The calendar opens on the day the player starts: today, or tomorrow if
# midnight passes before it starts; both days are written.
today=$(date +%Y%m%d)
for day in "$today" "$(date -d "${today:0:4}-${today:4:2}-${today:6:2} + 1 day" +%Y%m%d)"; do
  "$tools/make_grey_day.sh" "$out/C" --bin "$bin" --day "$day" --at 110000 --seconds 60 --channels 16 >/dev/null
done
printf '[CheckPerSecond]\r\nCheck=1\r\n' > "$out/home/Server.ini"
export DVR_RUNTIME_DIR=$out/rt DVR_KESTREL_DIR=$out/home DVR_DRIVES="C=$out/C" DVR_SOUND=silent
xvfb_run 1280x1024 python3 "$here/lockstep_screenshot.py" "$kestrel" "$out"
