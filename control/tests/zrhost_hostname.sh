#!/usr/bin/env bash
# zrhost on a page named by host name ("localhost", as a real server's page
# is "http://dvr-server/"): the bootstrap resolves the name, the channels
# open and close, and zrhost ends with status 0 after unloading the control.
# Usage: zrhost_hostname.sh BIN_DIR RECSERVER FIXTURES_DIR PYTHON
set -euo pipefail
bin=$1 recserver=$2 fixtures=$3 python=$4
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
export QT_QPA_PLATFORM=offscreen
"$python" "$recserver" --recording "$fixtures/cif_pal.MPG" --channels 4 --user : \
  --log "$work/requests.jsonl" >"$work/ports.json" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do [[ -s $work/ports.json ]] && break; sleep 0.1; done
web=$("$python" -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["web"])' "$work/ports.json")

# Open-all (780,362), close-all (834,362), then the window closes.
status=0
"$bin/zrhost" --register "$bin/libTTarnwellZR_IE.so" --click 790,370,3000 --click 844,370,6000 --quit 8000 \
  "http://localhost:$web/" >"$work/host.out" 2>&1 || status=$?
cat "$work/host.out"
[[ $status -eq 0 ]] || { echo "zrhost ended with status $status"; exit 1; }
grep -q "event OnDestroy" "$work/host.out"
grep -q "library unloaded" "$work/host.out"
# The server was asked by the page's own host name and the channels opened.
"$python" - "$work/requests.jsonl" <<'PY'
import json, sys
reqs = [json.loads(l) for l in open(sys.argv[1])]
web = [r for r in reqs if r["port"] == "web"]
assert web and web[0]["host_port"].startswith("localhost:"), web
live = [r for r in reqs if r["port"] == "live" and r.get("accepted")]
assert live, "no channel was opened"
PY
