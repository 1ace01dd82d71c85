"""Values of the automation channel and their Python forms.

  wire type            Python
  0 empty              None
  1 null               NULL (the singleton ovauto.NULL)
  2, 3, 16-19 ints     int            (int is sent as 3, a 4-byte integer)
  4, 5 floats          float          (float is sent as 5, a double)
  6 currency           decimal.Decimal (a Decimal is sent as currency)
  7 date               datetime.datetime (sent as an OLE date)
  8 string            str
  10 error             Variant(VT_ERROR, code)
  11 boolean           bool
  9 object             a proxy (Dispatch), a Recordset (by value), or None
                       for the nil object
  0x24 record          Record
  arrays               Array, a list with its element type and lower
                       bounds (nested lists for several dimensions); bytes
                       for a one-dimensional byte array from 0

Variant(vt, value) sends a value as a type of the caller's choice (for
example Variant(VT_I2, 5)).
"""

import datetime
import decimal

VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_R4, VT_R8, VT_CY, VT_DATE = 0, 1, 2, 3, 4, 5, 6, 7
VT_BSTR, VT_DISPATCH, VT_ERROR, VT_BOOL, VT_VARIANT = 8, 9, 10, 11, 12
VT_I1, VT_UI1, VT_UI2, VT_UI4 = 16, 17, 18, 19
VT_RECORD = 0x24
VT_TYPEMASK = 0x0FFF
VT_ARRAY = 0x2000
VT_BYREF = 0x4000


class _Null:
    """The database Null (variant type 1)."""

    _instance = None

    def __new__(cls):
        if cls._instance is None:
            cls._instance = super().__new__(cls)
        return cls._instance

    def __repr__(self):
        return "NULL"

    def __bool__(self):
        return False


NULL = _Null()


class Variant:
    """A value with the variant type it travels as."""

    __slots__ = ("vt", "value")

    def __init__(self, vt, value):
        self.vt = vt
        self.value = value

    def __eq__(self, other):
        return isinstance(other, Variant) and (self.vt, self.value) == (other.vt, other.value)

    def __repr__(self):
        return "Variant(%d, %r)" % (self.vt, self.value)


class ByRef:
    """An argument passed by reference. After the call `value` holds what the
    server left in it; the call also returns it (see Dispatch)."""

    __slots__ = ("value",)

    def __init__(self, value=None):
        self.value = value

    def __repr__(self):
        return "ByRef(%r)" % (self.value,)


class Array(list):
    """An array as it travels: a list of its elements (nested lists, first
    index outermost, for several dimensions), the element type `vt` and the
    lower bound of each dimension. Arrays arrive as Array (a one-dimensional
    byte array from 0 as bytes); a plain list is sent as an array of
    variants from 0."""

    def __init__(self, items=(), vt=None, lower_bounds=None):
        super().__init__(items)
        self.vt = VT_VARIANT if vt is None else vt
        self.lower_bounds = list(lower_bounds) if lower_bounds is not None else None

    def __repr__(self):
        return "Array(%s, vt=%d, lower_bounds=%r)" % (list.__repr__(self), self.vt,
                                                     self.lower_bounds)


class Record:
    """A structured value of named fields, by value (the local channel's
    records). Fields keep their order; names are found without case."""

    def __init__(self, type_name="", fields=None):
        self.type_name = type_name
        self.fields = []
        for name, value in (fields or {}).items():
            self[name] = value

    def _index(self, name):
        upper = name.upper()
        for i, (field, _) in enumerate(self.fields):
            if field.upper() == upper:
                return i
        return -1

    def __getitem__(self, name):
        i = self._index(name)
        if i < 0:
            raise KeyError(name)
        return self.fields[i][1]

    def __setitem__(self, name, value):
        i = self._index(name)
        if i < 0:
            self.fields.append((name, value))
        else:
            self.fields[i] = (self.fields[i][0], value)

    def __eq__(self, other):
        return (isinstance(other, Record) and self.type_name == other.type_name
                and self.fields == other.fields)

    def __repr__(self):
        return "Record(%r, %r)" % (self.type_name, dict(self.fields))


# OLE dates: days since 1899-12-30; the fraction is the time of day, also
# for days before the epoch (so -1.25 is 1899-12-29 06:00).
_OLE_EPOCH = datetime.datetime(1899, 12, 30)
_MS_PER_DAY = 86400000


def date_to_ole(value):
    if isinstance(value, datetime.datetime):
        moment = value
    else:
        moment = datetime.datetime(value.year, value.month, value.day)
    delta = moment.replace(tzinfo=None) - _OLE_EPOCH
    ms = delta.days * _MS_PER_DAY + delta.seconds * 1000 + delta.microseconds // 1000
    days, rest = divmod(ms, _MS_PER_DAY)
    fraction = rest / _MS_PER_DAY
    return days + fraction if days >= 0 else days - fraction


def ole_to_date(value):
    if value != value or abs(value) > 2958466:
        raise ValueError("Fecha fuera de rango: %r" % value)
    days = int(value)  # toward zero
    fraction = abs(value - days)
    ms = round(fraction * _MS_PER_DAY)
    return _OLE_EPOCH + datetime.timedelta(days=days, milliseconds=ms)


CURRENCY_SCALE = 10000


def currency_to_int(value):
    scaled = (decimal.Decimal(value) * CURRENCY_SCALE).to_integral_value(decimal.ROUND_HALF_EVEN)
    number = int(scaled)
    if not -(1 << 63) <= number < (1 << 63):
        raise OverflowError("Moneda fuera de rango: %s" % value)
    return number


def int_to_currency(number):
    return decimal.Decimal(number) / CURRENCY_SCALE
