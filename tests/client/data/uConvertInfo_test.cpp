/*
 * Tests TConvertInfo, which turns a list of published objects into a two-dimensional variant array
 * and back. The first index is the property position and the second is the object. TSample
 * declares one property of each kind the converter handles, and its Parts property nests a list of
 * TPart items that get an array of their own. The tests check cell values by kind, a round trip
 * that also calls Initialize, bad or missing cells left at their defaults, refusals, and name
 * lookup that ignores case.
 */
#include "client/data/uConvertInfo.h"

#include <gtest/gtest.h>

namespace orvex {
namespace {

// An item of a nested list.
class TPart : public TPublishedObject {
 public:
  std::string Code;
  int32_t Amount = 0;

  // Built once as a function-local static. The factory lets DataToObjects create parts. Code and
  // Amount take nested positions 0 and 1, so the Code of the second part sits at {0, 1}.
  static const TClassInfo& Class() {
    static const TClassInfo info{"TPart", [] { return std::make_unique<TPart>(); },
                                 {StringProperty("Code", &TPart::Code), IntegerProperty("Amount", &TPart::Amount)}};
    return info;
  }
  const TClassInfo& ClassInfo() const override { return Class(); }
};

// One property of every kind the converter knows.
class TSample : public TPublishedObject {
 public:
  int32_t Number = 0;
  std::string Letter = "?";
  double Ratio = 0;
  std::string Name;
  Variant Extra;
  std::vector<std::string> Lines;
  std::vector<TPart> Parts;
  // Not a declared property; only Initialize sets it, which lets RoundTrip see that DataToObjects
  // initialized what it created.
  bool initialized = false;

  static const TClassInfo& Class() {
    // Properties are assigned after construction inside an immediately invoked lambda. Owner is
    // made without a member and takes position 7, which stays empty in the array.
    static const TClassInfo info = [] {
      TClassInfo c{"TSample", [] { return std::make_unique<TSample>(); }, {}};
      c.properties = {IntegerProperty("Number", &TSample::Number),
                      CharProperty("Letter", &TSample::Letter),
                      FloatProperty("Ratio", &TSample::Ratio),
                      StringProperty("Name", &TSample::Name),
                      VariantProperty("Extra", &TSample::Extra),
                      StringListProperty("Lines", &TSample::Lines),
                      ListProperty("Parts", &TSample::Parts),
                      MakeProperty("Owner", TPropKind::kObject)};
      return c;
    }();
    return info;
  }
  const TClassInfo& ClassInfo() const override { return Class(); }
  void Initialize() override { initialized = true; }
};

// Fills every declared property except Owner, including two parts with codes A and B.
TSample MakeSample() {
  TSample s;
  s.Number = 7;
  s.Letter = "Ñ";
  s.Ratio = 0.25;
  s.Name = "Almacén";
  s.Extra = Variant::Currency(125000);
  s.Lines = {"uno", "dos"};
  s.Parts = {TPart(), TPart()};
  s.Parts[0].Code = "A";
  s.Parts[0].Amount = 1;
  s.Parts[1].Code = "B";
  s.Parts[1].Amount = 2;
  return s;
}

// Eight positions in declaration order; PositionOf ignores case, so "parts" maps to 6. An empty
// string list becomes Null, while an empty object list becomes Empty.
TEST(TConvertInfo, CellsByKind) {
  TConvertInfo converter(TSample::Class());
  EXPECT_EQ(converter.PositionCount(), 8);
  EXPECT_EQ(converter.PositionOf("parts"), 6);
  ASSERT_EQ(converter.Nested().size(), 1u);
  EXPECT_EQ(converter.Nested()[0]->Name(), "Parts");
  EXPECT_TRUE(converter.Nested()[0]->IsListKind());

  TSample first = MakeSample();
  TSample second;  // empty lists
  Variant data = converter.ObjectsToData({&first, &second});
  const SafeArray& array = data.Array();
  ASSERT_EQ(array.Dimensions(), 2u);
  EXPECT_EQ(array.UBound(0), 7);
  EXPECT_EQ(array.UBound(1), 1);
  EXPECT_EQ(array.At({0, 0}), Variant(7));
  EXPECT_EQ(array.At({1, 0}), Variant("Ñ"));
  EXPECT_EQ(array.At({2, 0}), Variant(0.25));
  EXPECT_EQ(array.At({3, 0}), Variant("Almacén"));
  EXPECT_EQ(array.At({4, 0}), Variant::Currency(125000));
  const SafeArray& lines = array.At({5, 0}).Array();
  // A string list becomes a one-dimensional array of BSTR elements.
  EXPECT_EQ(lines.element_type, VT_BSTR);
  ASSERT_EQ(lines.Dimensions(), 1u);
  EXPECT_EQ(lines.At({1}), Variant("dos"));
  const SafeArray& parts = array.At({6, 0}).Array();
  EXPECT_EQ(parts.UBound(0), 1);
  EXPECT_EQ(parts.UBound(1), 1);
  EXPECT_EQ(parts.At({0, 1}), Variant("B"));
  EXPECT_TRUE(array.At({7, 0}).IsEmpty());  // other objects are not written
  EXPECT_TRUE(array.At({5, 1}).IsNull());   // empty string list
  EXPECT_TRUE(array.At({6, 1}).IsEmpty());  // list without objects
}

TEST(TConvertInfo, RoundTrip) {
  TConvertInfo converter(TSample::Class());
  TSample original = MakeSample();
  // DataToObjects creates new TSample objects through the factory rather than filling the
  // original.
  auto objects = converter.DataToObjects(converter.ObjectsToData({&original}));
  ASSERT_EQ(objects.size(), 1u);
  auto& back = static_cast<TSample&>(*objects[0]);
  EXPECT_TRUE(back.initialized);
  EXPECT_EQ(back.Number, 7);
  EXPECT_EQ(back.Letter, "Ñ");
  EXPECT_EQ(back.Ratio, 0.25);
  EXPECT_EQ(back.Name, "Almacén");
  EXPECT_EQ(back.Extra, Variant::Currency(125000));
  EXPECT_EQ(back.Lines, original.Lines);
  ASSERT_EQ(back.Parts.size(), 2u);
  EXPECT_EQ(back.Parts[1].Code, "B");
  EXPECT_EQ(back.Parts[1].Amount, 2);
}

TEST(TConvertInfo, EmptyListGivesEmptyVariant) {
  TConvertInfo converter(TSample::Class());
  EXPECT_TRUE(converter.ObjectsToData({}).IsEmpty());
  EXPECT_TRUE(converter.DataToObjects(Variant()).empty());
}

// The text at Number, the empty text at Letter, the null at Ratio and the scalar at Lines each
// leave the default value, while Name still arrives.
TEST(TConvertInfo, BadCellsAreSkipped) {
  // A hand-made array from another party: a number that is not one, a null
  // and an empty char; the good cells still arrive.
  TVarArray array(8, 1);
  array.SetCell(0, 0, Variant("no es número"));
  array.SetCell(1, 0, Variant(""));
  array.SetCell(2, 0, Variant::Null());
  array.SetCell(3, 0, Variant("Bodega"));
  array.SetCell(5, 0, Variant(3));  // not a list of texts
  auto objects = TConvertInfo(TSample::Class()).DataToObjects(array.Value());
  ASSERT_EQ(objects.size(), 1u);
  auto& back = static_cast<TSample&>(*objects[0]);
  EXPECT_EQ(back.Number, 0);
  EXPECT_EQ(back.Letter, "?");
  EXPECT_EQ(back.Ratio, 0);
  EXPECT_EQ(back.Name, "Bodega");
  EXPECT_TRUE(back.Lines.empty());
}

TEST(TConvertInfo, ShorterArrayLeavesMissingPositions) {
  // One position and two objects: object 1 gets Number 5, and Name, which lies past the array's
  // first dimension, stays empty.
  TVarArray array(1, 2);
  array.SetCell(0, 1, Variant(5));
  auto objects = TConvertInfo(TSample::Class()).DataToObjects(array.Value());
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(static_cast<TSample&>(*objects[1]).Number, 5);
  EXPECT_EQ(static_cast<TSample&>(*objects[1]).Name, "");
}

// A property name with a space is refused, as is a text variant, whose message names the type it
// got. A one-dimensional array is refused too.
TEST(TConvertInfo, Refusals) {
  TConvertInfo converter(TSample::Class());
  try {
    converter.AddProperty("Mal Nombre", 9);
    ADD_FAILURE();
  } catch (const TConvertError& e) {
    EXPECT_STREQ(e.what(), "El nombre de la propiedad (Mal Nombre) no puede contener espacios");
  }
  try {
    converter.DataToObjects(Variant("texto"));
    ADD_FAILURE();
  } catch (const TConvertError& e) {
    EXPECT_STREQ(e.what(), "El valor recibido no es un arreglo de resultados (String)");
  }
  Variant one_dimension = Variant::Array(VT_VARIANT, {{0, 3}});
  EXPECT_THROW(converter.DataToObjects(one_dimension), TConvertError);
}

// Find ignores case and returns nullptr on a miss. Write turns the spaced text into 12, and Read
// of an unset Name gives an empty text.
TEST(TObjectController, FindsWithoutCase) {
  const TPropInfo* prop = TObjectController::Find(TSample::Class(), "nAmE");
  ASSERT_NE(prop, nullptr);
  EXPECT_EQ(prop->name, "Name");
  EXPECT_EQ(TObjectController::Find(TSample::Class(), "Nada"), nullptr);
  TSample s;
  TObjectController::Write(s, *TObjectController::Find(TSample::Class(), "number"), Variant(" 12 "));
  EXPECT_EQ(s.Number, 12);
  EXPECT_EQ(TObjectController::Read(s, *prop), Variant(""));
}

}  // namespace
}  // namespace orvex
