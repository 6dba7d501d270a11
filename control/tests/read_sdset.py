#!/usr/bin/env python3
"""Reads the dome settings file "SDSet.imf" (49 TSpeedDomeSet records of
7336 bytes) by its byte table and checks each record.

Usage: read_sdset.py FILE OUT
Writes one line per record to OUT:
  record <i> points=<p1>,<p2> cruise_on=<0|1> alarm_on=<0|1>
         cruise=<checked>:<preset>:<hold>,... alarm=<preset>:<input>,...
(one line each; the lists up to their first unused entry).
Exits 1 when the file breaks its table: more than 49 records or no whole
number of them, padding bytes not zero, a switch other than 0 or 1, an
entry after the end of its list that is not unused (checked 0, preset -1,
hold 0; preset -1, input 0).
"""
import struct
import sys

ENTRIES = 366
HEAD = struct.Struct("<II")                 # ScanPoint1, ScanPoint2
CRUISE = struct.Struct("<B3siI")            # Checked, 3 zero, Preset, HoldTime
SWITCH = struct.Struct("<B3s")              # CruiseOn / AlarmOn, 3 zero
ALARM = struct.Struct("<iB3s")              # Preset, AlarmInput, 3 zero
RECORD_SIZE = HEAD.size + ENTRIES * CRUISE.size + SWITCH.size + ENTRIES * ALARM.size + SWITCH.size
assert RECORD_SIZE == 7336
CRUISE_AT, CRUISE_ON_AT, ALARM_AT, ALARM_ON_AT = 8, 4400, 4404, 7332


def read_list(data, base, entry, count, unused, problems, what):
    out, ended = [], False
    for i in range(count):
        fields = entry.unpack_from(data, base + i * entry.size)
        pad = fields[1] if entry is CRUISE else fields[2]
        if any(pad):
            problems.append(f"{what} entry {i}: padding not zero")
        value = (fields[0], fields[2], fields[3]) if entry is CRUISE else (fields[0], fields[1])
        preset = value[1] if entry is CRUISE else value[0]
        if preset == -1:
            ended = True
        if ended:
            if value != unused:
                problems.append(f"{what} entry {i}: after the end of the list but not unused: {value}")
            continue
        out.append(":".join(str(v) for v in value))
    return out


def main(path, out_path):
    data = open(path, "rb").read()
    problems, lines = [], []
    if len(data) % RECORD_SIZE:
        problems.append(f"{len(data)} bytes is no whole number of records")
    if len(data) > 49 * RECORD_SIZE:
        problems.append(f"{len(data)} bytes: more than 49 records")
    for r in range(min(len(data) // RECORD_SIZE, 49)):
        base = r * RECORD_SIZE
        p1, p2 = HEAD.unpack_from(data, base)
        cruise_on, pad1 = SWITCH.unpack_from(data, base + CRUISE_ON_AT)
        alarm_on, pad2 = SWITCH.unpack_from(data, base + ALARM_ON_AT)
        what = f"record {r}"
        if any(pad1) or any(pad2):
            problems.append(f"{what}: switch padding not zero")
        if cruise_on not in (0, 1) or alarm_on not in (0, 1):
            problems.append(f"{what}: a switch is neither 0 nor 1")
        cruise = read_list(data, base + CRUISE_AT, CRUISE, ENTRIES, (0, -1, 0), problems, what + " cruise")
        alarm = read_list(data, base + ALARM_AT, ALARM, ENTRIES, (-1, 0), problems, what + " alarm")
        lines.append(f"record {r} points={p1},{p2} cruise_on={cruise_on} alarm_on={alarm_on} "
                     f"cruise={','.join(cruise)} alarm={','.join(alarm)}")
    with open(out_path, "w") as f:
        f.write("\n".join(lines + [f"problem: {p}" for p in problems]) + "\n")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
