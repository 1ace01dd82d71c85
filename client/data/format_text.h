// FormatText: the platform's Format directives, done by our own code. Message
// texts come from a data file (the installation's message table), so they are
// never handed to a C printf: a stray directive there can only make
// FormatText fail, never read or write memory.
//
//   directive := "%" [index ":"] ["-"] [width] ["." precision] type
//
// index, width and precision are decimal digits or "*", which takes the
// value from the next argument (an integer). The index (counting from 0)
// names the argument of this directive; the following directives go on from
// there. "-" pads on the right instead of the left; width and padding count
// characters (UTF-8 code points). "%%" is a percent sign. Type letters are
// matched without regard to case:
//
//   d  integer in decimal; precision = least digits, zeros in front
//   u  integer without sign (a negative 32-bit value as its 32-bit pattern)
//   x  integer in upper-case hexadecimal (negatives as for u); precision as d
//   e  float "-d.ddd...E+ddd": precision = significant digits (default 15),
//      the exponent has at least three digits
//   f  float with precision decimals (default 2)
//   g  float, shortest form: fixed while the integral digits fit in the
//      precision (default 15) and the value is at least 0.00001, else
//      scientific ("1.5E-7"); no trailing zeros
//   n  as f with "," between thousands
//   m  money: as n with "$" before the amount ("-$1,234.50")
//   p  pointer: 16 upper-case hexadecimal digits
//   s  text; precision = most characters taken
//
// Floats use "." as decimal point, as the rest of the system's texts do.
// Infinities and NaN are "INF", "-INF" and "NAN".
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

// A malformed directive, an unknown type, a wrong kind of argument or a
// missing argument. what() quotes the whole format text.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One argument: an integer, a float, a text or a pointer.
class FormatArg {
 public:
  enum class Kind { kInteger, kFloat, kText, kPointer };

  FormatArg(int32_t value) : kind_(Kind::kInteger), integer_(value) {}
  FormatArg(uint32_t value) : kind_(Kind::kInteger), integer_(value) {}
  FormatArg(int64_t value) : kind_(Kind::kInteger), integer_(value) {}
  FormatArg(double value) : kind_(Kind::kFloat), float_(value) {}
  FormatArg(const char* text) : kind_(Kind::kText), text_(text) {}
  FormatArg(std::string_view text) : kind_(Kind::kText), text_(text) {}
  FormatArg(const std::string& text) : kind_(Kind::kText), text_(text) {}
  static FormatArg Pointer(const void* pointer);

  Kind kind() const { return kind_; }
  int64_t integer() const { return integer_; }
  double floating() const { return float_; }
  const std::string& text() const { return text_; }
  uint64_t pointer() const { return pointer_; }

 private:
  FormatArg() = default;
  Kind kind_ = Kind::kInteger;
  int64_t integer_ = 0;
  double float_ = 0;
  std::string text_;
  uint64_t pointer_ = 0;
};

// `format` with its directives replaced by the arguments. Throws FormatError
// "Formato '<format>' no válido o incompatible con el argumento" for a
// malformed directive, an unknown type, an argument of the wrong kind or a
// width or precision above 65535, and "No hay argumento para el formato
// '<format>'" when a directive finds no argument left.
std::string FormatText(std::string_view format, const std::vector<FormatArg>& args);

}  // namespace orvex
