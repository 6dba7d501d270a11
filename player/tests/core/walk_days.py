#!/usr/bin/env python3
"""Independent walker of the recording folders.

Lists the records the player must show for one day, from the folder rules
alone: DVRDat/<YYYYMMDD>/[<server>/]<channel+1>/<CC|AC|PB|RB>/<ch>-<t>-<14 digits>[ (<n>)].<MPG|BMP>
(" (2)", " (3)", ...: a further file of that second) on every fixed and network drive, files of 4096 bytes or more; a day shows its
own records and those of the day before that were last written on it.

Usage: walk_days.py --drive C=/path[@network|@removable] ... --day YYYYMMDD
       [--embed] [--create-time] [--channels N]
Prints one tab-separated line per record, sorted:
channel, day, server, type, Windows path, begin, end, size
(times as YYYYMMDDhhmmss in local time).
"""
import argparse
import datetime
import os
import re
import subprocess
import sys

TYPES = ["CC", "AC", "PB", "RB"]
NAME = re.compile(r"^([0-9]+)-([0-9]+)-([0-9]{14})(?:\.(.*))?$")


def stamp(t):
    return t.strftime("%Y%m%d%H%M%S")


def parse_name(name):
    """(start datetime) or None, by the file-name rules."""
    stem, dot, ext = name.rpartition(".")
    if not dot:
        stem, ext = name, ""
    parts = stem.split("-", 2)
    if len(parts) != 3:
        return None
    ch, typ, when = parts
    # A further file of the same second: " (2)", " (3)", ...
    m = re.fullmatch(r"([0-9]{14}) \(([0-9]+)\)", when) if when.isascii() else None
    if m:
        when = m.group(1)
    if not (ch.isascii() and ch.isdigit() and typ.isascii() and typ.isdigit()
            and when.isascii() and when.isdigit() and len(when) == 14):
        return None
    if int(ch) > 2**31 - 1:
        return None
    if int(typ) > 3 and ext.upper() not in ("MPG", "BMP"):
        return None
    try:
        return datetime.datetime(int(when[0:4]), int(when[4:6]), int(when[6:8]),
                                 int(when[8:10]), int(when[10:12]), int(when[12:14]))
    except ValueError:
        return None


def channel_of(folder, channels):
    digits = "".join(c for c in folder if c in "0123456789.")
    if not digits or not digits.isdigit() or int(digits) > 2**31 - 1:
        return None
    n = int(digits) - 1
    return n if 0 <= n < channels else None


def find_ci(parent, name):
    """The entry of parent named name without regard to case."""
    try:
        for e in os.listdir(parent):
            if e.lower() == name.lower():
                return e
    except OSError:
        pass
    return None


def birth_time(path, st):
    """Creation time where the file system keeps one, else last write."""
    birth = getattr(st, "st_birthtime", None)
    if birth is None:
        out = subprocess.run(["stat", "-L", "-c", "%.9W", path], capture_output=True, text=True).stdout.strip()
        whole, _, frac = out.partition(".")
        if whole.isdigit() and int(whole) > 0:
            birth = int(whole) + int((frac + "000")[:3]) / 1000  # whole milliseconds, as file times hold them
    return birth if birth is not None else st.st_mtime


def subdirs(path):
    try:
        names = os.listdir(path)
    except OSError:
        return []
    return [n for n in names if not n.startswith(".") and os.path.isdir(os.path.join(path, n))]


def scan_day(drives, day, embed, create_time, channels):
    code = day.strftime("%Y%m%d")
    records = []
    for letter, root in drives:
        dvr = find_ci(root, "DVRDat")
        if dvr is None or not os.path.isdir(os.path.join(root, dvr)):
            continue
        dayname = find_ci(os.path.join(root, dvr), code)
        if dayname is None:
            continue
        daypath = os.path.join(root, dvr, dayname)
        windir = letter + ":\\DVRDat\\" + code
        servers = [(s, os.path.join(daypath, s), windir + "\\" + s) for s in subdirs(daypath)] if embed \
            else [("NoServer", daypath, windir)]
        for server, spath, swin in servers:
            for cfolder in subdirs(spath):
                ch = channel_of(cfolder, channels)
                if ch is None:
                    continue
                for tfolder in subdirs(os.path.join(spath, cfolder)):
                    if tfolder not in TYPES:
                        continue
                    ext = ".mpg" if tfolder in ("CC", "AC") else ".bmp"
                    tpath = os.path.join(spath, cfolder, tfolder)
                    for f in os.listdir(tpath):
                        full = os.path.join(tpath, f)
                        if f.startswith(".") or not os.path.isfile(full) or not f.lower().endswith(ext):
                            continue
                        start = parse_name(f)
                        if start is None:
                            continue
                        st = os.stat(full)
                        if st.st_size < 4096:
                            continue
                        if create_time:
                            start = datetime.datetime.fromtimestamp(birth_time(full, st))
                        end = datetime.datetime.fromtimestamp(st.st_mtime)
                        records.append((ch, day, server, tfolder,
                                        swin + "\\" + cfolder + "\\" + tfolder + "\\" + f,
                                        start, end, st.st_size))
    return records


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--drive", action="append", default=[])
    ap.add_argument("--day", required=True)
    ap.add_argument("--embed", action="store_true")
    ap.add_argument("--create-time", action="store_true")
    ap.add_argument("--channels", type=int, default=32)
    a = ap.parse_args()
    drives = []
    for d in a.drive:
        letter, _, rest = d.partition("=")
        path, _, kind = rest.partition("@")
        if kind in ("", "fixed", "network"):
            drives.append((letter.upper(), path))
    drives.sort()
    day = datetime.datetime.strptime(a.day, "%Y%m%d")
    before = day - datetime.timedelta(days=1)
    shown = scan_day(drives, day, a.embed, a.create_time, a.channels)
    for r in scan_day(drives, before, a.embed, a.create_time, a.channels):
        if day <= r[6] < day + datetime.timedelta(days=1):
            shown.append(r)
    lines = sorted("\t".join([str(ch), d.strftime("%Y%m%d"), server, typ, path, stamp(b), stamp(e), str(size)])
                   for ch, d, server, typ, path, b, e, size in shown)
    sys.stdout.write("".join(line + "\n" for line in lines))


if __name__ == "__main__":
    main()
