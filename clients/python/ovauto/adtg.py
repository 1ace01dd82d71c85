"""Recordsets by value and their tablegram (ADTG) form, as the C++ side
writes and reads them (platform/data/recordset_adtg).

A Recordset has `fields` (Field: name, ADO type number, defined size,
precision, scale, attribute flags), `rows` (lists of Python values, None
for Null), and for rows changed since they were read `statuses` ("unchanged",
"modified", "new") with `originals`, plus `deletions` (original values of
deleted rows). Writing: little-endian, Unicode flag 0. Reading: both byte
orders and Unicode flags; every count and length is checked against what
remains. Bad input raises RecordsetError
"El conjunto de registros persistido no es válido: <detail>".
"""

import datetime
import decimal
import struct

from .errors import RecordsetError
from . import values as V

# ADO field types and attributes.
adSmallInt, adInteger, adSingle, adDouble, adCurrency, adDate, adBSTR = 2, 3, 4, 5, 6, 7, 8
adBoolean, adVariant, adDecimal, adTinyInt, adUnsignedTinyInt = 11, 12, 14, 16, 17
adUnsignedSmallInt, adUnsignedInt, adBigInt, adUnsignedBigInt, adGUID = 18, 19, 20, 21, 72
adBinary, adChar, adWChar, adNumeric, adDBDate, adDBTime, adDBTimeStamp = \
    128, 129, 130, 131, 133, 134, 135
adVarChar, adLongVarChar, adVarWChar, adLongVarWChar, adVarBinary, adLongVarBinary = \
    200, 201, 202, 203, 204, 205
adFldUnknownUpdatable, adFldFixed, adFldIsNullable, adFldMayBeNull, adFldLong = \
    0x8, 0x10, 0x20, 0x40, 0x80
adFldKeyColumn = 0x8000
ATTRIBUTE_FLAGS = 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100 | 0x200 | 0x1000 | 0x8000
FLAG_IS_CHAPTER = 0x2000
NO_MAXIMUM = 0xFFFFFFFF

T_HEADER, T_OPTIONS, T_RESULT, T_TABLE, T_COLUMN = 0x01, 0x02, 0x03, 0x05, 0x06
T_ORIGINAL, T_CHANGE, T_DELETE, T_INSERT, T_DONE, T_CONTEXT = 0x07, 0x0A, 0x0C, 0x0D, 0x0F, 0x10
RECORDSET_CLASS = bytes.fromhex("B692F23F04B2CF118D2300AA005FFE58")
RESULT_ID = bytes.fromhex("D2AD63F602EBCF11B0E300AA003F000F")
ROWSET_PROPERTIES = bytes.fromhex("BE22B5C8F35CCE11ADE500AA0044773D")
HAS_FRIENDLY, HAS_TABLE_ORD, HAS_COLUMN_ORD, HAS_COLUMN_NAME = 0x800000, 0x400000, 0x200000, 0x100000
HAS_CATALOG, HAS_SCHEMA, HAS_COLLATING, HAS_COMPUTE = 0x020000, 0x010000, 0x008000, 0x004000
HAS_DT_PRECISION, HAS_DEFAULT, HAS_AUTO_INC, HAS_CASE = 0x002000, 0x001000, 0x000100, 0x000080
HAS_MULTI, HAS_SEARCHABLE, HAS_UNIQUE, HAS_OCTET, HAS_CALC = 0x40, 0x20, 0x10, 0x08, 0x04

# ADO type -> (wire type, kind, fixed size)
FORMS = {
    adSmallInt: (0x02, "i2", 2), adInteger: (0x03, "i4", 4), adSingle: (0x04, "r4", 4),
    adDouble: (0x05, "r8", 8), adCurrency: (0x06, "cy", 8), adDate: (0x07, "date", 8),
    adBSTR: (0x08, "wstr", 0), adBoolean: (0x0B, "bool", 2), adVariant: (0x0C, "vtext", 0),
    adDecimal: (0x0E, "decimal", 16), adTinyInt: (0x10, "i1", 1),
    adUnsignedTinyInt: (0x11, "ui1", 1), adUnsignedSmallInt: (0x12, "ui2", 2),
    adUnsignedInt: (0x13, "ui4", 4), adBigInt: (0x14, "i8", 8), adUnsignedBigInt: (0x15, "ui8", 8),
    adGUID: (0x48, "guid", 16), adVarBinary: (0x80, "bytes", 0), adBinary: (0x80, "bytes", 0),
    adLongVarBinary: (0x80, "bytes", 0), adVarChar: (0x81, "str", 0), adChar: (0x81, "str", 0),
    adLongVarChar: (0x81, "str", 0), adVarWChar: (0x82, "wstr", 0), adWChar: (0x82, "wstr", 0),
    adLongVarWChar: (0x82, "wstr", 0), adNumeric: (0x83, "numeric", 19),
    adDBDate: (0x85, "dbdate", 6), adDBTime: (0x86, "dbtime", 6),
    adDBTimeStamp: (0x87, "dbtimestamp", 16),
}
_INTS = {"i1": "b", "ui1": "B", "i2": "h", "ui2": "H", "i4": "i", "ui4": "I", "i8": "q",
         "ui8": "Q", "r4": "f", "r8": "d"}


def _fail(detail):
    raise RecordsetError("El conjunto de registros persistido no es válido: " + detail)


NULLABLE = adFldIsNullable | adFldMayBeNull


class Field:
    """A field: name, ADO type number, defined size, precision, scale and
    attribute flags (nullable unless told otherwise)."""

    def __init__(self, name, type, defined_size=0, precision=0, scale=0, attributes=NULLABLE):
        self.name, self.type, self.defined_size = name, type, defined_size
        self.precision, self.scale, self.attributes = precision, scale, attributes

    def _key(self):
        return (self.name, self.type, self.defined_size, self.precision, self.scale,
                self.attributes)

    def __eq__(self, other):
        return isinstance(other, Field) and self._key() == other._key()

    def __repr__(self):
        return "Field%r" % (self._key(),)


def implied_attributes(type):
    if type in (adChar, adWChar, adBinary):
        return adFldFixed
    if type in (adLongVarChar, adLongVarWChar, adLongVarBinary):
        return adFldLong
    return 0


class Recordset:
    def __init__(self, fields=None, rows=None, base_table=""):
        self.fields = list(fields or [])
        self.rows = [list(r) for r in (rows or [])]
        self.statuses = ["unchanged"] * len(self.rows)
        self.originals = [None] * len(self.rows)
        self.deletions = []
        self.base_table = base_table

    def append_field(self, name, type, defined_size=0, precision=0, scale=0,
                     attributes=NULLABLE):
        if not name.strip():
            raise RecordsetError("El nombre del campo está vacío")
        if any(f.name.upper() == name.upper() for f in self.fields):
            raise RecordsetError("El campo (%s) ya existe" % name)
        self.fields.append(Field(name, type, defined_size, precision, scale,
                                 attributes | implied_attributes(type)))

    def append_row(self, row, status="unchanged", original=None):
        if len(row) != len(self.fields):
            raise RecordsetError("La fila no tiene tantos valores como campos")
        self.rows.append(list(row))
        self.statuses.append(status)
        self.originals.append(original)

    def field_names(self):
        return [f.name for f in self.fields]

    def has_pending_changes(self):
        return bool(self.deletions) or any(s != "unchanged" for s in self.statuses)

    def __eq__(self, other):
        return (isinstance(other, Recordset) and self.fields == other.fields
                and self.rows == other.rows and self.statuses == other.statuses)

    def __repr__(self):
        return "Recordset(%r, %d filas)" % (self.field_names(), len(self.rows))


class _Codec:
    def __init__(self, type, flags, max_length, unicode_flag, precision):
        if type not in FORMS:
            raise RecordsetError("Tipo de dato de campo desconocido (%d)" % type)
        _, self.kind, self.size = FORMS[type]
        self.prefix, self.wide, self.precision = 0, False, precision
        if self.kind not in ("str", "wstr", "vtext", "bytes"):
            return
        self.wide = self.kind in ("wstr", "vtext") or (unicode_flag and self.kind == "str")
        unit = 2 if self.wide else 1
        if self.kind == "vtext":
            self.prefix = 4
        elif flags & adFldFixed:
            if max_length == NO_MAXIMUM:
                _fail("un campo de longitud fija no tiene longitud")
            self.size = min(unit * max_length, 0xFFFFFFFF)
        else:
            short = max_length != NO_MAXIMUM and unit * max_length <= 255
            self.prefix = 1 if short else 4


# Windows-1252: bytes 0x80-0x9F as Windows maps them, the five without a
# character standing for the control character of the same number.
_CP1252_HIGH = [0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030,
                0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C,
                0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D,
                0x017E, 0x0178]
_CP1252 = [chr(_CP1252_HIGH[b - 0x80]) if 0x80 <= b < 0xA0 else chr(b) for b in range(256)]
_FROM_CP1252 = {c: b for b, c in enumerate(_CP1252)}


def _to_cp1252(text):
    try:
        return bytes(_FROM_CP1252[c] for c in text)
    except KeyError:
        raise RecordsetError("el texto tiene caracteres que no existen en Windows-1252")


# ------------------------------------------------------------------ writing

def _ole_parts(value):
    if isinstance(value, float):
        value = V.ole_to_date(value)
    if not isinstance(value, datetime.datetime):
        value = datetime.datetime(value.year, value.month, value.day)
    return value


def _decimal_parts(value):
    d = decimal.Decimal(value)
    sign, digits, exponent = d.as_tuple()
    scale = max(0, -exponent)
    number = int("".join(map(str, digits)) or "0") * (10 ** max(0, exponent))
    if scale > 28 or number >> 96:
        raise RecordsetError("valor decimal fuera de rango")
    return scale, sign, number


def _encode_value(out, codec, value):
    kind = codec.kind
    if kind in ("r4", "r8"):
        out += struct.pack("<" + _INTS[kind], float(value))
    elif kind in _INTS:
        size = struct.calcsize(_INTS[kind])
        out += (int(value) & ((1 << (8 * size)) - 1)).to_bytes(size, "little")
    elif kind == "cy":
        out += struct.pack("<q", V.currency_to_int(value))
    elif kind == "date":
        out += struct.pack("<d", value if isinstance(value, float) else V.date_to_ole(value))
    elif kind == "bool":
        out += struct.pack("<H", 0xFFFF if value else 0)
    elif kind == "decimal":
        scale, sign, number = _decimal_parts(value)
        out += struct.pack("<HBBIQ", 0, scale, 0x80 if sign else 0, number >> 64,
                           number & 0xFFFFFFFFFFFFFFFF)
    elif kind == "numeric":
        scale, sign, number = _decimal_parts(value)
        out += struct.pack("<BBBQII", codec.precision, scale, 0 if sign else 1,
                           number & 0xFFFFFFFFFFFFFFFF, number >> 64, 0)
    elif kind == "guid":
        text = str(value)
        try:
            if len(text) != 38 or text[0] != "{" or text[37] != "}" or \
                    [text[i] for i in (9, 14, 19, 24)] != ["-"] * 4:
                raise ValueError
            raw = bytes.fromhex(text[1:37].replace("-", ""))
        except ValueError:
            raise RecordsetError("el identificador no tiene la forma "
                                 "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}")
        out += raw[3::-1] + raw[5:3:-1] + raw[7:5:-1] + raw[8:]
    elif kind in ("dbdate", "dbtime", "dbtimestamp"):
        p = _ole_parts(value)
        if kind != "dbtime":
            out += struct.pack("<HHH", p.year, p.month, p.day)
        if kind != "dbdate":
            out += struct.pack("<HHH", p.hour, p.minute, p.second)
        if kind == "dbtimestamp":
            out += struct.pack("<I", (p.microsecond // 1000) * 1000000)
    elif kind == "str":
        _length_and_bytes(out, codec, _to_cp1252(str(value)), b" ")
    elif kind in ("wstr", "vtext"):
        _length_and_bytes(out, codec, str(value).encode("utf-16-le", "surrogatepass"), b" \0")
    elif kind == "bytes":
        _length_and_bytes(out, codec, bytes(value), b"\0")


def _length_and_bytes(out, codec, data, pad):
    if codec.prefix == 0:
        if len(data) > codec.size:
            raise RecordsetError("el valor es más largo que el tamaño del campo")
        out += data + pad * ((codec.size - len(data)) // len(pad))
        return
    if codec.prefix == 1:
        if len(data) > 255:
            raise RecordsetError("el valor es más largo que el tamaño del campo")
        out.append(len(data))
    else:
        out += struct.pack("<I", len(data))
    out += data


def _sized(out, token, body):
    if len(body) > 0xFFFF:
        raise RecordsetError("la descripción es demasiado larga")
    out.append(token)
    out += struct.pack("<H", len(body)) + body


def _prefixed(text):
    units = text.encode("utf-16-le", "surrogatepass")
    return struct.pack("<H", len(units) // 2) + units


def _present_values(out, codecs, row):
    bits = bytearray(b"\xff" * ((len(codecs) + 7) // 8))
    for i, value in enumerate(row):
        if value is None or value is V.NULL:
            bits[i // 8] &= ~(0x80 >> (i % 8)) & 0xFF
    out += bits
    for codec, value in zip(codecs, row):
        if value is not None and value is not V.NULL:
            _encode_value(out, codec, value)


def _updated_values(out, codecs, row, updated):
    n = (len(codecs) + 7) // 8
    update, force_null = bytearray(n), bytearray(n)
    for i, value in enumerate(row):
        if updated[i]:
            update[i // 8] |= 0x80 >> (i % 8)
            if value is None or value is V.NULL:
                force_null[i // 8] |= 0x80 >> (i % 8)
    out += update + force_null
    for codec, value, flag in zip(codecs, row, updated):
        if flag and value is not None and value is not V.NULL:
            _encode_value(out, codec, value)


def save_adtg(recordset):
    """The tablegram of `recordset`, as bytes."""
    with_table = bool(recordset.base_table) or recordset.has_pending_changes()
    plans = []
    for f in recordset.fields:
        wire_type, kind, _ = FORMS.get(f.type, (None, None, 0))
        if wire_type is None:
            raise RecordsetError("Tipo de dato de campo desconocido (%d)" % f.type)
        flags = (f.attributes | implied_attributes(f.type)) & ATTRIBUTE_FLAGS
        sized = kind in ("str", "wstr", "bytes", "vtext")
        if f.defined_size <= 0:
            max_length = NO_MAXIMUM if sized and not flags & adFldFixed else 0
        else:
            max_length = f.defined_size
        plans.append((f, wire_type, flags, max_length,
                      _Codec(f.type, flags, max_length, False, f.precision)))
    codecs = [p[4] for p in plans]
    out = bytearray(b"\x01\x07TG!\x00\x00\x00\x00")
    _sized(out, T_OPTIONS, RECORDSET_CLASS + b"\x01" + _prefixed("") * 3 + struct.pack("<H", 1))
    rows = len(recordset.rows) + len(recordset.deletions)
    _sized(out, T_RESULT, RESULT_ID + bytes(3) + struct.pack(
        "<HHHHHI", len(plans), len(plans), 0, 1 if with_table else 0, 0, rows))
    context = struct.pack("<H", 1) + ROWSET_PROPERTIES + struct.pack("<H", 2)
    for prop in (0x7F, 0x86):
        context += struct.pack("<IHH", prop, 2, 0xFFFF)
    _sized(out, T_CONTEXT, context)
    if with_table:
        keys = [i + 1 for i, f in enumerate(recordset.fields) if f.attributes & adFldKeyColumn]
        _sized(out, T_TABLE, struct.pack("<H", 1) + _prefixed(recordset.base_table) * 2
               + struct.pack("<HHH", 0, len(plans), len(keys))
               + b"".join(struct.pack("<H", k) for k in keys))
    for ordinal, (f, wire_type, flags, max_length, _) in enumerate(plans, 1):
        presence = HAS_FRIENDLY | HAS_AUTO_INC
        if with_table:
            presence |= HAS_TABLE_ORD | HAS_COLUMN_ORD | HAS_COLUMN_NAME
        body = presence.to_bytes(3, "big") + struct.pack("<H", ordinal) + _prefixed(f.name)
        if with_table:
            body += struct.pack("<HH", 1, ordinal) + _prefixed(f.name)
        body += struct.pack("<HIIIIHH", wire_type, max_length, f.precision, f.scale, flags, 0,
                            0xFFFF)
        _sized(out, T_COLUMN, body)
    for row, status, original in zip(recordset.rows, recordset.statuses, recordset.originals):
        _write_row(out, codecs, recordset, row, status, original)
    for original in recordset.deletions:
        out.append(T_ORIGINAL)
        _present_values(out, codecs, original)
        out.append(T_DELETE)
    out.append(T_DONE)
    return bytes(out)


def _write_row(out, codecs, recordset, row, status, original):
    try:
        if status == "new":
            out.append(T_INSERT)
            _updated_values(out, codecs, row, [v is not None and v is not V.NULL for v in row])
        elif status == "modified":
            updated = [a != b for a, b in zip(row, original)]
            out.append(T_ORIGINAL)
            _present_values(out, codecs, original if any(updated) else row)
            if any(updated):
                out.append(T_CHANGE)
                _updated_values(out, codecs, row, updated)
        else:
            out.append(T_ORIGINAL)
            _present_values(out, codecs, row)
    except (RecordsetError, ValueError, TypeError, OverflowError, struct.error) as error:
        for field, codec, value in zip(recordset.fields, codecs, row):
            if value is None or value is V.NULL:
                continue
            try:
                _encode_value(bytearray(), codec, value)
            except (RecordsetError, ValueError, TypeError, OverflowError, struct.error) as e:
                raise RecordsetError("No se puede guardar el valor del campo (%s): %s"
                                     % (field.name, e))
        raise RecordsetError("No se puede guardar el conjunto de registros: %s" % error)


# ------------------------------------------------------------------ reading

class _Reader:
    def __init__(self, data, big=False):
        self.data, self.pos, self.big = data, 0, big

    def remaining(self):
        return len(self.data) - self.pos

    def take(self, n, what):
        if n > self.remaining():
            _fail("faltan datos en " + what)
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def num(self, code, what):
        size = struct.calcsize(code)
        return struct.unpack((">" if self.big else "<") + code, self.take(size, what))[0]

    def peek(self, what):
        if not self.remaining():
            _fail("faltan datos en " + what)
        return self.data[self.pos]

    def units(self, count, what):
        return self.take(count * 2, what).decode("utf-16-be" if self.big else "utf-16-le",
                                                  "surrogatepass")

    def prefixed(self, what):
        return self.units(self.num("H", what), what)

    def sub(self, n, what):
        return _Reader(self.take(n, what), self.big)


def _type_of_wire(dbtype, flags, name):
    pick = lambda var, fix, lng: lng if flags & adFldLong else (fix if flags & adFldFixed else var)
    if dbtype == 0x80:
        return pick(adVarBinary, adBinary, adLongVarBinary)
    if dbtype == 0x81:
        return pick(adVarChar, adChar, adLongVarChar)
    if dbtype == 0x82:
        return pick(adVarWChar, adWChar, adLongVarWChar)
    if dbtype == 0x88:
        _fail("los conjuntos de registros jerárquicos no se admiten (campo %s)" % name)
    for type, (wire_type, _, _) in FORMS.items():
        if wire_type == dbtype:
            return type
    _fail("tipo de dato no admitido (0x%04X) del campo (%s)" % (dbtype, name))


def _read_column(r, ordinal, unicode_flag):
    what = "la descripción de un campo"
    c = r.sub(r.num("H", what), what)
    presence = int.from_bytes(c.take(3, what), "big")
    if c.num("H", what) != ordinal:
        _fail("los números de los campos no son correlativos")
    name = c.prefixed(what) if presence & HAS_FRIENDLY else ""
    if presence & HAS_TABLE_ORD:
        c.num("H", what)
    if presence & HAS_COLUMN_ORD:
        c.num("H", what)
    if presence & HAS_COLUMN_NAME:
        base = c.prefixed(what)
        name = name or base
    if not name:
        _fail("el campo %d no tiene nombre" % ordinal)
    dbtype, max_length, precision, scale, flags = (c.num("H", what), c.num("I", what),
                                                   c.num("I", what), c.num("i", what),
                                                   c.num("I", what))
    if flags & FLAG_IS_CHAPTER:
        _fail("los conjuntos de registros jerárquicos no se admiten (campo %s)" % name)
    if presence & HAS_CATALOG:
        c.prefixed(what)
    if presence & HAS_SCHEMA:
        c.prefixed(what)
    for bit, size in ((HAS_COLLATING, 4), (HAS_COMPUTE, 4), (HAS_DT_PRECISION, 4),
                      (HAS_DEFAULT, 16), (HAS_AUTO_INC, 2), (HAS_CASE, 2), (HAS_MULTI, 2)):
        if presence & bit:
            c.take(size, what)
    if presence & HAS_SEARCHABLE:
        after = 2 + (2 if presence & HAS_UNIQUE else 0) + (4 if presence & HAS_OCTET else 0)
        narrow = not presence & HAS_CALC and c.remaining() == after + 2
        c.take(2 if narrow else 4, what)
    if presence & HAS_UNIQUE:
        c.take(2, what)
    if presence & HAS_OCTET:
        c.take(4, what)
    c.num("H", what)  # visible
    type = _type_of_wire(dbtype, flags, name)
    field = Field(name, type, 0 if max_length == NO_MAXIMUM else min(max_length, 0x7FFFFFFF),
                  precision if precision <= 0xFF else 0, scale if 0 <= scale <= 0xFF else 0,
                  flags & ATTRIBUTE_FLAGS)
    return field, _Codec(type, flags, max_length, unicode_flag, field.precision)


def _length(r, codec):
    if codec.prefix == 0:
        return codec.size
    n = r.num("B", "un valor") if codec.prefix == 1 else r.num("I", "un valor")
    if n > r.remaining():
        _fail("faltan datos en un valor")
    return n


def _date(year, month, day, hour=0, minute=0, second=0, ms=0):
    try:
        return datetime.datetime(year, month, day, hour, minute, second, ms * 1000)
    except ValueError:
        raise RecordsetError("fecha no válida")


def _read_value(r, codec):
    what, kind = "un valor", codec.kind
    if kind in _INTS:
        return r.num(_INTS[kind], what)
    if kind == "cy":
        return V.int_to_currency(r.num("q", what))
    if kind == "date":
        number = r.num("d", what)
        try:
            return V.ole_to_date(number)
        except (ValueError, OverflowError):
            raise RecordsetError("fecha fuera de rango")
    if kind == "bool":
        return r.num("H", what) != 0
    if kind == "decimal":
        r.num("H", what)
        scale, sign, hi, low, mid = (r.num("B", what), r.num("B", what), r.num("I", what),
                                     r.num("I", what), r.num("I", what))
        if scale > 28:
            _fail("escala decimal fuera de rango")
        return _make_decimal(sign & 0x80, (hi << 64) | (mid << 32) | low, scale)
    if kind == "numeric":
        r.num("B", what)
        scale, positive, low, mid, hi, top = (r.num("B", what), r.num("B", what), r.num("I", what),
                                              r.num("I", what), r.num("I", what), r.num("I", what))
        if top != 0 or scale > 28:
            _fail("valor numérico fuera de rango")
        return _make_decimal(positive == 0, (hi << 64) | (mid << 32) | low, scale)
    if kind == "guid":
        data1, data2, data3 = r.num("I", what), r.num("H", what), r.num("H", what)
        rest = r.take(8, what).hex().upper()
        return "{%08X-%04X-%04X-%s-%s}" % (data1, data2, data3, rest[:4], rest[4:])
    if kind == "dbdate":
        return _date(*(r.num("h", what), r.num("H", what), r.num("H", what)))
    if kind == "dbtime":
        return _date(1899, 12, 30, r.num("H", what), r.num("H", what), r.num("H", what))
    if kind == "dbtimestamp":
        parts = [r.num("h", what)] + [r.num("H", what) for _ in range(5)]
        return _date(*parts, r.num("I", what) // 1000000)
    n = _length(r, codec)
    data = r.take(n, what)
    if kind == "str" and not codec.wide:
        return "".join(_CP1252[b] for b in data)
    if kind in ("str", "wstr", "vtext"):
        if n % 2:
            _fail("un texto de longitud impar")
        return data.decode("utf-16-be" if r.big else "utf-16-le", "surrogatepass")
    return bytes(data)


def _make_decimal(negative, number, scale):
    return decimal.Decimal((1 if negative else 0, tuple(int(d) for d in str(number)), -scale))


def open_adtg(data):
    """The Recordset of a tablegram."""
    data = bytes(data)
    if len(data) < 5 or data[0] != T_HEADER or data[2:5] != b"TG!":
        _fail("no es un tablegrama ADTG")
    r = _Reader(data)
    r.take(1, "la cabecera")
    size = r.num("B", "la cabecera")
    header = r.sub(size, "la cabecera")
    if size < 7:
        _fail("no es un tablegrama ADTG")
    header.take(5, "la cabecera")
    order, unicode_flag = header.num("B", "la cabecera"), header.num("B", "la cabecera")
    if order not in (0, 1):
        _fail("orden de bytes desconocido (%d)" % order)
    if unicode_flag > 1:
        _fail("indicador Unicode desconocido (%d)" % unicode_flag)
    r.big = order == 1
    if r.num("B", "las opciones") != T_OPTIONS:
        _fail("faltan las opciones del tablegrama")
    r.take(r.num("H", "las opciones"), "las opciones")
    what = "la descripción del resultado"
    if r.num("B", what) != T_RESULT:
        _fail("falta la descripción del resultado")
    d = r.sub(r.num("H", what), what)
    d.take(19, what)
    d.num("H", what)
    total = d.num("H", what)
    d.take(6, what)
    d.num("I", what)
    if r.remaining() and r.peek("el contexto") == T_CONTEXT:
        r.take(1, "el contexto")
        r.take(r.num("H", "el contexto"), "el contexto")
    recordset, codecs, table_seen = Recordset(), [], False
    while True:
        token = r.peek("la descripción de los campos")
        if token == T_TABLE:
            r.take(1, "la descripción de la tabla")
            t = r.sub(r.num("H", "la descripción de la tabla"), "la descripción de la tabla")
            t.num("H", "la descripción de la tabla")
            original = t.prefixed("la descripción de la tabla")
            update = t.prefixed("la descripción de la tabla")
            if not table_seen:
                recordset.base_table = update or original
            table_seen = True
        elif token == T_COLUMN:
            r.take(1, "la descripción de un campo")
            field, codec = _read_column(r, len(codecs) + 1, unicode_flag == 1)
            if any(f.name.upper() == field.name.upper() for f in recordset.fields):
                _fail("el campo %s está repetido" % field.name)
            recordset.fields.append(field)
            codecs.append(codec)
        elif token == T_RESULT:
            _fail("los conjuntos de registros jerárquicos no se admiten")
        else:
            break
    if not codecs:
        _fail("el tablegrama no tiene campos")
    if len(codecs) != total:
        _fail("el número de campos no coincide con la descripción del resultado")
    _read_rows(r, codecs, recordset)
    return recordset


def _read_rows(r, codecs, recordset):
    n = (len(codecs) + 7) // 8
    bit = lambda bits, i: bits[i // 8] & (0x80 >> (i % 8))

    def original():
        bits = r.take(n, "una fila")
        return [_read_value(r, c) if bit(bits, i) else None for i, c in enumerate(codecs)]

    def updated(base):
        update, force_null = r.take(n, "una fila"), r.take(n, "una fila")
        for i, c in enumerate(codecs):
            if bit(force_null, i):
                base[i] = None
            elif bit(update, i):
                base[i] = _read_value(r, c)
        return base

    while True:
        token = r.num("B", "las filas (falta la marca de fin)")
        if token == T_DONE:
            return
        if token >= 0x80:
            _fail("los conjuntos de registros jerárquicos no se admiten")
        if token == T_INSERT:
            recordset.append_row(updated([None] * len(codecs)), "new")
            continue
        if token != T_ORIGINAL:
            _fail("operación de fila desconocida (0x%04X)" % token)
        first = original()
        following = r.data[r.pos] if r.remaining() else T_DONE
        if following == T_CHANGE:
            r.take(1, "las filas")
            values = updated(list(first))
            if values == first:
                recordset.append_row(first)
            else:
                recordset.append_row(values, "modified", first)
        elif following == T_DELETE:
            r.take(1, "las filas")
            recordset.deletions.append(first)
        else:
            recordset.append_row(first)
