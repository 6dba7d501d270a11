#!/usr/bin/env bash
# Installs the build into a temporary tree (DESTDIR and a prefix of its own,
# so that the tree has moved from where it was configured to go), checks its
# layout, builds a C caller of each library with pkg-config and runs it, and
# starts the installed Kestrel under the offscreen platform until its window
# is published, and the installed zrhost with the control installed with it.
# Usage: install_test.sh BUILD_DIR WORK_DIR RECORDING
set -euo pipefail
build=$(cd "$1" && pwd)
work=$2
recording=$3
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
DESTDIR="$work/dest" cmake --install "$build" --prefix /opt/dvrstation >"$work/install.log"
prefix=$work/dest/opt/dvrstation
libdir=$(sed -n 's/^libdir=\${prefix}\///p' "$prefix"/lib*/pkgconfig/r26dec.pc 2>/dev/null | head -n 1)
[[ -z $libdir ]] && libdir=$(cd "$prefix" && ls -d lib*/pkgconfig | head -n 1 | xargs dirname)
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Every deliverable where a user looks for it.
for f in bin/Kestrel bin/zrhost bin/Fileweld bin/r44view bin/boardshow bin/r26view bin/r26probe \
  "$libdir"/libR26DEC.so "$libdir"/libR4400.so "$libdir"/libBoardlink.so "$libdir"/libTTarnwellZR_IE.so \
  "$libdir"/libR26tmman32D.so "$libdir"/libR26crtD.so "$libdir"/libdvrplatform.so "$libdir"/libPlaySDK.so \
  "$libdir"/dvrstation/devices/libsim_capture_provider.so \
  include/r26dec.h include/r4400.h include/boardlink.h include/dvr_window.h \
  "$libdir"/pkgconfig/r26dec.pc "$libdir"/pkgconfig/r4400.pc "$libdir"/pkgconfig/boardlink.pc \
  "$libdir"/pkgconfig/dvrwindow.pc \
  share/dvrstation/dspimages/DspProgram352.out share/dvrstation/displayboard/r2600de.img \
  share/dvrstation/displayboard/station.txt \
  share/applications/dvrstation-kestrel.desktop share/applications/dvrstation-zrhost.desktop \
  share/applications/dvrstation-fileweld.desktop share/applications/dvrstation-r26view.desktop \
  share/applications/dvrstation-r44view.desktop; do
  [[ -e $prefix/$f ]] || fail "$f is not installed"
done

# Nothing installed leans on the build tree: no run path names it, and every
# program and library finds what it links in the tree itself.
while IFS= read -r -d '' f; do
  readelf -h "$f" >/dev/null 2>&1 || continue
  if readelf -d "$f" | grep -E 'R(UN)?PATH' | grep -qF "$build"; then fail "${f#"$prefix"/} has a run path into the build tree"; fi
  if env -u LD_LIBRARY_PATH ldd "$f" 2>&1 | grep -q 'not found'; then
    fail "${f#"$prefix"/} misses libraries: $(env -u LD_LIBRARY_PATH ldd "$f" | grep 'not found' | tr -s ' \t' ' ')"
  fi
done < <(find "$prefix" -type f \( -perm -u+x -o -name '*.so*' \) -print0)

# The desktop entries are valid and start programs that are installed.
for d in "$prefix"/share/applications/*.desktop; do
  desktop-file-validate "$d" || fail "$(basename "$d") does not validate"
  exe=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$d")
  [[ -x $prefix/bin/$exe ]] || fail "$(basename "$d") starts $exe, which is not installed"
done

# A C caller of each library, built as a user builds one: pkg-config of the
# installed tree, run without help from the environment.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
export PKG_CONFIG_SYSROOT_DIR=
cc_with() {
  local name=$1
  shift
  # shellcheck disable=SC2046
  cc -std=c99 -pedantic -Wall -Wextra -Werror -D_POSIX_C_SOURCE=200809L $(pkg-config --cflags "$@") \
    "$here/$name.c" -o "$work/$name" $(pkg-config --libs "$@") \
    "-Wl,-rpath,$(pkg-config --variable=libdir "$1")" || fail "$name does not build"
}
cc_with r26dec_caller r26dec
cc_with r4400_caller r4400 dvrwindow
cc_with boardlink_caller boardlink
clean_env=(env -u LD_LIBRARY_PATH -u DVR_DEVICE_PROVIDER -u DVR_SIM_DSP_IMAGES -u DVR_SIM_BOARD_TYPE -u DVR_SIM_DSPS
  DVR_IPC_DIR="$work/ipc" DVR_RUNTIME_DIR="$work/rt" DVR_DRIVES="C=$work/C" DVR_SOUND=silent
  DVR_REGISTRY="$work/registry.sqlite" QT_QPA_PLATFORM=offscreen)
mkdir -p "$work/ipc" "$work/rt" "$work/C" "$work/home" "$work/shown" "$work/display"
chmod 700 "$work/rt" "$work/ipc"
# run NAME [VARIABLE=VALUE...] [-- ARGUMENTS...]: the caller must say ok.
run() {
  local name=$1
  shift
  local vars=() args=()
  while (($# > 0)) && [[ $1 != -- ]]; do vars+=("$1"); shift; done
  (($# > 0)) && shift
  args=("$@")
  [[ -x $work/$name ]] || return 0
  if ! "${clean_env[@]}" "${vars[@]}" "$work/$name" "${args[@]}" >"$work/$name.out" 2>&1 ||
    ! grep '^ok' "$work/$name.out"; then
    fail "$name: $(cat "$work/$name.out")"
  fi
}
run r26dec_caller -- "$recording"
run r4400_caller
# The display program image is read from the current folder.
cp "$prefix/share/dvrstation/displayboard/r2600de.img" "$work/display/"
cd "$work/display"
run boardlink_caller DVR_DISPLAY_STATION="$prefix/share/dvrstation/displayboard/station.txt" \
  DVR_DISPLAY_OUTPUTS="$work/shown"
cd "$work"
ls "$work/shown" | grep -q '^output0-' || fail "the display station's first output showed nothing"

# The installed Kestrel comes up: its window is published in the runtime
# folder with its title; it loads the installed playback library; SIGTERM
# closes it as its exit button does.
"${clean_env[@]}" DVR_KESTREL_DIR="$work/home" "$prefix/bin/Kestrel" 4 >"$work/kestrel.out" 2>&1 &
kestrel=$!
up=""
for _ in $(seq 6000); do
  for f in "$work"/rt/windows/*; do
    [[ -f $f ]] && [[ $(head -n 1 "$f") == "$kestrel" ]] && grep -q Kestrel "$f" && up=yes
  done
  [[ -n $up ]] && break
  kill -0 "$kestrel" 2>/dev/null || break
  sleep 0.02
done
if [[ -z $up ]]; then
  fail "the installed Kestrel published no window: $(cat "$work/kestrel.out")"
else
  grep -qF "$prefix/$libdir/libR26DEC.so" "/proc/$kestrel/maps" || fail "Kestrel did not load the installed libR26DEC.so"
  # (The installed tree itself lies in the build folder.)
  if grep -F "$build/" "/proc/$kestrel/maps" | grep -qvF "$work/"; then fail "Kestrel loaded files of the build tree"; fi
fi
kill -TERM "$kestrel" 2>/dev/null || true
status=0
wait "$kestrel" || status=$?
[[ $status -eq 0 ]] || fail "Kestrel ended with status $status: $(cat "$work/kestrel.out")"

# The installed zrhost, on a registry without the control, registers the
# control installed with it, shows it and closes (at once: --quit 0).
"${clean_env[@]}" "$prefix/bin/zrhost" --quit 0 >"$work/zrhost.out" 2>&1 || fail "zrhost: $(cat "$work/zrhost.out")"
grep -qxF "register $prefix/$libdir/libTTarnwellZR_IE.so: success" "$work/zrhost.out" ||
  fail "zrhost did not register the installed control: $(cat "$work/zrhost.out")"
grep -qx "event OnDestroy" "$work/zrhost.out" || fail "zrhost did not show the control: $(cat "$work/zrhost.out")"

if ((failures > 0)); then
  echo "$failures failures" >&2
  exit 1
fi
echo "the installed tree works"
