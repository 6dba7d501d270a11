#!/usr/bin/env bash
# Records four channels of the simulated capture board through libR4400.so
# for a while and writes them as recordings of the demo day, as a recording
# server would: DVRDat/<day>/<channel + 1>/CC/<channel>-0-<start>.MPG.
# Usage: make_capture_day.sh DRIVE_DIR [--bin DIR] [--day YYYYMMDD] [--seconds N]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../media.sh"

drive="" bin=$here/../../build/bin day=$(date +%Y%m%d) seconds=20
while (($#)); do
  case $1 in
    --bin) bin=$2; shift 2 ;;
    --day) day=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    -h | --help) media_help "$0"; exit 0 ;;
    -*) echo "make_capture_day: unknown option $1" >&2; exit 2 ;;
    *) drive=$1; shift ;;
  esac
done
[[ -n $drive ]] || { echo "usage: make_capture_day.sh DRIVE_DIR [--bin DIR] [--day YYYYMMDD] [--seconds N]" >&2; exit 2; }
media_programs "$bin"
bin=$(cd "$bin" && pwd)
mkdir -p "$drive"
drive=$(cd "$drive" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# What the simulated encoders play: four seconds of moving CIF pictures and
# speech as G.729 packets (11 bytes each 10 ms, 44 a frame), looped.
make_speech "$work/speech.pcm" "Capture board recording." "All channels running."
sound_forms "$work/speech"
encode_video "$work/cap.m4v" "$(video_source 352 288 25)" 100 25 6
"$m4rewrite" --clamp --frames "$work/cap.frames" "$work/cap.m4v"

start=$(date +%H%M%S)
DVR_DEVICE_PROVIDER="$bin/libsim_capture_provider.so" DVR_SIM_DSPS=1 DVR_SIM_BOARD_TYPE=0x352 \
  DVR_SIM_DSP_IMAGES="$here/../dspimages" DVR_SIM_STREAM_FRAMES="$work/cap.frames" DVR_SIM_STREAM_SIZE=352x288 \
  DVR_SIM_STREAM_RATE=25 DVR_SIM_STREAM_SOUND="$work/speech.g729p" DVR_SIM_STREAM_SOUND_BYTES=44 \
  DVR_IPC_DIR="$work/ipc" "$bin/r44record" "$work" --channels 4 --seconds "$seconds"
for ch in 0 1 2 3; do
  folder="$drive/DVRDat/$day/$((ch + 1))/CC"
  mkdir -p "$folder"
  python3 "$here/r44_to_recording.py" "$work/ch$ch.items" "$folder/$ch-0-$day$start.MPG" --recwrite "$recwrite" \
    --start-time "$day$start"
done
echo "capture recordings written under $drive/DVRDat/$day"
