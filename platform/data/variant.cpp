#include "platform/data/variant.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/text.h"

namespace orvex {

namespace {

using int128 = __int128;
using uint128 = unsigned __int128;

constexpr uint128 kDecimalMax = (uint128(1) << 96) - 1;
constexpr size_t kMaxArrayElements = size_t(1) << 28;

[[noreturn]] void CannotConvert(uint16_t from, uint16_t to) {
  throw VariantError("No se puede convertir el tipo (" + Variant::TypeName(from) + ") al tipo (" +
                     Variant::TypeName(to) + ")");
}

[[noreturn]] void Overflow(uint16_t from, uint16_t to) {
  throw VariantError("Desbordamiento al convertir el tipo (" + Variant::TypeName(from) +
                     ") al tipo (" + Variant::TypeName(to) + ")");
}

bool IsIntegerType(uint16_t vt) {
  switch (vt) {
    case VT_I1: case VT_I2: case VT_I4: case VT_I8:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8:
      return true;
    default:
      return false;
  }
}

bool IsUnsignedType(uint16_t vt) {
  return vt == VT_UI1 || vt == VT_UI2 || vt == VT_UI4 || vt == VT_UI8;
}

bool IsFloatType(uint16_t vt) { return vt == VT_R4 || vt == VT_R8 || vt == VT_DATE; }

bool IsNumericType(uint16_t vt) {
  return IsIntegerType(vt) || IsFloatType(vt) || vt == VT_CY || vt == VT_BOOL || vt == VT_DECIMAL;
}

// Range of each integer type, for overflow checks.
void IntegerRange(uint16_t vt, int128& lo, int128& hi) {
  switch (vt) {
    case VT_I1: lo = INT8_MIN; hi = INT8_MAX; return;
    case VT_I2: lo = INT16_MIN; hi = INT16_MAX; return;
    case VT_I4: lo = INT32_MIN; hi = INT32_MAX; return;
    case VT_I8: lo = INT64_MIN; hi = INT64_MAX; return;
    case VT_UI1: lo = 0; hi = UINT8_MAX; return;
    case VT_UI2: lo = 0; hi = UINT16_MAX; return;
    case VT_UI4: lo = 0; hi = UINT32_MAX; return;
    default: lo = 0; hi = UINT64_MAX; return;
  }
}

uint128 Pow10(int n) {
  uint128 p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

// q = n / d rounded half to even (n >= 0, d > 0).
uint128 DivRoundEven(uint128 n, uint128 d) {
  uint128 q = n / d, r = n % d;
  if (r * 2 > d || (r * 2 == d && (q & 1))) ++q;
  return q;
}

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// A whole integer text: blanks around, optional sign, decimal digits.
bool ParseInteger(std::string_view text, int128& out, bool& overflow) {
  std::string_view s = TrimView(text);
  overflow = false;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int128 value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (value < (int128(1) << 80)) value = value * 10 + (c - '0');
    else overflow = true;
  }
  out = negative ? -value : value;
  return true;
}

// A decimal number text with "." and an optional exponent.
bool ParseFloat(std::string_view text, double& out) {
  std::string_view s = TrimView(text);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  for (char c : s) {
    bool allowed = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+';
    if (!allowed) return false;  // keeps out "inf", "nan" and hexadecimal
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(out);
}

int64_t RoundHalfEven(double d) {
  double r = std::nearbyint(d);  // default rounding mode: half to even
  return static_cast<int64_t>(r);
}

std::string FormatDouble(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, end);
}

std::string FormatFloat(float f) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, end);
}

std::string FormatCurrency(int64_t scaled) {
  uint64_t mag = scaled < 0 ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
  std::string text = (scaled < 0 ? "-" : "") + std::to_string(mag / 10000);
  uint64_t frac = mag % 10000;
  if (frac != 0) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(frac));
    std::string digits(buf);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

const int64_t kBaseDay = DaysFromCivil(1899, 12, 30);

int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

std::string FormatDate(double date) {
  DateParts p = DecodeDate(date);
  char buf[40];
  if (p.hour == 0 && p.minute == 0 && p.second == 0 && p.millisecond == 0) {
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", p.day, p.month, p.year);
  } else {
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d", p.day, p.month, p.year, p.hour,
                  p.minute, p.second);
  }
  return buf;
}

// Reads 1..max_digits digits at s[i]; false when there are none.
bool ReadNumber(std::string_view s, size_t& i, size_t max_digits, int& out) {
  size_t start = i;
  out = 0;
  while (i < s.size() && i - start < max_digits && s[i] >= '0' && s[i] <= '9') out = out * 10 + (s[i++] - '0');
  return i > start;
}

bool ParseTimePart(std::string_view s, size_t& i, DateParts& p) {
  if (!ReadNumber(s, i, 2, p.hour) || i >= s.size() || s[i++] != ':') return false;
  if (!ReadNumber(s, i, 2, p.minute)) return false;
  if (i < s.size() && s[i] == ':') {
    ++i;
    if (!ReadNumber(s, i, 2, p.second)) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      if (!ReadNumber(s, i, 3, p.millisecond)) return false;
      for (size_t n = i - start; n < 3; ++n) p.millisecond *= 10;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;  // finer digits dropped
    }
  }
  return true;
}

bool ParseDateText(std::string_view text, double& out) {
  std::string_view s = TrimView(text);
  DateParts p;
  size_t i = 0;
  int a = 0;
  if (!ReadNumber(s, i, 4, a) || i >= s.size()) return false;
  if (s[i] == '-' && i == 4) {  // yyyy-mm-dd
    p.year = a;
    ++i;
    if (!ReadNumber(s, i, 2, p.month) || i >= s.size() || s[i++] != '-') return false;
    if (!ReadNumber(s, i, 2, p.day)) return false;
    if (i < s.size()) {
      if (s[i] != 'T' && s[i] != ' ') return false;
      ++i;
      if (!ParseTimePart(s, i, p)) return false;
    }
  } else if (s[i] == '/' && i <= 2) {  // dd/mm/yyyy
    p.day = a;
    ++i;
    if (!ReadNumber(s, i, 2, p.month) || i >= s.size() || s[i++] != '/') return false;
    size_t start = i;
    if (!ReadNumber(s, i, 4, p.year) || i - start != 4) return false;
    if (i < s.size()) {
      if (s[i] != ' ') return false;
      while (i < s.size() && s[i] == ' ') ++i;
      if (!ParseTimePart(s, i, p)) return false;
    }
  } else {
    return false;
  }
  if (i != s.size()) return false;
  try {
    out = EncodeDate(p);
  } catch (const VariantError&) {
    return false;
  }
  return true;
}


}  // namespace

// ---------------------------------------------------------------- Decimal

Decimal Decimal::FromText(std::string_view text) {
  std::string_view s = TrimView(text);
  Decimal d;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (s[0] == '-') d.sign = 0x80;
    s.remove_prefix(1);
  }
  uint128 mag = 0;
  bool any_digit = false, point = false, overflow = false;
  int scale = 0;
  for (char c : s) {
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') CannotConvert(VT_BSTR, VT_DECIMAL);
    any_digit = true;
    if (point && scale >= 28) continue;  // digits beyond the 28th decimal are dropped
    mag = mag * 10 + static_cast<unsigned>(c - '0');
    if (point) ++scale;
    if (mag > kDecimalMax) overflow = true;
  }
  if (!any_digit) CannotConvert(VT_BSTR, VT_DECIMAL);
  if (overflow) Overflow(VT_BSTR, VT_DECIMAL);
  d.scale = static_cast<uint8_t>(scale);
  d.hi32 = static_cast<uint32_t>(mag >> 64);
  d.lo64 = static_cast<uint64_t>(mag);
  if (mag == 0) d.sign = 0;
  return d;
}

std::string Decimal::ToText() const {
  uint128 mag = (uint128(hi32) << 64) | lo64;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(mag % 10)));
    mag /= 10;
  } while (mag != 0);
  while (digits.size() <= scale) digits.insert(digits.begin(), '0');
  if (scale > 0) digits.insert(digits.end() - scale, '.');
  bool zero = hi32 == 0 && lo64 == 0;
  return (sign & 0x80) && !zero ? "-" + digits : digits;
}

double Decimal::ToDouble() const {
  uint128 mag = (uint128(hi32) << 64) | lo64;
  double v = static_cast<double>(mag) / static_cast<double>(Pow10(scale));
  return (sign & 0x80) ? -v : v;
}

namespace {

Decimal DecimalFromInteger(int128 v) {
  Decimal d;
  uint128 mag = v < 0 ? uint128(-v) : uint128(v);
  if (v < 0) d.sign = 0x80;
  d.hi32 = static_cast<uint32_t>(mag >> 64);
  d.lo64 = static_cast<uint64_t>(mag);
  return d;
}

// The decimal rounded half to even to an integer.
int128 DecimalToInteger(const Decimal& d) {
  uint128 mag = (uint128(d.hi32) << 64) | d.lo64;
  uint128 q = DivRoundEven(mag, Pow10(d.scale));
  return (d.sign & 0x80) ? -int128(q) : int128(q);
}

}  // namespace

// ---------------------------------------------------------------- Dates

double EncodeDate(const DateParts& p) {
  bool valid = p.year >= 100 && p.year <= 9999 && p.month >= 1 && p.month <= 12 && p.day >= 1 &&
               p.day <= DaysInMonth(p.year, p.month) && p.hour >= 0 && p.hour <= 23 &&
               p.minute >= 0 && p.minute <= 59 && p.second >= 0 && p.second <= 59 &&
               p.millisecond >= 0 && p.millisecond <= 999;
  if (!valid) throw VariantError("Fecha u hora no válida");
  int64_t days = DaysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day)) - kBaseDay;
  double time = (p.hour * 3600000.0 + p.minute * 60000.0 + p.second * 1000.0 + p.millisecond) / 86400000.0;
  return days >= 0 ? static_cast<double>(days) + time : static_cast<double>(days) - time;
}

DateParts DecodeDate(double date) {
  // The platform's range: years 100 to 9999.
  if (!std::isfinite(date) || date < -657434.0 || date >= 2958466.0) {
    throw VariantError("Fecha u hora no válida");
  }
  int64_t day = static_cast<int64_t>(std::trunc(date));
  double frac = std::fabs(date - static_cast<double>(day));
  int64_t ms = std::llround(frac * 86400000.0);
  if (ms >= 86400000) {
    ms -= 86400000;
    day += date < 0 ? -1 : 1;
  }
  DateParts p;
  CivilFromDays(day + kBaseDay, p.year, p.month, p.day);
  p.hour = static_cast<int>(ms / 3600000);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.millisecond = static_cast<int>(ms % 1000);
  return p;
}

// ---------------------------------------------------------------- Variant

Variant::Variant(bool b) : vt_(VT_BOOL), raw_(b ? 1 : 0) {}
Variant::Variant(int32_t i) : vt_(VT_I4), raw_(static_cast<uint64_t>(static_cast<int64_t>(i))) {}
Variant::Variant(int64_t i) : vt_(VT_I8), raw_(static_cast<uint64_t>(i)) {}
Variant::Variant(double d) : vt_(VT_R8), raw_(std::bit_cast<uint64_t>(d)) {}
Variant::Variant(const char* utf8) : Variant(std::string_view(utf8)) {}
Variant::Variant(std::string_view utf8) : vt_(VT_BSTR), data_(Utf8ToUtf16(utf8)) {}
Variant::Variant(const std::string& utf8) : Variant(std::string_view(utf8)) {}
Variant::Variant(std::u16string text) : vt_(VT_BSTR), data_(std::move(text)) {}


Variant Variant::FromRaw(uint16_t vt, uint64_t raw) {
  Variant v;
  v.vt_ = vt;
  v.raw_ = raw;
  return v;
}

double Variant::DoubleRaw() const { return std::bit_cast<double>(raw_); }

Variant Variant::Null() { return FromRaw(VT_NULL, 0); }
Variant Variant::I1(int8_t v) { return FromRaw(VT_I1, static_cast<uint64_t>(static_cast<int64_t>(v))); }
Variant Variant::I2(int16_t v) { return FromRaw(VT_I2, static_cast<uint64_t>(static_cast<int64_t>(v))); }
Variant Variant::I4(int32_t v) { return FromRaw(VT_I4, static_cast<uint64_t>(static_cast<int64_t>(v))); }
Variant Variant::I8(int64_t v) { return FromRaw(VT_I8, static_cast<uint64_t>(v)); }
Variant Variant::UI1(uint8_t v) { return FromRaw(VT_UI1, v); }
Variant Variant::UI2(uint16_t v) { return FromRaw(VT_UI2, v); }
Variant Variant::UI4(uint32_t v) { return FromRaw(VT_UI4, v); }
Variant Variant::UI8(uint64_t v) { return FromRaw(VT_UI8, v); }
Variant Variant::R4(float v) { return FromRaw(VT_R4, std::bit_cast<uint64_t>(static_cast<double>(v))); }
Variant Variant::R8(double v) { return FromRaw(VT_R8, std::bit_cast<uint64_t>(v)); }
Variant Variant::Currency(int64_t scaled) { return FromRaw(VT_CY, static_cast<uint64_t>(scaled)); }
Variant Variant::Date(double days) { return FromRaw(VT_DATE, std::bit_cast<uint64_t>(days)); }
Variant Variant::Bool(bool v) { return FromRaw(VT_BOOL, v ? 1 : 0); }
Variant Variant::Error(int32_t scode) {
  return FromRaw(VT_ERROR, static_cast<uint64_t>(static_cast<int64_t>(scode)));
}
Variant Variant::String(std::string_view utf8) { return Variant(utf8); }
Variant Variant::WideString(std::u16string text) { return Variant(std::move(text)); }

Variant Variant::Dec(const Decimal& d) {
  Variant v;
  v.vt_ = VT_DECIMAL;
  v.data_ = d;
  return v;
}

Variant Variant::Dispatch(DispatchPtr object) {
  Variant v;
  v.vt_ = VT_DISPATCH;
  v.data_ = std::move(object);
  return v;
}

Variant Variant::ByRef(Variant* target) {
  if (target == nullptr) throw VariantError("Referencia nula");
  Variant v;
  v.vt_ = VT_BYREF | VT_VARIANT;
  v.data_ = target;
  return v;
}

namespace {

// The zero value of an element type, for new arrays.
Variant ZeroValue(uint16_t vt) {
  switch (vt) {
    case VT_VARIANT: return Variant();
    case VT_BSTR: return Variant(std::u16string());
    case VT_DISPATCH: return Variant::Dispatch(nullptr);
    case VT_DECIMAL: return Variant::Dec(Decimal());
    case VT_R4: return Variant::R4(0);
    case VT_R8: return Variant::R8(0);
    case VT_DATE: return Variant::Date(0);
    case VT_CY: return Variant::Currency(0);
    case VT_BOOL: return Variant::Bool(false);
    case VT_ERROR: return Variant::Error(0);
    default:
      if (IsIntegerType(vt)) return Variant::I8(0).ConvertTo(vt);
      throw VariantError("Tipo de elemento de arreglo no válido (" + Variant::TypeName(vt) + ")");
  }
}

}  // namespace

Variant Variant::Array(uint16_t element_type, std::vector<std::pair<int32_t, uint32_t>> bounds) {
  if (bounds.empty()) throw VariantError("Un arreglo necesita al menos una dimensión");
  auto array = std::make_shared<SafeArray>();
  array->element_type = element_type;
  size_t total = 1;
  for (auto [lbound, count] : bounds) {
    if (count != 0 && total > kMaxArrayElements / count) throw VariantError("El arreglo es demasiado grande");
    total *= count;
    array->bounds.push_back({lbound, count});
  }
  if (element_type == VT_UI1) {
    array->bytes.assign(total, 0);
  } else {
    array->elements.assign(total, ZeroValue(element_type));
  }
  Variant v;
  v.vt_ = VT_ARRAY | element_type;
  v.data_ = std::move(array);
  return v;
}

Variant Variant::Bytes(const std::vector<uint8_t>& bytes) {
  if (bytes.size() > kMaxArrayElements) throw VariantError("El arreglo es demasiado grande");
  auto array = std::make_shared<SafeArray>();
  array->element_type = VT_UI1;
  array->bounds.push_back({0, static_cast<uint32_t>(bytes.size())});
  array->bytes = bytes;
  Variant v;
  v.vt_ = VT_ARRAY | VT_UI1;
  v.data_ = std::move(array);
  return v;
}

const Variant& Variant::Deref() const {
  if (IsByRef()) return *std::get<Variant*>(data_);
  return *this;
}

Variant& Variant::DerefMutable() {
  if (IsByRef()) return *std::get<Variant*>(data_);
  return *this;
}

const SafeArray& Variant::Array() const {
  const Variant& v = Deref();
  if (!v.IsArray()) throw VariantError("El valor de tipo (" + TypeName(v.vt_) + ") no es un arreglo");
  return *std::get<std::shared_ptr<SafeArray>>(v.data_);
}

SafeArray& Variant::MutableArray() {
  Variant& v = DerefMutable();
  if (!v.IsArray()) throw VariantError("El valor de tipo (" + TypeName(v.vt_) + ") no es un arreglo");
  auto& array = std::get<std::shared_ptr<SafeArray>>(v.data_);
  if (array.use_count() > 1) array = std::make_shared<SafeArray>(*array);
  return *array;
}

std::string Variant::TypeName(uint16_t vt) {
  if (vt & VT_ARRAY) return "Array of " + TypeName(vt & VT_TYPEMASK);
  switch (vt & VT_TYPEMASK) {
    case VT_EMPTY: return "Empty";
    case VT_NULL: return "Null";
    case VT_I2: return "SmallInt";
    case VT_I4: return "Integer";
    case VT_R4: return "Single";
    case VT_R8: return "Double";
    case VT_CY: return "Currency";
    case VT_DATE: return "Date";
    case VT_BSTR: return "String";
    case VT_DISPATCH: return "Dispatch";
    case VT_ERROR: return "Error";
    case VT_BOOL: return "Boolean";
    case VT_VARIANT: return "Variant";
    case VT_UNKNOWN: return "Unknown";
    case VT_DECIMAL: return "Decimal";
    case VT_I1: return "ShortInt";
    case VT_UI1: return "Byte";
    case VT_UI2: return "Word";
    case VT_UI4: return "LongWord";
    case VT_I8: return "Int64";
    case VT_UI8: return "UInt64";
    default: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%04X", vt);
      return buf;
    }
  }
}

bool Variant::operator==(const Variant& other) const {
  if (vt_ != other.vt_ || raw_ != other.raw_) return false;
  if (IsArray()) return Array() == other.Array();
  return data_ == other.data_;
}

// ---------------------------------------------------------------- conversions

namespace {

// The value of a numeric or text variant as an integer (rounded half to
// even), with `target` named in errors.
int128 IntegerOf(const Variant& v, uint16_t vt, uint64_t raw, uint16_t target) {
  if (IsIntegerType(vt)) return IsUnsignedType(vt) ? int128(raw) : int128(static_cast<int64_t>(raw));
  switch (vt) {
    case VT_EMPTY: return 0;
    case VT_BOOL: return raw ? -1 : 0;
    case VT_CY: {
      int64_t cy = static_cast<int64_t>(raw);
      uint128 q = DivRoundEven(cy < 0 ? uint128(-int128(cy)) : uint128(cy), 10000);
      return cy < 0 ? -int128(q) : int128(q);
    }
    case VT_R4: case VT_R8: case VT_DATE: {
      double d = std::bit_cast<double>(raw);
      if (!std::isfinite(d) || std::fabs(d) >= 1.8e19) Overflow(vt, target);
      double r = std::nearbyint(d);
      return r < 0 ? -int128(static_cast<uint64_t>(-r)) : int128(static_cast<uint64_t>(r));
    }
    case VT_DECIMAL: return DecimalToInteger(v.ToDecimal());
    case VT_BSTR: {
      int128 out = 0;
      bool overflow = false;
      if (!ParseInteger(v.ToText(), out, overflow)) CannotConvert(vt, target);
      if (overflow) Overflow(vt, target);
      return out;
    }
    default: CannotConvert(vt, target);
  }
}

}  // namespace

Variant Variant::ConvertTo(uint16_t target) const {
  const Variant& v = Deref();
  const uint16_t from = v.vt_;
  if (target == VT_VARIANT || target == from) return v;
  if (from == VT_NULL || (from & VT_ARRAY) || (target & VT_ARRAY)) CannotConvert(from, target);
  if (from == VT_DISPATCH || from == VT_ERROR || from == VT_UNKNOWN) CannotConvert(from, target);
  if (IsIntegerType(target)) {
    int128 value = IntegerOf(v, from, v.raw_, target);
    int128 lo, hi;
    IntegerRange(target, lo, hi);
    if (value < lo || value > hi) Overflow(from, target);
    return FromRaw(target, static_cast<uint64_t>(value));
  }
  switch (target) {
    case VT_R8: return R8(v.ToDouble());
    case VT_R4: {
      double d = v.ToDouble();
      if (std::fabs(d) > std::numeric_limits<float>::max()) Overflow(from, target);
      return R4(static_cast<float>(d));
    }
    case VT_DATE: return Date(v.ToDate());
    case VT_CY: return Currency(v.ToCurrency());
    case VT_BOOL: return Bool(v.ToBool());
    case VT_BSTR: return Variant(v.ToWideText());
    case VT_DECIMAL: return Dec(v.ToDecimal());
    default: CannotConvert(from, target);
  }
}

std::string Variant::ToText() const {
  const Variant& v = Deref();
  switch (v.vt_) {
    case VT_EMPTY: return "";
    case VT_BSTR: return Utf16ToUtf8(std::get<std::u16string>(v.data_));
    case VT_BOOL: return v.raw_ ? "True" : "False";
    case VT_R4: return FormatFloat(static_cast<float>(v.DoubleRaw()));
    case VT_R8: return FormatDouble(v.DoubleRaw());
    case VT_CY: return FormatCurrency(v.SignedRaw());
    case VT_DATE: return FormatDate(v.DoubleRaw());
    case VT_DECIMAL: return std::get<Decimal>(v.data_).ToText();
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: return std::to_string(v.raw_);
    case VT_I1: case VT_I2: case VT_I4: case VT_I8: return std::to_string(v.SignedRaw());
    default: CannotConvert(v.vt_, VT_BSTR);
  }
}

std::u16string Variant::ToWideText() const {
  const Variant& v = Deref();
  if (v.vt_ == VT_BSTR) return std::get<std::u16string>(v.data_);
  return Utf8ToUtf16(v.ToText());
}

int32_t Variant::ToInt32() const { return static_cast<int32_t>(ConvertTo(VT_I4).raw_); }
int64_t Variant::ToInt64() const { return static_cast<int64_t>(ConvertTo(VT_I8).raw_); }

bool Variant::ToBool() const {
  const Variant& v = Deref();
  switch (v.vt_) {
    case VT_EMPTY: return false;
    case VT_BOOL: return v.raw_ != 0;
    case VT_BSTR: {
      std::string text = Trim(v.ToText());
      if (EqualsNoCase(text, "True")) return true;
      if (EqualsNoCase(text, "False")) return false;
      double d = 0;
      if (!ParseFloat(text, d)) CannotConvert(VT_BSTR, VT_BOOL);
      return d != 0;
    }
    default:
      if (IsNumericType(v.vt_)) return v.ToDouble() != 0;
      CannotConvert(v.vt_, VT_BOOL);
  }
}

double Variant::ToDouble() const {
  const Variant& v = Deref();
  switch (v.vt_) {
    case VT_EMPTY: return 0;
    case VT_R4: case VT_R8: case VT_DATE: return v.DoubleRaw();
    case VT_CY: return static_cast<double>(v.SignedRaw()) / 10000.0;
    case VT_BOOL: return v.raw_ ? -1 : 0;
    case VT_DECIMAL: return std::get<Decimal>(v.data_).ToDouble();
    case VT_BSTR: {
      double d = 0;
      if (!ParseFloat(v.ToText(), d)) CannotConvert(VT_BSTR, VT_R8);
      return d;
    }
    default:
      if (IsUnsignedType(v.vt_)) return static_cast<double>(v.raw_);
      if (IsIntegerType(v.vt_)) return static_cast<double>(v.SignedRaw());
      CannotConvert(v.vt_, VT_R8);
  }
}

double Variant::ToDate() const {
  const Variant& v = Deref();
  if (v.vt_ == VT_BSTR) {
    double d = 0;
    if (!ParseDateText(v.ToText(), d)) CannotConvert(VT_BSTR, VT_DATE);
    return d;
  }
  if (v.vt_ == VT_EMPTY || IsNumericType(v.vt_)) {
    double d = v.ToDouble();
    if (!std::isfinite(d) || d < -657434.0 || d >= 2958466.0) Overflow(v.vt_, VT_DATE);
    return d;
  }
  CannotConvert(v.vt_, VT_DATE);
}

int64_t Variant::ToCurrency() const {
  const Variant& v = Deref();
  if (v.vt_ == VT_CY) return v.SignedRaw();
  constexpr int128 kMax = std::numeric_limits<int64_t>::max();
  int128 scaled = 0;
  if (v.vt_ == VT_BSTR || v.vt_ == VT_DECIMAL) {
    Decimal d = v.vt_ == VT_DECIMAL ? std::get<Decimal>(v.data_) : Decimal::FromText(v.ToText());
    uint128 mag = (uint128(d.hi32) << 64) | d.lo64;
    mag = d.scale <= 4 ? mag * Pow10(4 - d.scale) : DivRoundEven(mag, Pow10(d.scale - 4));
    if (mag > uint128(kMax)) Overflow(v.vt_, VT_CY);
    scaled = (d.sign & 0x80) ? -int128(mag) : int128(mag);
  } else if (IsFloatType(v.vt_)) {
    double d = v.DoubleRaw() * 10000.0;
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) Overflow(v.vt_, VT_CY);
    scaled = RoundHalfEven(d);
  } else if (v.vt_ == VT_EMPTY || IsIntegerType(v.vt_) || v.vt_ == VT_BOOL) {
    scaled = IntegerOf(v, v.vt_, v.raw_, VT_CY) * 10000;
    if (scaled > kMax || scaled < -kMax) Overflow(v.vt_, VT_CY);
  } else {
    CannotConvert(v.vt_, VT_CY);
  }
  return static_cast<int64_t>(scaled);
}

Decimal Variant::ToDecimal() const {
  const Variant& v = Deref();
  switch (v.vt_) {
    case VT_DECIMAL: return std::get<Decimal>(v.data_);
    case VT_BSTR: return Decimal::FromText(v.ToText());
    case VT_CY: {
      Decimal d = DecimalFromInteger(v.SignedRaw());
      d.scale = 4;
      return d;
    }
    case VT_R4: case VT_R8: {
      double x = v.DoubleRaw();
      if (!std::isfinite(x) || std::fabs(x) >= 7.9e28) Overflow(v.vt_, VT_DECIMAL);
      char buf[400];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
      return Decimal::FromText(std::string_view(buf, static_cast<size_t>(end - buf)));
    }
    default:
      if (v.vt_ == VT_EMPTY || v.vt_ == VT_BOOL || IsIntegerType(v.vt_)) {
        return DecimalFromInteger(IntegerOf(v, v.vt_, v.raw_, VT_DECIMAL));
      }
      CannotConvert(v.vt_, VT_DECIMAL);
  }
}

int32_t Variant::ToError() const {
  const Variant& v = Deref();
  if (v.vt_ != VT_ERROR) CannotConvert(v.vt_, VT_ERROR);
  return static_cast<int32_t>(v.SignedRaw());
}

DispatchPtr Variant::ToDispatch() const {
  const Variant& v = Deref();
  if (v.vt_ != VT_DISPATCH) CannotConvert(v.vt_, VT_DISPATCH);
  return std::get<DispatchPtr>(v.data_);
}

std::vector<uint8_t> Variant::ToBytes() const {
  const Variant& v = Deref();
  if (v.vt_ != (VT_ARRAY | VT_UI1) || v.Array().Dimensions() != 1) CannotConvert(v.vt_, VT_ARRAY | VT_UI1);
  return v.Array().bytes;
}

// ---------------------------------------------------------------- SafeArray

int32_t SafeArray::LBound(size_t dim) const {
  if (dim >= bounds.size()) throw VariantError("Índice fuera de los límites del arreglo");
  return bounds[dim].lbound;
}

int32_t SafeArray::UBound(size_t dim) const {
  if (dim >= bounds.size()) throw VariantError("Índice fuera de los límites del arreglo");
  return static_cast<int32_t>(int64_t(bounds[dim].lbound) + bounds[dim].count - 1);
}

size_t SafeArray::Offset(const std::vector<int32_t>& indices) const {
  if (indices.size() != bounds.size()) throw VariantError("Índice fuera de los límites del arreglo");
  size_t offset = 0, stride = 1;
  for (size_t i = 0; i < bounds.size(); ++i) {
    int64_t relative = int64_t(indices[i]) - bounds[i].lbound;
    if (relative < 0 || relative >= int64_t(bounds[i].count)) {
      throw VariantError("Índice fuera de los límites del arreglo");
    }
    offset += static_cast<size_t>(relative) * stride;
    stride *= bounds[i].count;
  }
  return offset;
}

const Variant& SafeArray::At(const std::vector<int32_t>& indices) const {
  if (element_type == VT_UI1) {
    thread_local Variant byte;
    byte = Variant::UI1(bytes[Offset(indices)]);
    return byte;
  }
  return elements[Offset(indices)];
}

Variant SafeArray::Get(const std::vector<int32_t>& indices) const { return At(indices); }

void SafeArray::Set(const std::vector<int32_t>& indices, const Variant& value) {
  if (element_type == VT_UI1) {
    bytes[Offset(indices)] = static_cast<uint8_t>(value.ConvertTo(VT_UI1).raw_);
    return;
  }
  elements[Offset(indices)] = value.ConvertTo(element_type);
}

size_t SafeArray::Count() const { return element_type == VT_UI1 ? bytes.size() : elements.size(); }

// ---------------------------------------------------------------- dispatch

int32_t IDispatchObject::GetIDOfName(std::string_view) const { return -1; }

Variant IDispatchObject::Invoke(int32_t dispid, uint16_t, std::vector<Variant>&) {
  throw VariantError("Miembro desconocido (" + std::to_string(dispid) + ") del objeto " + ClassName());
}

// ---------------------------------------------------------------- comparison

namespace {

char16_t Fold(char16_t c) {
  if (c >= u'a' && c <= u'z') return c - 32;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  return c;
}

int CompareWideNoCase(std::u16string_view a, std::u16string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t x = Fold(a[i]), y = Fold(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

template <typename T>
int Sign(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int CompareNumbers(const Variant& a, const Variant& b) {
  bool a_int = IsIntegerType(a.vt()) || a.vt() == VT_BOOL;
  bool b_int = IsIntegerType(b.vt()) || b.vt() == VT_BOOL;
  if (a_int && b_int) {
    return Sign(DecimalToInteger(a.ToDecimal()), DecimalToInteger(b.ToDecimal()));
  }
  if (a.vt() == VT_CY && b.vt() == VT_CY) return Sign(a.ToCurrency(), b.ToCurrency());
  return Sign(a.ToDouble(), b.ToDouble());
}

}  // namespace

int CompareVariants(const Variant& left, const Variant& right) {
  const Variant& a = left.Deref();
  const Variant& b = right.Deref();
  bool a_none = a.IsEmptyOrNull(), b_none = b.IsEmptyOrNull();
  if (a_none || b_none) return a_none && b_none ? 0 : (a_none ? -1 : 1);
  uint16_t x = a.vt(), y = b.vt();
  if (x == VT_BSTR && y == VT_BSTR) return CompareWideNoCase(a.ToWideText(), b.ToWideText());
  if (IsNumericType(x) && IsNumericType(y)) return CompareNumbers(a, b);
  if (x == VT_BSTR && IsNumericType(y)) {
    return CompareNumbers(a.ConvertTo(y == VT_DATE || y == VT_BOOL ? y : VT_R8), b);
  }
  if (y == VT_BSTR && IsNumericType(x)) {
    return CompareNumbers(a, b.ConvertTo(x == VT_DATE || x == VT_BOOL ? x : VT_R8));
  }
  throw VariantError("No se pueden comparar los tipos (" + Variant::TypeName(x) + ") y (" +
                     Variant::TypeName(y) + ")");
}

bool VariantsEqual(const Variant& a, const Variant& b) {
  try {
    return CompareVariants(a, b) == 0;
  } catch (const VariantError&) {
    return false;
  }
}

}  // namespace orvex
