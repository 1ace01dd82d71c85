"""Blocks and values of the socket message protocol, with the extensions of
the local channel (records, and the flag that marks an object of the
receiving side).

A block is an 8-byte header and its payload:

  offset 0  4 bytes LE  signature: 0xDA00 | action (request) or 0xDB00 |
                        action (reply); bits 16-31 are ignored on receipt
  offset 4  4 bytes LE  payload length (signed, header excluded)
  offset 8  ...         values, each a 4-byte LE type word and its body

Every count and length read is checked against the bytes that remain before
anything is made from it; bad input raises ProtocolError ("Invalid data
packet") or AutomationError "Unsupported variant type: XXXX".
"""

import datetime
import decimal
import struct

from . import values as V
from .errors import AutomationError, ProtocolError, E_FAIL

REQUEST, REPLY, SIGNATURE_MASK = 0xDA00, 0xDB00, 0xFF00
ACTION_ERROR, ACTION_INVOKE, ACTION_GET_IDS = 0x01, 0x02, 0x03
ACTION_CREATE, ACTION_FREE = 0x04, 0x05
HEADER_SIZE = 8
MAX_BLOCK_SIZE = 64 * 1024 * 1024
MAX_DEPTH = 16
OWN_OBJECT_FLAG = 0x8000
NIL_RECORDSET = b"NIL_Velmo_Recordset:"

# Raw sizes by variant type 0..19 (0: no raw body) and their struct codes.
RAW_SIZE = (0, 0, 2, 4, 4, 8, 8, 8, 0, 0, 4, 2, 0, 0, 0, 0, 1, 1, 2, 4)
_RAW_FORMAT = {V.VT_I2: "<h", V.VT_I4: "<i", V.VT_R4: "<f", V.VT_R8: "<d", V.VT_CY: "<q",
               V.VT_DATE: "<d", V.VT_ERROR: "<i", V.VT_BOOL: "<H", V.VT_I1: "<b",
               V.VT_UI1: "<B", V.VT_UI2: "<H", V.VT_UI4: "<I"}


def is_raw_type(vt):
    return V.VT_I2 <= vt <= V.VT_DATE or vt in (V.VT_ERROR, V.VT_BOOL) or V.VT_I1 <= vt <= V.VT_UI4


def is_block_element(vt):
    return is_raw_type(vt) and vt != V.VT_ERROR


def is_array_element(vt):
    return is_raw_type(vt) or vt in (V.VT_BSTR, V.VT_DISPATCH, V.VT_VARIANT)


def unsupported(type_word):
    return AutomationError(E_FAIL, "Unsupported variant type: %04X" % type_word)


def check_signature(signature):
    if signature & SIGNATURE_MASK not in (REQUEST, REPLY):
        raise ProtocolError()


def frame(signature, payload):
    """The bytes of a block."""
    return struct.pack("<Ii", signature, len(payload)) + bytes(payload)


def parse_header(header):
    """(signature, payload length) of an 8-byte header; checks both."""
    signature, length = struct.unpack("<Ii", header)
    check_signature(signature)
    if length < 0 or length > MAX_BLOCK_SIZE:
        raise ProtocolError()
    return signature, length


class ObjectHooks:
    """What the codec asks of the connection about objects."""

    def write_object(self, obj):
        """(type word, index) for an object handed to the peer."""
        raise AutomationError(E_FAIL, "Esta conexión no admite pasar objetos locales (%s)"
                              % type(obj).__name__)

    def make_proxy(self, index):
        raise ProtocolError()

    def local_object(self, index):
        raise AutomationError(E_FAIL, "No existe el objeto %d en esta conexión" % index)


class Writer:
    def __init__(self, hooks=None):
        self.out = bytearray()
        self.hooks = hooks or ObjectHooks()

    def word(self, value):
        self.out += struct.pack("<I", value & 0xFFFFFFFF)

    def text_body(self, text):
        units = text.encode("utf-16-le", "surrogatepass")
        self.word(len(units) // 2)
        self.out += units

    def value(self, value, depth=0):
        """Appends `value` (a Python value, Variant or ByRef)."""
        if depth > MAX_DEPTH:
            raise AutomationError(E_FAIL, "Valor demasiado anidado para enviarlo")
        if isinstance(value, V.ByRef):
            self.word(V.VT_BYREF)
            return self.value(value.value, depth + 1)
        if isinstance(value, V.Variant):
            return self.typed(value.vt, value.value, depth)
        return self.typed(*self.natural_type(value), depth)

    @staticmethod
    def natural_type(value):
        if value is None:
            return V.VT_EMPTY, None
        if value is V.NULL:
            return V.VT_NULL, None
        if isinstance(value, bool):
            return V.VT_BOOL, value
        if isinstance(value, int):
            return V.VT_I4, value
        if isinstance(value, float):
            return V.VT_R8, value
        if isinstance(value, decimal.Decimal):
            return V.VT_CY, value
        if isinstance(value, (datetime.datetime, datetime.date)):
            return V.VT_DATE, value
        if isinstance(value, str):
            return V.VT_BSTR, value
        if isinstance(value, (bytes, bytearray)):
            return V.VT_ARRAY | V.VT_UI1, value
        if isinstance(value, V.Array):
            return V.VT_ARRAY | value.vt, value
        if isinstance(value, (list, tuple)):
            return V.VT_ARRAY | V.VT_VARIANT, value
        if isinstance(value, V.Record):
            return V.VT_RECORD, value
        return V.VT_DISPATCH, value  # a proxy, a Recordset, or refused as an object

    def typed(self, vt, value, depth):
        if vt & V.VT_ARRAY:
            return self.array(vt, value, depth)
        if vt in (V.VT_EMPTY, V.VT_NULL):
            return self.word(vt)
        if vt == V.VT_BSTR:
            self.word(vt)
            return self.text_body(str(value))
        if vt == V.VT_DISPATCH:
            return self.object(value)
        if vt == V.VT_RECORD:
            return self.record(value, depth)
        if vt < 20 and is_raw_type(vt):
            self.word(vt)
            return self.raw(vt, value)
        raise unsupported(vt)

    def raw(self, vt, value):
        if vt == V.VT_CY:
            number = V.currency_to_int(value)
        elif vt == V.VT_DATE:
            number = value if isinstance(value, float) else V.date_to_ole(value)
        elif vt == V.VT_BOOL:
            number = 0xFFFF if value else 0
        elif vt in (V.VT_R4, V.VT_R8):
            number = float(value)
        else:
            number = int(value)
        try:
            self.out += struct.pack(_RAW_FORMAT[vt], number)
        except struct.error:
            raise AutomationError(E_FAIL, "Valor fuera del rango de su tipo (%d): %r" % (vt, value))

    def object(self, obj):
        from .adtg import Recordset, save_adtg
        if obj is None:
            return self.bytes_value(NIL_RECORDSET)
        if isinstance(obj, Recordset):
            return self.bytes_value(save_adtg(obj))
        word, index = self.hooks.write_object(obj)
        self.word(word)
        self.word(4)
        self.word(index)

    def bytes_value(self, data):
        self.word(V.VT_DISPATCH)
        self.word(len(data))
        self.out += data

    def record(self, record, depth):
        self.word(V.VT_RECORD)
        self.text_body(record.type_name)
        self.word(len(record.fields))
        for name, field in record.fields:
            self.text_body(name)
            self.value(field, depth + 1)

    def array(self, word, items, depth):
        element = word & V.VT_TYPEMASK
        if not is_array_element(element):
            raise unsupported(word)
        if element == V.VT_UI1 and isinstance(items, (bytes, bytearray)):
            shape, flat = [len(items)], list(items)
        else:
            shape, flat = _shape_of(items)
        low = getattr(items, "lower_bounds", None) or [0] * len(shape)
        if len(low) != len(shape):
            raise AutomationError(E_FAIL, "Matriz irregular: no se puede enviar")
        self.word(word)
        self.word(len(shape))
        for bound in low:
            self.word(bound)
        for bound, count in zip(low, shape):
            self.word(bound + count - 1)
        if is_block_element(element):
            # One raw block, first dimension fastest, as the elements lie in memory.
            self.word(RAW_SIZE[element] * len(flat))
            for item in _first_fastest(flat, shape):
                self.raw(element, item)
            return
        for item in flat:  # last dimension fastest
            if element == V.VT_VARIANT:
                self.value(item, depth + 1)
            else:
                self.typed(element, item, depth + 1)


def _shape_of(items):
    """The dimensions of nested lists and their elements, last index fastest."""
    shape = []
    level = items
    while isinstance(level, (list, tuple)):
        shape.append(len(level))
        if not level:
            break
        level = level[0]
    flat = []

    def walk(node, dim):
        if dim == len(shape):
            flat.append(node)
            return
        if not isinstance(node, (list, tuple)) or len(node) != shape[dim]:
            raise AutomationError(E_FAIL, "Matriz irregular: no se puede enviar")
        for child in node:
            walk(child, dim + 1)

    walk(items, 0)
    return shape, flat


def _first_fastest(flat, shape):
    """Reorders elements given last-dimension-fastest into first-fastest."""
    if len(shape) < 2:
        return flat
    out = [None] * len(flat)
    strides_last = [1] * len(shape)
    for d in range(len(shape) - 2, -1, -1):
        strides_last[d] = strides_last[d + 1] * shape[d + 1]
    strides_first = [1] * len(shape)
    for d in range(1, len(shape)):
        strides_first[d] = strides_first[d - 1] * shape[d - 1]
    for n in range(len(flat)):
        rest, offset = n, 0
        for d in range(len(shape)):
            index = (rest // strides_first[d]) % shape[d]
            offset += index * strides_last[d]
        out[n] = flat[offset]
    return out


def _nest(flat, shape):
    """Nested lists of `flat` (last dimension fastest)."""
    if len(shape) == 1:
        return list(flat)
    size = len(flat) // shape[0] if shape[0] else 0
    return [_nest(flat[i * size:(i + 1) * size], shape[1:]) for i in range(shape[0])]


class ReadResult:
    __slots__ = ("value", "by_ref", "by_ref_variant", "type")

    def __init__(self, value, by_ref=False, by_ref_variant=False, type_word=0):
        self.value, self.by_ref, self.by_ref_variant, self.type = value, by_ref, by_ref_variant, type_word


class Reader:
    def __init__(self, payload, hooks=None):
        self.data = bytes(payload)
        self.pos = 0
        self.hooks = hooks or ObjectHooks()

    def remaining(self):
        return len(self.data) - self.pos

    def take(self, count):
        if count < 0 or count > self.remaining():
            raise ProtocolError()
        chunk = self.data[self.pos:self.pos + count]
        self.pos += count
        return chunk

    def word(self):
        return struct.unpack("<I", self.take(4))[0]

    def int(self):
        return struct.unpack("<i", self.take(4))[0]

    def text_body(self):
        count = self.int()
        if count < 0 or count * 2 > self.remaining():
            raise ProtocolError()
        return self.take(count * 2).decode("utf-16-le", "surrogatepass")

    def value(self, depth=0):
        """A ReadResult for the next value."""
        if depth > MAX_DEPTH:
            raise ProtocolError()
        word = self.word()
        if word == V.VT_BYREF:
            inner = self.value(depth + 1)
            if inner.by_ref:
                raise ProtocolError()
            return ReadResult(inner.value, True, True, inner.type)
        by_ref = False
        if word & V.VT_BYREF:
            base = word & ~V.VT_BYREF
            if base in (V.VT_DISPATCH, V.VT_VARIANT) or base > (V.VT_ARRAY | V.VT_TYPEMASK):
                raise unsupported(word)
            by_ref, word_sent, word = True, word, base
        else:
            word_sent = word
        return ReadResult(self.body(word, word_sent, depth), by_ref, False, word)

    def body(self, word, as_sent, depth):
        if word & V.VT_ARRAY:
            return self.array(word, as_sent, depth)
        if word == OWN_OBJECT_FLAG | V.VT_DISPATCH:
            if self.int() != 4:
                raise ProtocolError()
            return self.hooks.local_object(self.int())
        if word == V.VT_RECORD:
            return self.record(depth)
        if word > V.VT_TYPEMASK:
            raise unsupported(as_sent)
        if word == V.VT_EMPTY:
            return None
        if word == V.VT_NULL:
            return V.NULL
        if word == V.VT_BSTR:
            return self.text_body()
        if word == V.VT_DISPATCH:
            return self.object()
        if word < 20 and is_raw_type(word):
            return self.raw(word)
        raise unsupported(as_sent)

    def raw(self, vt):
        number = struct.unpack(_RAW_FORMAT[vt], self.take(RAW_SIZE[vt]))[0]
        if vt == V.VT_BOOL:
            return number != 0
        if vt == V.VT_CY:
            return V.int_to_currency(number)
        if vt == V.VT_DATE:
            try:
                return V.ole_to_date(number)
            except (ValueError, OverflowError):
                return V.Variant(V.VT_DATE, number)
        if vt == V.VT_ERROR:
            return V.Variant(V.VT_ERROR, number)
        return number

    def object(self):
        from .adtg import open_adtg
        length = self.int()
        if length < 0:
            raise ProtocolError()
        if length <= 4:
            return self.hooks.make_proxy(self.int())
        data = self.take(length)
        if data == NIL_RECORDSET:
            return None
        try:
            return open_adtg(data)
        except Exception as error:  # the tablegram's own error, as the server would see it
            raise AutomationError(E_FAIL, str(error))

    def record(self, depth):
        record = V.Record(self.text_body())
        count = self.int()
        if count < 0 or count * 8 > self.remaining():
            raise ProtocolError()
        for _ in range(count):
            name = self.text_body()
            field = self.value(depth + 1)
            if field.by_ref:
                raise ProtocolError()
            record[name] = field.value
        return record

    def array(self, word, as_sent, depth):
        element = word & ~V.VT_ARRAY
        if element > V.VT_TYPEMASK or not is_array_element(element):
            raise unsupported(as_sent)
        dims = self.int()
        if dims <= 0 or dims * 8 > self.remaining():
            raise ProtocolError()
        low = [self.int() for _ in range(dims)]
        high = [self.int() for _ in range(dims)]
        raw_block = is_block_element(element)
        limit = self.remaining() if raw_block else self.remaining() // 4
        shape, total = [], 1
        for lo, hi in zip(low, high):
            count = hi - lo + 1
            if count < 0 or count > limit:
                raise ProtocolError()
            total *= count
            if total > limit:
                raise ProtocolError()
            shape.append(count)
        if raw_block:
            size = self.word()
            if size != total * RAW_SIZE[element] or size > self.remaining():
                raise ProtocolError()
            if element == V.VT_UI1 and dims == 1 and low[0] == 0:
                return self.take(size)
            stored = [self.raw(element) for _ in range(total)]
            return V.Array(_nest(_last_fastest(stored, shape), shape), element, low)
        items = []
        for _ in range(total):
            item = self.value(depth + 1)
            if item.by_ref:
                raise ProtocolError()
            if element != V.VT_VARIANT and item.type != element:
                raise ProtocolError()
            items.append(item.value)
        return V.Array(_nest(items, shape), element, low)


def _last_fastest(stored, shape):
    """Reorders elements stored first-dimension-fastest into last-fastest."""
    if len(shape) < 2:
        return stored
    out = [None] * len(stored)
    reordered = _first_fastest(list(range(len(stored))), shape)
    for n, offset in enumerate(reordered):
        out[offset] = stored[n]
    return out
