#!/usr/bin/env python3
"""The simulated server's UDP message port: requests decoded by their byte
tables, answers of the right lengths to the sender, and the faults."""
import os
import socket
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_recserver import RecServerTest, pstr  # noqa: E402


class UdpAnswers(RecServerTest):
    def setUp(self):
        super().setUp()
        self.u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.u.bind(("127.0.0.1", 0))
        self.u.settimeout(10)

    def tearDown(self):
        self.u.close()
        super().tearDown()

    def send(self, data):
        self.u.sendto(data, ("127.0.0.1", self.ports["udp"]))

    def answer(self):
        data, peer = self.u.recvfrom(65536)
        return data, peer

    def login(self, user="admin", password="secret"):
        return pstr("RemoteCtrlConnect", 20) + pstr(user, 10) + pstr(password, 10)

    def query(self, page):
        return struct.pack("<i", page) + pstr("2026-12-15", 25) + pstr("admin", 10) + pstr("secret", 10)

    def test_login_answers_the_names_and_a_bad_user_nothing(self):
        self.send(self.login(password="wrong"))
        self.send(self.login())
        data, peer = self.answer()
        self.assertEqual(peer, ("127.0.0.1", self.ports["udp"]))
        self.assertEqual(len(data), 1030)
        self.assertEqual(data[0], 4)
        names = [data[1 + 21 * i:1 + 21 * (i + 1)] for i in range(4)]
        self.assertEqual([n[1:1 + n[0]] for n in names], ["\u524d\u95e8".encode("gbk"), b"Yard", b"C3", b"C4"])
        reqs = self.requests("udp")
        self.assertEqual([r["password_ok"] for r in reqs], [False, True])
        self.assertNotIn("answers", reqs[0])
        self.assertNotIn("secret", str(reqs))

    def test_work_log_count_page_and_live_run(self):
        self.send(self.query(-1))
        data, _ = self.answer()
        self.assertEqual((len(data), struct.unpack_from("<i", data)[0]), (52, 3))
        self.send(self.query(0))
        data, _ = self.answer()
        self.assertEqual(len(data), 47504)
        self.assertEqual(struct.unpack_from("<i", data)[0], 3)
        first = data[4:4 + 95]
        self.assertTrue(first[1:1 + first[0]].startswith(b"2026-12-15"))
        self.command({"cmd": "scenario", "scenario": {"udp": [{"kind": "worklog", "fault": "live", "kinds": [7, 8]}]}})
        self.send(self.query(0))
        kinds = []
        for _ in range(3):
            data, _ = self.answer()
            self.assertEqual(len(data), 72)
            kinds.append(data[8])
        self.assertEqual(kinds, [7, 8, 156])

    def test_disk_answer(self):
        self.send(pstr("ViewDiskInfo", 13) + pstr("admin", 12) + pstr("secret", 12))
        data, _ = self.answer()
        self.assertEqual(len(data), 208)
        capacity, free = struct.unpack_from("<26i", data), struct.unpack_from("<26i", data, 104)
        self.assertEqual((capacity[2], free[2]), (40000, 12000))
        self.assertEqual(capacity[0], 0)

    def test_faults(self):
        self.command({"cmd": "scenario", "scenario": {"udp": [
            {"request": 1, "fault": "other_source"}, {"request": 2, "fault": "wrong_lengths"},
            {"request": 3, "count": 255}, {"request": 4, "fault": "late"}, {"request": 5, "length": 0},
            {"request": 6, "count": -1}, {"request": 7, "fault": "silence"}]}})
        self.send(self.login())
        data, peer = self.answer()
        self.assertEqual((len(data), peer[0]), (1030, "127.0.0.2"))
        self.send(self.login())
        self.assertEqual(len(self.answer()[0]), 1031)
        self.send(self.login())
        data, _ = self.answer()
        self.assertEqual(data[0], 255)
        self.assertEqual(data[1 + 21 * 48], len("\u901a\u9053".encode("gbk")) + 2)  # the 49th slot is filled
        self.send(self.query(-1))
        self.u.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            self.u.recvfrom(65536)  # held
        self.u.settimeout(10)
        self.assertEqual(self.command({"cmd": "udp_release"})["released"], 1)
        self.assertEqual(len(self.answer()[0]), 52)
        self.send(self.query(0))
        self.assertEqual(len(self.answer()[0]), 0)
        self.send(self.query(0))
        data, _ = self.answer()
        self.assertEqual(struct.unpack_from("<i", data)[0], -1)
        self.send(self.login())
        self.send(self.login())  # the 8th is answered, the 7th was not
        self.assertEqual(len(self.answer()[0]), 1030)
        reqs = self.requests("udp")
        self.assertEqual(reqs[6]["answered"], False)

    def test_requests_decoded_by_their_tables(self):
        ptz = (pstr("127.0.0.1", 50) + pstr("10.1.2.3", 50) + bytes([2, 0, 15, 0, 5, 0]) +
               pstr("admin", 10) + pstr("secret", 10))
        system = struct.pack("<B7sd", 3, b"", 46000.25) + pstr("admin", 10) + pstr("x", 10) + pstr("10.1.2.3", 30) + b"\0" * 3
        channels = bytes([1]) + bytes([1, 0, 1] + [0] * 46) + pstr("admin", 10) + pstr("secret", 10) + pstr("10.1.2.3", 20)
        for d in (ptz, system, channels):
            self.send(d)
        self.send(self.query(-1))
        self.answer()  # all four were read
        reqs = self.requests("udp")
        self.assertEqual([r["kind"] for r in reqs], ["ptz", "system", "channels", "worklog"])
        self.assertEqual({k: reqs[0][k] for k in ("host", "local_ip", "channel", "dome", "command", "stop",
                                                  "param1", "param2", "user", "password_ok", "tails_zero")},
                         {"host": "127.0.0.1", "local_ip": "10.1.2.3", "channel": 2, "dome": 0, "command": 15,
                          "stop": 0, "param1": 5, "param2": 0, "user": "admin", "password_ok": True,
                          "tails_zero": True})
        self.assertEqual((reqs[1]["code"], reqs[1]["when"], reqs[1]["password_ok"]), (3, 46000.25, False))
        self.assertEqual(reqs[2]["channels"][:4], [1, 0, 1, 0])


if __name__ == "__main__":
    unittest.main()
