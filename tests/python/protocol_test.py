"""The requests ovauto sends and how it takes the replies, byte for byte as
in tests/remoting/DataBlockInterpreter_test.cpp, against a scripted peer on
a real socket pair."""

import gc
import socket
import struct
import threading
import unittest

import support  # noqa: F401

import ovauto  # noqa: E402
from ovauto import client, wire  # noqa: E402
from ovauto import errors as E  # noqa: E402


def W(*words):
    return b"".join(struct.pack("<I", w & 0xFFFFFFFF) for w in words)


def Int(value):
    return W(3, value)


def Text(text):
    return W(8, len(text)) + text.encode("utf-16-le")


TRUE = W(11) + b"\xff\xff"


def packet(signature, payload):
    return struct.pack("<Ii", signature, len(payload)) + payload


class ScriptedPeer:
    """Reads the client's blocks and answers each request with the next reply
    of the script (a list of packets to send for it)."""

    def __init__(self, sock, script):
        self.sock, self.script, self.received = sock, list(script), []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def read_exact(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def run(self):
        try:
            while True:
                header = self.read_exact(8)
                signature, length = struct.unpack("<Ii", header)
                self.received.append(header + self.read_exact(length))
                if signature & 0xFF == wire.ACTION_FREE or signature & 0xDB00 == 0xDB00:
                    continue
                for reply in self.script.pop(0):
                    self.sock.sendall(reply)
        except (EOFError, OSError, IndexError):
            pass


class ProtocolTest(unittest.TestCase):
    def setUp(self):
        mine, self.theirs = socket.socketpair()
        self.connection = client.Connection(mine, "prueba")

    def tearDown(self):
        self.connection.close()
        self.theirs.close()

    def peer(self, *script):
        return ScriptedPeer(self.theirs, script)

    def proxy(self, index=3):
        return self.connection.hooks.make_proxy(index)

    def wait_received(self, peer, count):
        self.assertTrue(support.eventually(lambda: len(peer.received) >= count, 10))

    def test_invoke_with_a_reference_argument_and_a_result(self):
        obj = self.proxy()
        peer = self.peer([packet(0xDB03, Int(0) + Int(7))],
                         [packet(0xDB02, Int(0) + W(0x4000) + Int(2) + Text("ok"))])
        counter = ovauto.ByRef(1)
        self.assertEqual(ovauto.invoke(obj, "Suma", "x", counter), ("ok", 2))
        self.assertEqual(counter.value, 2)
        self.assertEqual(peer.received[0], packet(0xDA03, Int(3) + Text("Suma")))
        # Arguments travel last first; a method call asks for a result.
        self.assertEqual(peer.received[1], packet(
            0xDA02, Int(3) + Int(7) + Int(1) + TRUE + Int(2) + Int(0) + W(0x4000) + Int(1)
            + Text("x")))

    def test_property_put_names_its_value(self):
        obj = self.proxy()
        peer = self.peer([packet(0xDB03, Int(0) + Int(4))], [packet(0xDB02, Int(0) + W(0))])
        obj.Total = 9
        self.assertEqual(peer.received[1], packet(
            0xDA02, Int(3) + Int(4) + Int(4) + TRUE + Int(1) + Int(1) + Int(-3) + Int(9)))

    def test_create_and_release(self):
        peer = self.peer([packet(0xDB04, W(9, 4, 5))])
        reader = self.connection.exchange(wire.ACTION_CREATE, Text("Srv.App"))
        obj = reader.value().value
        self.assertEqual(peer.received[0], packet(0xDA04, Text("Srv.App")))
        del obj, reader
        gc.collect()
        self.wait_received(peer, 2)
        self.assertEqual(peer.received[1], packet(0xDA05, Int(5)))

    def test_remote_failures_become_errors(self):
        cases = [
            ("exception with its code", packet(0xDB02, Int(0x80020009) + Int(0x80070005)
                                               + Text("Acceso denegado") + W(0)),
             E.E_ACCESSDENIED, "Acceso denegado"),
            ("exception without a failure code", packet(0xDB02, Int(0x80020009) + Int(0)
                                                        + Text("Mal") + W(0)),
             E.DISP_E_EXCEPTION, "Mal"),
            ("another result code", packet(0xDB02, Int(0x80020003) + W(0)),
             E.DISP_E_MEMBERNOTFOUND, "Error 80020003 en la llamada al objeto remoto"),
            ("error reply", packet(0xDB01, Text("Invalid action received: 2")),
             E.E_FAIL, "Invalid action received: 2"),
        ]
        obj = self.proxy()
        script = [[packet(0xDB03, Int(0) + Int(1))]] + [[reply] for _, reply, _, _ in cases]
        self.peer(*script)
        for what, _, code, text in cases:
            with self.subTest(what):
                with self.assertRaises(ovauto.AutomationError) as caught:
                    ovauto.invoke(obj, "Metodo")
                self.assertEqual((hex(caught.exception.code), caught.exception.text),
                                 (hex(code), text))

    def test_a_request_of_the_peer_during_a_call_is_answered_with_an_error(self):
        obj = self.proxy()
        peer = self.peer([packet(0xDB03, Int(0) + Int(1))],
                         [packet(0xDA02, Int(0) + Int(1) + Int(1) + TRUE + Int(0) + Int(0)),
                          packet(0xDB02, Int(0) + Text("hecho"))])
        self.assertEqual(ovauto.invoke(obj, "Metodo"), "hecho")
        self.wait_received(peer, 3)
        self.assertEqual(peer.received[2], packet(
            0xDB01, Text("Esta conexión no atiende peticiones del otro extremo (acción 2)")))

    def test_an_object_of_the_peer_goes_back_as_the_peers_own(self):
        child = self.proxy(5)
        obj = self.proxy(3)
        peer = self.peer([packet(0xDB03, Int(0) + Int(4))], [packet(0xDB02, Int(0) + W(11) + b"\xff\xff")])
        self.assertIs(ovauto.invoke(obj, "IsMine", child), True)
        self.assertTrue(peer.received[1].endswith(W(0x8009, 4, 5)))

    def test_a_reply_of_another_action_drops_the_connection(self):
        obj = self.proxy()
        self.peer([packet(0xDB04, W(0))])
        with self.assertRaises(ovauto.ProtocolError):
            ovauto.invoke(obj, "Metodo")
        self.assertFalse(self.connection.open)
        with self.assertRaises(ovauto.AutomationError) as caught:
            ovauto.invoke(obj, "Metodo")
        self.assertEqual((caught.exception.code, caught.exception.text), (
            E.RPC_E_DISCONNECTED,
            "El objeto remoto ya no está disponible: se perdió la conexión (objeto 3)"))


if __name__ == "__main__":
    support.take_bin_dir()
    unittest.main()
