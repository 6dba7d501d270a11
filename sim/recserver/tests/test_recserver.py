#!/usr/bin/env python3
"""Tests of the simulated recording server, against the byte tables."""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "recserver.py")
FRAMES = 12


def make_recording(path, frames=FRAMES, first=100, pal=1):
    """A small recording: the file head, then per frame a video pack (16-byte
    head, payload naming the frame; every sixth a key frame, its first byte's
    bit 1 clear) and every third frame a sound pack."""
    head = struct.pack("<8sIIIIiiI24sI", b"TORVAQLD", 64, 0, 25, pal, 352, 288, 1, b"\0" * 24, 0)
    body = b""
    for i in range(frames):
        payload = (b"@" if i % 6 == 0 else b"f") + b"rame%03d" % i + bytes([i]) * (40 + i)
        body += struct.pack("<4sIII", b"00dc", 0, first + i, len(payload)) + payload
        if i % 3 == 0:
            body += struct.pack("<4sI", b"00db", 22) + b"\x55" * 22
    with open(path, "wb") as f:
        f.write(head + body)
    return head, body


def recv_exact(s, n, timeout=10):
    s.settimeout(timeout)
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def recv_all(s, timeout=10):
    s.settimeout(timeout)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk


def pstr(text, n):
    raw = text.encode("gbk")[:n]
    return bytes([len(raw)]) + raw + b"\0" * (n - len(raw))


def query(channel, user="admin", password="secret", address="127.0.0.1", port=50000, client="127.0.0.1"):
    return (pstr(address, 50) + b"\0" + struct.pack("<I", port) + pstr(client, 50) + b"\0" +
            struct.pack("<I", channel) + b"\0" * 51 + pstr(user, 10) + pstr(password, 10) + b"\0" * 3)


def read_packs(data):
    """Splits stream bytes (after the head) into (tag, frame, payload)."""
    out, pos = [], 0
    while pos + 8 <= len(data):
        tag = data[pos:pos + 4]
        if tag == b"00dc":
            if pos + 16 > len(data):
                break
            _, _, frame, length = struct.unpack_from("<4sIII", data, pos)
            if pos + 16 + length > len(data):
                break
            out.append(("v", frame, data[pos + 16:pos + 16 + length]))
            pos += 16 + length
        elif tag == b"00db":
            (length,) = struct.unpack_from("<I", data, pos + 4)
            if pos + 8 + length > len(data):
                break
            out.append(("s", None, data[pos + 8:pos + 8 + length]))
            pos += 8 + length
        else:
            raise AssertionError(f"damage at {pos}: {data[pos:pos + 8]!r}")
    return out


class RecServerTest(unittest.TestCase):
    pace = "0"
    user = "admin:secret"

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.rec = os.path.join(self.dir.name, "a.MPG")
        self.head, self.body = make_recording(self.rec)
        self.log = os.path.join(self.dir.name, "requests.jsonl")
        self.proc = subprocess.Popen(
            [sys.executable, SERVER, "--recording", self.rec, "--user", self.user, "--channels", "4",
             "--names", "\u524d\u95e8,Yard,C3,C4", "--log", self.log, "--pace", self.pace],
            stdout=subprocess.PIPE, text=True)
        self.ports = json.loads(self.proc.stdout.readline())
        self.ctl = socket.create_connection(("127.0.0.1", self.ports["control"]))
        self.ctl_file = self.ctl.makefile("rw")

    def tearDown(self):
        try:
            self.command({"cmd": "quit"})
        except OSError:
            pass
        self.ctl.close()
        self.proc.wait(10)
        self.proc.stdout.close()
        self.dir.cleanup()

    def command(self, cmd):
        self.ctl_file.write(json.dumps(cmd) + "\n")
        self.ctl_file.flush()
        return json.loads(self.ctl_file.readline())

    def requests(self, port):
        time.sleep(0.1)
        with open(self.log) as f:
            return [r for r in map(json.loads, f) if r["port"] == port]

    def connect(self, port):
        return socket.create_connection(("127.0.0.1", self.ports[port]), timeout=10)

    def live(self, channel, **kw):
        s = self.connect("live")
        s.sendall(query(channel, **kw))
        return s

    def rights(self, user, password, channel):
        # The line's columns are bytes: a code page 936 name is padded to
        # its width in bytes.
        s = self.connect("rights")
        line = (b"NETCLIENTCHECK".ljust(20) + b"3" + user.encode("gbk").ljust(10) +
                password.encode("gbk").ljust(10) + str(channel).encode().ljust(10))
        self.assertEqual(len(line), 51)
        s.sendall(line + b"\r\n")
        return s.makefile("rb").readline()


class CodePage936User(RecServerTest):
    user = "\u7ba1\u7406\u5458:\u53e3\u4ee4"

    def test_rights_check_of_a_code_page_936_user(self):
        self.assertEqual(self.rights("\u7ba1\u7406\u5458", "\u53e3\u4ee4", 1), b"NETCLIENTCHECK      31\r\n")
        self.assertEqual(self.rights("\u7ba1\u7406\u5458", "\u53e3", 1), b"NETCLIENTCHECK      30\r\n")
        reqs = self.requests("rights")
        self.assertEqual([r["granted"] for r in reqs], [True, False])
        self.assertEqual(reqs[0]["user"], "\u7ba1\u7406\u5458")
        self.assertEqual(reqs[0]["channel"], "1")
        self.assertEqual(reqs[0]["length"], 51)


class Exchanges(RecServerTest):
    def test_ports_are_local_and_distinct(self):
        self.assertEqual(len(set(self.ports.values())), 6)
        s = self.connect("web")
        self.assertEqual(s.getpeername()[0], "127.0.0.1")
        s.close()

    def test_web_answer(self):
        s = self.connect("web")
        s.sendall(b"GET / 127.0.0.1:%d GI HTTP/1.1\r\n\r\n" % self.ports["web"])
        answer = recv_all(s)  # the server closes after it
        fields = [int(answer[i:i + 5]) for i in range(0, 55, 5)]
        self.assertEqual(fields[0], self.ports["live"])
        self.assertEqual(fields[3], self.ports["rights"])
        # The fields fill entries 0-6 and 12-15: entry 1 is the replay port,
        # entry 14 the UDP message port.
        self.assertEqual(fields[1], self.ports["replay"])
        self.assertEqual(fields[9], self.ports["udp"])
        self.assertEqual(fields[2:3] + fields[4:9] + fields[10:], [62000, 60001, 60000, 52100, 54000, 56000, 59000])
        group, names = answer[55:].split(b"|", 1)
        self.assertEqual(group, b"SimServer/1")
        self.assertEqual(names.split(b";"), ["\u524d\u95e8".encode("gbk"), b"Yard", b"C3", b"C4", b""])
        self.assertGreaterEqual(len(answer), 60)
        (req,) = self.requests("web")
        self.assertEqual(req["host_port"], "127.0.0.1:%d" % self.ports["web"])
        self.assertTrue(req["complete"])

    def test_rights_check(self):
        self.assertEqual(self.rights("admin", "secret", 2), b"NETCLIENTCHECK      31\r\n")
        self.assertEqual(self.rights("admin", "wrong", 2), b"NETCLIENTCHECK      30\r\n")
        self.assertEqual(self.rights("admin", "secret", 9), b"NETCLIENTCHECK      30\r\n")
        reqs = self.requests("rights")
        self.assertEqual([r["granted"] for r in reqs], [True, False, False])
        self.assertEqual(reqs[0]["user"], "admin")
        self.assertEqual(reqs[0]["channel"], "2")
        self.assertNotIn("secret", json.dumps(reqs))

    def test_udp_datagrams_by_length_and_colour_adjust(self):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        colour = struct.pack("<B3sIIII8s", 5, b"", 0, 128, 255, 7, b"")
        for d in (colour, b"x" * 1030, b""):
            u.sendto(d, ("127.0.0.1", self.ports["udp"]))
        u.close()
        reqs = self.requests("udp")
        self.assertEqual([r["length"] for r in reqs], [28, 1030, 0])
        self.assertEqual({k: reqs[0][k] for k in ("channel", "bright", "contrast", "saturation", "hue")},
                         {"channel": 5, "bright": 0, "contrast": 128, "saturation": 255, "hue": 7})
        self.assertTrue(reqs[0]["reserved_zero"])
        self.assertNotIn("kind", reqs[1])

    def test_refusal_is_ten_ff(self):
        for kw in ({"user": "nobody"}, {"password": "x"}, {"channel": 4}):
            args = {"channel": 1, **kw}
            s = self.live(**args)
            self.assertEqual(recv_exact(s, 10), b"\xff" * 10)
            s.settimeout(0.3)
            with self.assertRaises(socket.timeout):
                s.recv(1)  # nothing more
            s.close()
        self.assertEqual([r["accepted"] for r in self.requests("live")], [False, False, False])

    def test_stream_loops_with_frame_numbers_carried_on(self):
        s = self.live(1)
        self.assertEqual(recv_exact(s, 64), self.head)
        data = recv_exact(s, len(self.body) * 3)
        s.sendall(b"C")
        packs = read_packs(data)
        frames = [f for kind, f, _ in packs if kind == "v"]
        self.assertGreaterEqual(len(frames), 3 * FRAMES - 1)
        self.assertEqual(frames, list(range(100, 100 + len(frames))))
        # Every loop sends the same payloads.
        payloads = [p for kind, _, p in packs if kind == "v"]
        self.assertEqual(payloads[FRAMES], payloads[0])
        self.assertEqual(payloads[0][:8], b"@rame000")
        self.assertEqual(payloads[1][:8], b"frame001")
        # The stats give, per connection, its channel and the frames sent
        # before each of its first eight key frames.
        stats = self.command({"cmd": "stats"})
        self.assertEqual(list(stats["channels"].values()), [1])
        self.assertEqual(list(stats["keys"].values())[0][:6], [0, 6, 12, 18, 24, 30])
        time.sleep(0.2)
        reqs = self.requests("live")
        self.assertEqual(reqs[0]["channel"], 1)
        self.assertEqual(reqs[0]["user"], "admin")
        self.assertTrue(reqs[0]["password_ok"])
        self.assertTrue(reqs[0]["reserved_zero"])
        self.assertEqual(reqs[0]["server_port"], 50000)
        self.assertIn({"stop", "end"} & {r.get("event") for r in reqs}, [{"stop", "end"}])
        s.close()

    def test_forty_nine_at_once(self):
        socks = [self.live(i % 4) for i in range(49)]
        for s in socks:
            self.assertEqual(recv_exact(s, 64), self.head)
        stats = self.command({"cmd": "stats"})
        self.assertEqual(stats["active"]["live"], 49)
        for s in socks:
            s.close()


class Faults(RecServerTest):
    def test_head_in_pieces(self):
        self.command({"cmd": "scenario", "scenario": {"live": [{"request": 1, "fault": "pieces",
                                                                  "sizes": [5, 5, 54], "gap_ms": 150}]}})
        s = self.live(0)
        s.settimeout(10)
        pieces = [s.recv(100) for _ in range(3)]
        self.assertEqual([len(p) for p in pieces], [5, 5, 54])
        self.assertEqual(b"".join(pieces), self.head)
        s.close()
        # The second request is served normally.
        s = self.live(0)
        self.assertEqual(recv_exact(s, 64 + 100)[:64], self.head)
        s.close()

    def test_coalesce_sends_head_and_packs_together(self):
        self.command({"cmd": "scenario", "scenario": {"live": [{"fault": "coalesce", "packs": 3}]}})
        s = self.live(0)
        first = recv_exact(s, 64 + 200)
        self.assertEqual(first[:64], self.head)
        self.assertEqual(read_packs(first[64:])[0][1], 100)
        s.close()

    def test_close_reset_stall_after_bytes(self):
        for kind in ("close", "reset", "stall"):
            self.command({"cmd": "scenario", "scenario": {"live": [{"fault": kind, "after": 100}]}})
            s = self.live(0)
            s.settimeout(1)
            data = b""
            outcome = None
            try:
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        outcome = "closed"
                        break
                    data += chunk
            except ConnectionResetError:
                outcome = "reset"
            except socket.timeout:
                outcome = "stalled"
            self.assertEqual(len(data), 100, kind)
            self.assertEqual({"close": "closed", "reset": "reset", "stall": "stalled"}[kind], outcome)
            s.close()

    def test_silence_and_refuse(self):
        self.command({"cmd": "scenario", "scenario": {"web": [{"fault": "silence"}],
                                                      "rights": [{"fault": "refuse"}]}})
        s = self.connect("web")
        s.sendall(b"GET / h:1 GI HTTP/1.1\r\n\r\n")
        s.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            s.recv(1)
        s.close()
        r = self.connect("rights")
        self.assertEqual(recv_all(r), b"")

    def test_wrong_lengths_and_hostile_texts(self):
        self.command({"cmd": "scenario", "scenario": {"live": [{"fault": "wrong_lengths"}],
                                                      "web": [{"fault": "hostile"}],
                                                      "rights": [{"fault": "wrong_lengths"}]}})
        s = self.live(0)
        data = recv_exact(s, 64 + 16)
        (length,) = struct.unpack_from("<I", data, 64 + 12)
        self.assertEqual(length, (48 * 7 + 1000))  # not the payload's 48
        s.close()
        w = self.connect("web")
        w.sendall(b"GET / h:1 GI HTTP/1.1\r\n\r\n")
        answer = recv_all(w)
        self.assertFalse(answer[:5].isdigit())
        self.assertIn(b"%s%n", answer)
        r = self.connect("rights")
        r.sendall(b"x" * 51 + b"\r\n")
        self.assertEqual(r.makefile("rb").readline(), b"NETCLIENTCHECK31\r\n")

    def test_full_backlog_leaves_connects_unanswered(self):
        reply = self.command({"cmd": "backlog", "port": "live", "on": True})
        self.assertGreater(reply["fillers"], 0)
        s = socket.socket()
        s.settimeout(0.5)
        with self.assertRaises(OSError):
            s.connect(("127.0.0.1", self.ports["live"]))
            s.sendall(query(0))
            recv_exact(s, 64, timeout=0.5) or (_ for _ in ()).throw(OSError("no answer"))
        s.close()
        self.command({"cmd": "backlog", "port": "live", "on": False})
        t = self.live(0)
        self.assertEqual(recv_exact(t, 64), self.head)
        t.close()


class Replay(RecServerTest):
    """The replay port: searches in blocks with next requests, transfers in
    full blocks closed after the last, read with the byte tables."""

    def records(self, n, path):
        return [{"kind": 1, "channel": 1 + i % 3, "begin": 45306.5, "end": 45306.6, "type": "Alarm",
                 "size_kb": 7, "duration": 60, "name": "%d-1-x%03d.MPG" % (i % 3, i), "path": path}
                for i in range(n)]

    def search(self, s, code, start=45306.0, end=45307.0):
        if code == 0x810001:
            s.sendall(struct.pack("<I20s20sdd", code, b"admin", b"secret", start, end))
        else:
            s.sendall(struct.pack("<Idd", code, start, end))

    def test_search_blocks_of_51_and_next_requests(self):
        self.command({"cmd": "replay", "channels": 3, "records": self.records(60, self.rec)})
        s = self.connect("replay")
        self.search(s, 0x810001)
        block = recv_exact(s, 8 + 51 * 160)
        self.assertEqual(struct.unpack_from("<II", block), (0x810002, 3))
        kind, channel, begin, end, type_text, size, duration, name, _ = struct.unpack_from(
            "<IIdd24sII100sI", block, 8 + 50 * 160)
        self.assertEqual((kind, channel, size, duration), (1, 3, 7, 60))
        self.assertEqual(type_text[:type_text[0] + 1], b"\x05Alarm")
        self.assertEqual(name.rstrip(b"\0"), b"2-1-x050.MPG")
        self.search(s, 0x810005)
        block = recv_exact(s, 8 + 9 * 160)
        self.assertEqual(struct.unpack_from("<I", block)[0], 0x810006)
        # The connection stays open after the last block.
        s.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            s.recv(1)
        s.close()
        (req, nxt) = [r for r in self.requests("replay") if "request" in r]
        self.assertEqual((req["user"], req["password_ok"], req["start"]), ("admin", True, 45306.0))
        self.assertEqual(nxt["request"], "search next")

    def test_transfer_in_full_blocks_closed_after_the_last(self):
        self.command({"cmd": "replay", "records": self.records(1, self.rec)})
        s = self.connect("replay")
        request = struct.pack("<I20s20s", 0x820001, b"admin", b"secret") + b"0-1-x000.MPG"
        s.sendall(request)
        data = b""
        blocks = 0
        while True:
            block = recv_exact(s, 8192)
            if not block:
                break
            blocks += 1
            self.assertEqual(struct.unpack_from("<IB", block), (0x820002 if blocks == 1 else 0x820003, 0))
            data += block[5:]
            if len(block) < 8192:
                break
            s.sendall(struct.pack("<I", 0x820002) + request[4:])
        self.assertEqual(data, self.head + self.body)
        self.assertEqual(s.recv(1), b"")  # closed after the last block
        s.close()

    def test_unknown_name_and_bad_password_get_status_1(self):
        self.command({"cmd": "replay", "records": self.records(1, self.rec)})
        for user, name in ((b"admin", b"nothing.MPG"), (b"nobody", b"0-1-x000.MPG")):
            s = self.connect("replay")
            s.sendall(struct.pack("<I20s20s", 0x820001, user, b"secret") + name)
            self.assertEqual(recv_exact(s, 5, timeout=2), struct.pack("<IB", 0x820002, 1))
            s.close()

    def test_records_from_recording_folders(self):
        sys.path.insert(0, os.path.join(HERE, ".."))
        import replay_port
        root = self.dir.name
        for folder, name in (("4/CC", "3-0-20240115101500.MPG"), ("1/AC", "0-1-20240115093000.MPG"),
                             ("1/CC", "notes.txt"), ("2/CC", "1-0-2024.MPG")):
            os.makedirs(os.path.join(root, "DVRDat", "20240115", folder), exist_ok=True)
            with open(os.path.join(root, "DVRDat", "20240115", folder, name), "wb") as f:
                f.write(self.head + self.body)
        records = replay_port.records_from_folders(root)
        self.assertEqual([(r["name"], r["channel"], r["type"]) for r in records],
                         [("0-1-20240115093000.MPG", 1, "Alarm"), ("3-0-20240115101500.MPG", 4, "Manual")])
        self.assertAlmostEqual(records[1]["begin"], 45306 + (10 * 3600 + 15 * 60) / 86400.0)
        self.assertEqual(records[1]["duration"], 1)


class Pace(RecServerTest):
    pace = "1"

    def test_frames_come_at_the_frame_rate(self):
        s = self.live(0)
        start = time.monotonic()
        recv_exact(s, 64 + len(self.body))
        elapsed = time.monotonic() - start
        self.assertGreater(elapsed, (FRAMES - 2) * 0.040)
        s.close()


if __name__ == "__main__":
    unittest.main()
