# Shell functions shared by make_fixtures.sh and make_demo_day.sh: test video
# from ffmpeg's generators rewritten into the recordings' video framing,
# speech in the recordings' sound forms, and recording files made of both.
# Source it; set the programs first with media_programs BIN_DIR.

font=/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc

# Prints a script's opening comment (its description and usage) as its help.
media_help() {
  sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$1"
}

media_programs() {
  local bin
  bin=$(cd "$1" 2>/dev/null && pwd) || { echo "media: no folder $1" >&2; exit 1; }
  m4rewrite=$bin/m4rewrite
  recwrite=$bin/recwrite
  g729enc=$bin/g729enc
  local p
  for p in "$m4rewrite" "$recwrite" "$g729enc"; do
    [[ -x $p ]] || { echo "media: $p is missing (build first)" >&2; exit 1; }
  done
  command -v ffmpeg >/dev/null || { echo "media: ffmpeg is missing (scripts/setup installs it)" >&2; exit 1; }
}

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

# video_source W H RATE [LABEL] -> a lavfi graph: a moving test pattern with
# a little noise, and the label and running time when a label is given.
video_source() {
  local w=$1 h=$2 rate=$3 label=${4:-}
  local g="testsrc2=size=${w}x${h}:rate=${rate},scroll=horizontal=0.004:vertical=-0.003,noise=alls=6:allf=t"
  if [[ -n $label && -f $font ]]; then
    local size=$((h / 14))
    g+=",drawtext=fontfile=${font}:text='${label}  %{pts\\:hms}':x=8:y=8:fontsize=${size}:fontcolor=white:box=1:boxcolor=black"
  fi
  echo "$g"
}

# encode_video OUT.m4v SOURCE FRAMES GOP QUANT: ffmpeg's mpeg4 encoder with
# what the recordings' framing can carry: one thread (no resync markers), no
# B-frames, vectors within 15.5 samples, one quantiser per frame.
encode_video() {
  local out=$1 source=$2 frames=$3 gop=$4 q=$5
  ff -f lavfi -i "$source" -frames:v "$frames" -c:v mpeg4 -threads 1 -flags +aic+bitexact \
     -bf 0 -g "$gop" -me_range 31 -qscale:v "$q" -f m4v "$out"
}

# rewrite_video BASE [m4rewrite options]: BASE.m4v -> BASE.frames (frame list
# in the recordings' framing), BASE.twin.m4v (standard twin) and BASE.yuv
# (ffmpeg's decode of the twin). Without options it also proves the rewrite
# lossless: the original with its rounding cleared decodes to the same YUV.
rewrite_video() {
  local base=$1; shift
  "$m4rewrite" "$@" --frames "$base.frames" --twin "$base.twin.m4v" --rounding-cleared "$base.r0.m4v" "$base.m4v"
  ff -flags +bitexact -idct int -threads 1 -i "$base.twin.m4v" -f rawvideo -pix_fmt yuv420p "$base.yuv"
  if (($# == 0)); then
    ff -flags +bitexact -idct int -threads 1 -i "$base.r0.m4v" -f rawvideo -pix_fmt yuv420p "$base.r0.yuv"
    cmp -s "$base.yuv" "$base.r0.yuv" || { echo "media: $base: the twin decodes differently from the original" >&2; exit 1; }
    rm -f "$base.r0.yuv"
  fi
  rm -f "$base.r0.m4v"
}

# make_speech OUT.pcm TEXT...: 8000 samples/s, 16-bit mono speech, each text
# followed by 1.5 s of silence (where G.729 Annex B sends silence frames).
make_speech() {
  local out=$1; shift
  local graph="" inputs="" n=0 t
  for t in "$@"; do
    graph+="flite=text='${t}':voice=kal,aresample=8000,aformat=sample_fmts=s16:channel_layouts=mono[s$n];"
    graph+="aevalsrc=0:d=1.5:s=8000,aformat=sample_fmts=s16:channel_layouts=mono[q$n];"
    inputs+="[s$n][q$n]"
    n=$((n + 1))
  done
  ff -filter_complex "${graph}${inputs}concat=n=$((2 * n)):v=0:a=1[out]" -map "[out]" -f s16le "$out"
}

# sound_forms BASE: BASE.pcm -> BASE.alaw, BASE.g729p (11-byte packets),
# BASE.g729f (10-byte frames).
sound_forms() {
  local base=$1
  ff -f s16le -ar 8000 -ac 1 -i "$base.pcm" -f alaw -ar 8000 -ac 1 "$base.alaw"
  "$g729enc" --packets "$base.g729p" --frames "$base.g729f" "$base.pcm"
}

# make_recording OUT.MPG FRAMES W H pal|ntsc none|g729p|alaw|g729f SOUNDBASE START
# One video pack per frame (24-byte heads with the pack time from START,
# YYYYMMDDhhmmss) and a sound pack per 40 ms (PAL: after every frame) or
# 100 ms (NTSC: after every third frame).
make_recording() {
  local out=$1 frames=$2 w=$3 h=$4 std=$5 sound=$6 soundbase=$7 start=$8
  local args=(--width "$w" --height "$h" --packtime --start-time "$start" --video-from "$frames")
  local every=1 ms=40
  if [[ $std == ntsc ]]; then args+=(--ntsc); every=3; ms=100; fi
  case $sound in
    none) ;;
    g729p) args+=(--audio 1 --sound-every $every --sound-bytes $((ms / 10 * 11)) --sound-from "$soundbase.g729p") ;;
    alaw) args+=(--audio 2 --sound-every $every --sound-bytes $((ms * 8)) --sound-from "$soundbase.alaw") ;;
    g729f) args+=(--audio 3 --sound-every $every --sound-bytes $((ms / 10 * 10)) --sound-from "$soundbase.g729f") ;;
    *) echo "media: unknown sound form $sound" >&2; exit 1 ;;
  esac
  "$recwrite" "$out" "${args[@]}"
}
