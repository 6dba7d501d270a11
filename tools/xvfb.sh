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
# server takes the first free display and says which once it is ready
# (-displayfd): two servers started at once on one machine, by test runs side
# by side, cannot take the same one, as with xvfb-run -a. A server is used
# only while it runs and a client reaches it on its display: with servers of
# other runs starting and ending beside it, one was seen to name a display on
# which no client could connect. Such a one is ended and another started.
xvfb_run() {  # SIZE COMMAND...
  local size=$1 dir display server status=0 attempt
  shift
  dir=$(mktemp -d)
  for ((attempt = 1; attempt <= 5; attempt++)); do
    rm -f "$dir/display"
    mkfifo "$dir/display"
    Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$dir/display" 2>"$dir/server.log" &
    server=$!
    display=
    read -r display <"$dir/display" || true
    if [[ -z $display ]]; then
      echo "Xvfb did not start:" >&2
      cat "$dir/server.log" >&2
      wait "$server" 2>/dev/null || true
      rm -rf "$dir"
      return 1
    fi
    if kill -0 "$server" 2>/dev/null && xdpyinfo -display ":$display" >/dev/null 2>&1; then
      break
    fi
    echo "Xvfb named display :$display but nothing answers there (attempt $attempt); starting another" >&2
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    display=
  done
  if [[ -z $display ]]; then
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
