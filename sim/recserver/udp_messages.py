"""The recording server's UDP message port, as the simulator speaks it.

Every datagram is one record and its kind is its length alone. Each request
is decoded from its byte table and logged ({"port": "udp", "kind": ...});
the ones that ask something are answered to the address and port they came
from:

  43  TRemoteCtrlLogin     -> 1030 TRemoteCtrlAnswer with the channel names
                              (nothing for an unknown user or wrong password)
  52  TWorkLogQuery        page -1 -> 52-byte TWorkLogCountAnswer;
                           page k  -> 47504-byte TWorkLogPage of records
                              k*500 .. of the simulated day's work log
  40  TDiskInfoQuery       -> 208 TDiskInfoAnswer
  28  TColorAdjust, 130 TYunTaiCommand, 72 TRemoteSystemCommand,
  93  TRemoteChannelCommand: logged, never answered.

Faults come from the scenario's "udp" rules: {"request": N | "*",
"kind": KIND (optional), "fault": F, ...} where F is one of
  silence                no answer
  delay (ms)             the answer after ms milliseconds
  late                   the answer is held until {"cmd": "udp_release"}
  other_source           the answer leaves from 127.0.0.2
  wrong_lengths          the answer has one byte more than its record
  length (n)             the answer cut or padded to n bytes
  count (n)              the answer's count field says n (255 names,
                         600 or -1 records) whatever it holds
  drives ({L: [c, f]})   a disk query is answered with these drives
                         (megabytes) instead of the usual three
  records ([[time, kind, sub, main], ...])
                         a page query is answered with these record texts
                         (the rest of the page blank)
  live (kinds)           a page query is answered by one 72-byte
                         TWorkLogLiveRecord per kind (default 0, 1, 12),
                         then one of kind 156 (end of the answer)
"""
import socket
import struct
import threading
import time

# -- byte tables ------------------------------------------------------------------

COLOR_ADJUST = struct.Struct("<B3sIIII8s")                  # 28
YUNTAI_COMMAND = struct.Struct("<51s51sBBBBBB11s11s")       # 130
REMOTE_LOGIN = struct.Struct("<21s11s11s")                  # 43
SYSTEM_COMMAND = struct.Struct("<B7sd11s11s31s3s")          # 72
CHANNEL_COMMAND = struct.Struct("<B49s11s11s21s")           # 93
WORKLOG_QUERY = struct.Struct("<i26s11s11s")                # 52
DISK_QUERY = struct.Struct("<14s13s13s")                    # 40

REMOTE_ANSWER_HEAD = struct.Struct("<B")                    # + 49 x 21 = 1030
WORKLOG_COUNT = struct.Struct("<i48s")                      # 52
WORKLOG_RECORD = struct.Struct("<26s4s4s4s25s21s11s")       # 95
WORKLOG_PAGE_SIZE = 4 + 500 * WORKLOG_RECORD.size           # 47504
LIVE_RECORD = struct.Struct("<dBbbb21s21s11s7s")            # 72
DISK_ANSWER = struct.Struct("<26i26i")                      # 208

assert (COLOR_ADJUST.size, YUNTAI_COMMAND.size, REMOTE_LOGIN.size, SYSTEM_COMMAND.size,
        CHANNEL_COMMAND.size, WORKLOG_QUERY.size, DISK_QUERY.size) == (28, 130, 43, 72, 93, 52, 40)
assert (WORKLOG_COUNT.size, WORKLOG_RECORD.size, WORKLOG_PAGE_SIZE, LIVE_RECORD.size,
        DISK_ANSWER.size) == (52, 95, 47504, 72, 208)

KIND_BY_LENGTH = {28: "color", 130: "ptz", 43: "login", 72: "system", 93: "channels",
                  52: "worklog", 40: "disk"}

# The simulated server's drives (megabytes): letter -> (capacity, free).
DRIVES = {"C": (40000, 12000), "D": (500000, 123456), "E": (250000, 250000)}
LIVE_END = 156
OTHER_SOURCE = "127.0.0.2"


def pstring(raw):
    n = min(raw[0], len(raw) - 1)
    return raw[1:1 + n]


def text(raw):
    return pstring(raw).decode("gbk", errors="replace")


def pack_pstring(data, n):
    data = data[:n]
    return bytes([len(data)]) + data + b"\0" * (n - len(data))


def zero(*fields):
    return not any(any(f) if isinstance(f, (bytes, bytearray)) else f for f in fields)


class UdpMessages:
    """Decodes, logs and answers the datagrams of one server's UDP port."""

    def __init__(self, server, sock, worklog_records=3):
        self.server = server
        self.sock = sock
        self.worklog_records = worklog_records
        self.other = None
        self.held = []
        self.held_lock = threading.Lock()

    # -- faults --

    def rule(self, number, kind):
        with self.server.lock:
            rules = list(self.server.scenario.get("udp", []))
        for rule in rules:
            req = rule.get("request", "*")
            if req != "*" and req != number:
                continue
            if "kind" in rule and rule["kind"] != kind:
                continue
            return rule
        return None

    def other_socket(self):
        if self.other is None:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((OTHER_SOURCE, 0))
            self.other = s
        return self.other

    def send(self, answer, peer, rule, record):
        """Sends one answer as the rule says; records what left."""
        fault = rule.get("fault") if rule else None
        if fault == "silence":
            record["answered"] = False
            return
        if fault == "wrong_lengths":
            answer = answer + b"\0"
        if rule and "length" in rule:
            n = rule["length"]
            answer = answer[:n] + b"\0" * max(0, n - len(answer))
        sock = self.sock
        if fault == "other_source":
            sock = self.other_socket()
            record["source"] = OTHER_SOURCE
        record.setdefault("answers", []).append(len(answer))
        if fault == "delay":
            threading.Timer(rule.get("ms", 500) / 1000.0, self.sendto, (sock, answer, peer)).start()
        elif fault == "late":
            with self.held_lock:
                self.held.append((sock, answer, peer))
            record["held"] = True
        else:
            self.sendto(sock, answer, peer)

    def sendto(self, sock, answer, peer):
        try:
            sock.sendto(answer, peer)
        except OSError as e:
            self.server.log({"port": "udp", "event": "send error", "error": str(e)})

    def release(self):
        """Sends the held answers, in order; how many."""
        with self.held_lock:
            held, self.held = self.held, []
        for sock, answer, peer in held:
            self.sendto(sock, answer, peer)
        return len(held)

    # -- answers --

    def remote_answer(self, rule):
        names = [n.encode("gbk", errors="replace") for n in self.server.names]
        count = len(names)
        if rule and "count" in rule:
            count = rule["count"]
            # A count beyond the names: the record's 49 slots all filled.
            names += [("\u901a\u9053%d" % (i + 1)).encode("gbk") for i in range(len(names), 49)]
        body = b"".join(pack_pstring(n, 20) for n in names[:49])
        body += b"\0" * (49 * 21 - len(body))
        return REMOTE_ANSWER_HEAD.pack(count & 0xFF) + body

    def worklog_record(self, i, date):
        """Record i of the simulated day: kinds cycle through 0..77."""
        kind = i % 78
        return WORKLOG_RECORD.pack(pack_pstring(b"%s %02d:%02d:%02d" % (date, (i // 3600) % 24, (i // 60) % 60, i % 60), 25),
                                   pack_pstring(b"%d" % kind, 3), pack_pstring(b"%d" % (i % 16), 3),
                                   pack_pstring(b"-1" if i % 5 == 0 else b"%d" % (i % 8), 3), b"\0" * 25,
                                   pack_pstring(b"192.168.0.%d" % (i % 250 + 1), 20), pack_pstring(b"admin", 10))

    def worklog_page(self, page, date, rule):
        first = page * 500
        n = max(0, min(500, self.worklog_records - first))
        count = rule["count"] if rule and "count" in rule else n
        shown = 500 if rule and "count" in rule and rule["count"] > 500 else n
        if rule and "records" in rule:
            body = b"".join(WORKLOG_RECORD.pack(*(pack_pstring(str(v).encode(), n) for v, n in zip(r, (25, 3, 3, 3))),
                                                b"\0" * 25, pack_pstring(b"10.1.1.1", 20), pack_pstring(b"op", 10))
                            for r in rule["records"][:500])
        else:
            body = b"".join(self.worklog_record(first + i, date) for i in range(shown))
        body += b"\0" * (500 * WORKLOG_RECORD.size - len(body))
        return struct.pack("<i", count) + body

    def live_records(self, rule):
        kinds = list(rule.get("kinds", [0, 1, 12])) + [LIVE_END]
        times = [float(t) for t in rule.get("times", [])]  # "NaN" and "1e300" are floats too
        out = []
        for i, kind in enumerate(kinds):
            when = times[i] if i < len(times) else 46000.5 + i / 86400.0
            out.append(LIVE_RECORD.pack(when, kind, i - 1, i, -1 if i % 2 else i,
                                        pack_pstring(b"127.0.0.1", 20), pack_pstring(b"10.0.0.%d" % (i + 1), 20),
                                        pack_pstring(b"admin", 10), b"\0" * 7))
        return out

    def disk_answer(self, rule):
        capacity = [0] * 26
        free = [0] * 26
        drives = rule["drives"] if rule and "drives" in rule else DRIVES
        for letter, (c, f) in drives.items():
            capacity[ord(letter) - 65] = c
            free[ord(letter) - 65] = f
        return DISK_ANSWER.pack(*capacity, *free)

    # -- one datagram --

    def handle(self, data, peer, number):
        kind = KIND_BY_LENGTH.get(len(data))
        record = {"port": "udp", "datagram": number, "length": len(data)}
        if kind:
            record["kind"] = kind
        rule = self.rule(number, kind)
        users = self.server.users
        if kind == "color":
            channel, reserved, bright, contrast, saturation, hue, tail = COLOR_ADJUST.unpack(data)
            record.update({"channel": channel, "bright": bright, "contrast": contrast,
                           "saturation": saturation, "hue": hue, "reserved_zero": zero(reserved, tail)})
        elif kind == "ptz":
            host, local_ip, channel, dome, command, stop, p1, p2, user, password = YUNTAI_COMMAND.unpack(data)
            record.update({"host": text(host), "local_ip": text(local_ip), "channel": channel, "dome": dome,
                           "command": command, "stop": stop, "param1": p1, "param2": p2, "user": text(user),
                           "password_ok": users.get(text(user)) == text(password),
                           "tails_zero": all(zero(f[1 + f[0]:]) for f in (host, local_ip, user, password))})
        elif kind == "login":
            command, user, password = REMOTE_LOGIN.unpack(data)
            ok = text(command) == "RemoteCtrlConnect" and users.get(text(user)) == text(password)
            record.update({"command": text(command), "user": text(user), "password_ok": ok})
            if ok:
                self.send(self.remote_answer(rule), peer, rule, record)
        elif kind == "system":
            code, pad, when, user, password, local_ip, tail = SYSTEM_COMMAND.unpack(data)
            record.update({"code": code, "when": when, "user": text(user), "local_ip": text(local_ip),
                           "password_ok": users.get(text(user)) == text(password), "padding_zero": zero(pad, tail)})
        elif kind == "channels":
            code, channels, user, password, local_ip = CHANNEL_COMMAND.unpack(data)
            record.update({"code": code, "channels": list(channels), "user": text(user),
                           "local_ip": text(local_ip), "password_ok": users.get(text(user)) == text(password)})
        elif kind == "worklog":
            page, date, user, password = WORKLOG_QUERY.unpack(data)
            record.update({"page": page, "date": text(date), "user": text(user),
                           "password_ok": users.get(text(user)) == text(password)})
            if page < 0:
                count = rule["count"] if rule and "count" in rule else self.worklog_records
                self.send(WORKLOG_COUNT.pack(count, b"\0" * 48), peer, rule, record)
            elif rule and rule.get("fault") == "live":
                for answer in self.live_records(rule):
                    self.send(answer, peer, None, record)
            else:
                self.send(self.worklog_page(page, pstring(date), rule), peer, rule, record)
        elif kind == "disk":
            command, user, password = DISK_QUERY.unpack(data)
            record.update({"command": text(command), "user": text(user),
                           "password_ok": users.get(text(user)) == text(password)})
            self.send(self.disk_answer(rule), peer, rule, record)
        return record
