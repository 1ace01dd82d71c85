/*
 * Tests the Recordset cursor and editing model. Fields are found by name without regard to case or
 * by index, and navigation over visible rows reports Bof and Eof. AddNew, SetValue, Update and
 * CancelUpdate change the edit mode. Delete is tested while walking the rows, and bookmarks are
 * tested across filters and deletions. The file also covers Find, copies, value conversion on
 * append, and each row's pending status with its original values. Numbers builds the three-row
 * recordset used by most tests, Ids collects every Id, and ExpectError compares the message of a
 * RecordsetError thrown by an action.
 */
#include "platform/data/recordset.h"

#include <gtest/gtest.h>

#include <functional>

namespace orvex {
namespace {

// Three rows: (1, "uno"), (2, "dos"), (3, Null).
Recordset Numbers() {
  Recordset rs;
  rs.AppendField("Id", adInteger, 4);
  rs.AppendField("Nombre", adVarWChar, 20);
  rs.AppendRow({Variant(int32_t{1}), Variant("uno")});
  rs.AppendRow({Variant(int32_t{2}), Variant("dos")});
  rs.AppendRow({Variant(int32_t{3}), Variant::Null()});
  // Tests that use this recordset start on row 1, with AbsolutePosition 1, and Find searches from
  // the current row.
  rs.MoveFirst();
  return rs;
}

std::vector<int> Ids(Recordset& rs) {
  std::vector<int> ids;
  // The cursor is left at Eof, so callers must reposition before reading a value.
  for (rs.MoveFirst(); !rs.Eof(); rs.MoveNext()) ids.push_back(rs.Value("Id").ToInt32());
  return ids;
}

void ExpectError(const std::function<void()>& action, const std::string& message) {
  try {
    action();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const RecordsetError& e) {
    EXPECT_EQ(e.what(), message);
  }
}

TEST(RecordsetTest, FieldsAreFoundByNameWithoutCaseAndByIndex) {
  Recordset rs = Numbers();
  EXPECT_EQ(rs.FieldCount(), 2u);
  EXPECT_EQ(rs.FieldIndex("NOMBRE"), 1u);
  EXPECT_EQ(rs.Field(0).type, adInteger);
  EXPECT_EQ(rs.Value("nombre"), Variant("uno"));
  EXPECT_EQ(rs.Value(size_t{0}), Variant(int32_t{1}));
  EXPECT_FALSE(rs.FindField("Otro"));
  ExpectError([&] { rs.Value("Otro"); }, "No existe el campo (Otro)");
  ExpectError([&] { rs.FieldIndex("Precio"); }, "No existe el campo (Precio)");
  // Fields can be added only while the recordset has no rows.
  ExpectError([&] { rs.AppendField("x", adInteger); },
              "No se pueden agregar campos a un conjunto de registros con filas");
  Recordset empty;
  empty.AppendField("A", adInteger);
  // Duplicate field names are found without regard to case, so "a" collides with "A".
  ExpectError([&] { empty.AppendField("a", adVarWChar); }, "El campo (a) ya existe");
  ExpectError([&] { empty.AppendField("B", static_cast<DataType>(99)); }, "Tipo de dato de campo desconocido (99)");
}

TEST(RecordsetTest, NavigationWalksVisibleRows) {
  Recordset rs = Numbers();
  EXPECT_EQ(rs.RecordCount(), 3u);
  EXPECT_FALSE(rs.Bof());
  EXPECT_EQ(rs.AbsolutePosition(), 1);
  rs.MoveLast();
  EXPECT_EQ(rs.Value("Id").ToInt32(), 3);
  EXPECT_TRUE(rs.Value("Nombre").IsNull());
  rs.MoveNext();
  EXPECT_TRUE(rs.Eof());
  // The test expects AbsolutePosition to be -3 at Eof and -2 at Bof, rather than a row number.
  EXPECT_EQ(rs.AbsolutePosition(), -3);
  ExpectError([&] { rs.Value("Id"); }, "No hay registro actual");
  ExpectError([&] { rs.MoveNext(); }, "No hay registro actual");
  rs.MovePrevious();
  // MovePrevious from Eof lands on the last row.
  EXPECT_EQ(rs.AbsolutePosition(), 3);
  rs.MoveFirst();
  rs.MovePrevious();
  EXPECT_TRUE(rs.Bof());
  EXPECT_EQ(rs.AbsolutePosition(), -2);
  rs.SetAbsolutePosition(2);
  EXPECT_EQ(rs.Value("Nombre").ToText(), "dos");
  // SetAbsolutePosition is 1-based, so 4 is past the end of three rows and throws.
  EXPECT_THROW(rs.SetAbsolutePosition(4), RecordsetError);

  Recordset empty;
  empty.AppendField("A", adInteger);
  EXPECT_TRUE(empty.Bof());
  EXPECT_TRUE(empty.Eof());
  EXPECT_EQ(empty.RecordCount(), 0u);
}

TEST(RecordsetTest, AddNewEditAndCancel) {
  Recordset rs = Numbers();
  rs.AddNew();
  EXPECT_EQ(rs.GetEditMode(), EditMode::kAdd);
  EXPECT_TRUE(rs.Value("Id").IsNull());
  // SetValue converts the value to the field's type: "4" becomes the int 4, and 44 becomes the
  // text "44".
  rs.SetValue("Id", Variant("4"));  // converted to the field's type
  rs.SetValue("Nombre", Variant(int32_t{44}));
  rs.Update();
  EXPECT_EQ(rs.GetEditMode(), EditMode::kNone);
  EXPECT_EQ(rs.Value("Id"), Variant(int32_t{4}));
  EXPECT_EQ(rs.Value("Nombre"), Variant("44"));
  EXPECT_EQ(rs.RecordCount(), 4u);

  rs.MoveFirst();
  rs.SetValue("Nombre", Variant("UNO"));
  // The first SetValue on an existing row switches the mode to kInProgress, and CancelUpdate
  // restores the stored value.
  EXPECT_EQ(rs.GetEditMode(), EditMode::kInProgress);
  rs.CancelUpdate();
  EXPECT_EQ(rs.Value("Nombre"), Variant("uno"));
  rs.SetValue("Nombre", Variant("primero"));
  rs.MoveNext();  // moving keeps the pending edit
  rs.MoveFirst();
  EXPECT_EQ(rs.Value("Nombre"), Variant("primero"));
  rs.SetValue("Nombre", Variant());
  EXPECT_TRUE(rs.Value("Nombre").IsNull());  // Empty is stored as Null

  rs.AddNew();
  rs.CancelUpdate();
  EXPECT_EQ(rs.RecordCount(), 4u);
  // A failed conversion throws VariantError, not RecordsetError.
  EXPECT_THROW(rs.SetValue("Id", Variant("abc")), VariantError);
}

TEST(RecordsetTest, DeleteKeepsTheCursorOnTheDeletedRowUntilItMoves) {
  Recordset rs = Numbers();
  rs.SetAbsolutePosition(2);
  // The cursor stays on the deleted row, so Eof is false but reading a value throws until the
  // cursor moves. MoveNext then reaches Id 3.
  rs.Delete();
  EXPECT_EQ(rs.RecordCount(), 2u);
  EXPECT_FALSE(rs.Eof());
  ExpectError([&] { rs.Value("Id"); }, "No hay registro actual");
  rs.MoveNext();
  EXPECT_EQ(rs.Value("Id").ToInt32(), 3);
  EXPECT_EQ(Ids(rs), (std::vector<int>{1, 3}));

  // The loop every caller writes: delete some rows while walking.
  Recordset walk = Numbers();
  for (walk.MoveFirst(); !walk.Eof(); walk.MoveNext()) {
    // Rows with Ids 1 and 3 are deleted during the walk. Each MoveNext steps past the deleted row
    // without skipping a live one.
    if (walk.Value("Id").ToInt32() != 2) walk.Delete();
  }
  EXPECT_EQ(Ids(walk), (std::vector<int>{2}));
  walk.MoveFirst();
  walk.Delete();
  walk.MoveNext();
  // Once the last live row is deleted and the cursor moves on, Bof and Eof are both true.
  EXPECT_TRUE(walk.Eof());
  EXPECT_TRUE(walk.Bof());
}

// Deleting rows anywhere (their room is reused only later) keeps every
// other row's values, bookmark and edits.
TEST(RecordsetTest, RowsLeftAfterManyDeletionsKeepTheirValuesAndBookmarks) {
  Recordset rs;
  rs.AppendField("Id", adInteger, 4);
  rs.AppendField("Nombre", adVarWChar, 20);
  for (int32_t id = 1; id <= 8; ++id)
    rs.AppendRow({Variant(id), Variant("fila " + std::to_string(id))});
  rs.SetAbsolutePosition(8);
  Recordset::Bookmark eighth = rs.GetBookmark();
  // Each position counts only the rows still live, which is why position 1 removes different ids
  // on the first and fourth passes.
  for (int64_t position : {1, 2, 3, 1}) {  // ids 1, 3, 5, 2
    rs.SetAbsolutePosition(position);
    rs.Delete();
  }
  rs.SetAbsolutePosition(1);
  rs.SetValue("Nombre", Variant("cambiada"));  // id 4, then cancelled
  rs.CancelUpdate();
  rs.AddNew();
  rs.SetValue("Id", Variant(9));
  rs.Update();
  rs.AddNew();  // cancelled: leaves nothing
  rs.CancelUpdate();
  rs.SetAbsolutePosition(2);
  rs.Delete();  // id 6

  // Ids 1, 3, 5, 2 and 6 were deleted and 9 was appended, which leaves 4, 7, 8 and 9. Row 4 is
  // kUnchanged because its edit was cancelled. The added row 9 has a Null Nombre because only Id
  // was set.
  EXPECT_EQ(Ids(rs), (std::vector<int>{4, 7, 8, 9}));
  EXPECT_EQ(rs.VisibleRow(0)[1], Variant("fila 4"));
  EXPECT_EQ(rs.VisibleRowStatus(0), RowStatus::kUnchanged);
  EXPECT_TRUE(rs.VisibleRow(3)[1].IsNull());
  rs.SetBookmark(eighth);
  EXPECT_EQ(rs.Value("Nombre"), Variant("fila 8"));
  // The deletions are listed in the order made, so index 4 is Id 6, "fila 6".
  ASSERT_EQ(rs.PendingDeletions().size(), 5u);
  EXPECT_EQ(rs.PendingDeletions()[4][1], Variant("fila 6"));
  rs.SetFilter("Id > 7");
  EXPECT_EQ(Ids(rs), (std::vector<int>{8, 9}));

  // Once every row is gone, fields may be added again.
  Recordset emptied = Numbers();
  while (emptied.RecordCount() > 0) {
    emptied.MoveFirst();
    emptied.Delete();
  }
  emptied.AppendField("Otro", adInteger, 4);
  // The row must now supply three values, one for each field.
  emptied.AppendRow({Variant(5), Variant("cinco"), Variant(6)});
  emptied.MoveFirst();
  EXPECT_EQ(emptied.Value("Otro"), Variant(6));
}

TEST(RecordsetTest, BookmarksSurviveFiltersAndRefuseHiddenRows) {
  Recordset rs = Numbers();
  rs.SetAbsolutePosition(3);
  Recordset::Bookmark third = rs.GetBookmark();
  rs.MoveFirst();
  Recordset::Bookmark first = rs.GetBookmark();
  rs.SetBookmark(third);
  EXPECT_EQ(rs.Value("Id").ToInt32(), 3);
  rs.SetFilter("Id >= 2");
  rs.SetBookmark(third);
  // With the filter Id >= 2, the visible rows are Ids 2 and 3, so the bookmark to Id 3 is at
  // position 2.
  EXPECT_EQ(rs.AbsolutePosition(), 2);
  // A bookmark to a row hidden by the filter is refused.
  ExpectError([&] { rs.SetBookmark(first); }, "Marcador no válido");
  rs.SetFilter("");
  rs.SetBookmark(first);
  rs.Delete();
  // A bookmark to a deleted row is refused.
  ExpectError([&] { rs.SetBookmark(first); }, "Marcador no válido");
}

TEST(RecordsetTest, FilterShowsMatchingRowsAndKeepsTheOldOneOnError) {
  Recordset rs = Numbers();
  rs.SetFilter("Nombre = 'DOS' OR Id = 3");
  EXPECT_EQ(rs.Filter(), "Nombre = 'DOS' OR Id = 3");
  EXPECT_EQ(Ids(rs), (std::vector<int>{2, 3}));
  // A filter that fails to parse throws and keeps the previous filter, so 2 rows are still
  // visible.
  EXPECT_THROW(rs.SetFilter("Id = "), RecordsetError);
  EXPECT_EQ(rs.RecordCount(), 2u);
  rs.SetFilter("Id = 99");
  // A filter that matches no rows sets both Bof and Eof.
  EXPECT_TRUE(rs.Eof());
  EXPECT_TRUE(rs.Bof());
  rs.SetFilter("");
  EXPECT_EQ(rs.RecordCount(), 3u);
}

TEST(RecordsetTest, FindSearchesFromTheCurrentRow) {
  Recordset rs = Numbers();
  EXPECT_TRUE(rs.Find("Nombre = 'dos'"));
  EXPECT_EQ(rs.Value("Id").ToInt32(), 2);
  // Skipping the current row: the search starts after it.
  rs.MoveFirst();
  // With a skip of 1, the search starts after the current row, and a forward search that finds
  // nothing leaves the cursor at Eof.
  EXPECT_FALSE(rs.Find("Id = 1", 1));
  EXPECT_TRUE(rs.Eof());
  rs.MoveFirst();
  EXPECT_TRUE(rs.Find("Id > 1", 1));
  EXPECT_EQ(rs.Value("Id").ToInt32(), 2);
  // Backward from the last row, and a start bookmark.
  rs.MoveLast();
  EXPECT_TRUE(rs.Find("Id < 3", 0, SearchDirection::kBackward));
  EXPECT_EQ(rs.Value("Id").ToInt32(), 2);
  Recordset::Bookmark second = rs.GetBookmark();
  rs.MoveFirst();
  // The search starts at the start bookmark (Id 2), not at the current row, so going forward never
  // reaches Id 1.
  EXPECT_FALSE(rs.Find("Id = 1", 0, SearchDirection::kForward, second));
  EXPECT_TRUE(rs.Eof());
  EXPECT_TRUE(rs.Find("Id = 1", 1, SearchDirection::kBackward, second));
  EXPECT_EQ(rs.Value("Id").ToInt32(), 1);
  // A backward search that finds nothing leaves the cursor at Bof.
  EXPECT_FALSE(rs.Find("Id = 7", 0, SearchDirection::kBackward));
  EXPECT_TRUE(rs.Bof());
  // From BOF a forward search starts at the first row.
  EXPECT_TRUE(rs.Find("Id = 1"));
}

TEST(RecordsetTest, CopiesAreIndependentAndCopyHoldsVisibleRowsOnly) {
  Recordset rs = Numbers();
  Recordset full = rs;
  full.MoveFirst();
  full.SetValue("Nombre", Variant("cambiado"));
  full.Update();
  // A copy made with the copy constructor is independent, so an update to it does not reach the
  // source.
  EXPECT_EQ(rs.Value("Nombre"), Variant("uno"));

  rs.SetFilter("Id <> 2");
  // Copy takes only the visible rows. The result has no filter and sits on its first row, so
  // clearing its filter still shows 2 rows, while the source keeps its own filter.
  Recordset visible = rs.Copy();
  EXPECT_EQ(visible.Filter(), "");
  EXPECT_EQ(visible.RecordCount(), 2u);
  EXPECT_EQ(visible.AbsolutePosition(), 1);
  EXPECT_EQ(Ids(visible), (std::vector<int>{1, 3}));
  EXPECT_EQ(visible.Fields(), rs.Fields());
  visible.SetFilter("");
  EXPECT_EQ(visible.RecordCount(), 2u);
  EXPECT_EQ(rs.RecordCount(), 2u);

  // A recordset travels in a variant as a dispatch object.
  Variant v = Variant::Dispatch(std::make_shared<Recordset>(visible));
  auto back = std::dynamic_pointer_cast<Recordset>(v.ToDispatch());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->RecordCount(), 2u);
}

TEST(RecordsetTest, AppendRowChecksAndConvertsValues) {
  Recordset rs;
  rs.AppendField("Precio", adCurrency);
  rs.AppendField("Alta", adDate);
  rs.AppendField("Dato", adVariant);
  // Values are converted to each field's type on append: "12.5" becomes currency 125000, the date
  // text becomes VT_DATE, and the variant field keeps its int.
  rs.AppendRow({Variant("12.5"), Variant("15/01/2024"), Variant(int32_t{7})});
  EXPECT_EQ(rs.Value("Precio"), Variant::Currency(125000));
  EXPECT_EQ(rs.Value("Alta").vt(), VT_DATE);
  EXPECT_EQ(rs.Value("Dato"), Variant(int32_t{7}));
  ExpectError([&] { rs.AppendRow({Variant()}); }, "La fila tiene 1 valores y el conjunto de registros 3 campos");
  // A GUID field holds its value as a string, and long binary holds a byte array.
  EXPECT_EQ(FieldVariantType(adGUID), VT_BSTR);
  EXPECT_EQ(FieldVariantType(adLongVarBinary), VT_ARRAY | VT_UI1);
  EXPECT_TRUE(IsKnownDataType(adNumeric));
  EXPECT_FALSE(IsKnownDataType(99));
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

TEST(RecordsetPendingTest, RowsKeepTheirStatusAndOriginalValues) {
  Recordset rs;
  rs.AppendField("Id", adInteger);
  rs.AppendRow({Variant(1)});
  rs.AppendRow({Variant(2)});
  EXPECT_FALSE(rs.HasPendingChanges());
  rs.MoveFirst();
  rs.SetValue("Id", Variant(10));
  rs.Update();
  // The original values are those from before the first Update since loading, so they stay 1 after
  // the row becomes 10 and then 11.
  rs.SetValue("Id", Variant(11));  // a second edit keeps the first original
  rs.Update();
  EXPECT_EQ(rs.VisibleRowStatus(0), RowStatus::kModified);
  EXPECT_EQ(rs.VisibleRowOriginal(0)[0].ToInt32(), 1);
  // The pending deletion records the original 1, not the current 11.
  rs.Delete();  // a modified row is deleted with its original values
  rs.AddNew();
  rs.SetValue("Id", Variant(3));
  rs.Update();
  EXPECT_EQ(rs.VisibleRowStatus(rs.RecordCount() - 1), RowStatus::kNew);
  rs.MoveLast();
  // A new row that is deleted adds no pending deletion, so only the original row stays listed.
  rs.Delete();  // a new row leaves nothing behind
  ASSERT_EQ(rs.PendingDeletions().size(), 1u);
  EXPECT_EQ(rs.PendingDeletions()[0][0].ToInt32(), 1);
  Recordset copy = rs.Copy();
  // Copy drops all pending state and keeps only the one live row.
  EXPECT_FALSE(copy.HasPendingChanges());
  EXPECT_EQ(copy.RecordCount(), 1u);
}

}  // namespace
}  // namespace orvex
