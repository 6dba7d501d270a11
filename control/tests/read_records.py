#!/usr/bin/env python3
"""Reads the control's address book out of a registry database and checks
the records against their byte tables.

Usage: read_records.py DATABASE OUT
Writes one line per record to OUT:
  group <name> <address> parent=<id> id=<id> ports=<21 numbers>
  channel <enabled> <name> server=<n> level=<n> group=<id>
  empty <value>        (a value of one zero byte)
Names are written as hexadecimal code page 936 bytes. Exits 1 when a record
breaks its table: credentials present, bytes after a text not zero, reserved
or in-memory fields not zero, a length byte beyond its field.
"""
import sqlite3
import struct
import sys

from registry_db import Reader

CHANNEL = struct.Struct("<B21sBBiI")          # 32 bytes
GROUP = struct.Struct("<21s51s11s11s2s84sIIII")  # 196 bytes
PORTS = struct.Struct("<21I")


def pstring(raw, what, problems):
    n = raw[0]
    if n > len(raw) - 1:
        problems.append(f"{what}: length {n} beyond its field")
        n = len(raw) - 1
    if any(raw[1 + n:]):
        problems.append(f"{what}: bytes after the text are not zero")
    return raw[1:1 + n]


def main(db_path, out_path):
    reader = Reader(sqlite3.connect(db_path))
    problems = reader.problems
    lines = []
    groups = reader.value("SOFTWARE\\CNKPE\\CLIENT", "GroupInfo")
    channels = reader.value("SOFTWARE\\CNKPE\\CLIENT", "ChannelInfo")
    for name, data, size in (("GroupInfo", groups, GROUP.size), ("ChannelInfo", channels, CHANNEL.size)):
        if data is None:
            lines.append(f"missing {name}")
        elif data == b"\0":
            lines.append(f"empty {name}")
        elif len(data) % size:
            problems.append(f"{name}: {len(data)} bytes is no whole number of records")
    if groups and groups != b"\0":
        for i in range(len(groups) // GROUP.size):
            gname, address, user, password, reserved, ports, first, parent, gid, node = GROUP.unpack_from(
                groups, i * GROUP.size)
            what = f"group {i}"
            if any(user) or any(password):
                problems.append(f"{what}: user or password stored")
            if any(reserved) or first or node:
                problems.append(f"{what}: reserved or in-memory fields not zero")
            lines.append("group %s %s parent=%d id=%d ports=%s" % (
                pstring(gname, what, problems).hex(), pstring(address, what, problems).hex(), parent, gid,
                ",".join(map(str, PORTS.unpack(ports)))))
    if channels and channels != b"\0":
        for i in range(len(channels) // CHANNEL.size):
            enabled, cname, server, level, _index, gid = CHANNEL.unpack_from(channels, i * CHANNEL.size)
            lines.append("channel %d %s server=%d level=%d group=%d" % (
                enabled, pstring(cname, f"channel {i}", problems).hex(), server, level, gid))
    return reader.finish(out_path, lines)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
