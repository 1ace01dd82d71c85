// Recordset: a disconnected table of named, typed fields and rows of
// Variants, with a cursor, filters, finds and bookmarks, as the programs use
// the platform's recordsets. Persistence lives in
// "platform/data/recordset_persist.h" (ADTG and XML).
//
// Rows: every row has one Variant per field, of the variant type that the
// field's data type maps to (FieldVariantType), or Null. Values stored with
// SetValue or AppendRow are converted to that type; Empty is stored as Null.
//
// Cursor: the visible rows are those the filter lets through, in the order
// they were added. The cursor stands on a visible row, before the first (BOF)
// or after the last (EOF); an empty recordset is both BOF and EOF. Setting a
// filter moves to the first visible row.
//
// Editing: SetValue on an existing row starts an edit; AddNew appends a new
// row of Nulls (visible until the next filter) and makes it current. Update
// keeps the edit or the new row, CancelUpdate drops it; moving the cursor
// while an edit or a new row is pending keeps it first, as the platform does.
// Delete removes the current row at once; the cursor then stays "on" the
// deleted row (no values readable) until it moves: MoveNext goes to the row
// that followed it.
//
// Pending changes: every row carries a status. Rows loaded by AppendRow are
// unchanged; AddNew makes a new row; the first SetValue on an unchanged row
// makes it modified and keeps its values as they were (its original
// values); Delete of a row that is not new keeps its original values among
// the pending deletions. A save in ADTG writes them as the insert, change
// and delete operations that a server applies; opening such a tablegram
// gives them back. CancelUpdate of an edit gives the row its earlier status.
//
// A Recordset is a value: copying it copies every row, the filter and the
// cursor, and the copy is independent of the original. Copy() gives a new
// recordset with the visible rows only, unchanged, no filter, at its first
// row.
// A recordset travels inside a Variant as a dispatch object
// (Variant::Dispatch(std::make_shared<Recordset>(...))).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/variant.h"

namespace orvex {

class RecordsetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Field data types, numbered as the platform numbers them.
enum DataType : int32_t {
  adEmpty = 0,
  adSmallInt = 2,
  adInteger = 3,
  adSingle = 4,
  adDouble = 5,
  adCurrency = 6,
  adDate = 7,
  adBSTR = 8,
  adBoolean = 11,
  adVariant = 12,
  adDecimal = 14,
  adTinyInt = 16,
  adUnsignedTinyInt = 17,
  adUnsignedSmallInt = 18,
  adUnsignedInt = 19,
  adBigInt = 20,
  adUnsignedBigInt = 21,
  adGUID = 72,
  adBinary = 128,
  adChar = 129,
  adWChar = 130,
  adNumeric = 131,
  adDBDate = 133,
  adDBTime = 134,
  adDBTimeStamp = 135,
  adVarChar = 200,
  adLongVarChar = 201,
  adVarWChar = 202,
  adLongVarWChar = 203,
  adVarBinary = 204,
  adLongVarBinary = 205,
};

// Field attributes (bit flags), numbered as the platform numbers them.
enum FieldAttribute : int32_t {
  adFldMayDefer = 0x2,
  adFldUpdatable = 0x4,
  adFldUnknownUpdatable = 0x8,
  adFldFixed = 0x10,
  adFldIsNullable = 0x20,
  adFldMayBeNull = 0x40,
  adFldLong = 0x80,
  adFldRowID = 0x100,
  adFldRowVersion = 0x200,
  adFldCacheDeferred = 0x1000,
  adFldKeyColumn = 0x8000,
};

// The variant type a field of `type` holds: adInteger VT_I4, adVarWChar and
// the other texts and adGUID ("{...}") VT_BSTR, binaries VT_ARRAY|VT_UI1,
// adDate/adDBDate/adDBTime/adDBTimeStamp VT_DATE, adDecimal/adNumeric
// VT_DECIMAL, adVariant VT_VARIANT (any value)... Throws RecordsetError for
// a number that is not a known data type.
uint16_t FieldVariantType(DataType type);
// True for the numbers of the enumeration above.
bool IsKnownDataType(int32_t type);

struct FieldInfo {
  std::string name;
  DataType type = adVarWChar;
  int32_t defined_size = 0;  // characters for texts, bytes for binaries
  int32_t attributes = adFldIsNullable | adFldMayBeNull;
  uint8_t precision = 0;
  uint8_t scale = 0;
  bool operator==(const FieldInfo&) const = default;
};

enum class SearchDirection { kForward, kBackward };
// The pending state of a row, as a server would apply it.
enum class RowStatus { kUnchanged, kNew, kModified };
enum class EditMode { kNone, kInProgress, kAdd };

class Recordset : public IDispatchObject {
 public:
  // Identifies a row for the life of the recordset (and of its copies made
  // by copy construction); stays valid across filters.
  using Bookmark = uint64_t;

  Recordset() = default;
  Recordset(const Recordset&) = default;
  Recordset& operator=(const Recordset&) = default;
  Recordset(Recordset&&) noexcept = default;
  Recordset& operator=(Recordset&&) noexcept = default;
  std::string ClassName() const override { return "Recordset"; }

  // ---- Fields
  // Adds a field; only while the recordset has no rows. Throws
  // RecordsetError for an empty or repeated name (without case) or an
  // unknown data type.
  void AppendField(const FieldInfo& field);
  void AppendField(std::string name, DataType type, int32_t defined_size = 0,
                   int32_t attributes = adFldIsNullable | adFldMayBeNull);
  size_t FieldCount() const { return fields_.size(); }
  const std::vector<FieldInfo>& Fields() const { return fields_; }
  const FieldInfo& Field(size_t index) const;
  // Index of the field named `name` without regard to case; throws
  // RecordsetError "No existe el campo (<name>)" when there is none.
  size_t FieldIndex(std::string_view name) const;
  // Same, or nullopt.
  std::optional<size_t> FindField(std::string_view name) const;

  // ---- Values of the current row
  // Throw RecordsetError "No hay registro actual" at BOF, EOF or on a
  // deleted row; an unknown name or index throws as FieldIndex does.
  const Variant& Value(size_t index) const;
  const Variant& Value(std::string_view name) const;
  // Stores `value` converted to the field's type (VariantError when it does
  // not convert); starts an edit unless a new row is pending.
  void SetValue(size_t index, const Variant& value);
  void SetValue(std::string_view name, const Variant& value);

  // ---- Navigation over the visible rows
  void MoveFirst();
  void MoveLast();
  void MoveNext();      // at EOF throws "No hay registro actual"
  void MovePrevious();  // at BOF throws "No hay registro actual"
  bool Eof() const;
  bool Bof() const;
  // Number of visible rows.
  size_t RecordCount() const { return visible_.size(); }
  // 1-based position among the visible rows; -2 at BOF, -3 at EOF, -1 on a
  // deleted row (the platform's adPosBOF, adPosEOF, adPosUnknown).
  int64_t AbsolutePosition() const;
  // Moves to the 1-based visible row `position`; throws when out of range.
  void SetAbsolutePosition(int64_t position);

  // ---- Editing
  void AddNew();
  void Update();
  void CancelUpdate();
  // Deletes the current row; throws "No hay registro actual" without one.
  void Delete();
  EditMode GetEditMode() const { return edit_mode_; }

  // ---- Bookmarks
  // Bookmark of the current row; throws "No hay registro actual" without one.
  Bookmark GetBookmark() const;
  // Makes the row of `bookmark` current; throws RecordsetError
  // "Marcador no válido" when the row is deleted or not visible.
  void SetBookmark(Bookmark bookmark);

  // ---- Filter and find (language in "platform/data/recordset_filter.h")
  // Shows only the rows that match `expression` (empty: every row) and
  // moves to the first of them. A malformed expression throws
  // RecordsetError quoting it and leaves the previous filter in place.
  void SetFilter(std::string_view expression);
  const std::string& Filter() const { return filter_; }
  // Searches the visible rows for the first that matches `criterion` (one
  // comparison), starting `skip` rows after the current row (or the row of
  // `start`) in `direction`. At BOF a forward search starts at the first
  // row, at EOF a backward one at the last. Found: that row is current and
  // the result is true; otherwise the cursor goes to EOF (forward) or BOF
  // (backward) and the result is false.
  bool Find(std::string_view criterion, int64_t skip = 0,
            SearchDirection direction = SearchDirection::kForward,
            std::optional<Bookmark> start = std::nullopt);

  // ---- Copies and bulk access
  // A new recordset with the same fields and the visible rows only, no
  // filter, positioned at its first row.
  Recordset Copy() const;
  // The values of visible row `index` (0-based), one per field, for writers
  // that walk every row without moving the cursor. Valid until the next
  // change of the recordset's rows.
  std::span<const Variant> VisibleRow(size_t index) const;
  // Appends a complete row (one value per field, converted as SetValue
  // does) without moving the cursor; for readers that load many rows.
  // Throws RecordsetError when the count of values is wrong.
  void AppendRow(std::vector<Variant> values);
  // Same, moving the values out of `values` (left valid, of no particular
  // value), so that a reader can fill one buffer for every row.
  void AppendRowFrom(std::span<Variant> values);
  // Room for `rows` more rows, for readers that know how many come.
  void ReserveRows(size_t rows);

  // ---- Pending changes
  RowStatus VisibleRowStatus(size_t index) const;
  // The values a modified visible row had when it was read; empty for
  // other rows.
  const std::vector<Variant>& VisibleRowOriginal(size_t index) const;
  // Original values of the rows deleted since they were read.
  const std::vector<std::vector<Variant>>& PendingDeletions() const { return deleted_; }
  bool HasPendingChanges() const;
  // Loaders of pending changes: a new row (`original` empty) or a modified
  // one (`original` its values as read), converted as AppendRow does; and a
  // deleted row, which is not visible.
  void AppendPendingRow(RowStatus status, std::vector<Variant> values,
                        std::vector<Variant> original);
  void AppendPendingDeletion(std::vector<Variant> original);
  // The table of the server that the rows came from and that their changes
  // go to; empty when unknown.
  const std::string& BaseTable() const { return base_table_; }
  void SetBaseTable(std::string name) { base_table_ = std::move(name); }

 private:
  // The values of a row live in cells_ (one allocation for the whole
  // recordset rather than one per row, which large readers pay for).
  struct Row {
    Bookmark id;
    size_t first_cell;  // index in cells_ of the value of the first field
    RowStatus status = RowStatus::kUnchanged;
    std::vector<Variant> original;  // modified rows: the values as read
  };
  const Row& CurrentRow() const;
  std::span<Variant> ValuesOf(const Row& row);
  std::span<const Variant> ValuesOf(const Row& row) const;
  void CommitPending();
  void ApplyFilter();
  size_t RowIndexOf(Bookmark id) const;  // index in rows_, or rows_.size()
  Variant Coerce(size_t field, const Variant& value) const;
  // Converts `values` in place as AppendRow does; throws when their count
  // is wrong.
  void CoerceCells(std::span<Variant> values) const;
  std::vector<Variant> CoerceRow(std::vector<Variant> values) const;
  // Appends a row of status `status` whose values are moved from `values`.
  void PushRow(std::span<Variant> values, RowStatus status, std::vector<Variant> original);
  // Frees the cells of a row about to leave rows_ (the last ones are given
  // back; others stay unused until enough of them gather).
  void ReleaseCells(const Row& row);
  void CompactCells();

  std::vector<FieldInfo> fields_;
  std::vector<uint16_t> variant_types_;  // FieldVariantType of each field
  std::vector<Row> rows_;          // every row, ordered by id (and by first_cell)
  std::vector<Variant> cells_;     // FieldCount() values per row, row after row
  size_t unused_cells_ = 0;        // cells_ of deleted rows not yet given back
  std::vector<size_t> visible_;    // indices into rows_ that the filter shows
  int64_t pos_ = 0;                // index into visible_; -1 BOF, size() EOF
  bool on_deleted_ = false;        // the current row was just deleted
  std::string filter_;
  Bookmark next_id_ = 1;
  EditMode edit_mode_ = EditMode::kNone;
  std::vector<Variant> edit_backup_;  // values before the pending edit
  RowStatus edit_status_backup_ = RowStatus::kUnchanged;
  std::vector<std::vector<Variant>> deleted_;  // original values of deleted rows
  std::string base_table_;
};

}  // namespace orvex
