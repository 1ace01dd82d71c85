"""ovauto's value encoding against the golden vectors of
tests/remoting/DataBlockValues_test.cpp (copied from there): decoded, the
value is what the vector means; encoded again, the bytes are the same."""

import datetime
import decimal
import os
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "clients", "python"))

import ovauto  # noqa: E402
from ovauto import wire  # noqa: E402
from ovauto.values import Variant, Array  # noqa: E402


def W(*words):
    return b"".join(struct.pack("<I", w & 0xFFFFFFFF) for w in words)


def B(*values):
    return bytes(values)


def Wide(text):
    return text.encode("utf-16-le")


def encode(value):
    writer = wire.Writer()
    writer.value(value)
    return bytes(writer.out)


def decode(payload):
    reader = wire.Reader(payload)
    result = reader.value()
    assert reader.remaining() == 0
    return result


def decode_error(payload):
    try:
        decode(payload)
    except ovauto.AutomationError as error:
        return error.text
    return "(no error)"


class GoldenVectors(unittest.TestCase):
    def test_every_carried_type(self):
        cases = [
            # what, value as sent, value as read, bytes
            ("empty", None, None, W(0)),
            ("null", ovauto.NULL, ovauto.NULL, W(1)),
            ("smallint", Variant(2, -2), -2, W(2) + B(0xFE, 0xFF)),
            ("integer", 0x01020304, 0x01020304, W(3) + B(4, 3, 2, 1)),
            ("single", Variant(4, 1.5), 1.5, W(4) + B(0, 0, 0xC0, 0x3F)),
            ("double", 1.5, 1.5, W(5) + B(0, 0, 0, 0, 0, 0, 0xF8, 0x3F)),
            ("currency 12.5", decimal.Decimal("12.5"), decimal.Decimal("12.5"),
             W(6) + B(0x48, 0xE8, 1, 0, 0, 0, 0, 0)),
            ("date 2.25", datetime.datetime(1900, 1, 1, 6), datetime.datetime(1900, 1, 1, 6),
             W(7) + B(0, 0, 0, 0, 0, 0, 2, 0x40)),
            ("string", "Añ", "Añ", W(8, 2) + B(ord("A"), 0, 0xF1, 0)),
            ("empty string", "", "", W(8, 0)),
            ("error", Variant(10, -2147352572), Variant(10, -2147352572), W(10, 0x80020004)),
            ("true", True, True, W(11) + B(0xFF, 0xFF)),
            ("false", False, False, W(11) + B(0, 0)),
            ("shortint", Variant(16, -1), -1, W(16) + B(0xFF)),
            ("byte", Variant(17, 200), 200, W(17) + B(200)),
            ("word", Variant(18, 0xBEEF), 0xBEEF, W(18) + B(0xEF, 0xBE)),
            ("longword", Variant(19, 0xDEADBEEF), 0xDEADBEEF, W(19, 0xDEADBEEF)),
            ("nil object", None, None, W(9, 20) + b"NIL_Velmo_Recordset:"),
            ("integer array, one raw block", Array([10, 20], ovauto.VT_I4, [1]),
             Array([10, 20], ovauto.VT_I4, [1]), W(0x2003, 1, 1, 2, 8, 10, 20)),
            ("string array, value by value", Array(["a", "b"], ovauto.VT_BSTR),
             Array(["a", "b"], ovauto.VT_BSTR, [0]),
             W(0x2008, 1, 0, 1, 8, 1) + Wide("a") + W(8, 1) + Wide("b")),
            # Raw blocks lie as in memory, first dimension fastest...
            ("2x2 smallint array", Array([[1, 2], [3, 4]], ovauto.VT_I2),
             Array([[1, 2], [3, 4]], ovauto.VT_I2, [0, 0]),
             W(0x2002, 2, 0, 0, 1, 1, 8) + B(1, 0, 3, 0, 2, 0, 4, 0)),
            # ...values go one by one with the last dimension fastest.
            ("2x2 variant array", [[1, 2], [3, 4]], Array([[1, 2], [3, 4]], 12, [0, 0]),
             W(0x200C, 2, 0, 0, 1, 1, 3, 1, 3, 2, 3, 3, 3, 4)),
            ("record", ovauto.Record("TProductInfo", {"Nombre": "Velmo", "Version": 7}),
             ovauto.Record("TProductInfo", {"Nombre": "Velmo", "Version": 7}),
             W(0x24, 12) + Wide("TProductInfo") + W(2) + W(6) + Wide("Nombre") + W(8, 5)
             + Wide("Velmo") + W(7) + Wide("Version") + W(3, 7)),
        ]
        for what, sent, read, golden in cases:
            with self.subTest(what):
                if what != "nil object":
                    self.assertEqual(encode(sent).hex(" "), golden.hex(" "))
                got = decode(golden)
                self.assertFalse(got.by_ref)
                self.assertEqual(got.value, read)
                if isinstance(read, Array):
                    self.assertEqual((got.value.vt, got.value.lower_bounds),
                                     (read.vt, read.lower_bounds))
                    self.assertEqual(encode(got.value), golden)

    def test_by_reference_variant(self):
        golden = W(0x4000, 3, 7)
        self.assertEqual(encode(ovauto.ByRef(7)), golden)
        got = decode(golden)
        self.assertTrue(got.by_ref and got.by_ref_variant)
        self.assertEqual(got.value, 7)
        typed = decode(W(0x4008, 1) + Wide("z"))
        self.assertTrue(typed.by_ref)
        self.assertFalse(typed.by_ref_variant)
        self.assertEqual((typed.value, typed.type), ("z", ovauto.VT_BSTR))

    def test_a_recordset_travels_as_its_tablegram(self):
        rs = ovauto.Recordset()
        rs.append_field("ID", 3, 4)
        rs.append_field("Nombre", 202, 40)
        rs.append_row([1, "Ana"])
        rs.append_row([2, None])
        tablegram = ovauto.save_adtg(rs)
        golden = W(9, len(tablegram)) + tablegram
        self.assertEqual(encode(rs), golden)
        self.assertEqual(decode(golden).value, rs)
        error = decode_error(W(9, 5) + b"hello")
        self.assertTrue(error.startswith("El conjunto de registros persistido no es válido"), error)


class BadBlocks(unittest.TestCase):
    def test_lying_or_cut_values_are_refused_at_once(self):
        cases = [
            ("no type word", B(3, 0)),
            ("integer cut short", W(3) + B(1, 2)),
            ("double cut short", W(5, 0)),
            ("string longer than the block", W(8, 0x7FFFFFFF) + Wide("a")),
            ("negative string count", W(8, 0xFFFFFFFF)),
            ("object length longer than the block", W(9, 0x100) + b"a"),
            ("negative object length", W(9, 0x80000000)),
            ("object index missing", W(9, 4)),
            ("huge dimension count", W(0x2003, 0x7FFFFFFF)),
            ("no dimensions", W(0x2003, 0)),
            ("huge bounds", W(0x2003, 1, 0, 0x7FFFFFFF, 0)),
            ("inverted bounds", W(0x2003, 1, 5, 2, 0)),
            ("bounds overflow in product", W(0x2011, 2, 0, 0, 0xFFFF, 0xFFFF, 0)),
            ("byte count unlike the bounds", W(0x2003, 1, 0, 1, 4, 1, 2)),
            ("byte count longer than the block", W(0x2011, 1, 0, 0xFFFF, 0x10000)),
            ("more elements than the block holds", W(0x200C, 1, 0, 0xFFFFF, 0)),
            ("element of the wrong type", W(0x2008, 1, 0, 0, 3, 1)),
            ("reference to a reference", W(0x4000, 0x4000, 3, 1)),
            ("record cut short", W(0x24, 1) + Wide("T") + W(0x10000000)),
            ("nesting past the limit", W(0x200C, 1, 0, 0) * 18 + W(0)),
        ]
        for what, payload in cases:
            with self.subTest(what):
                self.assertEqual(decode_error(payload), "Invalid data packet")

    def test_unsupported_types_name_their_type_word(self):
        cases = [
            (W(13), "000D"), (W(14, 0, 0, 0, 0), "000E"), (W(15), "000F"), (W(20, 0, 0), "0014"),
            (W(12), "000C"), (W(0x400C), "400C"), (W(0x4009, 4, 0), "4009"),
            (W(0x200E, 1, 0, 0), "200E"), (W(0x400D), "400D"), (W(0x10003, 0), "10003"),
        ]
        for payload, word in cases:
            with self.subTest(word):
                self.assertEqual(decode_error(payload), "Unsupported variant type: " + word)
        # An object of the receiving side: this client holds none.
        self.assertEqual(decode_error(W(0x8009, 4, 9)), "No existe el objeto 9 en esta conexión")

    def test_values_the_protocol_cannot_carry_are_refused_when_sent(self):
        with self.assertRaises(ovauto.AutomationError) as caught:
            encode(1 << 40)
        self.assertIn("Valor fuera del rango", caught.exception.text)
        with self.assertRaises(ovauto.AutomationError) as caught:
            encode(object())
        self.assertEqual(caught.exception.text,
                         "Esta conexión no admite pasar objetos locales (object)")

    def test_block_headers_are_checked(self):
        self.assertEqual(wire.parse_header(W(0xDB02, 0)), (0xDB02, 0))
        for header in (W(0xDC02, 0), W(0xDA02, 0xFFFFFFFF), W(0xDA02, wire.MAX_BLOCK_SIZE + 1)):
            with self.subTest(header.hex()):
                with self.assertRaises(ovauto.ProtocolError):
                    wire.parse_header(header)


if __name__ == "__main__":
    if "--bin" in sys.argv:
        del sys.argv[sys.argv.index("--bin"):sys.argv.index("--bin") + 2]
    unittest.main()
