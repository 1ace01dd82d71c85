#include "client/data/uVarResult.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/data/recordset.h"

namespace orvex {
namespace {

TErrorItem Item(int32_t code, const std::string& field) {
  TErrorItem item;
  item.DetailBookMark = Variant(code * 10);
  item.ErrorCode = code;
  item.ErrorType = 16;
  item.FieldName = field;
  item.HelpContext = 3;
  item.HelpName = "ayuda.chm";
  item.MasterBookMark = Variant::Null();
  item.Message = "El campo " + field + " es obligatorio";
  item.NativeMessage = "NOT NULL";
  item.FieldInMaster = "Maestro." + field;
  return item;
}

TVarResult Sample() {
  TVarResult r;
  r.ErrorType = 48;
  r.Component = "Clientes";
  r.Method = "Apply";
  r.ErrorCode = 2004;
  r.Message = "Hay datos inválidos";
  r.NativeMessage = "violación de restricción";
  r.HelpName = "velmo.chm";
  r.HelpContext = 20;
  r.Buttons = 4;
  r.EventType = "V";
  r.StackErrors = {Item(1, "Nombre"), Item(2, "Ciudad")};
  return r;
}

TEST(TVarResult, VariantLayout) {
  Variant v = Sample().ToVariant();
  const SafeArray& a = v.Array();
  ASSERT_EQ(a.Dimensions(), 2u);
  EXPECT_EQ(a.LBound(0), 0);
  EXPECT_EQ(a.UBound(0), 12);
  EXPECT_EQ(a.UBound(1), 0);
  const Variant expected[] = {Variant(48), Variant("Clientes"), Variant("Apply"), Variant(2004),
                              Variant(""), Variant("Hay datos inválidos"), Variant("violación de restricción"),
                              Variant("velmo.chm"), Variant(20), Variant(4), Variant("V")};
  for (int32_t p = 0; p < 11; ++p) EXPECT_EQ(a.At({p, 0}), expected[p]) << p;
  EXPECT_TRUE(a.At({12, 0}).IsEmpty());

  // Two error items: [0..9, 0..1] by the item's own positions.
  const SafeArray& items = a.At({11, 0}).Array();
  EXPECT_EQ(items.UBound(0), 9);
  EXPECT_EQ(items.UBound(1), 1);
  const Variant second[] = {Variant(20), Variant(2), Variant(16), Variant("Ciudad"), Variant(3),
                            Variant("ayuda.chm"), Variant::Null(), Variant("El campo Ciudad es obligatorio"),
                            Variant("NOT NULL"), Variant("Maestro.Ciudad")};
  for (int32_t p = 0; p < 10; ++p) EXPECT_EQ(items.At({p, 1}), second[p]) << p;
}

TEST(TVarResult, TwoErrorItemsReadBack) {
  std::unique_ptr<TVarResult> back = TVarResult::FromVariant(Sample().ToVariant());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->ErrorType, 48);
  EXPECT_EQ(back->Component, "Clientes");
  EXPECT_EQ(back->Method, "Apply");
  EXPECT_EQ(back->ErrorCode, 2004);
  EXPECT_EQ(back->Title, "Consulta");  // empty title: the default of type 48
  EXPECT_EQ(back->Message, "Hay datos inválidos");
  EXPECT_EQ(back->NativeMessage, "violación de restricción");
  EXPECT_EQ(back->HelpName, "velmo.chm");
  EXPECT_EQ(back->HelpContext, 20);
  EXPECT_EQ(back->Buttons, 4);
  EXPECT_EQ(back->EventType, "V");
  EXPECT_TRUE(back->ErrRecordset.IsEmpty());
  ASSERT_EQ(back->StackErrors.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const TErrorItem expected = Item(i + 1, i == 0 ? "Nombre" : "Ciudad");
    const TErrorItem& got = back->StackErrors[static_cast<size_t>(i)];
    EXPECT_EQ(got.DetailBookMark, expected.DetailBookMark);
    EXPECT_EQ(got.ErrorCode, expected.ErrorCode);
    EXPECT_EQ(got.ErrorType, expected.ErrorType);
    EXPECT_EQ(got.FieldName, expected.FieldName);
    EXPECT_EQ(got.HelpContext, expected.HelpContext);
    EXPECT_EQ(got.HelpName, expected.HelpName);
    EXPECT_TRUE(got.MasterBookMark.IsEmpty());  // a null cell is skipped
    EXPECT_EQ(got.Message, expected.Message);
    EXPECT_EQ(got.NativeMessage, expected.NativeMessage);
    EXPECT_EQ(got.FieldInMaster, expected.FieldInMaster);
  }
}

TEST(TVarResult, NewResultAndNoDetails) {
  TVarResult fresh;
  Variant v = fresh.ToVariant();
  EXPECT_TRUE(v.Array().At({11, 0}).IsEmpty());
  EXPECT_EQ(v.Array().At({10, 0}), Variant(" "));
  EXPECT_EQ(v.Array().At({0, 0}), Variant(0));
  std::unique_ptr<TVarResult> back = TVarResult::FromVariant(v);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->StackErrors.empty());
  EXPECT_EQ(back->EventType, " ");
  EXPECT_EQ(back->Title, "");
}

TEST(TVarResult, RecordsetTravelsInItsCell) {
  auto rs = std::make_shared<Recordset>();
  rs->AppendField("Id", adInteger);
  TVarResult r;
  r.ErrRecordset = Variant::Dispatch(rs);
  std::unique_ptr<TVarResult> back = TVarResult::FromVariant(r.ToVariant());
  EXPECT_EQ(back->ErrRecordset.ToDispatch(), rs);
}

TEST(TVarResult, EmptyVariantIsNoResult) {
  EXPECT_EQ(TVarResult::FromVariant(Variant()), nullptr);
  EXPECT_THROW(TVarResult::FromVariant(Variant(3)), TConvertError);
}

TEST(TVarResult, DefaultTitles) {
  const std::pair<int32_t, const char*> cases[] = {
      {16, "Atención"}, {32, "Atención"}, {48, "Consulta"}, {64, "Información"}, {80, "Atención"},
      {0, ""}, {17, ""}};
  for (const auto& [type, title] : cases) {
    EXPECT_EQ(DefaultTitle(type), title) << type;
    TVarResult r;
    r.ErrorType = type;
    EXPECT_EQ(TVarResult::FromVariant(r.ToVariant())->Title, title) << type;
  }
  TVarResult titled;
  titled.ErrorType = 16;
  titled.Title = "Clientes";
  EXPECT_EQ(TVarResult::FromVariant(titled.ToVariant())->Title, "Clientes");
}

TEST(ResultText, Texts) {
  const struct {
    const char* message;
    const char* native;
    const char* expected;
  } cases[] = {
      {"No hay conexión", "", " No hay conexión"},
      {"No hay conexión", "   ", " No hay conexión"},
      {"No hay conexión", "NO HAY CONEXIÓN", " No hay conexión"},
      {"No hay conexión", "timeout", " No hay conexión (timeout) "},
      {"", "fallo del disco", "  (fallo del disco) "},
  };
  for (const auto& c : cases) {
    TVarResult r;
    r.Message = c.message;
    r.NativeMessage = c.native;
    std::string text = "previo";
    EXPECT_TRUE(ResultText(r.ToVariant(), text));
    EXPECT_EQ(text, c.expected) << c.native;
  }
  std::string text = "previo";
  EXPECT_FALSE(ResultText(Variant(), text));
  EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace orvex
