"""The tablegram codec of ovauto against the byte vectors of the C++ tests."""

import datetime
import decimal
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TREE, "clients", "python"))

import ovauto  # noqa: E402
from ovauto import adtg  # noqa: E402
import adtg_vectors as vectors  # noqa: E402


def H(text):
    return bytes.fromhex(text)


def result(columns, tables, rows):
    counts = "%02X 00 %02X 00 00 00 %02X 00 00 00 %02X 00 00 00" % (columns, columns, tables, rows)
    return H(vectors.RESULT_ID) + H(counts) + H(vectors.CONTEXT)


def id_nombre():
    rs = ovauto.Recordset()
    rs.append_field("Id", adtg.adInteger, 4)
    rs.append_field("Nombre", adtg.adVarWChar, 20)
    return rs


def python_value(written):
    if isinstance(written, str) and written.startswith("D"):
        return decimal.Decimal(written[1:])
    if isinstance(written, str) and written.startswith("T"):
        return datetime.datetime.fromisoformat(written[1:])
    return written


class VectorsAreTheCppOnes(unittest.TestCase):
    def test_each_copied_vector_stands_in_the_cpp_test(self):
        with open(os.path.join(TREE, "tests/platform/data/recordset_adtg_test.cpp")) as f:
            source = f.read()
        for name in ("ServerTablegram", "Header", "ResultId", "Context", "IdNombreColumns",
                     "PendingChanges"):
            with self.subTest(name):
                found = re.search(r'const char k%s\[\] = (?:R"\((.*?)\)"|"(.*?)");' % name,
                                  source, re.S)
                self.assertIsNotNone(found)
                text = found.group(1) if found.group(1) is not None else found.group(2)
                constant = re.sub(r"(?<!^)(?=[A-Z])", "_", name).upper()
                self.assertEqual(H(text), H(getattr(vectors, constant)))


class Tablegrams(unittest.TestCase):
    def test_a_servers_tablegram_opens_as_its_row(self):
        data = H(vectors.SERVER_TABLEGRAM)
        self.assertEqual(len(data), 744)
        rs = ovauto.open_adtg(data)
        self.assertEqual(rs.base_table, "Publishers")
        nullable = adtg.adFldIsNullable | adtg.adFldMayBeNull | adtg.adFldUnknownUpdatable
        expected = [
            ("pub_id", adtg.adChar, 4,
             adtg.adFldKeyColumn | adtg.adFldFixed | adtg.adFldUnknownUpdatable, "0736"),
            ("pub_name", adtg.adVarChar, 40, nullable, "New Moon Books"),
            ("city", adtg.adVarChar, 20, nullable, "New York"),
            ("state", adtg.adChar, 2, nullable | adtg.adFldFixed, "MA"),
            ("country", adtg.adVarChar, 30, nullable, "USA"),
        ]
        self.assertEqual(len(rs.rows), 1)
        for field, (name, type, size, attributes, value), got in zip(rs.fields, expected,
                                                                     rs.rows[0]):
            self.assertEqual((field.name, field.type, field.defined_size, field.attributes,
                              field.precision), (name, type, size, attributes, 255))
            self.assertEqual(got, value)
        self.assertFalse(rs.has_pending_changes())
        again = ovauto.open_adtg(ovauto.save_adtg(rs))
        self.assertEqual(again, rs)
        self.assertEqual(again.base_table, "Publishers")

    def test_rows_with_nulls_and_empty_texts_both_ways(self):
        rs = id_nombre()
        for row in ([1, "Ana"], [2, None], [None, ""]):
            rs.append_row(row)
        expected = (H(vectors.HEADER) + result(2, 0, 3) + H(vectors.ID_NOMBRE_COLUMNS)
                    + H(vectors.ROWS_WITH_NULLS))
        self.assertEqual(ovauto.save_adtg(rs).hex(" "), expected.hex(" "))
        back = ovauto.open_adtg(expected)
        self.assertEqual(back, rs)
        self.assertEqual(back.rows[2], [None, ""])

    def test_empty_recordset_both_ways(self):
        rs = id_nombre()
        expected = H(vectors.HEADER) + result(2, 0, 0) + H(vectors.ID_NOMBRE_COLUMNS) + H("0F")
        self.assertEqual(ovauto.save_adtg(rs), expected)
        back = ovauto.open_adtg(expected)
        self.assertEqual(back.fields, rs.fields)
        self.assertEqual(back.rows, [])

    def test_pending_changes_travel_with_their_original_values(self):
        expected = H(vectors.HEADER) + result(2, 1, 4) + H(vectors.PENDING_CHANGES)
        back = ovauto.open_adtg(expected)
        self.assertEqual(back.rows, [[1, "Eva"], [4, None], [3, None]])
        self.assertEqual(back.statuses, ["modified", "modified", "new"])
        self.assertEqual(back.originals[:2], [[1, "Ana"], [4, "X"]])
        self.assertEqual(back.deletions, [[2, "Bo"]])
        self.assertEqual(ovauto.save_adtg(back), expected)
        # Built by hand, it writes the same.
        rs = id_nombre()
        rs.append_row([1, "Eva"], "modified", [1, "Ana"])
        rs.append_row([4, None], "modified", [4, "X"])
        rs.append_row([3, None], "new")
        rs.deletions.append([2, "Bo"])
        self.assertEqual(ovauto.save_adtg(rs), expected)

    def test_every_column_type_has_its_bytes(self):
        for (name, type, size, precision, scale, value, wire_type, flags,
             value_bytes) in vectors.TYPE_CASES:
            with self.subTest(name):
                rs = ovauto.Recordset()
                rs.append_field("C", type, size, precision, scale)
                rs.append_row([python_value(value)])
                rs.append_row([None])
                descriptor = (H("80 01 00 01 00 01 00 43 00") + H(wire_type)
                              + H("%02X 00 00 00 %02X 00 00 00 %s 00 00 00"
                                  % (precision, scale, flags)) + H("00 00 FF FF"))
                expected = (H(vectors.HEADER) + result(1, 0, 2) + H("06")
                            + bytes([len(descriptor), 0]) + descriptor + H("07 FF")
                            + H(value_bytes) + H("07 7F 0F"))
                self.assertEqual(ovauto.save_adtg(rs).hex(" "), expected.hex(" "))
                self.assertEqual(ovauto.open_adtg(expected), rs)

    def test_big_endian_and_unicode_tablegrams_open(self):
        rs = ovauto.open_adtg(H(vectors.BIG_ENDIAN_UNICODE))
        self.assertEqual([(f.name, f.type) for f in rs.fields],
                         [("Nombre", adtg.adVarChar), ("Id", adtg.adInteger)])
        self.assertEqual(rs.rows, [["Añ", 0x01020304]])

    def test_a_value_that_does_not_fit_names_its_field(self):
        cases = [(adtg.adChar, 1, "ab"), (adtg.adVarChar, 10, "日本"), (adtg.adGUID, 16, "{no}")]
        for type, size, value in cases:
            with self.subTest(value):
                rs = ovauto.Recordset()
                rs.append_field("C", type, size)
                rs.append_row([value])
                with self.assertRaises(ovauto.RecordsetError) as caught:
                    ovauto.save_adtg(rs)
                self.assertTrue(str(caught.exception).startswith(
                    "No se puede guardar el valor del campo (C): "), str(caught.exception))


class BadInput(unittest.TestCase):
    VALID = (H(vectors.HEADER) + result(2, 0, 1) + H(vectors.ID_NOMBRE_COLUMNS)
             + H("07 FF 01 00 00 00 06 41 00 6E 00 61 00 0F"))

    def test_bad_input_is_refused_with_a_clear_error(self):
        huge_text = bytearray(self.VALID)
        huge_text[-8] = 0xFF
        long_prefix = H(vectors.HEADER) + result(1, 0, 1) + H(
            "06 21 00 80 01 00 01 00 02 00 49 00 64 00 82 00 FF FF FF FF 00 00 00 00 00 00 00 00"
            " 60 00 00 00 00 00 FF FF 07 FF FF FF FF 7F 41 00 0F")
        chapter = H(vectors.HEADER) + result(1, 0, 0) + H(
            "06 21 00 80 01 00 01 00 02 00 49 00 64 00 88 00 04 00 00 00 00 00 00 00 00 00 00 00"
            " 60 20 00 00 00 00 FF FF 0F")
        cases = [
            ("text", b"Id;Nombre\n1;Ana\n", "no es un tablegrama ADTG"),
            ("empty", b"", "no es un tablegrama ADTG"),
            ("bad byte order", H("01 07 54 47 21 00 00 07 00"), "orden de bytes desconocido (7)"),
            ("no end", self.VALID[:-1], "faltan datos en las filas (falta la marca de fin)"),
            ("text past the end", bytes(huge_text), "faltan datos en un valor"),
            ("length past the end", long_prefix, "faltan datos en un valor"),
            ("hierarchy", chapter,
             "los conjuntos de registros jerárquicos no se admiten (campo Id)"),
        ]
        for name, data, detail in cases:
            with self.subTest(name):
                with self.assertRaises(ovauto.RecordsetError) as caught:
                    ovauto.open_adtg(data)
                self.assertEqual(str(caught.exception),
                                 "El conjunto de registros persistido no es válido: " + detail)

    def test_every_cut_of_a_valid_tablegram_is_refused(self):
        for n in range(len(self.VALID) - 1):
            with self.assertRaises(ovauto.RecordsetError, msg=str(n)):
                ovauto.open_adtg(self.VALID[:n])


if __name__ == "__main__":
    if "--bin" in sys.argv:
        del sys.argv[sys.argv.index("--bin"):sys.argv.index("--bin") + 2]
    unittest.main()
