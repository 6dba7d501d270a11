#!/usr/bin/env bash
# zrhost on a real X server (Xvfb) with the simulated recording server: the
# page's server gives four channels, open-all is clicked, and the screenshot
# of the control must be 896 x 644 with the four panels showing pictures.
# Usage: zrhost_screenshot.sh BIN_DIR RECSERVER FIXTURES_DIR PYTHON
set -euo pipefail
bin=$1 recserver=$2 fixtures=$3 python=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/C" "$work/D"
export DVR_REGISTRY=$work/registry.sqlite DVR_DRIVES="C=$work/C;D=$work/D" DVR_SOUND=silent
"$python" "$recserver" --recording "$fixtures/cif_pal.MPG" --recording "$fixtures/d1_pal.MPG" \
  --channels 4 --user : --log "$work/requests.jsonl" >"$work/ports.json" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do [[ -s $work/ports.json ]] && break; sleep 0.1; done
web=$("$python" -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["web"])' "$work/ports.json")

# Open-all (img_OpenAll at 780,362) once the bootstrap has rebuilt the grid;
# then the PTZ cover's open area (776,400) and the panel's "up" (820,474).
xvfb-run -a -s "-screen 0 1024x768x24" "$bin/zrhost" --register "$bin/libTTarnwellZR_IE.so" \
  --click 790,370,2500 --click 790,405,3500 --click 830,480,4000 --screenshot "$work/shot.png,9000" "http://127.0.0.1:$web/index.htm" >"$work/host.out" 2>&1 \
  || { cat "$work/host.out"; exit 1; }
cat "$work/host.out"
grep -q "screenshot .* saved" "$work/host.out"
grep -q "event OnDestroy" "$work/host.out"
grep -q "library unloaded" "$work/host.out"
# The up button moved the selected camera (window 0, server channel 0): its
# start, then the stops of the four directions.
"$python" - "$work/requests.jsonl" <<'PY'
import json, sys
ptz = [(r["channel"], r["command"], r["stop"]) for r in map(json.loads, open(sys.argv[1])) if r.get("kind") == "ptz"]
want = [(0, 0, 0), (0, 0, 1), (0, 1, 1), (0, 2, 1), (0, 3, 1)]
if ptz != want:
    sys.exit(f"PTZ commands {ptz}, not {want}")
PY
# The 2 x 2 layout of the video area (13,12)-(770,571), each panel's inside.
"$python" "$here/png_panels.py" "$work/shot.png" 896 644 \
  40,40,300,220 420,40,300,220 40,320,300,220 420,320,300,220
