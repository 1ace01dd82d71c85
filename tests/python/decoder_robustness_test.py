"""The decoders of ovauto (values, tablegrams, hives) take any bytes: bad
input raises their own clear error, never another exception. Mutations of
valid inputs, from a fixed seed so that a failure repeats."""

import random
import struct
import unittest

import support  # noqa: F401  (puts the client on the path)

import ovauto  # noqa: E402
from ovauto import wire, registry  # noqa: E402
import adtg_vectors as vectors  # noqa: E402

ROUNDS = 3000


def mutations(seed_bytes, rng):
    data = bytearray(seed_bytes)
    for _ in range(rng.randint(1, 4)):
        kind = rng.randrange(4)
        at = rng.randrange(len(data) + 1)
        if kind == 0 and data:
            data[min(at, len(data) - 1)] = rng.randrange(256)
        elif kind == 1:
            del data[at:at + rng.randint(1, 8)]
        elif kind == 2:
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        elif data:
            # A word that lies about a size.
            data[at:at + 4] = struct.pack("<I", rng.choice([0, 1, 0x7FFFFFFF, 0xFFFFFFFF, 0x10000]))
    return bytes(data)


def value_seeds():
    rs = ovauto.Recordset()
    rs.append_field("Id", 3, 4)
    rs.append_field("Nombre", 202, 20)
    rs.append_row([1, "Ana"])
    values = [None, 7, 1.5, "texto", True, rs, ovauto.Array([[1, 2], [3, 4]], ovauto.VT_I2),
              [1, "a", [2.5, None]], ovauto.Record("T", {"a": 1, "b": "x"}), ovauto.ByRef("z")]
    seeds = []
    for value in values:
        writer = wire.Writer()
        writer.value(value)
        seeds.append(bytes(writer.out))
    return seeds


class DecoderRobustness(unittest.TestCase):
    def test_values(self):
        rng = random.Random(20261213)
        seeds = value_seeds()
        for n in range(ROUNDS):
            data = mutations(rng.choice(seeds), rng)
            try:
                reader = wire.Reader(data)
                while reader.remaining():
                    reader.value()
            except ovauto.AutomationError:
                pass
            except Exception as error:  # pragma: no cover - the failure report
                self.fail("round %d, %s: %r" % (n, data.hex(" "), error))

    def test_tablegrams(self):
        rng = random.Random(1213)
        seeds = [bytes.fromhex(vectors.SERVER_TABLEGRAM), bytes.fromhex(vectors.BIG_ENDIAN_UNICODE)]
        for n in range(ROUNDS):
            data = mutations(rng.choice(seeds), rng)
            try:
                ovauto.open_adtg(data)
            except ovauto.RecordsetError:
                pass
            except Exception as error:  # pragma: no cover
                self.fail("round %d, %s: %r" % (n, data.hex(" "), error))

    def test_hives(self):
        rng = random.Random(512)
        seed = ("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Classes\\A]\r\n"
                '@="x"\r\n"n"=dword:00000001\r\n"h"=hex(2):41,00,00,00\r\n"m"=hex(7):41,00,00,00,00,00\r\n'
                '[-HKEY_LOCAL_MACHINE\\Software\\B]\r\n').encode()
        for n in range(ROUNDS):
            data = mutations(seed, rng)
            try:
                registry.parse_hive(data, "HKLM")
            except ovauto.AutomationError:
                pass
            except Exception as error:  # pragma: no cover
                self.fail("round %d, %r: %r" % (n, data, error))


if __name__ == "__main__":
    support.take_bin_dir()
    unittest.main()
