#!/usr/bin/env bash
# Writes a day of grey recordings whose pictures tell their running time, in
# the recording folder layout (DVRDat\<day>\<channel + 1>\CC\<channel>-0-
# <start>.MPG, each file last written at its end time): one normal recording
# per channel, all beginning at the same time, 25 frames a second with a key
# frame each second, frame n filled with grey 36 + n mod 175 (recwrite
# --grey-ramp): levels that a player's window shows apart from black and from
# each other, so that a screenshot reads the frame, and so the second, each
# window shows (to within 7 s).
# Usage: tools/make_grey_day.sh DRIVE_DIR [--bin DIR] [--day YYYYMMDD]
#          [--at HHMMSS] [--seconds N] [--channels N]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

drive=""
bin=$here/../build/bin
day=$(date +%Y%m%d)
at=110000
seconds=60
channels=16
while (($#)); do
  case $1 in
    --bin) bin=$2; shift 2 ;;
    --day) day=$2; shift 2 ;;
    --at) at=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --channels) channels=$2; shift 2 ;;
    -h | --help) sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;;
    -*) echo "make_grey_day: unknown option $1" >&2; exit 2 ;;
    *) drive=$1; shift ;;
  esac
done
[[ -n $drive ]] || { echo "usage: make_grey_day.sh DRIVE_DIR [--bin DIR] [--day YYYYMMDD] [--at HHMMSS] [--seconds N] [--channels N]" >&2; exit 2; }
[[ $day =~ ^[0-9]{8}$ && $at =~ ^[0-9]{6}$ && $seconds =~ ^[1-9][0-9]*$ && $channels =~ ^[1-9][0-9]*$ ]] ||
  { echo "make_grey_day: --day takes 8 digits, --at 6, --seconds and --channels a positive number" >&2; exit 2; }
recwrite=$bin/recwrite
[[ -x $recwrite ]] || { echo "make_grey_day: $recwrite is missing (build first)" >&2; exit 1; }

epoch=$(date -d "${day:0:4}-${day:4:2}-${day:6:2} ${at:0:2}:${at:2:2}:${at:4:2}" +%s)
for ((ch = 0; ch < channels; ch++)); do
  folder=$drive/DVRDat/$day/$((ch + 1))/CC
  mkdir -p "$folder"
  file=$folder/$ch-0-$day$at.MPG
  # Frames large enough that no file falls under the listing's 4096 bytes.
  "$recwrite" "$file" --packtime --start-time "$day$at" --frames $((seconds * 25)) --gop 25 \
    --frame-bytes 400 --grey-ramp 36:175
  touch -d "@$((epoch + seconds))" "$file"
done
echo "grey day of $channels channels written under $drive/DVRDat/$day"
