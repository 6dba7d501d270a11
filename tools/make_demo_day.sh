#!/usr/bin/env bash
# Writes a demo day of recordings into a drive folder, in the recording
# folder layout: DVRDat\<day>\<channel + 1>\CC (normal) and AC (alarm), files
# named <channel>-<type>-<start>.MPG, each file last written at its end time.
# Moving pictures rewritten into the recordings' video framing, with spoken
# sound in each of the recordings' sound forms.
# Usage: tools/make_demo_day.sh DRIVE_DIR [--bin DIR] [--day YYYYMMDD] [--seconds N]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/media.sh"

drive=""
bin=$here/../build/bin
day=$(date +%Y%m%d)
seconds=20
while (($#)); do
  case $1 in
    --bin) bin=$2; shift 2 ;;
    --day) day=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    -h | --help) media_help "$0"; exit 0 ;;
    -*) echo "make_demo_day: unknown option $1" >&2; exit 2 ;;
    *) drive=$1; shift ;;
  esac
done
[[ -n $drive ]] || { echo "usage: make_demo_day.sh DRIVE_DIR [--bin DIR] [--day YYYYMMDD] [--seconds N]" >&2; exit 2; }
media_programs "$bin"
mkdir -p "$drive"
drive=$(cd "$drive" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# recording CHANNEL TYPE(0 CC, 1 AC) HHMMSS SECONDS SOURCE-KIND W H pal|ntsc SOUND QUANT
recording() {
  local ch=$1 type=$2 at=$3 secs=$4 kind=$5 w=$6 h=$7 std=$8 sound=$9 q=${10}
  local rate=25; [[ $std == ntsc ]] && rate=30
  local start="${day}${at}"
  local when="${day:0:4}-${day:4:2}-${day:6:2} ${at:0:2}:${at:2:2}:${at:4:2}"
  local epoch; epoch=$(date -d "$when" +%s)
  local folder="$drive/DVRDat/$day/$((ch + 1))/$([[ $type == 0 ]] && echo CC || echo AC)"
  local base="$work/ch${ch}-${type}-${at}"
  local label="CH $((ch + 1))  %{pts\\:localtime\\:${epoch}}"
  local src
  case $kind in
    pattern) src=$(video_source "$w" "$h" "$rate") ;;
    fractal) src="mandelbrot=size=${w}x${h}:rate=${rate}" ;;
    bars) src="smptebars=size=${w}x${h}:rate=${rate},scroll=horizontal=0.002" ;;
  esac
  [[ -f $font ]] && src+=",drawtext=fontfile=${font}:text='${label}':x=8:y=8:fontsize=$((h / 14)):fontcolor=white:box=1:boxcolor=black"
  encode_video "$base.m4v" "$src" $((secs * rate)) "$rate" "$q"
  "$m4rewrite" --clamp --frames "$base.frames" "$base.m4v"
  mkdir -p "$folder"
  local file="$folder/${ch}-${type}-${start}.MPG"
  make_recording "$file" "$base.frames" "$w" "$h" "$std" "$sound" "$work/speech$ch" "$start"
  touch -d "@$((epoch + secs))" "$file"
}

names=(one two three four)
places=("front door" "car park" "loading bay" "reception")
for ch in 0 1 2 3; do
  make_speech "$work/speech$ch.pcm" "Channel ${names[$ch]}, ${places[$ch]}." "Nothing to report."
  sound_forms "$work/speech$ch"
done

# Each channel in a job of its own, three at a time.
channel() {
  local ch=$1 at
  for at in 090000 100000; do
    case $ch in
      0) recording 0 0 $at "$seconds" pattern 352 288 pal  g729p 6 ;;
      1) recording 1 0 $at "$seconds" fractal 352 288 pal  alaw  6 ;;
      2) recording 2 0 $at "$seconds" bars    352 240 ntsc g729f 6 ;;
      3) recording 3 0 $at "$seconds" pattern 704 576 pal  alaw  8 ;;
    esac
  done
  if ((ch == 0)); then recording 0 1 093000 10 pattern 352 288 pal g729p 6; fi
}
pids=()
for ch in 0 1 2 3; do
  if ((${#pids[@]} == 3)); then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
  channel $ch &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done

echo "demo day written under $drive/DVRDat/$day"
