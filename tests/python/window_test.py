"""ovauto's window on the message bus: the datagram layout against the golden
vector of tests/platform/message_bus_test.cpp (copied from there), the strict
decoder, and a quit request reaching a window through the bus folder."""

import os
import socket
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import support  # noqa: E402

support.take_bin_dir()

import ovauto  # noqa: E402
from ovauto import window  # noqa: E402

GOLDEN = bytes([0x4F, 0x56, 0x4D, 0x42, 0x01, 0x00, 0x11, 0x00,
                0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF]) + b"WM_HIDE_DRAVSERV2"


class DatagramTest(unittest.TestCase):
    def test_golden_vector_both_ways(self):
        self.assertEqual(window.encode("WM_HIDE_DRAVSERV2", 0x0102030405060708, -2), GOLDEN)
        self.assertEqual(window.decode(GOLDEN), ("WM_HIDE_DRAVSERV2", 0x0102030405060708, -2))

    def test_anything_but_a_whole_datagram_is_refused(self):
        cases = {
            "corto": GOLDEN[:23],
            "magia": b"X" + GOLDEN[1:],
            "versión": GOLDEN[:4] + b"\x02" + GOLDEN[5:],
            "reservado": GOLDEN[:5] + b"\x01" + GOLDEN[6:],
            "longitud de más": GOLDEN + b"X",
            "longitud cero": GOLDEN[:6] + b"\x00\x00" + GOLDEN[8:24],
            "nombre no imprimible": GOLDEN[:24] + b"WM_\x01" + GOLDEN[28:],
        }
        for what, data in cases.items():
            with self.subTest(what):
                self.assertIsNone(window.decode(data))


class WindowTest(unittest.TestCase):
    def setUp(self):
        self.root = support.TempRoot()

    def tearDown(self):
        self.root.close()

    def test_a_quit_posted_to_the_programs_endpoint_is_heard(self):
        with ovauto.Window() as win:
            self.assertEqual(win.handle, os.getpid())
            sender = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            target = os.path.join(ovauto.local.user_runtime_dir(), "bus", "app-%d" % os.getpid())
            sender.sendto(b"basura", target)
            sender.sendto(window.encode(window.NOTIFICATION, 1834), target)
            self.assertEqual(win.receive(5), [(window.NOTIFICATION, 1834, 0)])
            self.assertFalse(win.wait_for_quit(0.05))
            sender.sendto(window.encode("WM_QUIT"), target)
            self.assertTrue(win.wait_for_quit(5))
            sender.close()
        self.assertFalse(os.path.exists(target))


if __name__ == "__main__":
    unittest.main()
