#include "client/data/format_text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace orvex {

FormatArg FormatArg::Pointer(const void* pointer) {
  FormatArg arg;
  arg.kind_ = Kind::kPointer;
  arg.pointer_ = reinterpret_cast<uintptr_t>(pointer);
  return arg;
}

namespace {

constexpr int kMaxNumber = 65535;

struct Directive {
  bool left = false;
  std::optional<int> width;
  std::optional<int> precision;
  char type = 0;  // lower case
};

// Walks one format text; every error quotes the whole text.
class Formatter {
 public:
  Formatter(std::string_view format, const std::vector<FormatArg>& args)
      : format_(format), args_(args) {}

  std::string Run() {
    std::string out;
    while (pos_ < format_.size()) {
      char c = format_[pos_++];
      if (c != '%') {
        out += c;
      } else if (pos_ < format_.size() && format_[pos_] == '%') {
        out += '%';
        ++pos_;
      } else {
        out += Apply(ParseDirective());
      }
    }
    return out;
  }

 private:
  [[noreturn]] void Invalid() const {
    throw FormatError("Formato '" + std::string(format_) + "' no válido o incompatible con el argumento");
  }

  const FormatArg& NextArg() {
    if (next_ >= args_.size()) {
      throw FormatError("No hay argumento para el formato '" + std::string(format_) + "'");
    }
    return args_[next_++];
  }

  // Digits or "*"; nullopt when neither is there.
  std::optional<int> ParseNumber() {
    if (pos_ < format_.size() && format_[pos_] == '*') {
      ++pos_;
      const FormatArg& arg = NextArg();
      if (arg.kind() != FormatArg::Kind::kInteger) Invalid();
      if (arg.integer() > kMaxNumber || arg.integer() < -kMaxNumber) Invalid();
      return static_cast<int>(arg.integer());
    }
    size_t start = pos_;
    long value = 0;
    while (pos_ < format_.size() && format_[pos_] >= '0' && format_[pos_] <= '9') {
      value = value * 10 + (format_[pos_++] - '0');
      if (value > kMaxNumber) Invalid();
    }
    if (pos_ == start) return std::nullopt;
    return static_cast<int>(value);
  }

  Directive ParseDirective() {
    Directive d;
    std::optional<int> first = ParseNumber();
    if (first && pos_ < format_.size() && format_[pos_] == ':') {
      ++pos_;
      if (*first < 0) Invalid();
      next_ = static_cast<size_t>(*first);
      first.reset();
    }
    if (!first) {
      if (pos_ < format_.size() && format_[pos_] == '-') {
        d.left = true;
        ++pos_;
      }
      first = ParseNumber();
    }
    if (first && *first < 0) {  // a negative "*" width pads on the right
      d.left = true;
      first = -*first;
    }
    d.width = first;
    if (pos_ < format_.size() && format_[pos_] == '.') {
      ++pos_;
      d.precision = ParseNumber();
      if (d.precision && *d.precision < 0) d.precision.reset();
    }
    if (pos_ >= format_.size()) Invalid();
    char type = format_[pos_++];
    if (type >= 'A' && type <= 'Z') type = static_cast<char>(type - 'A' + 'a');
    d.type = type;
    return d;
  }

  std::string Apply(const Directive& d) {
    std::string text;
    switch (d.type) {
      case 'd': text = Decimal(IntegerArg(), d.precision); break;
      case 'u': text = Digits(Unsigned(IntegerArg()), 10, d.precision); break;
      case 'x': text = Digits(Unsigned(IntegerArg()), 16, d.precision); break;
      case 'e': text = Scientific(FloatArg(), d.precision.value_or(15)); break;
      case 'f': text = Fixed(FloatArg(), d.precision.value_or(2), false); break;
      case 'g': text = General(FloatArg(), d.precision.value_or(15)); break;
      case 'n': text = Fixed(FloatArg(), d.precision.value_or(2), true); break;
      case 'm': text = Money(FloatArg(), d.precision.value_or(2)); break;
      case 'p': text = PointerText(); break;
      case 's': text = Text(d.precision); break;
      default: Invalid();
    }
    return Pad(std::move(text), d);
  }

  int64_t IntegerArg() {
    const FormatArg& arg = NextArg();
    if (arg.kind() != FormatArg::Kind::kInteger) Invalid();
    return arg.integer();
  }

  double FloatArg() {
    const FormatArg& arg = NextArg();
    if (arg.kind() != FormatArg::Kind::kFloat) Invalid();
    return arg.floating();
  }

  std::string PointerText() {
    const FormatArg& arg = NextArg();
    if (arg.kind() != FormatArg::Kind::kPointer) Invalid();
    return Digits(arg.pointer(), 16, 16);
  }

  std::string Text(std::optional<int> precision) {
    const FormatArg& arg = NextArg();
    if (arg.kind() != FormatArg::Kind::kText) Invalid();
    if (!precision) return arg.text();
    return arg.text().substr(0, ByteOfCharacter(arg.text(), static_cast<size_t>(*precision)));
  }

  // Integers are 32-bit in most callers' minds: a negative value that fits
  // in 32 bits shows its 32-bit pattern, as the platform's Integer does.
  static uint64_t Unsigned(int64_t value) {
    if (value < 0 && value >= INT32_MIN) return static_cast<uint32_t>(value);
    return static_cast<uint64_t>(value);
  }

  static std::string Digits(uint64_t value, unsigned base, std::optional<int> least) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string digits;
    do {
      digits.insert(digits.begin(), kDigits[value % base]);
      value /= base;
    } while (value != 0);
    if (least && digits.size() < static_cast<size_t>(*least)) {
      digits.insert(0, static_cast<size_t>(*least) - digits.size(), '0');
    }
    return digits;
  }

  static std::string Decimal(int64_t value, std::optional<int> least) {
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    return (value < 0 ? "-" : "") + Digits(magnitude, 10, least);
  }

  static std::optional<std::string> NotFinite(double value) {
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
    return std::nullopt;
  }

  // printf of a number with a format of our own, never of the caller's text.
  static std::string Printf(const char* number_format, int precision, double value) {
    char buffer[400];
    int n = std::snprintf(buffer, sizeof buffer, number_format, precision, value);
    if (n < 0) return "";
    if (static_cast<size_t>(n) < sizeof buffer) return std::string(buffer, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), number_format, precision, value);
    big.resize(static_cast<size_t>(n));
    return big;
  }

  static std::string Fixed(double value, int decimals, bool thousands) {
    if (auto special = NotFinite(value)) return *special;
    std::string text = Printf("%.*f", std::min(decimals, 18), value);
    return thousands ? GroupThousands(text) : text;
  }

  static std::string GroupThousands(const std::string& text) {
    size_t start = (!text.empty() && text[0] == '-') ? 1 : 0;
    size_t point = text.find('.');
    size_t end = point == std::string::npos ? text.size() : point;
    std::string out = text.substr(0, start);
    for (size_t i = start; i < end; ++i) {
      if (i > start && (end - i) % 3 == 0) out += ',';
      out += text[i];
    }
    return out + text.substr(end);
  }

  static std::string Money(double value, int decimals) {
    if (auto special = NotFinite(value)) return *special;
    std::string amount = Fixed(std::fabs(value), decimals, true);
    return (value < 0 ? "-$" : "$") + amount;
  }

  // "d.dddE+ddd" from printf's "d.dddE+dd".
  static std::string Scientific(double value, int digits) {
    if (auto special = NotFinite(value)) return *special;
    digits = std::clamp(digits, 1, 18);
    std::string text = Printf("%.*E", digits - 1, value);
    size_t e = text.find('E');
    std::string exponent = text.substr(e + 2);
    while (exponent.size() < 3) exponent.insert(exponent.begin(), '0');
    return text.substr(0, e + 2) + exponent;
  }

  static std::string StripZeros(std::string text) {
    if (text.find('.') == std::string::npos) return text;
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
  }

  static std::string General(double value, int digits) {
    if (auto special = NotFinite(value)) return *special;
    if (value == 0) return "0";
    digits = std::clamp(digits, 1, 18);
    std::string sci = Printf("%.*E", digits - 1, value);
    size_t e = sci.find('E');
    int exponent = std::atoi(sci.c_str() + e + 1);
    if (exponent + 1 <= digits && std::fabs(value) >= 0.00001) {
      return StripZeros(Printf("%.*f", std::max(0, digits - (exponent + 1)), value));
    }
    return StripZeros(sci.substr(0, e)) + "E" + std::to_string(exponent);
  }

  // Byte offset of character `count` of UTF-8 `text` (its size when shorter).
  static size_t ByteOfCharacter(const std::string& text, size_t count) {
    size_t i = 0;
    for (size_t seen = 0; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
      if (seen++ == count) return i;
    }
    return text.size();
  }

  static size_t Characters(const std::string& text) {
    size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
  }

  static std::string Pad(std::string text, const Directive& d) {
    if (!d.width) return text;
    size_t length = Characters(text);
    size_t width = static_cast<size_t>(*d.width);
    if (length >= width) return text;
    std::string blanks(width - length, ' ');
    return d.left ? text + blanks : blanks + text;
  }

  std::string_view format_;
  const std::vector<FormatArg>& args_;
  size_t pos_ = 0;
  size_t next_ = 0;
};

}  // namespace

std::string FormatText(std::string_view format, const std::vector<FormatArg>& args) {
  return Formatter(format, args).Run();
}

}  // namespace orvex
