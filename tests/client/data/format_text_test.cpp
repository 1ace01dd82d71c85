/*
 * Runs FormatText over tables of format strings and argument lists. Each row of the first table
 * must produce exactly its expected text. Each row of the second table must throw a FormatError
 * whose message is compared word for word. The rows cover literal text, the doubled percent,
 * width, precision, indexed and star arguments, and the integer, hex, fixed, exponent, general,
 * number, money and pointer directives, including accented text measured in characters.
 */
#include "client/data/format_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvex {
namespace {

// One row of the first table: the format, the arguments it consumes in order, and the exact text
// it must give.
struct Case {
  const char* format;
  std::vector<FormatArg> args;
  const char* expected;
};

TEST(FormatText, Directives) {
  const Case cases[] = {
      {"sin directivas", {}, "sin directivas"},
      {"100%% hecho", {}, "100% hecho"},
      {"%s y %s", {"uno", "dos"}, "uno y dos"},
      {"%S", {"mayúscula"}, "mayúscula"},
      {"[%6s]", {"ab"}, "[    ab]"},
      {"[%-6s]", {"ab"}, "[ab    ]"},
      {"[%.2s]", {"ñandú"}, "[ña]"},
      {"[%4s]", {"ñú"}, "[  ñú]"},
      {"%1:s %0:s %s", {"a", "b"}, "b a b"},
      {"[%*s]", {4, "x"}, "[   x]"},
      {"[%-*.*s]", {5, 2, "abcdef"}, "[ab   ]"},
      {"%d", {-42}, "-42"},
      {"%.5d", {-42}, "-00042"},
      {"[%5d]", {42}, "[   42]"},
      {"%d", {int64_t{9000000000}}, "9000000000"},
      {"%u", {-1}, "4294967295"},
      {"%x", {255}, "FF"},
      {"%.4x", {255}, "00FF"},
      {"%x", {-1}, "FFFFFFFF"},
      {"%f", {3.14159}, "3.14"},
      {"%.3f", {-2.5}, "-2.500"},
      {"%.0f", {2.4}, "2"},
      {"%e", {1234.5}, "1.23450000000000E+003"},
      {"%.3e", {-0.000123}, "-1.23E-004"},
      {"%g", {1234.5}, "1234.5"},
      {"%g", {0.5}, "0.5"},
      {"%g", {1e20}, "1E20"},
      {"%g", {1.5e-7}, "1.5E-7"},
      {"%g", {0.0}, "0"},
      {"%n", {1234567.891}, "1,234,567.89"},
      {"%.0n", {-1234.0}, "-1,234"},
      {"%m", {1234.5}, "$1,234.50"},
      {"%m", {-3.0}, "-$3.00"},
      {"%f", {std::numeric_limits<double>::infinity()}, "INF"},
      {"%p", {FormatArg::Pointer(reinterpret_cast<const void*>(0xABCD))}, "000000000000ABCD"},
      {"%s", {"%d %n %s"}, "%d %n %s"},  // an argument is never a format
  };
  // The format is streamed into the failure message so a failing row can be told apart from the
  // others.
  for (const Case& c : cases) {
    EXPECT_EQ(FormatText(c.format, c.args), c.expected) << c.format;
  }
}

// Only two message shapes appear: a missing argument, and a directive that is unknown, cut short,
// too wide or given an argument of the wrong type.
TEST(FormatText, Failures) {
  const std::string invalid = "no válido o incompatible con el argumento";
  const struct {
    const char* format;
    std::vector<FormatArg> args;
    std::string expected;
  } cases[] = {
      {"%s y %s", {"uno"}, "No hay argumento para el formato '%s y %s'"},
      {"%d", {}, "No hay argumento para el formato '%d'"},
      {"%k", {"x"}, "Formato '%k' " + invalid},
      {"fin %", {"x"}, "Formato 'fin %' " + invalid},
      {"%5", {"x"}, "Formato '%5' " + invalid},
      {"%d", {"12"}, "Formato '%d' " + invalid},
      {"%s", {12}, "Formato '%s' " + invalid},
      {"%f", {12}, "Formato '%f' " + invalid},
      {"%x", {1.5}, "Formato '%x' " + invalid},
      {"%*s", {"a", "b"}, "Formato '%*s' " + invalid},
      {"%99999s", {"a"}, "Formato '%99999s' " + invalid},
      {"%n", {"texto"}, "Formato '%n' " + invalid},
  };
  for (const auto& c : cases) {
    try {
      FormatText(c.format, c.args);
      // Reached only when FormatText returns instead of throwing; the loop still goes on to the
      // next row.
      ADD_FAILURE() << c.format << " did not fail";
    } catch (const FormatError& e) {
      // what() embeds the format exactly as given, inside single quotes.
      EXPECT_EQ(e.what(), c.expected) << c.format;
    }
  }
}

}  // namespace
}  // namespace orvex
