/*
 * Saves a Recordset as an ADTG tablegram and opens one back into a Recordset. Saving first turns
 * each field into a ColumnPlan (wire type, flags, maximum length and a Codec that fixes how its
 * values lie). It then writes the header, the result descriptor, an optional table descriptor and
 * the column descriptors. Each visible row follows as the row operation its pending status asks
 * for, then the pending deletions, then the Done token. Opening walks the same sections with a
 * bounds-checked Reader whose byte order comes from the header, turns column descriptors into
 * fields, and feeds each row operation to AppendRowFrom, AppendPendingRow or AppendPendingDeletion
 * before moving to the first row; every malformed input ends in Fail.
 */
#include "platform/data/recordset_adtg.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>

#include "platform/text.h"

namespace orvex {

namespace {

// ---------------------------------------------------------------- constants

constexpr uint8_t kTokenHeader = 0x01;
// Row operations as ReadRows takes them: an original row (0x07) may be followed at once by a
// change (0x0A) or a delete (0x0C) token that applies to it, an insert (0x0D) stands alone, and
// Done (0x0F) ends the rows.
constexpr uint8_t kTokenHandlerOptions = 0x02;
constexpr uint8_t kTokenResultDescriptor = 0x03;
constexpr uint8_t kTokenTableDescriptor = 0x05;
constexpr uint8_t kTokenColumnDescriptor = 0x06;
constexpr uint8_t kTokenOriginalRow = 0x07;
constexpr uint8_t kTokenChangeRow = 0x0A;
constexpr uint8_t kTokenDeleteRow = 0x0C;
constexpr uint8_t kTokenInsertRow = 0x0D;
constexpr uint8_t kTokenDone = 0x0F;
constexpr uint8_t kTokenResultContext = 0x10;
// Tokens from 0x80 on belong to child recordsets of a hierarchy.
constexpr uint8_t kFirstChildToken = 0x80;

// LooksLikeAdtg compares these three bytes at offsets 2 to 4, after the header token and the
// header's size byte.
constexpr std::string_view kSignature = "TG!";
// Signature, version, byte order and Unicode flag.
constexpr uint8_t kHeaderSize = 7;
// The byte-order byte of the header: with kBigEndian the Reader reads every later integer most
// significant byte first; the writer always writes little-endian.
constexpr uint8_t kLittleEndian = 0x00;
constexpr uint8_t kBigEndian = 0x01;
// Written into the handler options; the reader skips the options section as a whole, so none of
// these values is checked on opening.
constexpr uint8_t kUpdateColumnsOnly = 0x01;
constexpr uint16_t kFetchSynchronously = 0x0001;
// Identifier, info, cursor, normalisation, five counts and the row count.
constexpr uint16_t kResultDescriptorSize = 33;

// The class of the object that holds a tablegram's recordsets, which the
// handler options name, and the identifier Windows gives a result.
constexpr uint8_t kRecordsetClass[16] = {0xB6, 0x92, 0xF2, 0x3F, 0x04, 0xB2, 0xCF, 0x11,
                                         0x8D, 0x23, 0x00, 0xAA, 0x00, 0x5F, 0xFE, 0x58};
// Written as it stands at the start of the result descriptor; ReadResultDescriptor skips these 16
// bytes without comparing them.
constexpr uint8_t kResultId[16] = {0xD2, 0xAD, 0x63, 0xF6, 0x02, 0xEB, 0xCF, 0x11,
                                   0xB0, 0xE3, 0x00, 0xAA, 0x00, 0x3F, 0x00, 0x0F};
// The rowset property set, with the two properties that let the receiver
// change the rows and send the changes back.
constexpr uint8_t kRowsetPropertySet[16] = {0xBE, 0x22, 0xB5, 0xC8, 0xF3, 0x5C, 0xCE, 0x11,
                                            0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D};
// Each is written with a two-byte boolean value of true inside the result context; the reader
// skips the context without reading them.
constexpr uint32_t kPropRowsetChange = 0x7F;
constexpr uint32_t kPropRowsetUpdate = 0x86;
// kVariantTrue, all sixteen bits set, serves as true for these properties, for Bool values and for
// the column descriptor's visible flag.
constexpr uint16_t kBooleanSize = 2;
constexpr uint16_t kVariantTrue = 0xFFFF;

// Which optional fields a column descriptor carries (three bytes, the first
// one the most significant, as the example tablegram of a server shows).
constexpr uint32_t kHasFriendlyName = 0x800000;
constexpr uint32_t kHasBaseTableOrdinal = 0x400000;
constexpr uint32_t kHasBaseColumnOrdinal = 0x200000;
constexpr uint32_t kHasBaseColumnName = 0x100000;
// The writer never sets the bits from here on except kHasAutoIncrement; SkipOptionalColumnFields
// reads them only to step over the fields they announce, in this order.
constexpr uint32_t kHasBaseCatalogName = 0x020000;
constexpr uint32_t kHasBaseSchemaName = 0x010000;
constexpr uint32_t kHasCollatingSequence = 0x008000;
constexpr uint32_t kHasComputeMode = 0x004000;
constexpr uint32_t kHasDateTimePrecision = 0x002000;
constexpr uint32_t kHasDefaultValue = 0x001000;
constexpr uint32_t kHasAutoIncrement = 0x000100;
constexpr uint32_t kHasCaseSensitive = 0x000080;
constexpr uint32_t kHasMultivalued = 0x000040;
constexpr uint32_t kHasSearchable = 0x000020;
constexpr uint32_t kHasUnique = 0x000010;
constexpr uint32_t kHasOctetLength = 0x000008;
constexpr uint32_t kHasCalculationInfo = 0x000004;
// Bytes of the default-value field, which SkipOptionalColumnFields passes over without reading its
// contents.
constexpr size_t kDefaultValueSize = 16;

// Column flags: the field attribute bits keep the same numbers; these two
// mark columns of a hierarchy, which a flat recordset cannot hold.
constexpr uint32_t kFlagIsChapter = 0x2000;
// Only these wire flag bits become field attributes and only these go back out; any other bit is
// dropped in both directions.
constexpr uint32_t kAttributeFlags =
    adFldMayDefer | adFldUpdatable | adFldUnknownUpdatable | adFldFixed | adFldIsNullable |
    adFldMayBeNull | adFldLong | adFldRowID | adFldRowVersion | adFldCacheDeferred | adFldKeyColumn;
// The maximum length written for a variable-length text or binary field without a defined size;
// reading it back gives defined_size 0.
constexpr uint32_t kNoMaximumLength = 0xFFFFFFFF;
// A length prefix of one byte serves columns whose values never pass this.
constexpr uint32_t kShortLengthLimit = 255;

// Wire type numbers of the column descriptors; kTypeChapter appears only to reject hierarchical
// columns.
constexpr uint16_t kTypeI2 = 0x02, kTypeI4 = 0x03, kTypeR4 = 0x04, kTypeR8 = 0x05, kTypeCy = 0x06,
                   kTypeDate = 0x07, kTypeBstr = 0x08, kTypeBool = 0x0B, kTypeVariant = 0x0C,
                   kTypeDecimal = 0x0E, kTypeI1 = 0x10, kTypeUi1 = 0x11, kTypeUi2 = 0x12,
                   kTypeUi4 = 0x13, kTypeI8 = 0x14, kTypeUi8 = 0x15, kTypeGuid = 0x48,
                   kTypeBytes = 0x80, kTypeStr = 0x81, kTypeWstr = 0x82, kTypeNumeric = 0x83,
                   kTypeDbDate = 0x85, kTypeDbTime = 0x86, kTypeDbTimeStamp = 0x87,
                   kTypeChapter = 0x88;

// How one value is laid out in a row; several field types share a kind (every binary type is
// kBytes, for instance).
enum class Kind {
  kI1,
  kUI1,
  kI2,
  kUI2,
  kI4,
  kUI4,
  kI8,
  kUI8,
  kR4,
  kR8,
  kCurrency,
  kDate,
  kBool,
  kDecimal,
  kNumeric,
  kGuid,
  kDbDate,
  kDbTime,
  kDbTimeStamp,
  kStr,
  kWStr,
  kBytes,
  kVariantText,
};

// One entry of kTypeForms: a field type, its wire type, its value layout and, for fixed-size
// layouts, the bytes it takes.
struct TypeForm {
  DataType type;
  uint16_t dbtype;
  Kind kind;
  uint32_t size;  // bytes of a fixed-size value; 0 for texts and binaries
};

// The wire type of each field type. Values of adVariant fields travel as
// texts (a four-byte length and UTF-16), as the XML form keeps them, and
// adNumeric as the 19 bytes of the OLE DB numeric structure.
constexpr TypeForm kTypeForms[] = {
    {adSmallInt, kTypeI2, Kind::kI2, 2},
    {adInteger, kTypeI4, Kind::kI4, 4},
    {adSingle, kTypeR4, Kind::kR4, 4},
    {adDouble, kTypeR8, Kind::kR8, 8},
    {adCurrency, kTypeCy, Kind::kCurrency, 8},
    {adDate, kTypeDate, Kind::kDate, 8},
    {adBSTR, kTypeBstr, Kind::kWStr, 0},
    {adBoolean, kTypeBool, Kind::kBool, 2},
    {adVariant, kTypeVariant, Kind::kVariantText, 0},
    {adDecimal, kTypeDecimal, Kind::kDecimal, 16},
    {adTinyInt, kTypeI1, Kind::kI1, 1},
    {adUnsignedTinyInt, kTypeUi1, Kind::kUI1, 1},
    {adUnsignedSmallInt, kTypeUi2, Kind::kUI2, 2},
    {adUnsignedInt, kTypeUi4, Kind::kUI4, 4},
    {adBigInt, kTypeI8, Kind::kI8, 8},
    {adUnsignedBigInt, kTypeUi8, Kind::kUI8, 8},
    {adGUID, kTypeGuid, Kind::kGuid, 16},
    {adVarBinary, kTypeBytes, Kind::kBytes, 0},
    {adBinary, kTypeBytes, Kind::kBytes, 0},
    {adLongVarBinary, kTypeBytes, Kind::kBytes, 0},
    {adVarChar, kTypeStr, Kind::kStr, 0},
    {adChar, kTypeStr, Kind::kStr, 0},
    {adLongVarChar, kTypeStr, Kind::kStr, 0},
    {adVarWChar, kTypeWstr, Kind::kWStr, 0},
    {adWChar, kTypeWstr, Kind::kWStr, 0},
    {adLongVarWChar, kTypeWstr, Kind::kWStr, 0},
    {adNumeric, kTypeNumeric, Kind::kNumeric, 19},
    {adDBDate, kTypeDbDate, Kind::kDbDate, 6},
    {adDBTime, kTypeDbTime, Kind::kDbTime, 6},
    {adDBTimeStamp, kTypeDbTimeStamp, Kind::kDbTimeStamp, 16},
};

// Every decoding error goes through here, so all share one prefix; Open also passes AppendField's
// messages through it.
[[noreturn]] void Fail(const std::string& detail) {
  throw RecordsetError("El conjunto de registros persistido no es válido: " + detail);
}

// Four uppercase hex digits of the low 16 bits for messages: 0x82 gives "0082", 0x12345 gives
// "2345".
std::string Hex4(uint32_t value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", value & 0xFFFF);
  return buf;
}

// Linear search of kTypeForms; adEmpty and any number not listed there throw. Example: adVarWChar
// gives kTypeWstr, Kind::kWStr and size 0.
const TypeForm& FormOfType(DataType type) {
  for (const TypeForm& form : kTypeForms) {
    if (form.type == type) return form;
  }
  throw RecordsetError("Tipo de dato de campo desconocido (" + std::to_string(int(type)) + ")");
}

// Types whose form is told apart by the fixed-length and long flags, which
// they therefore always carry (as in the XML form).
int32_t ImpliedAttributes(DataType type) {
  // adChar and adVarChar both go out as kTypeStr, so only the flags tell them apart on reading;
  // PlanColumns ORs these bits in whatever the field's own attributes say.
  switch (type) {
    case adChar:
    case adWChar:
    case adBinary:
      return adFldFixed;
    case adLongVarChar:
    case adLongVarWChar:
    case adLongVarBinary:
      return adFldLong;
    default:
      return 0;
  }
}

// Inverse of kTypeForms for reading: text and binary wire types pick among three field types by
// flags, long winning over fixed, so kTypeWstr with both adFldLong and adFldFixed gives
// adLongVarWChar. Every other wire type appears once in the table and maps by the first match;
// chapters and unknown numbers fail.
DataType TypeOfWire(uint16_t dbtype, uint32_t flags, const std::string& field) {
  const bool is_long = flags & adFldLong, fixed = flags & adFldFixed;
  auto pick = [&](DataType var, DataType fix, DataType lng) {
    return is_long ? lng : (fixed ? fix : var);
  };
  switch (dbtype) {
    case kTypeBytes:
      return pick(adVarBinary, adBinary, adLongVarBinary);
    case kTypeStr:
      return pick(adVarChar, adChar, adLongVarChar);
    case kTypeWstr:
      return pick(adVarWChar, adWChar, adLongVarWChar);
    case kTypeChapter:
      Fail("los conjuntos de registros jerárquicos no se admiten (campo " + field + ")");
    default:
      break;
  }
  for (const TypeForm& form : kTypeForms) {
    if (form.dbtype == dbtype) return form.type;
  }
  Fail("tipo de dato no admitido (0x" + Hex4(dbtype) + ") del campo (" + field + ")");
}

// How the values of one column lie in a row.
struct Codec {
  // Set by CodecFor; ReadValue, ReadLength and WriteLengthAndBytes act only on these members,
  // never on the field type itself.
  Kind kind;
  uint32_t size = 0;   // bytes of a fixed-size value
  uint8_t prefix = 0;  // bytes of the length prefix: 0 (fixed size), 1 or 4
  bool wide = false;   // texts in UTF-16
  uint8_t precision = 0;
};

// Where the text contradicts itself about the length prefix (the type table
// says a column of maximum length up to 255 takes one byte, the field text
// says the prefix counts bytes), the prefix counts bytes and is one byte
// when no value of the column can pass 255 bytes: a wide text of up to 127
// characters, a single-byte text or a binary of up to 255 bytes. Fixed-length
// texts and binaries have no prefix and take the column's length (in
// characters for texts).
Codec CodecFor(DataType type, uint32_t flags, uint32_t max_length, bool unicode_flag,
               uint8_t precision) {
  // Worked cases: adVarWChar of length 100 is wide, 200 bytes at most, so a one-byte prefix;
  // length 128 needs 256 bytes, so four. adChar of length 10 without the Unicode flag is fixed at
  // 10 bytes with no prefix. The Unicode flag widens only single-byte texts.
  const TypeForm& form = FormOfType(type);
  Codec codec{form.kind, form.size, 0, false, precision};
  const bool text =
      form.kind == Kind::kStr || form.kind == Kind::kWStr || form.kind == Kind::kVariantText;
  // Numbers, dates, booleans, decimals and GUIDs keep the fixed size of their form and no prefix.
  if (!text && form.kind != Kind::kBytes) return codec;
  codec.wide = form.kind == Kind::kWStr || form.kind == Kind::kVariantText ||
               (unicode_flag && form.kind == Kind::kStr);
  const uint64_t unit = codec.wide ? 2 : 1;
  // adVariant values take a four-byte prefix whatever the column's maximum length.
  if (form.kind == Kind::kVariantText) {
    codec.prefix = 4;
  } else if (flags & adFldFixed) {
    if (max_length == kNoMaximumLength) Fail("un campo de longitud fija no tiene longitud");
    // A wide fixed column of more than 2^31 characters would pass 32 bits in bytes; the size is
    // capped rather than wrapped.
    codec.size = static_cast<uint32_t>(std::min<uint64_t>(unit * max_length, UINT32_MAX));
  } else {
    // kNoMaximumLength always takes the four-byte prefix, since no bound on the values is known.
    const bool short_prefix =
        max_length != kNoMaximumLength && unit * max_length <= kShortLengthLimit;
    codec.prefix = short_prefix ? 1 : 4;
  }
  return codec;
}

// ---------------------------------------------------------------- Windows-1252

// The characters of bytes 0x80-0x9F; the five bytes without a character
// stand for the control character of the same number, as Windows maps them.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Bytes outside 0x80-0x9F map to the code unit of the same number; bytes in that range index
// kCp1252High, so 0x80 takes its first entry.
char16_t Cp1252ToUnit(uint8_t byte) {
  return byte >= 0x80 && byte < 0xA0 ? kCp1252High[byte - 0x80] : static_cast<char16_t>(byte);
}

// Inverse of Cp1252ToUnit for writing single-byte texts: units below 0x80 or from 0xA0 to 0xFF are
// written as they stand, any other unit must appear in kCp1252High, and a unit found nowhere (one
// above 0xFF outside the table, a surrogate, or a 0x80-0x9F unit missing from the table) throws.
std::string UnitsToCp1252(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out += static_cast<char>(c);
      continue;
    }
    // The byte written is 0x80 plus the unit's index in the table, the reverse of Cp1252ToUnit.
    const char16_t* found = std::find(std::begin(kCp1252High), std::end(kCp1252High), c);
    if (found == std::end(kCp1252High)) {
      throw RecordsetError("el texto tiene caracteres que no existen en Windows-1252");
    }
    out += static_cast<char>(0x80 + (found - std::begin(kCp1252High)));
  }
  return out;
}

// ---------------------------------------------------------------- GUID text

std::optional<std::array<uint8_t, 16>> ParseGuid(std::u16string_view text) {
  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": Data1, Data2, Data3 in the
  // byte order of the tablegram, then eight bytes as written.
  constexpr size_t kLength = 38;
  // Exactly 38 units with braces at both ends, dashes at 9, 14, 19 and 24 and hex digits of either
  // case elsewhere; anything else gives nullopt, which WriteValue turns into an error.
  if (text.size() != kLength || text[0] != u'{' || text[37] != u'}') return std::nullopt;
  std::array<uint8_t, 16> digits{};
  size_t n = 0;
  for (size_t i = 1; i < 37; ++i) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (text[i] != u'-') return std::nullopt;
      continue;
    }
    char16_t c = text[i];
    int v = c >= u'0' && c <= u'9'   ? c - u'0'
            : c >= u'a' && c <= u'f' ? c - u'a' + 10
            : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                     : -1;
    if (v < 0) return std::nullopt;
    // Two digits per byte, the first in the high nibble: "{12..." gives digits[0] == 0x12.
    digits[n / 2] = static_cast<uint8_t>(digits[n / 2] * 16 + v);
    ++n;
  }
  return digits;  // big-endian reading of the text; the writer orders it
}

// Inverse of ParseGuid with uppercase digits; the dashes before bytes 4, 6, 8 and 10 give the
// 8-4-4-4-12 groups, so a lowercase GUID that is saved and opened comes back in uppercase.
std::u16string FormatGuid(const std::array<uint8_t, 16>& text_order) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::u16string out = u"{";
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += u'-';
    out += static_cast<char16_t>(kDigits[text_order[i] >> 4]);
    out += static_cast<char16_t>(kDigits[text_order[i] & 15]);
  }
  out += u'}';
  return out;
}

// ---------------------------------------------------------------- writing

class Writer {
 public:
  // The tablegram being built; every integer goes out little-endian, matching the byte order that
  // WriteHeader declares.
  std::string out;

  void U8(uint8_t v) { out += static_cast<char>(v); }
  void U16(uint16_t v) {
    char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
    out.append(b, 2);
  }
  void U32(uint32_t v) {
    char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                 static_cast<char>(v >> 24)};
    out.append(b, 4);
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v));
    U32(static_cast<uint32_t>(v >> 32));
  }
  void Raw(const void* data, size_t size) { out.append(static_cast<const char*>(data), size); }
  void Units(std::u16string_view text) {
    for (char16_t c : text) U16(c);
  }
  // A 16-bit count of UTF-16 units followed by the units; names over 65535 units throw rather than
  // wrap the count.
  void LengthPrefixed(std::u16string_view text) {
    if (text.size() > 0xFFFF) throw RecordsetError("el nombre es demasiado largo");
    U16(static_cast<uint16_t>(text.size()));
    Units(text);
  }
  // Writes the token and a zero size to be patched later, and returns the offset just past the
  // size; each call must be closed by EndSized with that offset once the section's contents are
  // written.
  size_t BeginSized(uint8_t token) {
    U8(token);
    U16(0);
    return out.size();
  }
  // The size counts only the bytes after the size field: a section holding 33 bytes gets 0x21,
  // 0x00 patched into the two bytes before `start`.
  void EndSized(size_t start) {
    size_t size = out.size() - start;
    if (size > 0xFFFF) throw RecordsetError("la descripción es demasiado larga");
    out[start - 2] = static_cast<char>(size);
    out[start - 1] = static_cast<char>(size >> 8);
  }
};

// `field` points into the recordset's own field vector, so a plan stays usable only while that
// recordset is alive and unchanged, which SaveRecordsetAdtg guarantees by using plans within the
// call.
struct ColumnPlan {
  const FieldInfo* field;
  uint16_t dbtype;
  uint32_t flags;
  uint32_t max_length;
  Codec codec;
};

// A positive defined_size is written as it is; without one, variable-length texts and binaries get
// kNoMaximumLength and every other field (fixed ones included) gets 0, so adInteger with size 0
// writes 0 and adVarWChar with size 0 writes 0xFFFFFFFF.
uint32_t WireMaxLength(const FieldInfo& field, Kind kind) {
  const bool sized = kind == Kind::kStr || kind == Kind::kWStr || kind == Kind::kBytes ||
                     kind == Kind::kVariantText;
  if (field.defined_size <= 0)
    return sized && !(field.attributes & adFldFixed) ? kNoMaximumLength : 0;
  return static_cast<uint32_t>(field.defined_size);
}

// The Unicode flag is false because WriteHeader declares single-byte texts, so adChar and
// adVarChar values are written as Windows-1252 bytes.
std::vector<ColumnPlan> PlanColumns(const std::vector<FieldInfo>& fields) {
  std::vector<ColumnPlan> plans;
  plans.reserve(fields.size());
  for (const FieldInfo& field : fields) {
    const TypeForm& form = FormOfType(field.type);
    uint32_t flags =
        static_cast<uint32_t>(field.attributes | ImpliedAttributes(field.type)) & kAttributeFlags;
    // The copy carries the implied and masked flags, so WireMaxLength sees adFldFixed on an adChar
    // field even when the field's attributes lack it.
    FieldInfo sized = field;
    sized.attributes = static_cast<int32_t>(flags);
    uint32_t max_length = WireMaxLength(sized, form.kind);
    plans.push_back({&field, form.dbtype, flags, max_length,
                     CodecFor(field.type, flags, max_length, false, field.precision)});
  }
  return plans;
}

void WriteLengthAndBytes(Writer& w, const Codec& codec, const void* data, size_t size,
                         char16_t pad_unit) {
  // Fixed columns take no prefix: the value must fit and is padded to codec.size, so "ab" in an
  // adChar column of 5 bytes is written as 'a', 'b' and three spaces.
  if (codec.prefix == 0) {
    if (size > codec.size) throw RecordsetError("el valor es más largo que el tamaño del campo");
    w.Raw(data, size);
    const size_t unit = codec.wide ? 2 : 1;
    // Steps by the unit so a wide column is padded with whole UTF-16 units; codec.size of a wide
    // fixed column is twice its characters and so even.
    for (size_t i = size; i < codec.size; i += unit)
      unit == 2 ? w.U16(pad_unit) : w.U8(static_cast<uint8_t>(pad_unit));
    return;
  }
  if (codec.prefix == 1) {
    // A one-byte prefix limits the value to 255 bytes; CodecFor chose it only when the column's
    // maximum length keeps values within that.
    if (size > kShortLengthLimit)
      throw RecordsetError("el valor es más largo que el tamaño del campo");
    w.U8(static_cast<uint8_t>(size));
  } else {
    if (size > UINT32_MAX) throw RecordsetError("el valor es demasiado largo");
    w.U32(static_cast<uint32_t>(size));
  }
  w.Raw(data, size);
}

// Serialises the text as UTF-16 little-endian first, so the prefix counts bytes: 100 characters
// give a prefix of 200.
void WriteWide(Writer& w, const Codec& codec, std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    bytes += static_cast<char>(c);
    bytes += static_cast<char>(c >> 8);
  }
  WriteLengthAndBytes(w, codec, bytes.data(), bytes.size(), u' ');
}

// Goes through the value's text so that values above INT64_MAX survive; text with a sign, spaces
// or a fraction does not parse completely and throws VariantError.
uint64_t ToUnsigned64(const Variant& value) {
  std::string text = value.ToText();
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) throw VariantError("número no válido");
  return n;
}

// Each part takes 16 bits: year, month, day for a date, hour, minute, second for a time, both for
// a timestamp.
void WriteDateParts(Writer& w, const DateParts& p, bool date, bool time) {
  if (date) {
    w.U16(static_cast<uint16_t>(p.year));
    w.U16(static_cast<uint16_t>(p.month));
    w.U16(static_cast<uint16_t>(p.day));
  }
  if (time) {
    w.U16(static_cast<uint16_t>(p.hour));
    w.U16(static_cast<uint16_t>(p.minute));
    w.U16(static_cast<uint16_t>(p.second));
  }
}

// Takes the value out through the To* conversions of its field's kind; narrow integers are
// truncated to their width by the casts, so -1 in an adTinyInt field is written as 0xFF.
void WriteValue(Writer& w, const Codec& codec, const Variant& value) {
  switch (codec.kind) {
    case Kind::kI1:
    case Kind::kUI1:
      return w.U8(static_cast<uint8_t>(value.ToInt32()));
    case Kind::kI2:
    case Kind::kUI2:
      return w.U16(static_cast<uint16_t>(value.ToInt32()));
    case Kind::kI4:
      return w.U32(static_cast<uint32_t>(value.ToInt32()));
    case Kind::kUI4:
      // ToInt64 rather than ToInt32 so that unsigned values above INT32_MAX keep all 32 bits.
      return w.U32(static_cast<uint32_t>(value.ToInt64()));
    case Kind::kI8:
      return w.U64(static_cast<uint64_t>(value.ToInt64()));
    case Kind::kUI8:
      return w.U64(ToUnsigned64(value));
    case Kind::kR4:
      return w.U32(std::bit_cast<uint32_t>(static_cast<float>(value.ToDouble())));
    case Kind::kR8:
      return w.U64(std::bit_cast<uint64_t>(value.ToDouble()));
    case Kind::kCurrency:
      // The 64-bit integer ToCurrency gives is written as it is; ReadValue hands the same integer
      // back to Variant::Currency.
      return w.U64(static_cast<uint64_t>(value.ToCurrency()));
    case Kind::kDate:
      // The date's double is written bit for bit as eight bytes.
      return w.U64(std::bit_cast<uint64_t>(value.ToDate()));
    case Kind::kBool:
      // Where the text contradicts itself (one place calls 0000 true), true
      // is FFFF and false 0000, as the example's descriptors write their
      // flags; reading takes any value but 0000 as true.
      return w.U16(value.ToBool() ? kVariantTrue : 0);
    // Sixteen bytes: two reserved zero bytes, scale, sign, the high 32 bits, then lo64 as two
    // little-endian halves, which ReadValue reads as low then middle.
    case Kind::kDecimal: {
      Decimal d = value.ToDecimal();
      w.U16(0);
      w.U8(d.scale);
      w.U8(d.sign);
      w.U32(d.hi32);
      return w.U64(d.lo64);  // low 32 bits, then the middle ones
    }
    // Nineteen bytes: the field's precision, scale, a sign byte, then 16 bytes of magnitude from
    // low to high whose last four are always zero, since Decimal holds only 96 bits.
    case Kind::kNumeric: {
      Decimal d = value.ToDecimal();
      w.U8(codec.precision);
      w.U8(d.scale);
      w.U8(d.sign & 0x80 ? 0 : 1);  // 1 positive, 0 negative
      w.U64(d.lo64);
      w.U32(d.hi32);
      return w.U32(0);
    }
    // Data1, Data2 and Data3 from the first eight text bytes go out as little-endian integers and
    // the last eight as written: "{00112233-4455-6677-..." is written as 33 22 11 00 55 44 77 66
    // and then the rest in text order.
    case Kind::kGuid: {
      auto guid = ParseGuid(value.ToWideText());
      if (!guid)
        throw RecordsetError(
            "el identificador no tiene la forma {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}");
      const auto& g = *guid;
      w.U32(uint32_t(g[0]) << 24 | uint32_t(g[1]) << 16 | uint32_t(g[2]) << 8 | g[3]);
      w.U16(static_cast<uint16_t>(g[4] << 8 | g[5]));
      w.U16(static_cast<uint16_t>(g[6] << 8 | g[7]));
      return w.Raw(g.data() + 8, 8);
    }
    // Six bytes for a date or a time; the timestamp adds a four-byte nanosecond count from the
    // milliseconds, giving the 16 bytes of its form, so anything finer than a millisecond is not
    // kept.
    case Kind::kDbDate:
      return WriteDateParts(w, DecodeDate(value.ToDate()), true, false);
    case Kind::kDbTime:
      return WriteDateParts(w, DecodeDate(value.ToDate()), false, true);
    case Kind::kDbTimeStamp: {
      DateParts p = DecodeDate(value.ToDate());
      WriteDateParts(w, p, true, true);
      constexpr uint32_t kNanosecondsPerMillisecond = 1000000;
      return w.U32(static_cast<uint32_t>(p.millisecond) * kNanosecondsPerMillisecond);
    }
    // Single-byte texts are converted to Windows-1252 and, in fixed columns, padded with spaces.
    case Kind::kStr: {
      std::string bytes = UnitsToCp1252(value.ToWideText());
      return WriteLengthAndBytes(w, codec, bytes.data(), bytes.size(), u' ');
    }
    case Kind::kWStr:
    case Kind::kVariantText:
      return WriteWide(w, codec, value.ToWideText());
    // Binaries of fixed columns are padded with zero bytes.
    case Kind::kBytes: {
      std::vector<uint8_t> bytes = value.ToBytes();
      return WriteLengthAndBytes(w, codec, bytes.data(), bytes.size(), 0);
    }
  }
}

// One bit per column rounded up to bytes: 5 columns take 1 byte, 9 take 2, and BitOf(9) is 0x40 of
// the second byte.
size_t MapBytes(size_t columns) { return (columns + 7) / 8; }
uint8_t BitOf(size_t column) { return static_cast<uint8_t>(0x80 >> (column % 8)); }

// Where the text contradicts itself about the map of present values (one
// bit per nullable column, or per column), it holds one bit per column in
// column order, the first column in the most significant bit of the first
// byte; unused bits are set, as in the example written by a server (FF for
// five present values).
void WritePresentValues(Writer& w, const std::vector<ColumnPlan>& plans,
                        std::span<const Variant> values) {
  // The 64-byte stack map serves up to 512 columns; wider rows use a heap buffer. Bits start set
  // and Null or Empty values clear theirs: with 5 columns and column 2 Null the byte is 0xFF with
  // 0x20 cleared, 0xDF. Only present values follow, in column order.
  uint8_t map[64];
  std::string big;
  const size_t n = MapBytes(plans.size());
  uint8_t* bits = map;
  if (n > sizeof map) {
    big.assign(n, '\0');
    bits = reinterpret_cast<uint8_t*>(big.data());
  }
  std::memset(bits, 0xFF, n);
  for (size_t i = 0; i < plans.size(); ++i) {
    if (values[i].IsEmptyOrNull()) bits[i / 8] &= static_cast<uint8_t>(~BitOf(i));
  }
  w.Raw(bits, n);
  for (size_t i = 0; i < plans.size(); ++i) {
    if (!values[i].IsEmptyOrNull()) WriteValue(w, plans[i].codec, values[i]);
  }
}

// Columns to update (and to set to Null) of an inserted or changed row.
void WriteUpdatedValues(Writer& w, const std::vector<ColumnPlan>& plans,
                        std::span<const Variant> values, const std::vector<bool>& updated) {
  // Two maps follow the token: columns to update and columns to force to Null. A column updated to
  // Null sets both bits and writes no value, which RowReader::Updated honours by testing the Null
  // map first; unused bits stay zero here.
  const size_t n = MapBytes(plans.size());
  std::string update(n, '\0'), force_null(n, '\0');
  for (size_t i = 0; i < plans.size(); ++i) {
    if (!updated[i]) continue;
    update[i / 8] = static_cast<char>(update[i / 8] | BitOf(i));
    if (values[i].IsEmptyOrNull())
      force_null[i / 8] = static_cast<char>(force_null[i / 8] | BitOf(i));
  }
  w.out += update;
  w.out += force_null;
  for (size_t i = 0; i < plans.size(); ++i) {
    if (updated[i] && !values[i].IsEmptyOrNull()) WriteValue(w, plans[i].codec, values[i]);
  }
}

// A seven-byte header (signature, version, byte order, Unicode flag) after its token and size
// byte, then the handler options as a sized section.
void WriteHeader(Writer& w) {
  w.U8(kTokenHeader);
  w.U8(kHeaderSize);
  w.Raw(kSignature.data(), kSignature.size());
  w.U16(0);  // version, as Windows writes it
  w.U8(kLittleEndian);
  w.U8(0);  // single-byte texts in the ANSI code page, as Windows writes them
  size_t options = w.BeginSized(kTokenHandlerOptions);
  w.Raw(kRecordsetClass, sizeof kRecordsetClass);
  w.U8(kUpdateColumnsOnly);
  w.LengthPrefixed(u"");  // original address
  w.LengthPrefixed(u"");  // update address
  w.LengthPrefixed(u"");  // handler name
  w.U16(kFetchSynchronously);
  w.EndSized(options);
}

// The 33 bytes are the 16-byte identifier, three single bytes, five 16-bit counts and the 32-bit
// row count; the column counts fit 16 bits because SaveRecordsetAdtg rejects more than 0xFFFF
// fields, and the row count is capped at UINT32_MAX.
void WriteResultDescriptor(Writer& w, size_t columns, bool with_table, size_t rows) {
  w.U8(kTokenResultDescriptor);
  w.U16(kResultDescriptorSize);
  w.Raw(kResultId, sizeof kResultId);
  w.U8(0);                                // reserved
  w.U8(0);                                // snapshot cursor
  w.U8(0);                                // not normalised
  w.U16(static_cast<uint16_t>(columns));  // visible
  w.U16(static_cast<uint16_t>(columns));  // total
  w.U16(0);                               // computed
  // The table count is 1 exactly when WriteTableDescriptor follows.
  w.U16(with_table ? 1 : 0);
  w.U16(0);  // order-by columns
  w.U32(static_cast<uint32_t>(std::min<size_t>(rows, UINT32_MAX)));
  // One property set with two boolean properties, each true.
  size_t context = w.BeginSized(kTokenResultContext);
  w.U16(1);  // property sets
  w.Raw(kRowsetPropertySet, sizeof kRowsetPropertySet);
  w.U16(2);  // properties
  for (uint32_t property : {kPropRowsetChange, kPropRowsetUpdate}) {
    w.U32(property);
    w.U16(kBooleanSize);
    w.U16(kVariantTrue);
  }
  w.EndSized(context);
}

// The base table name goes out twice, as the original name and the name for updates; key columns
// are listed by their 1-based ordinal from adFldKeyColumn. On opening only a name is taken back;
// key columns return through each column's flags.
void WriteTableDescriptor(Writer& w, const Recordset& recordset) {
  const std::u16string name = Utf8ToUtf16(recordset.BaseTable());
  std::vector<uint16_t> keys;
  for (size_t i = 0; i < recordset.FieldCount(); ++i) {
    if (recordset.Field(i).attributes & adFldKeyColumn)
      keys.push_back(static_cast<uint16_t>(i + 1));
  }
  size_t start = w.BeginSized(kTokenTableDescriptor);
  w.U16(1);  // table ordinal
  w.LengthPrefixed(name);
  w.LengthPrefixed(name);
  w.U16(0);  // code page: reserved
  w.U16(static_cast<uint16_t>(recordset.FieldCount()));
  w.U16(static_cast<uint16_t>(keys.size()));
  for (uint16_t key : keys) w.U16(key);
  w.EndSized(start);
}

// The order of the fields here must match ReadColumnDescriptor: presence map, ordinal, name, the
// three base-column fields when `with_table`, type, maximum length, precision, scale, flags, the
// auto-increment value that kHasAutoIncrement announces, then the visible flag.
void WriteColumnDescriptor(Writer& w, const ColumnPlan& plan, size_t ordinal, bool with_table) {
  const std::u16string name = Utf8ToUtf16(plan.field->name);
  uint32_t presence = kHasFriendlyName | kHasAutoIncrement;
  if (with_table) presence |= kHasBaseTableOrdinal | kHasBaseColumnOrdinal | kHasBaseColumnName;
  size_t start = w.BeginSized(kTokenColumnDescriptor);
  // The presence map is three bytes, most significant first, regardless of the tablegram's byte
  // order.
  w.U8(static_cast<uint8_t>(presence >> 16));
  w.U8(static_cast<uint8_t>(presence >> 8));
  w.U8(static_cast<uint8_t>(presence));
  w.U16(static_cast<uint16_t>(ordinal));
  w.LengthPrefixed(name);
  if (with_table) {
    w.U16(1);
    // The base column ordinal repeats the column's own ordinal, and the base column name repeats
    // the field name.
    w.U16(static_cast<uint16_t>(ordinal));
    w.LengthPrefixed(name);
  }
  w.U16(plan.dbtype);
  w.U32(plan.max_length);
  w.U32(plan.field->precision);
  w.U32(plan.field->scale);
  w.U32(plan.flags);
  w.U16(0);             // not auto-increment
  w.U16(kVariantTrue);  // visible
  w.EndSized(start);
}

// Writes one visible row as the operation its status asks for.
void WriteRow(Writer& w, const std::vector<ColumnPlan>& plans, const Recordset& recordset,
              size_t index) {
  // New rows become an insert of their non-Null columns, so a row of all Nulls writes only its two
  // empty maps. Modified rows become their original values followed by a change of just the
  // columns that differ. Unchanged rows become an original row alone.
  std::span<const Variant> values = recordset.VisibleRow(index);
  switch (recordset.VisibleRowStatus(index)) {
    case RowStatus::kNew: {
      std::vector<bool> updated(plans.size());
      for (size_t i = 0; i < plans.size(); ++i) updated[i] = !values[i].IsEmptyOrNull();
      w.U8(kTokenInsertRow);
      return WriteUpdatedValues(w, plans, values, updated);
    }
    case RowStatus::kModified: {
      const std::vector<Variant>& original = recordset.VisibleRowOriginal(index);
      std::vector<bool> updated(plans.size());
      bool any = false;
      for (size_t i = 0; i < plans.size(); ++i) {
        // Compared with Variant's ==, so only columns whose value differs from the one read are
        // sent in the change.
        updated[i] = !(values[i] == original[i]);
        any = any || updated[i];
      }
      w.U8(kTokenOriginalRow);
      // With no column changed the current values are written as an unchanged row and no change
      // token follows, so opening the result gives an unchanged row.
      WritePresentValues(w, plans, any ? std::span<const Variant>(original) : values);
      if (!any) return;  // edited back to what it was: nothing to send
      w.U8(kTokenChangeRow);
      return WriteUpdatedValues(w, plans, values, updated);
    }
    case RowStatus::kUnchanged:
      w.U8(kTokenOriginalRow);
      return WritePresentValues(w, plans, values);
  }
}

// Names the field so that the user sees which column a save stopped at.
std::string FieldErrorText(const FieldInfo& field, const std::exception& e) {
  return "No se puede guardar el valor del campo (" + field.name + "): " + e.what();
}

// Which field failed: the first whose value alone does not write.
[[noreturn]] void RethrowForField(const std::vector<ColumnPlan>& plans,
                                  std::span<const Variant> values, const std::exception& e) {
  // After a row fails, each non-Null value is written alone into a throwaway Writer; the first
  // that throws names the field in the error. When every value writes alone, the row's error is
  // reported without a field.
  for (size_t i = 0; i < plans.size(); ++i) {
    if (values[i].IsEmptyOrNull()) continue;
    try {
      Writer probe;
      WriteValue(probe, plans[i].codec, values[i]);
    } catch (const std::exception& field_error) {
      throw RecordsetError(FieldErrorText(*plans[i].field, field_error));
    }
  }
  throw RecordsetError(std::string("No se puede guardar el conjunto de registros: ") + e.what());
}

}  // namespace

// Sections go out in the order the reader expects: header, result descriptor, optional table
// descriptor, column descriptors, rows, deletions, Done. Only visible rows are written, each as
// its pending operation.
std::string SaveRecordsetAdtg(const Recordset& recordset) {
  const std::vector<FieldInfo>& fields = recordset.Fields();
  if (fields.size() > 0xFFFF)
    throw RecordsetError("El conjunto de registros tiene demasiados campos");
  const std::vector<ColumnPlan> plans = PlanColumns(fields);
  // With a filter set the pending deletions are left out of the tablegram, and the row count in
  // the result descriptor leaves them out too.
  const bool write_deletions = recordset.Filter().empty();
  // A table descriptor is written when the base table is known or when any change is pending, and
  // the column descriptors then carry the base-column fields.
  const bool with_table = !recordset.BaseTable().empty() || recordset.HasPendingChanges();
  const size_t deletions = write_deletions ? recordset.PendingDeletions().size() : 0;
  Writer w;
  // An estimate of the final size (a map, a token and about 12 bytes per value for each row); it
  // only spares reallocations and limits nothing.
  w.out.reserve(512 + fields.size() * 64 +
                recordset.RecordCount() * (MapBytes(fields.size()) + 1 + fields.size() * 12));
  try {
    WriteHeader(w);
    WriteResultDescriptor(w, fields.size(), with_table, recordset.RecordCount() + deletions);
    if (with_table) WriteTableDescriptor(w, recordset);
    for (size_t i = 0; i < plans.size(); ++i) WriteColumnDescriptor(w, plans[i], i + 1, with_table);
  } catch (const RecordsetError& e) {
    throw RecordsetError(std::string("No se puede guardar la definición de los campos: ") +
                         e.what());
  }
  for (size_t r = 0; r < recordset.RecordCount(); ++r) {
    try {
      WriteRow(w, plans, recordset, r);
    } catch (const std::exception& e) {
      RethrowForField(plans, recordset.VisibleRow(r), e);
    }
  }
  if (write_deletions) {
    // Each deletion is written as its original row followed by the delete token.
    for (const std::vector<Variant>& original : recordset.PendingDeletions()) {
      try {
        w.U8(kTokenOriginalRow);
        WritePresentValues(w, plans, original);
        w.U8(kTokenDeleteRow);
      } catch (const std::exception& e) {
        RethrowForField(plans, original, e);
      }
    }
  }
  w.U8(kTokenDone);
  return std::move(w.out);
}

// ---------------------------------------------------------------- reading

namespace {

class Reader {
 public:
  // A cursor over bytes it does not own; every read checks Need first and fails with "faltan datos
  // en <what>", so a truncated tablegram never reads past the end.
  Reader(const uint8_t* data, size_t size, bool big_endian)
      : p_(data), size_(size), big_(big_endian) {}

  size_t Remaining() const { return size_ - pos_; }
  bool AtEnd() const { return pos_ == size_; }
  void set_big_endian(bool big) { big_ = big; }
  bool big_endian() const { return big_; }

  void Need(size_t n, const char* what) const {
    if (Remaining() < n) Fail(std::string("faltan datos en ") + what);
  }
  uint8_t Peek(const char* what) const {
    Need(1, what);
    return p_[pos_];
  }
  uint8_t U8(const char* what) {
    Need(1, what);
    return p_[pos_++];
  }
  uint16_t U16(const char* what) {
    Need(2, what);
    uint16_t v =
        big_ ? uint16_t(p_[pos_] << 8 | p_[pos_ + 1]) : uint16_t(p_[pos_] | p_[pos_ + 1] << 8);
    pos_ += 2;
    return v;
  }
  uint32_t U32(const char* what) {
    Need(4, what);
    uint32_t a = p_[pos_], b = p_[pos_ + 1], c = p_[pos_ + 2], d = p_[pos_ + 3];
    pos_ += 4;
    return big_ ? (a << 24 | b << 16 | c << 8 | d) : (d << 24 | c << 16 | b << 8 | a);
  }
  // Built from two 32-bit halves: in little-endian order the first half is the low one, in
  // big-endian the high one.
  uint64_t U64(const char* what) {
    Need(8, what);
    uint64_t first = U32(what), second = U32(what);
    return big_ ? (first << 32 | second) : (second << 32 | first);
  }
  // The pointer is into the caller's input, valid only as long as those bytes are.
  const uint8_t* Bytes(size_t n, const char* what) {
    Need(n, what);
    const uint8_t* at = p_ + pos_;
    pos_ += n;
    return at;
  }
  void Skip(size_t n, const char* what) { Bytes(n, what); }
  // The count is checked against what is left before the string is allocated, so a corrupt length
  // fails instead of allocating.
  std::u16string Units(size_t count, const char* what) {
    if (count > Remaining() / 2) Fail(std::string("faltan datos en ") + what);
    std::u16string text(count, u'\0');
    const uint8_t* at = Bytes(count * 2, what);
    for (size_t i = 0; i < count; ++i) {
      text[i] = big_ ? char16_t(at[2 * i] << 8 | at[2 * i + 1])
                     : char16_t(at[2 * i] | at[2 * i + 1] << 8);
    }
    return text;
  }
  std::u16string LengthPrefixed(const char* what) { return Units(U16(what), what); }
  // A reader of the next `n` bytes, which this one passes over.
  Reader Sub(size_t n, const char* what) {
    const uint8_t* at = Bytes(n, what);
    return Reader(at, n, big_);
  }

 private:
  const uint8_t* p_;
  size_t size_;
  size_t pos_ = 0;
  bool big_;
};

struct Column {
  FieldInfo info;
  Codec codec;
};

// Header and handler options; returns the Unicode flag.
bool ReadHeader(Reader& r) {
  // The header token is required; then the size byte and a sub-reader of that size, which must
  // hold at least the seven known bytes. The version is read and ignored; byte order must be 0 or
  // 1 and the Unicode flag 0 or 1. The byte order applies from the options on, which must follow
  // and are skipped whole.
  if (r.Remaining() < 5 || r.Peek("la cabecera") != kTokenHeader) Fail("no es un tablegrama ADTG");
  r.U8("la cabecera");
  uint8_t size = r.U8("la cabecera");
  Reader header = r.Sub(size, "la cabecera");
  if (size < kHeaderSize) Fail("no es un tablegrama ADTG");
  const uint8_t* signature = header.Bytes(kSignature.size(), "la cabecera");
  if (std::memcmp(signature, kSignature.data(), kSignature.size()) != 0)
    Fail("no es un tablegrama ADTG");
  header.U16("la cabecera");  // version
  uint8_t order = header.U8("la cabecera");
  uint8_t unicode = header.U8("la cabecera");
  if (order != kLittleEndian && order != kBigEndian)
    Fail("orden de bytes desconocido (" + std::to_string(order) + ")");
  if (unicode > 1) Fail("indicador Unicode desconocido (" + std::to_string(unicode) + ")");
  r.set_big_endian(order == kBigEndian);
  if (r.U8("las opciones") != kTokenHandlerOptions) Fail("faltan las opciones del tablegrama");
  r.Skip(r.U16("las opciones"), "las opciones");
  // The Unicode flag returned makes CodecFor read single-byte text columns as UTF-16.
  return unicode == 1;
}

// Result descriptor and recordset context; returns the column and row counts.
std::pair<size_t, size_t> ReadResultDescriptor(Reader& r) {
  // The identifier and three single bytes are skipped unread, the visible column count is ignored,
  // the total column count is checked by Open, and the row count only sizes the reservation; a
  // following result context is optional and skipped.
  if (r.U8("la descripción del resultado") != kTokenResultDescriptor)
    Fail("falta la descripción del resultado");
  Reader d = r.Sub(r.U16("la descripción del resultado"), "la descripción del resultado");
  d.Skip(sizeof kResultId + 3, "la descripción del resultado");
  d.U16("la descripción del resultado");  // visible columns
  size_t total = d.U16("la descripción del resultado");
  d.Skip(6, "la descripción del resultado");  // computed columns, tables, order-by columns
  size_t rows = d.U32("la descripción del resultado");
  if (!r.AtEnd() && r.Peek("el contexto") == kTokenResultContext) {
    r.U8("el contexto");
    r.Skip(r.U16("el contexto"), "el contexto");
  }
  return {total, rows};
}

// The base table's name: the name for updates, else the original one.
std::string ReadTableDescriptor(Reader& r) {
  // Only the two names are read; the code page, column count and key list left in the section are
  // passed over by the sub-reader. An empty update name falls back to the original one.
  Reader t = r.Sub(r.U16("la descripción de la tabla"), "la descripción de la tabla");
  t.U16("la descripción de la tabla");  // ordinal
  std::u16string original = t.LengthPrefixed("la descripción de la tabla");
  std::u16string update = t.LengthPrefixed("la descripción de la tabla");
  return Utf16ToUtf8(update.empty() ? original : update);
}

// The optional fields between the column flags and IsVisible. Where the text
// contradicts itself about IsSearchable (two bytes or four), its width is
// what the descriptor's size leaves for it; Windows never writes it.
void SkipOptionalColumnFields(Reader& c, uint32_t presence) {
  // Reads the optional fields in the order of their presence bits, taking only their widths.
  // IsSearchable is two bytes when exactly two bytes plus what follows it remain: with only
  // searchable flagged, `after` is 2 (the visible flag), so 4 bytes left mean two bytes and 6 mean
  // four. With calculation info flagged the count is not used and four bytes are skipped.
  const char* what = "la descripción de un campo";
  if (presence & kHasBaseCatalogName) c.LengthPrefixed(what);
  if (presence & kHasBaseSchemaName) c.LengthPrefixed(what);
  if (presence & kHasCollatingSequence) c.U32(what);
  if (presence & kHasComputeMode) c.U32(what);
  if (presence & kHasDateTimePrecision) c.U32(what);
  if (presence & kHasDefaultValue) c.Skip(kDefaultValueSize, what);
  if (presence & kHasAutoIncrement) c.U16(what);
  if (presence & kHasCaseSensitive) c.U16(what);
  if (presence & kHasMultivalued) c.U16(what);
  if (presence & kHasSearchable) {
    size_t after = 2 + (presence & kHasUnique ? 2 : 0) + (presence & kHasOctetLength ? 4 : 0);
    bool narrow = !(presence & kHasCalculationInfo) && c.Remaining() == after + 2;
    c.Skip(narrow ? 2 : 4, what);
  }
  if (presence & kHasUnique) c.U16(what);
  if (presence & kHasOctetLength) c.U32(what);
}

// Ordinals must run 1, 2, 3 in the order the descriptors come. The name is the friendly name, else
// the base column name, and must not be empty. Chapter columns are rejected; the type comes from
// the wire type and flags, attributes from the masked flags; precision and scale outside a byte
// become 0.
Column ReadColumnDescriptor(Reader& r, size_t expected_ordinal, bool unicode_flag) {
  const char* what = "la descripción de un campo";
  Reader c = r.Sub(r.U16(what), what);
  const uint8_t* map = c.Bytes(3, what);
  const uint32_t presence = uint32_t(map[0]) << 16 | uint32_t(map[1]) << 8 | map[2];
  size_t ordinal = c.U16(what);
  if (ordinal != expected_ordinal) Fail("los números de los campos no son correlativos");
  std::u16string name;
  if (presence & kHasFriendlyName) name = c.LengthPrefixed(what);
  if (presence & kHasBaseTableOrdinal) c.U16(what);
  if (presence & kHasBaseColumnOrdinal) c.U16(what);
  if (presence & kHasBaseColumnName) {
    std::u16string base = c.LengthPrefixed(what);
    if (name.empty()) name = std::move(base);
  }
  Column column;
  column.info.name = Utf16ToUtf8(name);
  if (column.info.name.empty()) Fail("el campo " + std::to_string(ordinal) + " no tiene nombre");
  uint16_t dbtype = c.U16(what);
  uint32_t max_length = c.U32(what);
  uint32_t precision = c.U32(what);
  int32_t scale = static_cast<int32_t>(c.U32(what));
  uint32_t flags = c.U32(what);
  if (flags & kFlagIsChapter) {
    Fail("los conjuntos de registros jerárquicos no se admiten (campo " + column.info.name + ")");
  }
  SkipOptionalColumnFields(c, presence);
  c.U16(what);  // visible
  column.info.type = TypeOfWire(dbtype, flags, column.info.name);
  column.info.attributes = static_cast<int32_t>(flags & kAttributeFlags);
  // kNoMaximumLength becomes defined_size 0, and lengths above INT32_MAX are capped; the codec
  // below uses the raw maximum length, not this value.
  column.info.defined_size = max_length == kNoMaximumLength
                                 ? 0
                                 : static_cast<int32_t>(std::min<uint32_t>(max_length, INT32_MAX));
  column.info.precision = precision <= 0xFF ? static_cast<uint8_t>(precision) : 0;
  column.info.scale = scale >= 0 && scale <= 0xFF ? static_cast<uint8_t>(scale) : 0;
  column.codec = CodecFor(column.info.type, flags, max_length, unicode_flag, column.info.precision);
  return column;
}

// The year is read as signed 16 bits; the nanoseconds of a timestamp are truncated to
// milliseconds, so 123456789 ns gives 123 ms.
Variant ReadDate(Reader& r, bool date, bool time, bool nanoseconds) {
  const char* what = "una fecha";
  DateParts p;
  if (date) {
    p.year = static_cast<int16_t>(r.U16(what));
    p.month = r.U16(what);
    p.day = r.U16(what);
  }
  if (time) {
    p.hour = r.U16(what);
    p.minute = r.U16(what);
    p.second = r.U16(what);
  }
  if (nanoseconds) p.millisecond = static_cast<int>(r.U32(what) / 1000000);
  return Variant::Date(EncodeDate(p));
}

// Fixed columns take their codec size; prefixed ones must have the announced bytes left, checked
// before any caller allocates for them.
size_t ReadLength(Reader& r, const Codec& codec) {
  if (codec.prefix == 0) return codec.size;
  size_t n = codec.prefix == 1 ? r.U8("un valor") : r.U32("un valor");
  r.Need(n, "un valor");
  return n;
}

// Builds a Variant of the kind's own type; the recordset's loaders then convert it to the field's
// variant type as AppendRow does.
Variant ReadValue(Reader& r, const Codec& codec) {
  const char* what = "un valor";
  switch (codec.kind) {
    case Kind::kI1:
      return Variant::I1(static_cast<int8_t>(r.U8(what)));
    case Kind::kUI1:
      return Variant::UI1(r.U8(what));
    case Kind::kI2:
      return Variant::I2(static_cast<int16_t>(r.U16(what)));
    case Kind::kUI2:
      return Variant::UI2(r.U16(what));
    case Kind::kI4:
      return Variant::I4(static_cast<int32_t>(r.U32(what)));
    case Kind::kUI4:
      return Variant::UI4(r.U32(what));
    case Kind::kI8:
      return Variant::I8(static_cast<int64_t>(r.U64(what)));
    case Kind::kUI8:
      return Variant::UI8(r.U64(what));
    case Kind::kR4:
      return Variant::R4(std::bit_cast<float>(r.U32(what)));
    case Kind::kR8:
      return Variant::R8(std::bit_cast<double>(r.U64(what)));
    case Kind::kCurrency:
      return Variant::Currency(static_cast<int64_t>(r.U64(what)));
    case Kind::kDate:
      return Variant::Date(std::bit_cast<double>(r.U64(what)));
    case Kind::kBool:
      // Any non-zero value reads as true, not only all bits set.
      return Variant::Bool(r.U16(what) != 0);
    case Kind::kDecimal: {
      Decimal d;
      r.U16(what);
      d.scale = r.U8(what);
      d.sign = r.U8(what);
      d.hi32 = r.U32(what);
      uint64_t low = r.U32(what), mid = r.U32(what);
      // The low 32 bits come first on the wire, then the middle ones, joined into lo64 as
      // WriteValue split them.
      d.lo64 = mid << 32 | low;
      if (d.scale > 28) Fail("escala decimal fuera de rango");
      return Variant::Dec(d);
    }
    case Kind::kNumeric: {
      Decimal d;
      r.U8(what);  // precision
      d.scale = r.U8(what);
      // A sign byte of 0 means negative and sets the Decimal sign bit 0x80; any other byte is
      // positive.
      d.sign = r.U8(what) == 0 ? 0x80 : 0;
      uint64_t low = r.U32(what), mid = r.U32(what);
      d.lo64 = mid << 32 | low;
      d.hi32 = r.U32(what);
      // The last four bytes must be zero because Decimal holds only 96 bits; a scale above 28 is
      // rejected as for decimals.
      if (r.U32(what) != 0 || d.scale > 28) Fail("valor numérico fuera de rango");
      return Variant::Dec(d);
    }
    case Kind::kGuid: {
      std::array<uint8_t, 16> g{};
      uint32_t data1 = r.U32(what);
      uint16_t data2 = r.U16(what), data3 = r.U16(what);
      // The inverse of WriteValue's layout: Data1, Data2 and Data3 are read as integers and laid
      // out high byte first in text order, the last eight bytes copied as they come.
      g = {uint8_t(data1 >> 24), uint8_t(data1 >> 16), uint8_t(data1 >> 8), uint8_t(data1),
           uint8_t(data2 >> 8),  uint8_t(data2),       uint8_t(data3 >> 8), uint8_t(data3)};
      std::memcpy(g.data() + 8, r.Bytes(8, what), 8);
      return Variant::WideString(FormatGuid(g));
    }
    case Kind::kDbDate:
      return ReadDate(r, true, false, false);
    case Kind::kDbTime:
      return ReadDate(r, false, true, false);
    case Kind::kDbTimeStamp:
      return ReadDate(r, true, true, true);
    case Kind::kStr:
      // Single-byte texts become one code unit per byte through Windows-1252; under the Unicode
      // flag they are wide and fall through to the UTF-16 case.
      if (!codec.wide) {
        size_t n = ReadLength(r, codec);
        const uint8_t* bytes = r.Bytes(n, what);
        std::u16string text(n, u'\0');
        for (size_t i = 0; i < n; ++i) text[i] = Cp1252ToUnit(bytes[i]);
        return Variant::WideString(std::move(text));
      }
      [[fallthrough]];
    case Kind::kWStr:
    case Kind::kVariantText: {
      size_t n = ReadLength(r, codec);
      // The prefix counts bytes, so an odd count cannot be whole UTF-16 units and is rejected.
      if (n % 2 != 0) Fail("un texto de longitud impar");
      return Variant::WideString(r.Units(n / 2, what));
    }
    case Kind::kBytes: {
      size_t n = ReadLength(r, codec);
      const uint8_t* bytes = r.Bytes(n, what);
      return Variant::Bytes(std::vector<uint8_t>(bytes, bytes + n));
    }
  }
  // Reached only for a Kind outside the enumeration.
  Fail("tipo de valor desconocido");
}

// Decodes the value maps with the same bit layout as WritePresentValues and WriteUpdatedValues,
// one bit per column with the first column in the high bit of the first byte.
class RowReader {
 public:
  RowReader(Reader& r, const std::vector<Column>& columns)
      : r_(r), columns_(columns), map_bytes_(MapBytes(columns.size())) {}

  size_t map_bytes() const { return map_bytes_; }

  // Reads the values of an original row into `values` (one per column).
  void Original(std::span<Variant> values) {
    // A set bit means the value follows in the stream, a clear one means Null; unused bits of the
    // last byte are not looked at.
    const uint8_t* map = r_.Bytes(map_bytes_, "una fila");
    for (size_t i = 0; i < columns_.size(); ++i) {
      values[i] = map[i / 8] & BitOf(i) ? ReadValue(r_, columns_[i].codec) : Variant::Null();
    }
  }

  // Replaces the updated columns of `values` (all Null for an insertion).
  void Updated(std::span<Variant> values) {
    // The Null map wins over the update map; columns flagged in neither keep the values already in
    // `values`.
    const uint8_t* update = r_.Bytes(map_bytes_, "una fila");
    const uint8_t* force_null = r_.Bytes(map_bytes_, "una fila");
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (force_null[i / 8] & BitOf(i)) {
        values[i] = Variant::Null();
      } else if (update[i / 8] & BitOf(i)) {
        values[i] = ReadValue(r_, columns_[i].codec);
      }
    }
  }

 private:
  Reader& r_;
  const std::vector<Column>& columns_;
  size_t map_bytes_;
};

void ReadRows(Reader& r, const std::vector<Column>& columns, Recordset& recordset) {
  RowReader rows(r, columns);
  // One buffer for the values of every row; unchanged rows, nearly all of
  // them, move their values from it into the recordset.
  std::vector<Variant> row(columns.size());
  // Counts every top-level row operation, so change and delete tokens that belong to an original
  // row do not advance it; it numbers rows in error messages.
  size_t number = 0;
  while (true) {
    // Running out of bytes before the Done token fails here with a message naming the missing end
    // mark.
    uint8_t token = r.U8("las filas (falta la marca de fin)");
    ++number;
    if (token == kTokenDone) return;
    // Tokens from 0x80 on belong to child recordsets, which a flat recordset cannot hold.
    if (token >= kFirstChildToken) Fail("los conjuntos de registros jerárquicos no se admiten");
    try {
      if (token == kTokenInsertRow) {
        // An insert starts from all Nulls and takes only the columns its maps update.
        std::vector<Variant> values(columns.size(), Variant::Null());
        rows.Updated(values);
        recordset.AppendPendingRow(RowStatus::kNew, std::move(values), {});
        continue;
      }
      if (token != kTokenOriginalRow) Fail("operación de fila desconocida (0x" + Hex4(token) + ")");
      rows.Original(row);
      // At the end of the data the peek is treated as Done, so the next loop pass fails on the
      // missing end token instead of here.
      uint8_t next = r.AtEnd() ? kTokenDone : r.Peek("las filas");
      if (next == kTokenChangeRow) {
        r.U8("las filas");
        // A copy so that the change can be compared against the original values in `row`.
        std::vector<Variant> values = row;
        rows.Updated(values);
        // A change that changes nothing is an unchanged row, as the writer
        // writes a row edited back to what it was.
        if (values == row) {
          // Moves the values out of `row`; the buffer is reused for the next row because Original
          // overwrites every column of it.
          recordset.AppendRowFrom(row);
        } else {
          recordset.AppendPendingRow(RowStatus::kModified, std::move(values), row);
        }
      } else if (next == kTokenDeleteRow) {
        r.U8("las filas");
        recordset.AppendPendingDeletion(row);
      } else {
        recordset.AppendRowFrom(row);
      }
    } catch (const VariantError& e) {
      Fail("valor no válido en la fila " + std::to_string(number) + ": " + e.what());
    }
  }
}

// Descriptors may come in any order until the first token that is neither a table nor a column
// descriptor, which starts the rows. Only the first table's name is kept, and a second result
// descriptor means a hierarchy. Each column becomes a field at once, so AppendField's checks
// (repeated names, unknown types) apply.
Recordset Open(const uint8_t* data, size_t size) {
  if (!LooksLikeAdtg(std::string_view(reinterpret_cast<const char*>(data), size)))
    Fail("no es un tablegrama ADTG");
  // The Reader starts little-endian and ReadHeader switches it when the header asks for
  // big-endian.
  Reader r(data, size, false);
  const bool unicode_flag = ReadHeader(r);
  auto [total_columns, row_count] = ReadResultDescriptor(r);
  Recordset recordset;
  std::vector<Column> columns;
  bool table_seen = false;
  while (true) {
    uint8_t token = r.Peek("la descripción de los campos");
    if (token == kTokenTableDescriptor) {
      r.U8("la descripción de la tabla");
      std::string table = ReadTableDescriptor(r);
      if (!table_seen) recordset.SetBaseTable(table);
      table_seen = true;
    } else if (token == kTokenColumnDescriptor) {
      r.U8("la descripción de un campo");
      columns.push_back(ReadColumnDescriptor(r, columns.size() + 1, unicode_flag));
      try {
        recordset.AppendField(columns.back().info);
      } catch (const RecordsetError& e) {
        Fail(e.what());
      }
    } else if (token == kTokenResultDescriptor) {
      Fail("los conjuntos de registros jerárquicos no se admiten");
    } else {
      break;
    }
  }
  // The empty check also keeps the divisions below from dividing by zero columns.
  if (columns.empty()) Fail("el tablegrama no tiene campos");
  if (columns.size() != total_columns)
    Fail("el número de campos no coincide con la descripción del resultado");
  // Room for the rows announced, as far as the bytes left can hold them: a
  // row takes its token and map of present values, and the room reserved
  // for values stays within one value per byte left (rows of many Nulls
  // grow the storage as they come).
  const size_t rows_held = std::min(r.Remaining() / (1 + MapBytes(columns.size())),
                                    r.Remaining() / columns.size());
  recordset.ReserveRows(std::min(row_count, rows_held));
  ReadRows(r, columns, recordset);
  // Leaves the cursor on the first row, or at BOF and EOF when the tablegram held no visible rows.
  recordset.MoveFirst();
  return recordset;
}

}  // namespace

Recordset OpenRecordsetAdtg(std::string_view bytes) {
  return Open(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// A quick test of the header token and the signature at offsets 2 to 4; the size byte at offset 1
// is not checked, and ReadHeader validates the rest.
bool LooksLikeAdtg(std::string_view bytes) {
  return bytes.size() >= 5 && static_cast<uint8_t>(bytes[0]) == kTokenHeader &&
         bytes.substr(2, 3) == kSignature;
}

}  // namespace orvex
