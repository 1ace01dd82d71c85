#include "platform/data/variant.h"

#include <gtest/gtest.h>

#include <functional>

namespace orvex {
namespace {

double Date(int y, int m, int d, int h = 0, int n = 0, int s = 0) {
  DateParts p;
  p.year = y, p.month = m, p.day = d, p.hour = h, p.minute = n, p.second = s;
  return EncodeDate(p);
}

struct TextCase {
  Variant value;
  std::string text;
};

TEST(VariantTest, ToTextTable) {
  Decimal dec = Decimal::FromText("-12.3400");
  std::vector<TextCase> cases = {
      {Variant(), ""},
      {Variant("hola"), "hola"},
      {Variant(std::u16string(u"año")), "año"},
      {Variant(int32_t{-42}), "-42"},
      {Variant::I2(7), "7"},
      {Variant::I1(-8), "-8"},
      {Variant::UI1(255), "255"},
      {Variant::UI8(18446744073709551615ull), "18446744073709551615"},
      {Variant(int64_t{-9000000000}), "-9000000000"},
      {Variant(12.5), "12.5"},
      {Variant(0.1), "0.1"},
      {Variant::R4(1.5f), "1.5"},
      {Variant::Currency(125000), "12.5"},
      {Variant::Currency(-30000), "-3"},
      {Variant::Currency(1), "0.0001"},
      {Variant(true), "True"},
      {Variant(false), "False"},
      {Variant::Date(Date(2024, 1, 15)), "15/01/2024"},
      {Variant::Date(Date(2024, 1, 15, 9, 5, 7)), "15/01/2024 09:05:07"},
      {Variant::Date(0), "30/12/1899"},
      {Variant::Date(-1.25), "29/12/1899 06:00:00"},
      {Variant::Dec(dec), "-12.3400"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(c.value.ToText(), c.text) << Variant::TypeName(c.value.vt());
  }
}

struct IntCase {
  Variant value;
  int64_t expected;
};

TEST(VariantTest, ToIntegerTable) {
  std::vector<IntCase> cases = {
      {Variant(), 0},
      {Variant("12"), 12},
      {Variant(" 12 "), 12},
      {Variant("-7"), -7},
      {Variant("+3"), 3},
      {Variant(2.5), 2},    // half to even
      {Variant(3.5), 4},
      {Variant(-2.5), -2},
      {Variant(2.6), 3},
      {Variant(true), -1},
      {Variant(false), 0},
      {Variant::Currency(25000), 2},  // 2.5 -> 2
      {Variant::Currency(35000), 4},
      {Variant::Dec(Decimal::FromText("7.5")), 8},
      {Variant::UI4(4000000000u), 4000000000},
  };
  for (const IntCase& c : cases) {
    EXPECT_EQ(c.value.ToInt64(), c.expected) << c.value.ToText();
  }
  EXPECT_EQ(Variant("2147483647").ToInt32(), 2147483647);
}

struct FailCase {
  std::function<void()> convert;
  std::string message;
};

TEST(VariantTest, FailedConversionsNameBothTypes) {
  std::vector<FailCase> cases = {
      {[] { Variant("abc").ToInt32(); }, "No se puede convertir el tipo (String) al tipo (Integer)"},
      {[] { Variant("").ToInt32(); }, "No se puede convertir el tipo (String) al tipo (Integer)"},
      {[] { Variant("1,5").ToDouble(); }, "No se puede convertir el tipo (String) al tipo (Double)"},
      {[] { Variant("12.5").ToInt64(); }, "No se puede convertir el tipo (String) al tipo (Int64)"},
      {[] { Variant::Null().ToText(); }, "No se puede convertir el tipo (Null) al tipo (String)"},
      {[] { Variant::Null().ToInt32(); }, "No se puede convertir el tipo (Null) al tipo (Integer)"},
      {[] { Variant("quizá").ToBool(); }, "No se puede convertir el tipo (String) al tipo (Boolean)"},
      {[] { Variant("31/02/2024").ToDate(); }, "No se puede convertir el tipo (String) al tipo (Date)"},
      {[] { Variant("3000000000").ToInt32(); }, "Desbordamiento al convertir el tipo (String) al tipo (Integer)"},
      {[] { Variant(1e10).ToInt32(); }, "Desbordamiento al convertir el tipo (Double) al tipo (Integer)"},
      {[] { Variant(int32_t{300}).ConvertTo(VT_UI1); }, "Desbordamiento al convertir el tipo (Integer) al tipo (Byte)"},
      {[] { Variant(int32_t{-1}).ConvertTo(VT_UI4); }, "Desbordamiento al convertir el tipo (Integer) al tipo (LongWord)"},
      {[] { Variant::Dispatch(nullptr).ToText(); }, "No se puede convertir el tipo (Dispatch) al tipo (String)"},
      {[] { Variant::Error(5).ToInt32(); }, "No se puede convertir el tipo (Error) al tipo (Integer)"},
      {[] { Variant::Bytes({1, 2}).ToText(); }, "No se puede convertir el tipo (Array of Byte) al tipo (String)"},
      {[] { Variant(int32_t{1}).ToDispatch(); }, "No se puede convertir el tipo (Integer) al tipo (Dispatch)"},
  };
  for (const FailCase& c : cases) {
    try {
      c.convert();
      ADD_FAILURE() << "no error, expected: " << c.message;
    } catch (const VariantError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(VariantTest, BooleanDoubleDateAndCurrencyConversions) {
  EXPECT_TRUE(Variant("true").ToBool());
  EXPECT_FALSE(Variant(" FALSE ").ToBool());
  EXPECT_TRUE(Variant("-1").ToBool());
  EXPECT_FALSE(Variant("0").ToBool());
  EXPECT_TRUE(Variant(int32_t{5}).ToBool());
  EXPECT_DOUBLE_EQ(Variant(" 1.5e3 ").ToDouble(), 1500.0);
  EXPECT_DOUBLE_EQ(Variant(true).ToDouble(), -1.0);
  EXPECT_DOUBLE_EQ(Variant::Currency(12345).ToDouble(), 1.2345);
  EXPECT_DOUBLE_EQ(Variant("15/01/2024").ToDate(), Date(2024, 1, 15));
  EXPECT_DOUBLE_EQ(Variant("15/01/2024 10:20").ToDate(), Date(2024, 1, 15, 10, 20));
  EXPECT_DOUBLE_EQ(Variant("2024-01-15").ToDate(), Date(2024, 1, 15));
  EXPECT_DOUBLE_EQ(Variant("2024-01-15T10:20:30").ToDate(), Date(2024, 1, 15, 10, 20, 30));
  EXPECT_DOUBLE_EQ(Variant("2024-01-15 10:20:30").ToDate(), Date(2024, 1, 15, 10, 20, 30));
  EXPECT_DOUBLE_EQ(Variant(int32_t{2}).ToDate(), 2.0);
  EXPECT_EQ(Variant("12.3456").ToCurrency(), 123456);
  EXPECT_EQ(Variant("0.00005").ToCurrency(), 0);  // half to even
  EXPECT_EQ(Variant(1.25).ToCurrency(), 12500);
  EXPECT_EQ(Variant(int32_t{3}).ConvertTo(VT_CY).ToCurrency(), 30000);
  EXPECT_EQ(Variant::Currency(30000).ConvertTo(VT_I2), Variant::I2(3));
  EXPECT_EQ(Variant(12.0).ConvertTo(VT_BSTR), Variant("12"));
  EXPECT_EQ(Variant(true).ConvertTo(VT_I4), Variant(int32_t{-1}));
  EXPECT_EQ(Variant().ConvertTo(VT_BSTR), Variant(""));
}

TEST(VariantTest, DatesEncodeAndDecode) {
  EXPECT_DOUBLE_EQ(Date(1899, 12, 30), 0.0);
  EXPECT_DOUBLE_EQ(Date(1900, 1, 1), 2.0);
  EXPECT_DOUBLE_EQ(Date(2000, 1, 1, 12), 36526.5);
  DateParts p = DecodeDate(36526.75);
  EXPECT_EQ(p.year, 2000);
  EXPECT_EQ(p.month, 1);
  EXPECT_EQ(p.day, 1);
  EXPECT_EQ(p.hour, 18);
  DateParts bad;
  bad.year = 2023, bad.month = 2, bad.day = 29;
  EXPECT_THROW(EncodeDate(bad), VariantError);
  EXPECT_THROW(DecodeDate(1e12), VariantError);
}

TEST(VariantTest, DecimalKeepsItsDigits) {
  Decimal d = Decimal::FromText(" 79228162514264337593543950335 ");
  EXPECT_EQ(d.ToText(), "79228162514264337593543950335");
  EXPECT_EQ(Decimal::FromText("-0.001").ToText(), "-0.001");
  EXPECT_EQ(Decimal::FromText("-0").ToText(), "0");
  EXPECT_EQ(Variant(int64_t{-5}).ToDecimal().ToText(), "-5");
  EXPECT_EQ(Variant::Currency(15000).ToDecimal().ToText(), "1.5000");
  EXPECT_DOUBLE_EQ(Decimal::FromText("2.25").ToDouble(), 2.25);
  EXPECT_THROW(Decimal::FromText("79228162514264337593543950336"), VariantError);
  EXPECT_THROW(Decimal::FromText("1.2.3"), VariantError);
}

TEST(VariantTest, ArraysKeepBoundsAndStoreFirstDimensionFastest) {
  Variant a = Variant::Array(VT_VARIANT, {{0, 3}, {1, 2}});  // [0..2, 1..2]
  SafeArray& array = a.MutableArray();
  EXPECT_EQ(array.Dimensions(), 2u);
  EXPECT_EQ(array.LBound(1), 1);
  EXPECT_EQ(array.UBound(0), 2);
  array.Set({1, 1}, Variant("b"));
  array.Set({0, 2}, Variant(int32_t{9}));
  EXPECT_EQ(array.elements[1], Variant("b"));
  EXPECT_EQ(array.elements[3], Variant(int32_t{9}));
  EXPECT_TRUE(array.At({2, 2}).IsEmpty());
  try {
    array.At({3, 1});
    ADD_FAILURE();
  } catch (const VariantError& e) {
    EXPECT_STREQ(e.what(), "Índice fuera de los límites del arreglo");
  }
  // A copy is independent of the original.
  Variant copy = a;
  copy.MutableArray().Set({1, 1}, Variant("c"));
  EXPECT_EQ(a.Array().At({1, 1}), Variant("b"));
  EXPECT_EQ(a.vt(), VT_ARRAY | VT_VARIANT);

  Variant typed = Variant::Array(VT_I4, {{5, 2}});
  typed.MutableArray().Set({6}, Variant("12"));
  EXPECT_EQ(typed.Array().At({6}), Variant(int32_t{12}));
  EXPECT_EQ(typed.Array().At({5}), Variant(int32_t{0}));
  EXPECT_EQ(Variant::Bytes({1, 2, 255}).ToBytes(), (std::vector<uint8_t>{1, 2, 255}));
}

TEST(VariantTest, ByReferenceReadsAndWritesTheTarget) {
  Variant target(int32_t{4});
  Variant ref = Variant::ByRef(&target);
  EXPECT_EQ(ref.vt(), VT_BYREF | VT_VARIANT);
  EXPECT_EQ(ref.ToText(), "4");
  ref.DerefMutable() = Variant("nuevo");
  EXPECT_EQ(target.ToText(), "nuevo");
}

struct Probe : IDispatchObject {
  std::string ClassName() const override { return "Probe"; }
};

TEST(VariantTest, DispatchSharesTheObject) {
  auto object = std::make_shared<Probe>();
  Variant v = Variant::Dispatch(object);
  Variant copy = v;
  EXPECT_EQ(copy.ToDispatch().get(), object.get());
  EXPECT_EQ(object.use_count(), 3);
  EXPECT_EQ(object->GetIDOfName("Nada"), -1);
  std::vector<Variant> args;
  try {
    object->Invoke(7, DISPATCH_METHOD, args);
    ADD_FAILURE();
  } catch (const VariantError& e) {
    EXPECT_STREQ(e.what(), "Miembro desconocido (7) del objeto Probe");
  }
  EXPECT_EQ(Variant::Dispatch(nullptr).ToDispatch(), nullptr);
}

struct CompareCase {
  Variant a, b;
  int sign;
};

TEST(VariantTest, CompareTable) {
  std::vector<CompareCase> cases = {
      {Variant("abc"), Variant("ABC"), 0},
      {Variant("Ñandú"), Variant("ñANDÚ"), 0},
      {Variant("a"), Variant("b"), -1},
      {Variant(int32_t{2}), Variant(2.0), 0},
      {Variant(int32_t{3}), Variant::Currency(25000), 1},
      {Variant("12"), Variant(int32_t{12}), 0},
      {Variant("9"), Variant(int32_t{12}), -1},
      {Variant::Date(Date(2024, 1, 1)), Variant("31/12/2023"), 1},
      {Variant::Null(), Variant(int32_t{0}), -1},
      {Variant::Null(), Variant(), 0},
      {Variant::UI8(18446744073709551615ull), Variant(int64_t{-1}), 1},
      {Variant(true), Variant(int32_t{-1}), 0},
  };
  for (const CompareCase& c : cases) {
    int result = CompareVariants(c.a, c.b);
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a.ToText() << " vs " << c.b.ToText();
  }
  EXPECT_THROW(CompareVariants(Variant("abc"), Variant(int32_t{1})), VariantError);
  EXPECT_FALSE(VariantsEqual(Variant("abc"), Variant(int32_t{1})));
  EXPECT_TRUE(VariantsEqual(Variant("Hola"), Variant("HOLA")));
}

}  // namespace
}  // namespace orvex
