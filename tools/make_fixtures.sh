#!/usr/bin/env bash
# Makes the video and sound fixtures that the tests of the video decoder, the
# playback library and the player consume; tools/mpeg4/README.md lists them.
# Usage: tools/make_fixtures.sh OUT_DIR [--bin DIR] [--full]
#   --bin DIR  where m4rewrite, recwrite and g729enc are [build/bin]
#   --full     longer streams (10 s each) for manual checks
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/media.sh"

out=""
bin=$here/../build/bin
full=0
while (($#)); do
  case $1 in
    --bin) bin=$2; shift 2 ;;
    --full) full=1; shift ;;
    -h | --help) media_help "$0"; exit 0 ;;
    -*) echo "make_fixtures: unknown option $1" >&2; exit 2 ;;
    *) out=$1; shift ;;
  esac
done
[[ -n $out ]] || { echo "usage: make_fixtures.sh OUT_DIR [--bin DIR] [--full]" >&2; exit 2; }
media_programs "$bin"
mkdir -p "$out"
out=$(cd "$out" && pwd)
# Made in a folder of their own and moved in one by one when all are made: a
# test run beside this one (a second ctest of the same build) reads only whole
# fixtures, never ones being written.
work=$(mktemp -d "$out/.making.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# Sound: one speech source in every form.
make_speech speech.pcm "Channel one, front door." "Recording started." "All clear."
sound_forms speech
ff -f alaw -ar 8000 -ac 1 -i speech.alaw -f s16le speech.alaw.pcm

# video NAME W H RATE FRAMES GOP QUANT pal|ntsc SOUND START
video() {
  local name=$1 w=$2 h=$3 rate=$4 frames=$5 gop=$6 q=$7 std=$8 sound=$9 start=${10}
  ((full)) && frames=$((rate * 10))
  encode_video "$name.m4v" "$(video_source "$w" "$h" "$rate")" "$frames" "$gop" "$q"
  rewrite_video "$name"
  make_recording "$name.MPG" "$name.frames" "$w" "$h" "$std" "$sound" speech "$start"
}

# exact NAME FROM W H pal|ntsc SOUND START: the stream of FROM rewritten with
# every option that makes ffmpeg's pictures those of the recordings' decoder.
exact() {
  local name=$1 from=$2 w=$3 h=$4 std=$5 sound=$6 start=$7
  cp "$from.m4v" "$name.m4v"
  rewrite_video "$name" --dconly --nodiag --clamp
  make_recording "$name.MPG" "$name.frames" "$w" "$h" "$std" "$sound" speech "$start"
}

video cif_pal   352 288 25 50 25 4 pal  g729p 20240115101500
video d1_pal    704 576 25 25 12 5 pal  alaw  20240115111500
video cif_ntsc  352 240 30 30 15 4 ntsc g729f 20240115121500
video d1_ntsc   704 480 30 15  8 5 ntsc none  20240115131500
exact cif_pal_exact cif_pal 352 288 pal  g729p 20240115101500
exact d1_ntsc_exact d1_ntsc 704 480 ntsc none  20240115131500

for f in *; do mv -f "$f" "$out/$f"; done
echo "fixtures written to $out"
