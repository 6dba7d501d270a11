#!/usr/bin/env bash
# Makes the benchmark's streams: CIF and D1 PAL, 10 s of ffmpeg's moving test
# pattern each, at a low and a high quantiser. For every NAME:
#   NAME.twin.m4v  the standard stream (libavcodec decodes it)
#   NAME.frames    the same macroblocks in the recordings' framing (frame list)
#   NAME.MPG       a recording file of those frames, without sound
# and d1_q3_70s.MPG, a 70-s recording of d1_q3's frames (see below).
# Usage: bench/make_streams.sh OUT_DIR [--bin DIR]   (DIR: where m4rewrite and
# recwrite are, default build/bin). Streams already made are kept.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tools/media.sh"

out=""
bin=$here/../build/bin
while (($#)); do
  case $1 in
    --bin) bin=$2; shift 2 ;;
    -h | --help) media_help "$0"; exit 0 ;;
    -*) echo "make_streams: unknown option $1" >&2; exit 2 ;;
    *) out=$1; shift ;;
  esac
done
[[ -n $out ]] || { echo "usage: make_streams.sh OUT_DIR [--bin DIR]" >&2; exit 2; }
media_programs "$bin"
mkdir -p "$out"
cd "$out"

frames=250
# stream NAME W H QUANT
stream() {
  local name=$1 w=$2 h=$3 q=$4
  [[ -s $name.MPG && -s $name.twin.m4v ]] && return 0
  encode_video "$name.m4v" "$(video_source "$w" "$h" 25)" "$frames" 25 "$q"
  "$m4rewrite" --frames "$name.frames" --twin "$name.twin.m4v" "$name.m4v"
  "$recwrite" "$name.MPG" --width "$w" --height "$h" --packtime --start-time 20240115101500 \
    --video-from "$name.frames"
  rm -f "$name.m4v"
}

stream cif_q3  352 288 3
stream cif_q12 352 288 12
stream d1_q3   704 576 3
stream d1_q12  704 576 12

# The lock-step benchmark's recording: d1_q3's frames seven times over (70 s,
# each copy opening with its key frame), longer than that benchmark's run, so
# that no window changes files while it is timed.
if [[ ! -s d1_q3_70s.MPG ]]; then
  for _ in 1 2 3 4 5 6 7; do cat d1_q3.frames; done > d1_q3_70s.frames
  "$recwrite" d1_q3_70s.MPG --width 704 --height 576 --packtime --start-time 20240115101500 \
    --video-from d1_q3_70s.frames
  rm -f d1_q3_70s.frames
fi
echo "streams in $PWD"
