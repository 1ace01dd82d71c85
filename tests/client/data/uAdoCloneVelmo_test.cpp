/*
 * Checks that TAdoCloneVelmo::Clone gives a recordset with the source's fields and visible rows.
 * Changes to either recordset must not show in the other. A filtered source yields only its
 * visible rows, with no filter on the copy, while the source keeps its own filter and position. A
 * null source gives no copy, and a fields-only source gives an empty copy.
 */
#include "client/data/uAdoCloneVelmo.h"

#include <gtest/gtest.h>

namespace orvex {
namespace {

// Three rows over an integer key column, a text column and a nullable numeric column. Row 2 holds
// nulls, so the copy must carry Null values as well as accented text.
std::shared_ptr<Recordset> Source() {
  auto rs = std::make_shared<Recordset>();
  rs->AppendField("Id", adInteger, 4, adFldKeyColumn | adFldFixed);
  rs->AppendField("Nombre", adVarWChar, 40);
  FieldInfo amount{"Importe", adNumeric, 19, adFldIsNullable | adFldMayBeNull, 18, 4};
  rs->AppendField(amount);
  rs->AppendRow({Variant(1), Variant("Ana"), Variant("12.5000")});
  rs->AppendRow({Variant(2), Variant::Null(), Variant::Null()});
  rs->AppendRow({Variant(3), Variant("Íñigo"), Variant("-3.2500")});
  return rs;
}

// Reads through VisibleRow, so comparisons see only the rows a filter leaves.
std::vector<std::vector<Variant>> Rows(const Recordset& rs) {
  std::vector<std::vector<Variant>> rows;
  for (size_t i = 0; i < rs.RecordCount(); ++i) {
    std::span<const Variant> row = rs.VisibleRow(i);
    rows.emplace_back(row.begin(), row.end());
  }
  return rows;
}

TEST(TAdoCloneVelmo, SameFieldsAndRows) {
  auto source = Source();
  std::shared_ptr<Recordset> copy = TAdoCloneVelmo(source).Clone();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Fields(), source->Fields());
  EXPECT_EQ(Rows(*copy), Rows(*source));
  EXPECT_TRUE(copy->Filter().empty());
  EXPECT_EQ(copy->AbsolutePosition(), 3);  // rows added one by one leave it on the last
}

TEST(TAdoCloneVelmo, IndependentOfTheOriginal) {
  auto source = Source();
  std::shared_ptr<Recordset> copy = TAdoCloneVelmo(source).Clone();
  auto before = Rows(*source);

  // Edits the first row, deletes the last and appends a new one on the copy; none of this may
  // reach the source. The source is then edited, and the copy must not change.
  copy->MoveFirst();
  copy->SetValue("Nombre", Variant("Beatriz"));
  copy->Update();
  copy->MoveLast();
  copy->Delete();
  copy->AddNew();
  copy->SetValue("Id", Variant(9));
  copy->Update();
  EXPECT_EQ(Rows(*source), before);

  auto copied = Rows(*copy);
  source->MoveFirst();
  source->SetValue("Id", Variant(100));
  source->Update();
  EXPECT_EQ(Rows(*copy), copied);
}

TEST(TAdoCloneVelmo, FilteredOriginalGivesItsVisibleRows) {
  auto source = Source();
  // The filter leaves rows 2 and 3, and MoveLast puts the source on position 2, which must still
  // hold after cloning.
  source->SetFilter("Id >= 2");
  source->MoveLast();
  std::shared_ptr<Recordset> copy = TAdoCloneVelmo(source).Clone();
  ASSERT_EQ(copy->RecordCount(), 2u);
  EXPECT_EQ(copy->VisibleRow(0)[0], Variant(2));
  EXPECT_EQ(copy->VisibleRow(1)[1], Variant("Íñigo"));
  EXPECT_TRUE(copy->Filter().empty());
  // Clearing the copy's filter still shows 2 rows.
  copy->SetFilter("");
  EXPECT_EQ(copy->RecordCount(), 2u);  // the hidden row was never copied
  // The original keeps its filter and its place.
  EXPECT_EQ(source->Filter(), "Id >= 2");
  EXPECT_EQ(source->AbsolutePosition(), 2);
}

TEST(TAdoCloneVelmo, NoSourceNoCopy) {
  // A null source gives nullptr. A source with one field and no rows gives a copy with that field,
  // positioned at Eof.
  EXPECT_EQ(TAdoCloneVelmo(nullptr).Clone(), nullptr);
  auto empty = std::make_shared<Recordset>();
  empty->AppendField("Id", adInteger);
  std::shared_ptr<Recordset> copy = TAdoCloneVelmo(empty).Clone();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->FieldCount(), 1u);
  EXPECT_TRUE(copy->Eof());
}

}  // namespace
}  // namespace orvex
