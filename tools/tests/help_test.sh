#!/usr/bin/env bash
# Every program of tools/ and sim/ answers --help with its usage on standard
# output and exit status 0, without needing a display, a board or its inputs.
# Usage: help_test.sh BIN_DIR SOURCE_DIR
set -uo pipefail
bin=$1 src=$2
fail=0
check() {
  local name=$1; shift
  local out
  out=$("$@" --help 2>/dev/null)
  local rc=$?
  if [[ $rc -ne 0 ]] || ! grep -qi 'usage' <<<"$out"; then
    echo "FAIL: $name --help (exit $rc): ${out:0:200}"
    fail=1
  fi
}
for p in recwrite m4rewrite g729enc r26probe r26view r26img boardshow winowner r44record r44view; do
  check "$p" "$bin/$p"
done
for s in sim/recserver/recserver.py tools/capture/r44_read_output.py tools/capture/r44_to_recording.py \
  tools/dspimages/make_dsp_images.py; do
  check "$s" python3 "$src/$s"
done
for s in tools/make_demo_day.sh tools/make_grey_day.sh tools/make_fixtures.sh tools/capture/make_capture_day.sh bench/make_streams.sh; do
  check "$s" bash "$src/$s"
done
exit $fail
