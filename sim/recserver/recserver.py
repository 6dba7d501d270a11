#!/usr/bin/env python3
"""A simulated recording server for the remote viewing control.

Speaks, on 127.0.0.1 only and on ports the system chooses, the three TCP
exchanges the control has with a recording server, written from their byte
tables alone:

  web     "GET / host:port GI HTTP/1.1" CR LF CR LF -> the port table (eleven
          5-digit fields), "<group>/<x>|" and the channel names (code page
          936), each ended by ";", then the server closes.
  rights  the NETCLIENTCHECK line (51 characters + CR LF) -> "NETCLIENTCHECK"
          padded to 20, then "31" (granted) or "30" (refused), CR LF.
  live    a 188-byte TConnectQuery -> ten 0xFF bytes for a bad user, password
          or channel; else the 64-byte FileHead of the channel's recording and
          its packs at their pace, looping with the frame numbers carried on,
          until the client sends "C" or closes.
  replay  searches and transfers of recordings (replay_port.py).
  udp     datagrams of the message protocol, decoded and logged by their
          length, and the queries answered (udp_messages.py).

Faults per port and request come from a scenario (a JSON file given at start,
or sent later over the control port); every request and its decoded fields go
to a JSON-lines log. At start one JSON line names the ports:
  {"web": P, "rights": P, "live": P, "control": P, "replay": P, "udp": P}

Scenario: {"<port>": [{"request": N | "*", "channel": C (live only, optional),
                        "fault": KIND, ...}, ...]}
Kinds: silence; delay (ms); pieces (sizes, gap_ms); refuse; close (after);
reset (after); stall (after); wrong_lengths; hostile; coalesce (packs); held (web,
rights).
"after" counts answer bytes. The control port takes JSON lines:
  {"cmd": "scenario", "scenario": {...}}   replaces the scenario
  {"cmd": "backlog", "port": "live", "on": true|false}
                                           stops accepting and fills the
                                           listen queue (or undoes it)
  {"cmd": "hold", "on": true|false}        live streams send nothing more (and
                                           go on when it is undone)
  {"cmd": "stats"}                         connections and frames so far, and per
                                           live connection the frames sent before
                                           each of its first eight key frames, and
                                           its channel
  {"cmd": "replay", "records": [...], "channels": N}
                                           the replay port's recordings
  {"cmd": "udp_release"}                   sends the UDP answers held by "late"
  {"cmd": "web_release"}                   sends the web answers held by "held"
                                           (a "held" rule's "channels": N names
                                           only the first N channels)
  {"cmd": "rights_release"}                sends the rights answers held by "held"
                                           (their requests are logged "held")
  {"cmd": "quit"}
each answered by one JSON line.
"""
import argparse
import json
import os
import select
import socket
import struct
import sys
import threading
import time

import replay_port
from udp_messages import UdpMessages

# --- Byte tables ------------------------------------------------------------

FILE_HEAD = struct.Struct("<8sIIIIiiI24sI")   # 64 bytes
VIDEO_TAG, SOUND_TAG = b"00dc", b"00db"
VIDEO_HEAD = struct.Struct("<4sIII")          # Tag, Stamp, FrameNum, Length (+ 8-byte PackTime)
SOUND_HEAD = struct.Struct("<4sI")            # Tag, Length
PACK_TIME_FLAG = 0x34333231

# TConnectQuery, 188 bytes: string[50] ServerAddress, reserved byte, u32
# ServerPort, string[50] ClientIP, reserved byte, u32 ServerChannel, 51
# reserved bytes, string[10] User, string[10] Password, 3 reserved bytes.
CONNECT_QUERY = struct.Struct("<51sBI51sBI51s11s11s3s")
assert CONNECT_QUERY.size == 188

# Port table entries filled from the eleven fields of the web answer.
PORT_FIELDS = (0, 1, 2, 3, 4, 5, 6, 12, 13, 14, 15)
DEFAULT_PORTS = {0: 50000, 1: 51000, 2: 62000, 3: 55000, 4: 60001, 5: 60000, 6: 52100,
                 12: 54000, 13: 56000, 14: 57000, 15: 59000}
# The entries this server listens on, by the name of its listener: the web
# answer announces these ports, the others keep their defaults.
SERVED_PORTS = {0: "live", 1: "replay", 3: "rights", 14: "udp"}

REFUSAL = b"\xff" * 10


def pstring(raw):
    """The text of a length-prefixed field, as bytes."""
    n = min(raw[0], len(raw) - 1)
    return raw[1:1 + n]


def cp936(text):
    return text.encode("gbk", errors="replace")


# --- Recordings ---------------------------------------------------------------

class Recording:
    """A recording file cut into its head and its packs."""

    def __init__(self, path):
        data = open(path, "rb").read()
        if len(data) < FILE_HEAD.size:
            raise ValueError(f"{path}: shorter than a file head")
        self.head = data[:FILE_HEAD.size]
        fields = FILE_HEAD.unpack(self.head)
        self.pal = fields[4] != 0
        self.frame_ms = 40 if self.pal else 1000.0 / 30
        video_head = 24 if fields[9] == PACK_TIME_FLAG else 16
        self.video_head = video_head
        offset = max(fields[1], FILE_HEAD.size)
        self.packs = []            # (bytes, frame number or None)
        pos = offset
        while pos + 8 <= len(data):
            tag = data[pos:pos + 4]
            if tag == VIDEO_TAG and pos + video_head <= len(data):
                _, _, frame, length = VIDEO_HEAD.unpack_from(data, pos)
                end = pos + video_head + length
                if end > len(data):
                    break
                self.packs.append((data[pos:end], frame))
                pos = end
            elif tag == SOUND_TAG:
                _, length = SOUND_HEAD.unpack_from(data, pos)
                end = pos + 8 + length
                if end > len(data):
                    break
                self.packs.append((data[pos:end], None))
                pos = end
            else:
                pos += 1
        frames = [f for _, f in self.packs if f is not None]
        if not frames:
            raise ValueError(f"{path}: no video packs")
        self.first_frame, self.last_frame = min(frames), max(frames)

    def is_key(self, pack):
        """A video pack holding a key frame: bit 1 of its frame head clear."""
        return len(pack) > self.video_head and not pack[self.video_head] & 2

    def frames_per_loop(self):
        return self.last_frame - self.first_frame + 1


def renumber(pack, frame, wrong_lengths):
    """A video pack with another frame number (and perhaps a wrong length)."""
    head = bytearray(pack[:16])
    struct.pack_into("<I", head, 8, frame & 0xFFFFFFFF)
    if wrong_lengths:
        (length,) = struct.unpack_from("<I", head, 12)
        struct.pack_into("<I", head, 12, (length * 7 + 1000) & 0xFFFFFFFF)
    return bytes(head) + pack[16:]


# --- The server -----------------------------------------------------------------

class Server:
    def __init__(self, args):
        self.args = args
        self.recordings = [Recording(p) for p in args.recording]
        self.users = dict(u.split(":", 1) for u in args.user)
        self.names = [f"\u901a\u9053{i + 1}" for i in range(args.channels)]
        if args.names:
            self.names = args.names.split(",")
        self.scenario = {}
        if args.scenario:
            self.scenario = json.load(open(args.scenario))
        self.lock = threading.Lock()
        self.log_file = open(args.log, "a", buffering=1) if args.log else None
        self.counts = {"web": 0, "rights": 0, "live": 0, "replay": 0}
        self.active = {"web": 0, "rights": 0, "live": 0, "replay": 0}
        self.frames = {}             # live connection number -> frames sent
        self.channels = {}           # live connection number -> its channel
        self.keys = {}               # live connection number -> frames sent before
                                     # each of its first key frames
        self.resets = set()          # connections to end with a reset
        self.stopping = threading.Event()
        self.holding = threading.Event()
        self.web_released = threading.Event()
        self.rights_released = threading.Event()
        self.listeners = {}
        self.accepting = {}
        self.accept_locks = {}
        self.fillers = {}
        for name in ("web", "rights", "live", "replay", "control"):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", 0))
            s.listen(args.backlog)
            self.listeners[name] = s
            self.accepting[name] = threading.Event()
            self.accepting[name].set()
            self.accept_locks[name] = threading.Lock()
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.replay_port = replay_port.ReplayPort(self, args.replay_records, args.replay_dir)
        self.udp_messages = UdpMessages(self, self.udp, args.worklog)

    def port(self, name):
        if name == "udp":
            return self.udp.getsockname()[1]
        return self.listeners[name].getsockname()[1]

    def log(self, record):
        record["time"] = round(time.time(), 3)
        line = json.dumps(record, ensure_ascii=False)
        with self.lock:
            if self.log_file:
                self.log_file.write(line + "\n")

    def fault(self, port, number, channel=None):
        with self.lock:
            rules = list(self.scenario.get(port, []))
        for rule in rules:
            req = rule.get("request", "*")
            if req != "*" and req != number:
                continue
            if "channel" in rule and rule["channel"] != channel:
                continue
            return rule
        return None

    # -- accepting --

    def serve(self):
        for name, handler in (("web", self.web), ("rights", self.rights), ("live", self.live),
                              ("replay", self.replay_port.handle), ("control", self.control)):
            threading.Thread(target=self.accept_loop, args=(name, handler), daemon=True).start()
        threading.Thread(target=self.udp_loop, daemon=True).start()
        print(json.dumps({"web": self.port("web"), "rights": self.port("rights"),
                          "live": self.port("live"), "control": self.port("control"),
                          "replay": self.port("replay"),
                          "udp": self.udp.getsockname()[1]}), flush=True)
        self.stopping.wait()

    def accept_loop(self, name, handler):
        listener = self.listeners[name]
        while not self.stopping.is_set():
            self.accepting[name].wait()
            # Never waits inside accept(): one that waited there when a
            # backlog began would take a connect meant to stay in the queue.
            # A connection is taken only under the lock that a backlog's
            # start takes, and only while accepting.
            try:
                ready, _, _ = select.select([listener], [], [], 0.1)
            except (OSError, ValueError):
                return
            if not ready:
                continue
            with self.accept_locks[name]:
                if not self.accepting[name].is_set():
                    continue
                try:
                    conn, peer = listener.accept()
                except OSError:
                    return
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if name == "control":
                threading.Thread(target=handler, args=(conn,), daemon=True).start()
                continue
            with self.lock:
                self.counts[name] += 1
                number = self.counts[name]
                self.active[name] += 1
            threading.Thread(target=self.run, args=(name, handler, conn, peer, number), daemon=True).start()

    def run(self, name, handler, conn, peer, number):
        try:
            handler(conn, peer, number)
        except OSError as e:
            self.log({"port": name, "conn": number, "event": "error", "error": str(e)})
        finally:
            with self.lock:
                self.active[name] -= 1
                reset = id(conn) in self.resets
                self.resets.discard(id(conn))
            # A thread blocked reading the socket would keep it open past a
            # plain close: shut it down first (reading only for a reset, so
            # that the close sends the reset and no orderly end).
            try:
                conn.shutdown(socket.SHUT_RD if reset else socket.SHUT_RDWR)
            except OSError:
                pass
            try:
                conn.close()
            except OSError:
                pass

    def queued(self, name):
        """Connections the kernel holds in a port's accept queue."""
        port = self.port(name)
        with open("/proc/net/tcp") as table:
            next(table)
            for line in table:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    return int(fields[4].split(":")[1], 16)
        return 0

    def set_backlog(self, name, on):
        """Stops accepting on a port and fills its listen queue, or undoes it."""
        if on:
            with self.accept_locks[name]:
                self.accepting[name].clear()
            # The shortest queue: one connection fills it, and the kernel
            # then leaves every further connect unanswered. The filler is
            # waited for until the kernel has queued it (on a busy machine
            # its handshake can come late), so that the queue is full when
            # the answer goes back.
            self.listeners[name].listen(0)
            filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            filler.setblocking(False)
            filler.connect_ex(("127.0.0.1", self.port(name)))
            self.fillers[name] = [filler]
            deadline = time.monotonic() + 30
            while self.queued(name) < 1 and time.monotonic() < deadline:
                time.sleep(0.005)
            return 1 if self.queued(name) >= 1 else 0
        for s in self.fillers.pop(name, []):
            s.close()
        self.listeners[name].listen(self.args.backlog)
        self.accepting[name].set()
        return 0

    # -- answering with faults --

    def answer(self, conn, data, rule, stop=None):
        """Sends data as the fault says. Returns False when the connection
        ended (closed, reset) or was stalled until the client left."""
        kind = rule["fault"] if rule else None
        if kind == "delay":
            time.sleep(rule.get("ms", 500) / 1000.0)
        if kind == "silence":
            self.hold(conn, stop)
            return False
        if kind in ("close", "reset", "stall"):
            after = rule.get("after", 0)
            conn.sendall(data[:after])
            if kind == "reset":
                self.reset(conn)
            elif kind == "stall":
                self.hold(conn, stop)
            return False
        if kind == "pieces":
            pos = 0
            for size in rule.get("sizes", [5, 5, 54]):
                if pos >= len(data):
                    break
                conn.sendall(data[pos:pos + size])
                pos += size
                time.sleep(rule.get("gap_ms", 50) / 1000.0)
            conn.sendall(data[pos:])
            return True
        conn.sendall(data)
        return True

    def hold(self, conn, stop=None):
        """Keeps a connection open, sending nothing, until the client leaves."""
        while not self.stopping.is_set() and not (stop and stop.is_set()):
            try:
                conn.settimeout(0.2)
                if conn.recv(4096) == b"":
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    def read_until(self, conn, end, limit):
        data = b""
        conn.settimeout(30)
        while end not in data and len(data) < limit:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
        return data

    def read_exact(self, conn, n):
        data = b""
        conn.settimeout(30)
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                break
            data += chunk
        return data

    # -- web port --

    def web_answer(self, hostile, count=None):
        ports = dict(DEFAULT_PORTS)
        for entry, name in SERVED_PORTS.items():
            ports[entry] = self.port(name)
        fields = "".join("%05d" % ports[e] for e in PORT_FIELDS)
        names = self.names if count is None else self.names[:count]
        group = self.args.group
        if hostile:
            fields = "9999x" + "-1234" + "%s%n%" + fields[15:]
            group = "..\\..\\" + "G" * 300 + "\x01\x7f"
            names = ["A" * 300, "\r\n\x00bad", "%s%s%n", "\u901a" * 40, ""]
        text = fields.encode("ascii") + cp936(group) + b"/1|"
        for n in names:
            text += cp936(n) + b";"
        return text

    def web(self, conn, peer, number):
        rule = self.fault("web", number)
        if rule and rule["fault"] == "refuse":
            self.log({"port": "web", "conn": number, "event": "refused"})
            return
        request = self.read_until(conn, b"\r\n\r\n", 8192)
        line = request.split(b"\r\n", 1)[0].decode("latin-1")
        parts = line.split(" ")
        record = {"port": "web", "conn": number, "line": line,
                  "complete": request.endswith(b"\r\n\r\n")}
        if len(parts) == 5 and parts[0] == "GET" and parts[1] == "/" and parts[3] == "GI":
            record["host_port"] = parts[2]
        self.log(record)
        kind = rule["fault"] if rule else None
        count = None
        if kind == "held":
            while not self.web_released.wait(0.2) and not self.stopping.is_set():
                pass
            count = rule.get("channels")
            rule = None
        answer = self.web_answer(kind == "hostile", count)
        if kind == "wrong_lengths":
            answer = answer[:3] + answer[4:]    # one field a digit short
        self.answer(conn, answer, rule)

    # -- rights port --

    def rights(self, conn, peer, number):
        rule = self.fault("rights", number)
        if rule and rule["fault"] == "refuse":
            self.log({"port": "rights", "conn": number, "event": "refused"})
            return
        line = self.read_until(conn, b"\r\n", 4096)
        raw = line.split(b"\r\n", 1)[0]

        # The line's columns are bytes: a code page 936 name takes two
        # bytes a character and is padded to its width in bytes.
        def column(start, end):
            return raw[start:end].strip(b" ").decode("gbk", errors="replace")

        tag, kind = column(0, 20), column(20, 21)
        user, password, channel = column(21, 31), column(31, 41), column(41, 51)
        granted = (tag == "NETCLIENTCHECK" and kind == "3" and
                   self.users.get(user) == password and channel.isdigit() and
                   int(channel) < len(self.names))
        fault = rule["fault"] if rule else None
        self.log({"port": "rights", "conn": number, "length": len(raw),
                  "tag": tag, "kind": kind, "user": user,
                  "password_len": len(password), "password_ok": self.users.get(user) == password,
                  "channel": channel, "granted": granted, "held": fault == "held"})
        if fault == "held":
            while not self.rights_released.wait(0.2) and not self.stopping.is_set():
                pass
            rule = None
        kind = rule["fault"] if rule else None
        reply = ("NETCLIENTCHECK".ljust(20) + ("31" if granted else "30") + "\r\n").encode("ascii")
        if kind == "wrong_lengths":
            reply = b"NETCLIENTCHECK31\r\n"
        elif kind == "hostile":
            reply = b"\x00" * 20 + b"%s%n" * 2000 + b"\r\n"
        self.answer(conn, reply, rule)

    # -- live port --

    def live(self, conn, peer, number):
        raw = self.read_exact(conn, CONNECT_QUERY.size)
        if len(raw) < CONNECT_QUERY.size:
            self.log({"port": "live", "conn": number, "event": "short query", "length": len(raw)})
            return
        (address, _r1, server_port, client_ip, _r2, channel, _r3, user, password,
         _r4) = CONNECT_QUERY.unpack(raw)
        user_text = pstring(user).decode("gbk", errors="replace")
        password_text = pstring(password).decode("gbk", errors="replace")
        reserved_zero = not any(_r3) and not _r1 and not _r2 and not any(_r4)
        ok = self.users.get(user_text) == password_text and channel < len(self.names)
        rule = self.fault("live", number, channel)
        kind = rule["fault"] if rule else None
        self.log({"port": "live", "conn": number,
                  "server_address": pstring(address).decode("gbk", errors="replace"),
                  "server_port": server_port,
                  "client_ip": pstring(client_ip).decode("gbk", errors="replace"),
                  "channel": channel, "user": user_text, "password_len": len(password_text),
                  "password_ok": self.users.get(user_text) == password_text,
                  "reserved_zero": reserved_zero, "accepted": ok and kind != "refuse",
                  "fault": kind})
        if not ok or kind == "refuse":
            self.answer(conn, REFUSAL, rule if kind in ("pieces", "delay") else None)
            self.hold(conn)
            return
        with self.lock:
            self.channels[number] = channel
        stop = threading.Event()
        threading.Thread(target=self.watch_stop, args=(conn, number, stop), daemon=True).start()
        self.stream(conn, number, channel, rule, stop)
        self.log({"port": "live", "conn": number, "event": "end",
                  "frames": self.frames.get(number, 0), "stopped": stop.is_set()})

    def watch_stop(self, conn, number, stop):
        """Reads what the client sends during the stream: "C" ends it."""
        while not stop.is_set():
            try:
                data = conn.recv(64)
            except socket.timeout:
                continue
            except OSError:
                data = b""
            if not data:
                self.log({"port": "live", "conn": number, "event": "client closed"})
                stop.set()
                return
            if b"C" in data:
                self.log({"port": "live", "conn": number, "event": "stop", "bytes": data.hex()})
                stop.set()
                return

    def stream(self, conn, number, channel, rule, stop):
        rec = self.recordings[channel % len(self.recordings)]
        kind = rule["fault"] if rule else None
        conn.settimeout(None)
        pace = self.args.pace
        head = rec.head
        if kind == "hostile":
            head = b"\x00" * 8 + os.urandom(56)
        after = rule.get("after", 0) if kind in ("close", "reset", "stall") else None
        sent = 0
        frames = 0
        loop = 0
        start = time.monotonic()

        def send(data):
            nonlocal sent
            if after is not None and sent + len(data) >= after:
                cut = max(after - sent, 0)
                conn.sendall(data[:cut])
                sent += cut
                return False
            conn.sendall(data)
            sent += len(data)
            return True

        # The head, alone or in pieces, or together with the first packs.
        skip = 0
        if kind == "pieces":
            self.answer(conn, head, rule)
            sent += len(head)
        elif kind == "coalesce":
            skip = min(rule.get("packs", 4), len(rec.packs))
            first = rec.packs[:skip]
            if not send(head + b"".join(p for p, _ in first)):
                return self.end_with(conn, kind, stop)
            frames += sum(1 for _, f in first if f is not None)
        elif not send(head):
            return self.end_with(conn, kind, stop)
        if kind == "delay":
            time.sleep(rule.get("ms", 500) / 1000.0)
        while not stop.is_set() and not self.stopping.is_set():
            carried = loop * rec.frames_per_loop()
            for pack, frame in rec.packs[skip:]:
                if stop.is_set():
                    break
                while self.holding.is_set() and not stop.is_set():
                    stop.wait(0.05)
                if stop.is_set():
                    break
                data = pack
                if frame is not None:
                    data = renumber(pack, frame + carried, kind == "wrong_lengths")
                try:
                    if not send(data):
                        return self.end_with(conn, kind, stop)
                except OSError:
                    stop.set()
                    return
                if frame is not None:
                    with self.lock:
                        keys = self.keys.setdefault(number, [])
                        if len(keys) < 8 and rec.is_key(data):
                            keys.append(frames)
                        frames += 1
                        self.frames[number] = frames
                    if pace > 0:
                        due = start + frames * rec.frame_ms / 1000.0 / pace
                        delay = due - time.monotonic()
                        if delay > 0:
                            stop.wait(delay)
            skip = 0
            loop += 1

    def reset(self, conn):
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        with self.lock:
            self.resets.add(id(conn))

    def end_with(self, conn, kind, stop):
        if kind == "reset":
            self.reset(conn)
        elif kind == "stall":
            stop.wait()

    # -- UDP message port --

    def udp_loop(self):
        number = 0
        while not self.stopping.is_set():
            try:
                data, peer = self.udp.recvfrom(65536)
            except OSError:
                return
            number += 1
            self.log(self.udp_messages.handle(data, peer, number))

    # -- control port --

    def control(self, conn):
        f = conn.makefile("rwb", buffering=0)
        for line in f:
            try:
                cmd = json.loads(line)
                what = cmd.get("cmd")
                if what == "scenario":
                    with self.lock:
                        self.scenario = cmd.get("scenario", {})
                    reply = {"ok": True}
                elif what == "backlog":
                    reply = {"ok": True, "fillers": self.set_backlog(cmd.get("port", "live"), cmd.get("on", True))}
                elif what == "hold":
                    if cmd.get("on", True):
                        self.holding.set()
                    else:
                        self.holding.clear()
                    reply = {"ok": True}
                elif what == "replay":
                    reply = self.replay_port.command(cmd)
                elif what == "web_release":
                    self.web_released.set()
                    reply = {"ok": True}
                elif what == "rights_release":
                    self.rights_released.set()
                    reply = {"ok": True}
                elif what == "udp_release":
                    reply = {"ok": True, "released": self.udp_messages.release()}
                elif what == "stats":
                    with self.lock:
                        reply = {"ok": True, "counts": dict(self.counts), "active": dict(self.active),
                                 "frames": {str(k): v for k, v in self.frames.items()},
                                 "keys": {str(k): v for k, v in self.keys.items()},
                                 "channels": {str(k): v for k, v in self.channels.items()}}
                elif what == "quit":
                    f.write(b'{"ok": true}\n')
                    self.stopping.set()
                    return
                else:
                    reply = {"ok": False, "error": f"unknown command {what!r}"}
            except (ValueError, AttributeError) as e:
                reply = {"ok": False, "error": str(e)}
            f.write((json.dumps(reply) + "\n").encode())


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--recording", action="append", required=True,
                   help="a recording file; channel i plays recording i modulo their number")
    p.add_argument("--user", action="append", default=None, help="user:password that may log on")
    p.add_argument("--channels", type=int, default=16)
    p.add_argument("--names", help="channel names, separated by commas (default: numbered)")
    p.add_argument("--group", default="SimServer")
    p.add_argument("--scenario", help="JSON file of faults")
    p.add_argument("--log", help="JSON-lines request log")
    p.add_argument("--pace", type=float, default=1.0,
                   help="speed of the streams against their frame rate (0: as fast as they go)")
    p.add_argument("--backlog", type=int, default=128)
    p.add_argument("--replay-records", help="JSON list of the recordings the replay port serves")
    p.add_argument("--replay-dir", help="a drive folder whose recording folders the replay port serves")
    p.add_argument("--worklog", type=int, default=3, help="work-log records of every day (UDP queries)")
    args = p.parse_args(argv)
    if args.user is None:
        args.user = ["admin:admin"]
    try:
        server = Server(args)
    except (OSError, ValueError) as e:
        print(f"recserver: {e}", file=sys.stderr)
        return 2
    server.serve()
    return 0


if __name__ == "__main__":
    sys.exit(main())
