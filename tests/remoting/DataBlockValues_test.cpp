// Golden byte vectors of the value encoding, written by hand: each is
// decoded and the result encoded again, which must give the same bytes.
#include "remoting/DataBlockValues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "remoting/DataBlockInterpreter.h"
#include "platform/data/recordset.h"
#include "platform/data/recordset_adtg.h"
#include "platform/data/recordset_xml.h"

namespace orvex {
namespace {

using Bytes = std::vector<uint8_t>;

// Bytes from a readable mix of 4-byte words and single bytes.
struct Golden {
  Bytes bytes;
  Golden& W(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Golden& B(std::initializer_list<uint8_t> b) {
    bytes.insert(bytes.end(), b);
    return *this;
  }
  Golden& Ascii(std::string_view s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  Golden& Wide(std::string_view s) {  // ASCII text as UTF-16LE
    for (char c : s) B({static_cast<uint8_t>(c), 0});
    return *this;
  }
};

class NoSender : public ISendDataBlock {
 public:
  std::optional<TDataBlock> SendRequest(TDataBlock&, bool) override { return std::nullopt; }
};

class ValuesTest : public ::testing::Test {
 protected:
  Bytes Encode(TDataBlockInterpreter& interpreter, const Variant& value) {
    TDataBlock block;
    interpreter.WriteVariant(block, value);
    auto stream = block.GetStream();
    return Bytes(stream.begin() + 8, stream.end());
  }
  Bytes Encode(const Variant& value) { return Encode(tcp_, value); }

  static TDataBlock BlockOf(const Bytes& payload) {
    TDataBlock block(kRequestSignature | kActionInvoke);
    block.Write(payload.data(), payload.size());
    return block;
  }
  ReadValueResult Decode(TDataBlockInterpreter& interpreter, const Bytes& payload) {
    TDataBlock block = BlockOf(payload);
    ReadValueResult result = interpreter.ReadVariant(block);
    EXPECT_EQ(block.Remaining(), 0u);
    return result;
  }
  ReadValueResult Decode(const Bytes& payload) { return Decode(tcp_, payload); }

  std::string DecodeError(TDataBlockInterpreter& interpreter, const Bytes& payload) {
    try {
      Decode(interpreter, payload);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }
  std::string EncodeError(TDataBlockInterpreter& interpreter, const Variant& value) {
    try {
      Encode(interpreter, value);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }

  static InterpreterOptions Local() {
    InterpreterOptions options;
    options.local_extensions = true;
    return options;
  }

  NoSender sender_;
  TDataBlockInterpreter tcp_{sender_};
  TDataBlockInterpreter local_{sender_, Local()};
};

Variant Grid2x2(uint16_t element, int a, int b, int c, int d) {
  // (0,0)=a (0,1)=b (1,0)=c (1,1)=d
  Variant v = Variant::Array(element, {{0, 2}, {0, 2}});
  SafeArray& array = v.MutableArray();
  array.Set({0, 0}, Variant::I4(a));
  array.Set({0, 1}, Variant::I4(b));
  array.Set({1, 0}, Variant::I4(c));
  array.Set({1, 1}, Variant::I4(d));
  return v;
}

TEST_F(ValuesTest, GoldenVectorsOfEveryCarriedType) {
  Variant int_array = Variant::Array(VT_I4, {{1, 2}});
  int_array.MutableArray().elements = {Variant::I4(10), Variant::I4(20)};
  Variant text_array = Variant::Array(VT_BSTR, {{0, 2}});
  text_array.MutableArray().elements = {Variant("a"), Variant("b")};

  struct Case {
    const char* what;
    Variant value;
    Bytes golden;
  };
  const Case cases[] = {
      {"empty", Variant(), Golden().W(0).bytes},
      {"null", Variant::Null(), Golden().W(1).bytes},
      {"smallint", Variant::I2(-2), Golden().W(2).B({0xFE, 0xFF}).bytes},
      {"integer", Variant::I4(0x01020304), Golden().W(3).B({4, 3, 2, 1}).bytes},
      {"single", Variant::R4(1.5f), Golden().W(4).B({0, 0, 0xC0, 0x3F}).bytes},
      {"double", Variant::R8(1.5), Golden().W(5).B({0, 0, 0, 0, 0, 0, 0xF8, 0x3F}).bytes},
      {"currency 12.5", Variant::Currency(125000), Golden().W(6).B({0x48, 0xE8, 1, 0, 0, 0, 0, 0}).bytes},
      {"date 2.25", Variant::Date(2.25), Golden().W(7).B({0, 0, 0, 0, 0, 0, 2, 0x40}).bytes},
      {"string", Variant("A\xC3\xB1"), Golden().W(8).W(2).B({'A', 0, 0xF1, 0}).bytes},
      {"empty string", Variant(""), Golden().W(8).W(0).bytes},
      {"error", Variant::Error(static_cast<int32_t>(0x80020004)), Golden().W(10).W(0x80020004).bytes},
      {"true", Variant::Bool(true), Golden().W(11).B({0xFF, 0xFF}).bytes},
      {"false", Variant::Bool(false), Golden().W(11).B({0, 0}).bytes},
      {"shortint", Variant::I1(-1), Golden().W(16).B({0xFF}).bytes},
      {"byte", Variant::UI1(200), Golden().W(17).B({200}).bytes},
      {"word", Variant::UI2(0xBEEF), Golden().W(18).B({0xEF, 0xBE}).bytes},
      {"longword", Variant::UI4(0xDEADBEEF), Golden().W(19).W(0xDEADBEEF).bytes},
      {"nil object", Variant::Dispatch(nullptr), Golden().W(9).W(20).Ascii("NIL_Velmo_Recordset:").bytes},
      {"integer array, one raw block", int_array, Golden().W(0x2003).W(1).W(1).W(2).W(8).W(10).W(20).bytes},
      {"string array, value by value", text_array,
       Golden().W(0x2008).W(1).W(0).W(1).W(8).W(1).Wide("a").W(8).W(1).Wide("b").bytes},
      // Raw blocks lie as in memory, first dimension fastest...
      {"2x2 smallint array", Grid2x2(VT_I2, 1, 2, 3, 4),
       Golden().W(0x2002).W(2).W(0).W(0).W(1).W(1).W(8).B({1, 0, 3, 0, 2, 0, 4, 0}).bytes},
      // ...values go one by one with the last dimension fastest.
      {"2x2 variant array", Grid2x2(VT_VARIANT, 1, 2, 3, 4),
       Golden().W(0x200C).W(2).W(0).W(0).W(1).W(1).W(3).W(1).W(3).W(2).W(3).W(3).W(3).W(4).bytes},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.value), c.golden) << c.what;
    ReadValueResult read = Decode(c.golden);
    EXPECT_FALSE(read.by_ref) << c.what;
    EXPECT_TRUE(read.value == c.value) << c.what;
    EXPECT_EQ(Encode(read.value), c.golden) << c.what;
  }
}

TEST_F(ValuesTest, ByReferenceVariant) {
  Bytes golden = Golden().W(0x4000).W(3).W(7).bytes;
  Variant target = Variant::I4(7);
  EXPECT_EQ(Encode(Variant::ByRef(&target)), golden);
  ReadValueResult read = Decode(golden);
  EXPECT_TRUE(read.by_ref);
  EXPECT_TRUE(read.by_ref_variant);
  EXPECT_TRUE(read.value == Variant::I4(7));
  EXPECT_EQ(Encode(Variant::ByRef(&read.value)), golden);

  // A typed reference is read as its type and flagged, and answered in the
  // same form.
  Bytes typed = Golden().W(0x4008).W(1).Wide("z").bytes;
  read = Decode(typed);
  EXPECT_TRUE(read.by_ref);
  EXPECT_FALSE(read.by_ref_variant);
  EXPECT_EQ(read.type, VT_BSTR);
  TDataBlock block;
  tcp_.WriteVariant(block, read.value, VT_BYREF);
  auto stream = block.GetStream();
  EXPECT_EQ(Bytes(stream.begin() + 8, stream.end()), typed);
}

TEST_F(ValuesTest, LocalObjectTravelsAsIndexAndArrivesAsProxy) {
  auto object = std::make_shared<IDispatchObject>();
  Bytes golden = Golden().W(9).W(4).W(0).bytes;
  EXPECT_EQ(Encode(Variant::Dispatch(object)), golden);
  EXPECT_EQ(tcp_.GetObject(0), object);
  ReadValueResult read = Decode(golden);
  auto* proxy = dynamic_cast<TDataDispatch*>(read.value.ToDispatch().get());
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->Index(), 0);
}

TEST_F(ValuesTest, RecordsetTravelsAsTablegramAndArrivesAsLocalRecordset) {
  Recordset recordset;
  recordset.AppendField("ID", adInteger);
  recordset.AppendField("Nombre", adVarWChar, 40);
  recordset.AppendRow({Variant::I4(1), Variant("Ana")});
  recordset.AppendRow({Variant::I4(2), Variant::Null()});
  std::string tablegram = SaveRecordsetAdtg(recordset);
  ASSERT_TRUE(LooksLikeAdtg(tablegram));
  Bytes golden = Golden().W(9).W(static_cast<uint32_t>(tablegram.size())).Ascii(tablegram).bytes;

  EXPECT_EQ(Encode(Variant::Dispatch(std::make_shared<Recordset>(recordset))), golden);
  EXPECT_EQ(tcp_.StoredObjects(), 0u);  // never registered as a remote object
  ReadValueResult read = Decode(golden);
  auto* copy = dynamic_cast<Recordset*>(read.value.ToDispatch().get());
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(copy->RecordCount(), 2u);
  EXPECT_EQ(copy->Fields(), recordset.Fields());
  EXPECT_TRUE(std::ranges::equal(copy->VisibleRow(0), recordset.VisibleRow(0)));
  EXPECT_TRUE(copy->VisibleRow(1)[1].IsNull());
}

TEST_F(ValuesTest, LyingOrCutBlocksAreRefusedAtOnce) {
  struct Case {
    const char* what;
    Bytes payload;
  };
  const Case cases[] = {
      {"no type word", Golden().B({3, 0}).bytes},
      {"integer cut short", Golden().W(3).B({1, 2}).bytes},
      {"double cut short", Golden().W(5).W(0).bytes},
      {"string longer than the block", Golden().W(8).W(0x7FFFFFFF).Wide("a").bytes},
      {"negative string count", Golden().W(8).W(0xFFFFFFFF).bytes},
      {"object length longer than the block", Golden().W(9).W(0x100).Ascii("a").bytes},
      {"negative object length", Golden().W(9).W(0x80000000).bytes},
      {"object index missing", Golden().W(9).W(4).bytes},
      {"huge dimension count", Golden().W(0x2003).W(0x7FFFFFFF).bytes},
      {"no dimensions", Golden().W(0x2003).W(0).bytes},
      {"huge bounds", Golden().W(0x2003).W(1).W(0).W(0x7FFFFFFF).W(0).bytes},
      {"inverted bounds", Golden().W(0x2003).W(1).W(5).W(2).W(0).bytes},
      {"bounds overflow in product", Golden().W(0x2011).W(2).W(0).W(0).W(0xFFFF).W(0xFFFF).W(0).bytes},
      {"byte count unlike the bounds", Golden().W(0x2003).W(1).W(0).W(1).W(4).W(1).W(2).bytes},
      {"byte count longer than the block", Golden().W(0x2011).W(1).W(0).W(0xFFFF).W(0x10000).bytes},
      {"more elements than the block holds", Golden().W(0x200C).W(1).W(0).W(0xFFFFF).W(0).bytes},
      {"element of the wrong type", Golden().W(0x2008).W(1).W(0).W(0).W(3).W(1).bytes},
      {"reference to a reference", Golden().W(0x4000).W(0x4000).W(3).W(1).bytes},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeError(tcp_, c.payload), "Invalid data packet") << c.what;
  }
}

TEST_F(ValuesTest, NestingDeeperThanTheLimitIsRefused) {
  Golden deep;
  for (int i = 0; i <= kMaxValueDepth + 1; ++i) deep.W(0x200C).W(1).W(0).W(0);
  deep.W(0);
  EXPECT_EQ(DecodeError(tcp_, deep.bytes), "Invalid data packet");
}

TEST_F(ValuesTest, UnsupportedTypesNameTheirTypeWord) {
  struct Case {
    Bytes payload;
    const char* text;
  };
  const Case cases[] = {
      {Golden().W(13).bytes, "Unsupported variant type: 000D"},
      {Golden().W(14).W(0).W(0).W(0).W(0).bytes, "Unsupported variant type: 000E"},
      {Golden().W(15).bytes, "Unsupported variant type: 000F"},
      {Golden().W(20).W(0).W(0).bytes, "Unsupported variant type: 0014"},
      {Golden().W(12).bytes, "Unsupported variant type: 000C"},
      {Golden().W(0x400C).bytes, "Unsupported variant type: 400C"},
      {Golden().W(0x4009).W(4).W(0).bytes, "Unsupported variant type: 4009"},
      {Golden().W(0x200E).W(1).W(0).W(0).bytes, "Unsupported variant type: 200E"},
      {Golden().W(0x400D).bytes, "Unsupported variant type: 400D"},
      {Golden().W(0x10003).W(0).bytes, "Unsupported variant type: 10003"},
      // The local-channel extensions do not exist on TCP.
      {Golden().W(0x8009).W(4).W(0).bytes, "Unsupported variant type: 8009"},
      {Golden().W(0x24).W(0).W(0).bytes, "Unsupported variant type: 0024"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeError(tcp_, c.payload), c.text);

  EXPECT_EQ(EncodeError(tcp_, Variant::Dec(Decimal::FromText("1.25"))), "Unsupported variant type: 000E");
  EXPECT_EQ(EncodeError(tcp_, Variant::I8(1)), "Unsupported variant type: 0014");
  EXPECT_EQ(EncodeError(tcp_, Variant::Dispatch(std::make_shared<RecordValue>("T"))),
            "Unsupported variant type: 0024");
}

TEST_F(ValuesTest, RecordsetInTheXmlFormIsStillRead) {
  Recordset recordset;
  recordset.AppendField("ID", adInteger);
  recordset.AppendRow({Variant::I4(7)});
  std::string xml = SaveRecordsetXml(recordset);
  const uint32_t length = static_cast<uint32_t>(xml.size());
  ReadValueResult read = Decode(Golden().W(9).W(length).Ascii(xml).bytes);
  auto* copy = dynamic_cast<Recordset*>(read.value.ToDispatch().get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Value("ID").ToInt32(), 7);
}

TEST_F(ValuesTest, RecordsetWithPendingChangesArrivesWithThem) {
  Recordset recordset;
  recordset.AppendField("ID", adInteger);
  recordset.AppendRow({Variant::I4(1)});
  recordset.AppendRow({Variant::I4(2)});
  recordset.MoveFirst();
  recordset.SetValue("ID", Variant::I4(10));
  recordset.MoveNext();
  recordset.Delete();
  ReadValueResult read = Decode(Encode(Variant::Dispatch(std::make_shared<Recordset>(recordset))));
  auto* copy = dynamic_cast<Recordset*>(read.value.ToDispatch().get());
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(copy->RecordCount(), 1u);
  EXPECT_EQ(copy->VisibleRowStatus(0), RowStatus::kModified);
  EXPECT_EQ(copy->VisibleRowOriginal(0)[0].ToInt32(), 1);
  ASSERT_EQ(copy->PendingDeletions().size(), 1u);
  EXPECT_EQ(copy->PendingDeletions()[0][0].ToInt32(), 2);
}

TEST_F(ValuesTest, BadPersistedRecordsetIsRefusedWithItsReason) {
  std::string error = DecodeError(tcp_, Golden().W(9).W(5).Ascii("hello").bytes);
  EXPECT_EQ(error.rfind("El conjunto de registros persistido no es válido", 0), 0u) << error;
}

// ---------------------------------------------------------------- extensions

TEST_F(ValuesTest, RecordGoldenVector) {
  auto record = std::make_shared<RecordValue>("TProductInfo");
  record->Set("Nombre", Variant("Velmo"));
  record->Set("Version", Variant::I4(7));
  Bytes golden = Golden()
                     .W(0x24).W(12).Wide("TProductInfo").W(2)
                     .W(6).Wide("Nombre").W(8).W(5).Wide("Velmo")
                     .W(7).Wide("Version").W(3).W(7)
                     .bytes;
  EXPECT_EQ(Encode(local_, Variant::Dispatch(record)), golden);
  ReadValueResult read = Decode(local_, golden);
  auto* copy = dynamic_cast<RecordValue*>(read.value.ToDispatch().get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->TypeName(), "TProductInfo");
  ASSERT_NE(copy->Find("version"), nullptr);
  EXPECT_TRUE(*copy->Find("version") == Variant::I4(7));
  EXPECT_EQ(Encode(local_, read.value), golden);
  // Its fields read by name like an object's properties.
  std::vector<Variant> none;
  EXPECT_EQ(copy->Invoke(copy->GetIDOfName("NOMBRE"), DISPATCH_PROPERTYGET, none).ToText(), "Velmo");
}

TEST_F(ValuesTest, RecordCutShortIsRefused) {
  Bytes bad = Golden().W(0x24).W(1).Wide("T").W(0x10000000).bytes;
  EXPECT_EQ(DecodeError(local_, bad), "Invalid data packet");
}

TEST_F(ValuesTest, ProxyPassedBackTravelsAsOwnObjectOfTheReceiver) {
  // The peer handed us its object 5: passing it back marks it as the
  // receiver's own, instead of making a proxy of a proxy.
  ReadValueResult proxy = Decode(local_, Golden().W(9).W(4).W(5).bytes);
  Bytes golden = Golden().W(0x8009).W(4).W(5).bytes;
  EXPECT_EQ(Encode(local_, proxy.value), golden);
  EXPECT_EQ(local_.StoredObjects(), 0u);

  // On receipt the index names an object of our own table.
  auto mine = std::make_shared<IDispatchObject>();
  int32_t index = local_.StoreObject(mine);
  ReadValueResult read = Decode(local_, Golden().W(0x8009).W(4).W(static_cast<uint32_t>(index)).bytes);
  EXPECT_EQ(read.value.ToDispatch(), mine);
  EXPECT_EQ(DecodeError(local_, Golden().W(0x8009).W(4).W(9).bytes), "No existe el objeto 9 en esta conexión");

  // Over TCP the same proxy is an object like any other.
  ReadValueResult tcp_proxy = Decode(tcp_, Golden().W(9).W(4).W(5).bytes);
  EXPECT_EQ(Encode(tcp_, tcp_proxy.value), Golden().W(9).W(4).W(0).bytes);
}

}  // namespace
}  // namespace orvex
