// Variant: the automation value type. It holds one value of the OLE variant
// types the system and the socket protocol use, numbered as the platform
// numbers them, plus arrays of them with bounds per dimension.
//
// Strings are UTF-16 inside (they cross wires as UTF-16); the UTF-8 accessors
// convert. Currency is a 64-bit integer scaled by 10 000; a date is a double
// counting days since 1899-12-30 (the fraction is the time of day, taken as
// its absolute value for dates before that day). A decimal is kept as its
// 16 bytes. A dispatch value shares ownership of a reference-counted object;
// a by-reference value points to another Variant that its creator keeps alive.
//
// Conversion rules (ConvertTo and the To* accessors):
//  - Empty converts to "" / 0 / False / 0.0 / date 0.
//  - Null converts to nothing: every conversion of Null (except to Null or
//    to Variant) throws.
//  - Numbers to text: integers in decimal; doubles and singles as the
//    shortest text that reads back the same, with "." as decimal point;
//    currency with up to four decimals, trailing zeros dropped ("12.5").
//  - Boolean to text: "True" / "False"; to a number: -1 / 0. A number to
//    Boolean: non-zero is True.
//  - Date to text: "dd/mm/yyyy" when the time is midnight, otherwise
//    "dd/mm/yyyy hh:nn:ss"; to a number: its day count.
//  - Text to a number: blanks around the number are accepted; an integer
//    target takes an optional sign and decimal digits only ("12", " -3 "), a
//    floating target a decimal number with "." and an optional exponent;
//    anything else ("abc", "1,5", "") throws.
//  - Text to Boolean: "True"/"False" without case, or a number (non-zero is
//    True).
//  - Text to date: "dd/mm/yyyy", "dd/mm/yyyy hh:nn[:ss]", "yyyy-mm-dd",
//    "yyyy-mm-dd hh:nn[:ss]" and "yyyy-mm-ddThh:nn:ss[.zzz]", blanks around.
//  - Floating to integer rounds half to even, as the platform does; a value
//    out of the target's range throws the overflow error.
//  - Decimal converts to and from text and numbers exactly where the value
//    fits; dispatch, error and arrays convert only to their own type (and
//    to Variant).
//  - A by-reference value converts as the value it points to.
//
// Errors: VariantError with the texts
//   "No se puede convertir el tipo (<from>) al tipo (<to>)" and
//   "Desbordamiento al convertir el tipo (<from>) al tipo (<to>)",
// where the type names are those of TypeName().
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvex {

// Variant type numbers.
constexpr uint16_t VT_EMPTY = 0;
constexpr uint16_t VT_NULL = 1;
constexpr uint16_t VT_I2 = 2;
constexpr uint16_t VT_I4 = 3;
constexpr uint16_t VT_R4 = 4;
constexpr uint16_t VT_R8 = 5;
constexpr uint16_t VT_CY = 6;
constexpr uint16_t VT_DATE = 7;
constexpr uint16_t VT_BSTR = 8;
constexpr uint16_t VT_DISPATCH = 9;
constexpr uint16_t VT_ERROR = 10;
constexpr uint16_t VT_BOOL = 11;
constexpr uint16_t VT_VARIANT = 12;
constexpr uint16_t VT_UNKNOWN = 13;
constexpr uint16_t VT_DECIMAL = 14;
constexpr uint16_t VT_I1 = 16;
constexpr uint16_t VT_UI1 = 17;
constexpr uint16_t VT_UI2 = 18;
constexpr uint16_t VT_UI4 = 19;
constexpr uint16_t VT_I8 = 20;
constexpr uint16_t VT_UI8 = 21;
constexpr uint16_t VT_TYPEMASK = 0x0FFF;
constexpr uint16_t VT_ARRAY = 0x2000;
constexpr uint16_t VT_BYREF = 0x4000;

class VariantError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Variant;
class IDispatchObject;
struct SafeArray;
using DispatchPtr = std::shared_ptr<IDispatchObject>;

// The 16 bytes of a decimal, in the platform's layout: reserved (2), scale
// (1, 0..28), sign (1, 0x80 negative), high 32 bits, low 64 bits of the
// 96-bit magnitude.
struct Decimal {
  uint16_t reserved = 0;
  uint8_t scale = 0;
  uint8_t sign = 0;
  uint32_t hi32 = 0;
  uint64_t lo64 = 0;

  // Parses "-123.4500" (blanks around allowed); throws VariantError.
  static Decimal FromText(std::string_view text);
  // "-123.45" style text, keeping the scale's digits.
  std::string ToText() const;
  double ToDouble() const;
  bool operator==(const Decimal&) const = default;
};

// Days since 1899-12-30 <-> calendar parts. EncodeDate throws VariantError
// for an impossible date or time.
struct DateParts {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};
double EncodeDate(const DateParts& parts);
DateParts DecodeDate(double date);

class Variant {
 public:
  Variant() = default;  // Empty
  explicit Variant(bool b);
  explicit Variant(int32_t i);         // VT_I4
  explicit Variant(int64_t i);         // VT_I8
  explicit Variant(double d);          // VT_R8
  explicit Variant(const char* utf8);  // VT_BSTR
  explicit Variant(std::string_view utf8);
  explicit Variant(const std::string& utf8);
  explicit Variant(std::u16string text);

  static Variant Null();
  static Variant I1(int8_t v);
  static Variant I2(int16_t v);
  static Variant I4(int32_t v);
  static Variant I8(int64_t v);
  static Variant UI1(uint8_t v);
  static Variant UI2(uint16_t v);
  static Variant UI4(uint32_t v);
  static Variant UI8(uint64_t v);
  static Variant R4(float v);
  static Variant R8(double v);
  // `scaled` is the amount times 10 000.
  static Variant Currency(int64_t scaled);
  static Variant Date(double days);
  static Variant Bool(bool v);
  static Variant Error(int32_t scode);
  static Variant String(std::string_view utf8);
  static Variant WideString(std::u16string text);
  static Variant Dec(const Decimal& d);
  // A dispatch value; a null pointer is the nil object.
  static Variant Dispatch(DispatchPtr object);
  // A reference to `target`, which must outlive the returned value.
  static Variant ByRef(Variant* target);
  // A new array of `element_type` (VT_VARIANT for an array of variants)
  // whose elements hold the type's zero value (Empty for variants).
  static Variant Array(uint16_t element_type, std::vector<std::pair<int32_t, uint32_t>> bounds);
  // A one-dimensional array of bytes, bounds 0 .. size-1 (binary fields).
  static Variant Bytes(const std::vector<uint8_t>& bytes);

  // The type word: the type number with VT_ARRAY / VT_BYREF flags.
  uint16_t vt() const { return vt_; }
  bool IsEmpty() const { return vt_ == VT_EMPTY; }
  bool IsNull() const { return vt_ == VT_NULL; }
  bool IsArray() const { return (vt_ & VT_ARRAY) != 0; }
  bool IsByRef() const { return (vt_ & VT_BYREF) != 0; }
  // Empty or Null.
  bool IsEmptyOrNull() const { return vt_ == VT_EMPTY || vt_ == VT_NULL; }

  // Converts to `vt` (a plain type, VT_VARIANT for "as it is", or
  // VT_ARRAY|type for an array of the same element type) by the rules above.
  Variant ConvertTo(uint16_t vt) const;

  std::string ToText() const;          // UTF-8
  std::u16string ToWideText() const;   // UTF-16
  int32_t ToInt32() const;
  int64_t ToInt64() const;
  bool ToBool() const;
  double ToDouble() const;
  double ToDate() const;               // days since 1899-12-30
  int64_t ToCurrency() const;          // amount times 10 000
  Decimal ToDecimal() const;
  int32_t ToError() const;             // the SCODE of a VT_ERROR value
  // The object of a dispatch value (null for the nil object); throws for
  // any other type.
  DispatchPtr ToDispatch() const;
  // The bytes of a one-dimensional VT_UI1 array.
  std::vector<uint8_t> ToBytes() const;

  // The referenced value of a VT_BYREF value; *this for any other.
  const Variant& Deref() const;
  Variant& DerefMutable();
  // The array of an array value; throws VariantError for any other type.
  const SafeArray& Array() const;
  // Writable array; copies it first when another Variant shares it.
  SafeArray& MutableArray();

  // Exact equality of type and value (texts with case). For filters and
  // finds use CompareVariants.
  bool operator==(const Variant& other) const;

  // The type's name in conversion errors: "Empty", "Null", "SmallInt",
  // "Integer", "Single", "Double", "Currency", "Date", "String", "Dispatch",
  // "Error", "Boolean", "Variant", "Unknown", "Decimal", "ShortInt", "Byte",
  // "Word", "LongWord", "Int64", "UInt64", and "Array of <type>".
  static std::string TypeName(uint16_t vt);

 private:
  friend struct SafeArray;
  static Variant FromRaw(uint16_t vt, uint64_t raw);
  int64_t SignedRaw() const { return static_cast<int64_t>(raw_); }
  double DoubleRaw() const;

  uint16_t vt_ = VT_EMPTY;
  // Integers, floats (as bits), currency, date, bool, error in raw_; the
  // rest in the alternatives.
  uint64_t raw_ = 0;
  std::variant<std::monostate, std::u16string, DispatchPtr, std::shared_ptr<SafeArray>, Decimal,
               Variant*>
      data_;
};

// An array with bounds per dimension. Elements are stored as the platform
// stores them: the first dimension varies fastest. Every element of a typed
// array holds a value of element_type; an array of variants (VT_VARIANT)
// holds any values. An array of bytes (VT_UI1, binary fields and streams)
// keeps them in `bytes`, one byte each, and leaves `elements` empty.
struct SafeArray {
  struct Bound {
    int32_t lbound = 0;
    uint32_t count = 0;
    bool operator==(const Bound&) const = default;
  };
  uint16_t element_type = VT_VARIANT;
  std::vector<Bound> bounds;  // first dimension first
  std::vector<Variant> elements;
  std::vector<uint8_t> bytes;  // the elements of a VT_UI1 array

  size_t Dimensions() const { return bounds.size(); }
  int32_t LBound(size_t dim) const;  // dim counts from 0
  int32_t UBound(size_t dim) const;  // lbound + count - 1
  // Element at one index per dimension; throws VariantError
  // "Índice fuera de los límites del arreglo" when out of range.
  // For a byte array the reference is to a copy of the byte that lasts
  // until the calling thread's next At(); Get() returns a value instead.
  const Variant& At(const std::vector<int32_t>& indices) const;
  Variant Get(const std::vector<int32_t>& indices) const;
  // Number of elements (of `bytes` for a byte array).
  size_t Count() const;
  // Stores `value` converted to the element type.
  void Set(const std::vector<int32_t>& indices, const Variant& value);
  size_t Offset(const std::vector<int32_t>& indices) const;
  bool operator==(const SafeArray&) const = default;
};

// Dispatch kinds of IDispatchObject::Invoke, numbered as the platform's
// invoke flags.
constexpr uint16_t DISPATCH_METHOD = 1;
constexpr uint16_t DISPATCH_PROPERTYGET = 2;
constexpr uint16_t DISPATCH_PROPERTYPUT = 4;

// A reference-counted automation object (held by DispatchPtr). Members are
// found by name (without case) and invoked by dispatch ID. This base answers
// "no members"; the automation runtime's classes override it.
class IDispatchObject {
 public:
  virtual ~IDispatchObject() = default;
  // The class name, for logs and errors.
  virtual std::string ClassName() const { return "IDispatchObject"; }
  // The dispatch ID of member `name`, or -1 when there is none.
  virtual int32_t GetIDOfName(std::string_view name) const;
  // Invokes member `dispid` with `args` in call order (by-reference
  // arguments may be written); throws VariantError for an unknown member.
  virtual Variant Invoke(int32_t dispid, uint16_t flags, std::vector<Variant>& args);
};

// Compares two values for filters, finds and sorting: numbers (integers,
// floats, currency, decimal, Boolean as -1/0, dates as day counts) by value;
// texts without regard to case; a text against a number or date after
// converting the text to the other's type (throws VariantError when it does
// not convert). Empty and Null order before everything else and equal each
// other. Throws VariantError for values without an order (dispatch, arrays).
// Returns a negative number, zero or a positive number.
int CompareVariants(const Variant& a, const Variant& b);
// CompareVariants(a, b) == 0, but false instead of throwing.
bool VariantsEqual(const Variant& a, const Variant& b);

}  // namespace orvex
