# Shared lines of the screenshot tests: the tools they need, a folder of a
# run's own, a virtual X server (Xvfb) for a command, and screenshots taken
# until a program's window is drawn. Source it.

# Exits 77 (a skipped test) naming the first program that is not installed.
xvfb_require() {  # PROGRAM...
  local p
  for p in "$@"; do
    command -v "$p" >/dev/null || { echo "$p is not installed; skipped"; exit 77; }
  done
}

# Runs a command on a virtual X server of its own of SIZE (WxH) in 24-bit
# colour, Qt finding the display itself; returns the command's status. The
# server takes a display picked at random from 400 to 999 and says it is ready
# on it (-displayfd); one whose display is taken ends at once, and another is
# picked. Not the lowest free display (-displayfd alone): every server that
# starts probes those below its own, and with two test runs' servers starting
# and ending side by side a client found nothing on the :0 its server had just
# named. Programs that pick their own start at 0, or at 99 (xvfb-run -a). The
# server must also answer a client there before the command runs, and does
# not reset when its last client goes (-noreset).
xvfb_run() {  # SIZE COMMAND...
  local size=$1 dir display ready server status=0 attempt
  shift
  dir=$(mktemp -d)
  for ((attempt = 1; attempt <= 8; attempt++)); do
    display=$((400 + RANDOM % 600))
    rm -f "$dir/display"
    mkfifo "$dir/display"
    Xvfb ":$display" -displayfd 3 -noreset -screen 0 "${size}x24" -nolisten tcp 3>"$dir/display" 2>"$dir/server.log" &
    server=$!
    ready=
    read -r ready <"$dir/display" || true
    if [[ $ready == "$display" ]] && kill -0 "$server" 2>/dev/null && xdpyinfo -display ":$display" >/dev/null 2>&1; then
      break
    fi
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    display=
  done
  if [[ -z $display ]]; then
    echo "Xvfb did not start:" >&2
    cat "$dir/server.log" >&2
    rm -rf "$dir"
    return 1
  fi
  DISPLAY=:$display env -u QT_QPA_PLATFORM "$@" || status=$?
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -rf "$dir"
  return $status
}

# Sets run_dir to a new folder under OUT of this run's own (a second test run
# of the build may run beside it), removed at the script's end unless it
# fails.
xvfb_run_dir() {  # OUT
  mkdir -p "$1"
  run_dir=$(mktemp -d "$1/run.XXXXXX")
  trap 'status=$?; ((status != 0)) || rm -rf "$run_dir"' EXIT
}

# Starts a program in the background (its id in xvfb_pid), ended and waited
# for when the script ends.
xvfb_start() {  # PROGRAM ARGS...
  "$@" &
  xvfb_pid=$!
  trap 'kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true' EXIT
}

# Screenshots of the whole screen into SHOT, half a second apart, until one
# has more than COLOURS colours (the window is drawn some time after it
# appears, later on a busy machine), at most 60 (about 30 s). The last one
# stays in SHOT either way: the caller checks it.
xvfb_until_drawn() {  # SHOT COLOURS
  local n
  for ((n = 0; n < 60; n++)); do
    sleep 0.5
    import -window root "$1"
    (($(identify -format '%k' "$1") > $2)) && return 0
  done
  return 0
}

# Polls, at most TRIES times 50 ms apart (there is no clock to drive in
# another process), until the window named TITLE is mapped and a picture of
# it, or of its part CROP (WxH+X+Y), has more than COLOURS colours: it is
# mapped before it is drawn. The picture stays in SHOT; fails when none came.
xvfb_window_shot() {  # TITLE SHOT COLOURS TRIES [CROP]
  local title=$1 shot=$2 colours=$3 tries=$4 crop=${5:-} info id n
  local cut=()
  [[ -z $crop ]] || cut=(-crop "$crop" +repage)
  for ((n = 0; n < tries; n++)); do
    if info=$(xwininfo -name "$title" 2>/dev/null) && grep -q 'IsViewable' <<<"$info"; then
      id=$(awk '/Window id:/ {print $4; exit}' <<<"$info")
      import -window "$id" "$shot"
      (($(convert "$shot" "${cut[@]}" -format '%k' info:) > colours)) && return 0
    fi
    sleep 0.05
  done
  return 1
}
