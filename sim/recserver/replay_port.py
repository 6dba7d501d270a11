"""The remote replay port of the simulated recording server.

Written from the replay protocol's byte tables alone:

  search    a 60-byte request (code 0x810001, user and password in 20-byte
            zero-padded fields, start and end as 8-byte day counts) -> blocks
            of code + 1, the channel count and up to 51 records of 160 bytes
            (those overlapping the range); a block of 51 is followed by a
            20-byte next request (0x810005) answered with 0x810006. The
            connection stays open after the last block until the client
            closes it, so that the client's reading must end the short last
            block by itself.
  transfer  a 44 + L byte request (0x820001, then 0x820002; user, password,
            the file name without a zero) -> a block of code + 1, a status
            byte (0 = data follows) and the next 8187 bytes of the file; the
            connection is closed after the block that reaches the file's end.

Records come from a JSON list (--replay-records, or the control command
{"cmd": "replay", "records": [...], "channels": N}): each a dict with kind,
channel, begin, end (day counts since 1899-12-30, or "YYYY-MM-DD hh:mm:ss"),
type, size_kb, duration, name, path (the local file served under that name);
"type_len" sets the length byte as given, "name_hex" the 100 name bytes.
--replay-dir ROOT serves instead every recording of ROOT's recording folders
(DVRDat/<day>/<channel + 1>/CC or AC/<channel>-<type>-<start>.MPG).

Faults (scenario key "replay", "request" = the connection's number):
  eight             the first search answer is the 8-byte head alone
  short (bytes)     the first answer is cut to that many bytes, then held
  wrong_code        answers carry another code (transfers: block "block")
  channels (value)  the channel count field of every search block
  status (block)    that transfer block (1 = the first) has Status 1
  short_blocks (size)  transfer blocks carry that many data bytes
  close/reset/stall (after)  the answer bytes of the connection end there
  trickle (bytes, every, after)  answer bytes from byte "after" (0) of the
                    connection on go out "bytes" (1) at a time, one piece
                    every "every" seconds (0.1): a server that keeps a
                    block coming just within the client's idle gap
  delay (wait)      every answer goes out whole after a pause of "wait"
                    seconds (before its first byte)
  refuse            the connection is closed before anything is read
"""
import datetime
import json
import os
import socket
import struct
import time

SEARCH_REQUEST = struct.Struct("<I20s20sdd")      # 60 bytes
SEARCH_NEXT = struct.Struct("<Idd")               # 20 bytes
RECORD = struct.Struct("<IIdd24sII100sI")         # 160 bytes
STREAM_HEAD = struct.Struct("<I20s20s")           # 44 bytes
assert (SEARCH_REQUEST.size, SEARCH_NEXT.size, RECORD.size, STREAM_HEAD.size) == (60, 20, 160, 44)

CMD_FILE_SEARCH, CMD_FILE_SEARCH_NEXT = 0x810001, 0x810005
CMD_FILE_STREAM, CMD_FILE_STREAM_NEXT = 0x820001, 0x820002
BLOCK = 8192
PER_BLOCK = 51
DATA = BLOCK - 5
EPOCH = datetime.datetime(1899, 12, 30)


def days(value):
    """A day count from a number or a "YYYY-MM-DD hh:mm:ss" text."""
    if isinstance(value, str):
        try:
            t = datetime.datetime.strptime(value, "%Y-%m-%d %H:%M:%S")
        except ValueError:
            return float(value)
        return (t - EPOCH).total_seconds() / 86400.0
    return float(value)


def records_from_folders(root):
    """Records of the recordings in a drive's recording folders."""
    records = []
    base = os.path.join(root, "DVRDat")
    for dirpath, _, files in sorted(os.walk(base)):
        kind = os.path.basename(dirpath)
        if kind not in ("CC", "AC"):
            continue
        for name in sorted(files):
            parts = name.rsplit(".", 1)[0].split("-")
            if len(parts) != 3 or not parts[0].isdigit() or len(parts[2]) != 14:
                continue
            try:
                start = datetime.datetime.strptime(parts[2], "%Y%m%d%H%M%S")
            except ValueError:
                continue
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                data = f.read()
            seconds = max(data.count(b"00dc") // 25, 1)
            begin = (start - EPOCH).total_seconds() / 86400.0
            records.append({"kind": 1, "channel": int(parts[0]) + 1, "begin": begin,
                            "end": begin + seconds / 86400.0, "type": "Manual" if kind == "CC" else "Alarm",
                            "size_kb": len(data) // 1024, "duration": seconds, "name": name, "path": path})
    return records


def field(raw):
    return raw.split(b"\0", 1)[0]


def record_bytes(r):
    type_text = r.get("type", "Manual").encode("gbk", errors="replace")[:23]
    type_len = r.get("type_len", len(type_text))
    name = bytes.fromhex(r["name_hex"]) if "name_hex" in r else r.get("name", "").encode("gbk", errors="replace")
    return RECORD.pack(r.get("kind", 1), r.get("channel", 1), days(r.get("begin", 0)), days(r.get("end", 0)),
                       bytes([type_len & 0xFF]) + type_text.ljust(23, b"\0"), r.get("size_kb", 0),
                       r.get("duration", 0), name[:100].ljust(100, b"\0"), 0xDEADBEEF)


class ReplayPort:
    def __init__(self, server, records_path=None, folders=None):
        self.server = server
        self.records = []
        self.channels = server.args.channels
        if records_path:
            self.records = json.load(open(records_path))
        if folders:
            self.records = records_from_folders(folders)

    def command(self, cmd):
        with self.server.lock:
            self.records = cmd.get("records", [])
            self.channels = cmd.get("channels", self.channels)
        return {"ok": True, "records": len(self.records)}

    def log(self, number, **fields):
        record = {"port": "replay", "conn": number}
        record.update(fields)
        self.server.log(record)

    def login_ok(self, user, password):
        users = self.server.users
        return users.get(field(user).decode("gbk", errors="replace")) == field(password).decode("gbk", errors="replace")

    # -- the connection --

    def handle(self, conn, peer, number):
        rule = self.server.fault("replay", number)
        kind = rule["fault"] if rule else None
        if kind == "refuse":
            self.log(number, event="refused")
            return
        state = {"sent": 0, "rule": rule}
        first = self.server.read_exact(conn, 4)
        if len(first) < 4:
            self.log(number, event="short request", length=len(first))
            return
        (code,) = struct.unpack("<I", first)
        if code == CMD_FILE_SEARCH:
            self.search(conn, number, first, state)
        elif code == CMD_FILE_STREAM:
            self.transfer(conn, number, first, state)
        else:
            self.log(number, event="unknown code", code=hex(code))

    def send(self, conn, data, state):
        """Sends an answer under the connection's fault; False when the
        connection ended (closed, reset, stalled until the client left)."""
        rule = state["rule"]
        kind = rule["fault"] if rule else None
        if kind == "delay":
            time.sleep(rule.get("wait", 1.0))
        if kind == "trickle":
            now = max(rule.get("after", 0) - state["sent"], 0)
            conn.sendall(data[:now])
            piece, every = max(rule.get("bytes", 1), 1), rule.get("every", 0.1)
            for pos in range(now, len(data), piece):
                if self.server.stopping.is_set():
                    return False
                time.sleep(every)
                conn.sendall(data[pos:pos + piece])
            state["sent"] += len(data)
            return True
        if kind in ("close", "reset", "stall"):
            after = rule.get("after", 0)
            if state["sent"] + len(data) >= after:
                conn.sendall(data[:max(after - state["sent"], 0)])
                state["sent"] = after
                if kind == "reset":
                    self.server.reset(conn)
                elif kind == "stall":
                    self.server.hold(conn)
                return False
        conn.sendall(data)
        state["sent"] += len(data)
        return True

    # -- search --

    def search(self, conn, number, first, state):
        raw = first + self.server.read_exact(conn, SEARCH_REQUEST.size - 4)
        if len(raw) < SEARCH_REQUEST.size:
            self.log(number, event="short request", length=len(raw))
            return
        code, user, password, start, end = SEARCH_REQUEST.unpack(raw)
        ok = self.login_ok(user, password)
        self.log(number, request="search", code=hex(code), user=field(user).decode("gbk", errors="replace"),
                 user_field=user.hex(), password_ok=ok, start=start, end=end)
        with self.server.lock:
            # Records plainly outside the range are left out; hostile times
            # (NaN) go out as they are.
            records = [r for r in self.records
                       if not (days(r.get("begin", 0)) >= end or days(r.get("end", 0)) < start)] if ok else []
            channels = self.channels if ok else 0
        rule = state["rule"]
        kind = rule["fault"] if rule else None
        if kind == "channels":
            channels = rule.get("value", 0)
        answer_code = code + 1
        pos = 0
        block_number = 0
        while True:
            block_number += 1
            chunk = records[pos:pos + PER_BLOCK]
            pos += len(chunk)
            data = struct.pack("<II", (answer_code + 7) if kind == "wrong_code" else answer_code,
                               channels & 0xFFFFFFFF)
            if not (kind == "eight" and block_number == 1):
                data += b"".join(record_bytes(r) for r in chunk)
            if kind == "short" and block_number == 1:
                data = data[:rule.get("bytes", 4)]
            if not self.send(conn, data, state):
                return
            if kind in ("eight", "short") or len(chunk) < PER_BLOCK:
                break
            raw = self.server.read_exact(conn, SEARCH_NEXT.size)
            if len(raw) < SEARCH_NEXT.size:
                self.log(number, event="client left", block=block_number)
                return
            code, nstart, nend = SEARCH_NEXT.unpack(raw)
            self.log(number, request="search next", code=hex(code), start=nstart, end=nend)
            answer_code = code + 1
        self.log(number, event="search end", records=pos, blocks=block_number)
        self.server.hold(conn)

    # -- transfer --

    def read_rest(self, conn, first):
        """The rest of the first transfer request: 40 bytes, then what the
        client sent with them (the name has no length field)."""
        raw = first + self.server.read_exact(conn, STREAM_HEAD.size - 4)
        conn.settimeout(0.5)
        try:
            raw += conn.recv(65536)
        except socket.timeout:
            pass
        conn.setblocking(False)
        try:
            while True:
                more = conn.recv(65536)
                if not more:
                    break
                raw += more
        except (BlockingIOError, socket.timeout):
            pass
        conn.setblocking(True)
        return raw

    def transfer(self, conn, number, first, state):
        raw = self.read_rest(conn, first)
        size = len(raw)
        code, user, password = STREAM_HEAD.unpack(raw[:STREAM_HEAD.size])
        name = raw[STREAM_HEAD.size:]
        ok = self.login_ok(user, password)
        with self.server.lock:
            path = next((r.get("path") for r in self.records
                         if r.get("name", "").encode("gbk", errors="replace") == name), None)
        self.log(number, request="transfer", code=hex(code), name=name.decode("gbk", errors="replace"),
                 length=size, password_ok=ok, found=path is not None)
        rule = state["rule"]
        kind = rule["fault"] if rule else None
        data_size = rule.get("size", DATA) if kind == "short_blocks" else DATA
        f = open(path, "rb") if ok and path else None
        total = os.path.getsize(path) if f else 0
        block_number = 0
        requests = 1
        try:
            while True:
                block_number += 1
                status = 0 if f else 1
                if kind == "status" and rule.get("block", 1) == block_number:
                    status = 1
                answer_code = code + 1
                if kind == "wrong_code" and rule.get("block", 1) == block_number:
                    answer_code += 7
                data = f.read(data_size) if status == 0 else b""
                last = status != 0 or f.tell() >= total
                if not self.send(conn, struct.pack("<IB", answer_code, status) + data, state):
                    return
                if status != 0 or answer_code != code + 1:
                    self.server.hold(conn)
                    return
                if last:
                    self.log(number, event="transfer end", blocks=block_number, requests=requests)
                    return
                raw = self.server.read_exact(conn, size)
                if len(raw) < size:
                    self.log(number, event="client left", blocks=block_number)
                    return
                (code,) = struct.unpack_from("<I", raw)
                requests += 1
                if code != CMD_FILE_STREAM_NEXT:
                    self.log(number, event="unexpected code", code=hex(code))
        finally:
            if f:
                f.close()
