/*
 * Holds a table of rows in memory for the data layer: fields with the variant type of each, all
 * cells in one flat array, a cursor over a filtered view, and a record of pending changes. Each
 * Row has an increasing id, the index of its first cell in cells_ and a status. visible_ lists the
 * indices into rows_ that pass the filter, in ascending order, and pos_ is an index into visible_.
 * Modified rows keep their original values and deleted rows move to deleted_, so the
 * pending-change accessors can report them. All fields must be added before the first row.
 */
#include "platform/data/recordset.h"

#include <algorithm>

#include "platform/data/recordset_filter.h"
#include "platform/text.h"

namespace orvex {

namespace {

// Marked [[noreturn]] so that guard checks can call it like a throw.
[[noreturn]] void NoCurrentRecord() { throw RecordsetError("No hay registro actual"); }

}  // namespace

// Gives the variant type that cells of a field of this DataType are stored as; an unknown type
// throws.
uint16_t FieldVariantType(DataType type) {
  switch (type) {
    case adSmallInt: return VT_I2;
    case adInteger: return VT_I4;
    case adSingle: return VT_R4;
    case adDouble: return VT_R8;
    case adCurrency: return VT_CY;
    case adDate: case adDBDate: case adDBTime: case adDBTimeStamp: return VT_DATE;
    case adBSTR: case adGUID: case adChar: case adWChar: case adVarChar: case adLongVarChar:
    case adVarWChar: case adLongVarWChar:
      return VT_BSTR;
    case adBoolean: return VT_BOOL;
    case adVariant: return VT_VARIANT;
    case adDecimal: case adNumeric: return VT_DECIMAL;
    case adTinyInt: return VT_I1;
    case adUnsignedTinyInt: return VT_UI1;
    case adUnsignedSmallInt: return VT_UI2;
    case adUnsignedInt: return VT_UI4;
    case adBigInt: return VT_I8;
    case adUnsignedBigInt: return VT_UI8;
    case adBinary: case adVarBinary: case adLongVarBinary: return VT_ARRAY | VT_UI1;
    default:
      throw RecordsetError("Tipo de dato de campo desconocido (" + std::to_string(int(type)) + ")");
  }
}

bool IsKnownDataType(int32_t type) {
  // adEmpty is refused before the lookup.
  if (type == adEmpty) return false;
  try {
    FieldVariantType(static_cast<DataType>(type));
    return true;
  } catch (const RecordsetError&) {
    return false;
  }
}

// ---------------------------------------------------------------- fields

void Recordset::AppendField(const FieldInfo& field) {
  // Fields are fixed once rows exist, because each row takes exactly fields_.size() cells.
  if (!rows_.empty()) throw RecordsetError("No se pueden agregar campos a un conjunto de registros con filas");
  if (Trim(field.name).empty()) throw RecordsetError("El nombre del campo está vacío");
  // Names are compared without case, so "Id" and "ID" clash.
  if (FindField(field.name)) throw RecordsetError("El campo (" + field.name + ") ya existe");
  const uint16_t variant_type = FieldVariantType(field.type);  // refuses unknown types
  fields_.push_back(field);
  variant_types_.push_back(variant_type);
  cells_.clear();  // only cells of deleted rows can be left
  unused_cells_ = 0;
  pos_ = 0;
}

void Recordset::AppendField(std::string name, DataType type, int32_t defined_size, int32_t attributes) {
  FieldInfo field;
  field.name = std::move(name);
  field.type = type;
  field.defined_size = defined_size;
  field.attributes = attributes;
  AppendField(field);
}

const FieldInfo& Recordset::Field(size_t index) const {
  if (index >= fields_.size()) throw RecordsetError("No existe el campo (" + std::to_string(index) + ")");
  return fields_[index];
}

size_t Recordset::FieldIndex(std::string_view name) const {
  if (auto index = FindField(name)) return *index;
  throw RecordsetError("No existe el campo (" + std::string(name) + ")");
}

// A linear search without case; the first match wins.
std::optional<size_t> Recordset::FindField(std::string_view name) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (EqualsNoCase(fields_[i].name, name)) return i;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- values

const Recordset::Row& Recordset::CurrentRow() const {
  // After Delete the cursor sits on a removed row, so there is no current record until it moves.
  if (on_deleted_ || pos_ < 0 || pos_ >= static_cast<int64_t>(visible_.size())) NoCurrentRecord();
  return rows_[visible_[static_cast<size_t>(pos_)]];
}

// A row's values are the fields_.size() cells that start at first_cell. The span becomes invalid
// when cells_ grows or is compacted.
std::span<Variant> Recordset::ValuesOf(const Row& row) {
  return {cells_.data() + row.first_cell, fields_.size()};
}

std::span<const Variant> Recordset::ValuesOf(const Row& row) const {
  return {cells_.data() + row.first_cell, fields_.size()};
}

const Variant& Recordset::Value(size_t index) const {
  const Row& row = CurrentRow();
  // Called only to check the index; it throws when the index is out of range.
  Field(index);
  return ValuesOf(row)[index];
}

const Variant& Recordset::Value(std::string_view name) const {
  const Row& row = CurrentRow();
  return ValuesOf(row)[FieldIndex(name)];
}

// Empty and Null both become Null, and a VT_VARIANT field keeps any value as it is. ConvertTo may
// throw for a value it cannot convert.
Variant Recordset::Coerce(size_t field, const Variant& value) const {
  const Variant& v = value.Deref();
  if (v.IsEmptyOrNull()) return Variant::Null();
  uint16_t type = variant_types_[field];
  if (v.vt() == type || type == VT_VARIANT) return v;
  return v.ConvertTo(type);
}

void Recordset::SetValue(size_t index, const Variant& value) {
  // The cursor, the index and the conversion are all checked before any state changes, so a
  // failing call leaves the row and edit mode as they were.
  CurrentRow();
  Field(index);
  Variant converted = Coerce(index, value);
  Row& row = rows_[visible_[static_cast<size_t>(pos_)]];
  std::span<Variant> values = ValuesOf(row);
  // The first SetValue of an edit saves the cells and status so that CancelUpdate can restore
  // them; later calls in the same edit keep that backup. No backup is taken during AddNew (kAdd).
  if (edit_mode_ == EditMode::kNone) {
    edit_backup_.assign(values.begin(), values.end());
    edit_status_backup_ = row.status;
    edit_mode_ = EditMode::kInProgress;
    // Originals are captured only on a row's first change from Unchanged; a row already Modified
    // keeps its earlier originals, and new rows have none.
    if (row.status == RowStatus::kUnchanged) {
      row.original.assign(values.begin(), values.end());
      row.status = RowStatus::kModified;
    }
  }
  values[index] = std::move(converted);
}

void Recordset::SetValue(std::string_view name, const Variant& value) { SetValue(FieldIndex(name), value); }

// ---------------------------------------------------------------- navigation

void Recordset::CommitPending() {
  // Ends the edit and keeps its changes. Every move calls this, so moving the cursor commits an
  // edit just as Update does.
  edit_mode_ = EditMode::kNone;
  edit_backup_.clear();
}

void Recordset::MoveFirst() {
  CommitPending();
  on_deleted_ = false;
  pos_ = 0;
}

void Recordset::MoveLast() {
  CommitPending();
  on_deleted_ = false;
  pos_ = visible_.empty() ? 0 : static_cast<int64_t>(visible_.size()) - 1;
}

void Recordset::MoveNext() {
  if (Eof()) NoCurrentRecord();
  CommitPending();
  if (on_deleted_) {
    on_deleted_ = false;  // pos_ already names the row that followed
    return;
  }
  ++pos_;
}

void Recordset::MovePrevious() {
  if (Bof()) NoCurrentRecord();
  CommitPending();
  on_deleted_ = false;
  --pos_;
}

bool Recordset::Eof() const {
  // After Delete, on_deleted_ keeps Eof false even when pos_ equals visible_.size(), so MoveNext
  // is still allowed once.
  return !on_deleted_ && pos_ >= static_cast<int64_t>(visible_.size());
}

// Bof is true for any empty view.
bool Recordset::Bof() const { return (!on_deleted_ && pos_ < 0) || visible_.empty(); }

int64_t Recordset::AbsolutePosition() const {
  // The negative results are codes: -1 for a deleted row, -2 at BOF, -3 at EOF; otherwise the
  // 1-based position.
  if (on_deleted_) return -1;
  if (Bof()) return -2;
  if (Eof()) return -3;
  return pos_ + 1;
}

void Recordset::SetAbsolutePosition(int64_t position) {
  // Positions are 1-based: position 1 sets pos_ to 0.
  if (position < 1 || position > static_cast<int64_t>(visible_.size())) {
    throw RecordsetError("Posición fuera de los límites (" + std::to_string(position) + ")");
  }
  CommitPending();
  on_deleted_ = false;
  pos_ = position - 1;
}

// ---------------------------------------------------------------- editing

void Recordset::AddNew() {
  if (fields_.empty()) throw RecordsetError("El conjunto de registros no tiene campos");
  CommitPending();
  // The new row gets the next id, cells at the end of cells_, status kNew and no original values.
  rows_.push_back({next_id_++, cells_.size(), RowStatus::kNew, {}});
  cells_.resize(cells_.size() + fields_.size(), Variant::Null());
  visible_.push_back(rows_.size() - 1);
  on_deleted_ = false;
  pos_ = static_cast<int64_t>(visible_.size()) - 1;
  edit_mode_ = EditMode::kAdd;
}

void Recordset::Update() { CommitPending(); }

void Recordset::CancelUpdate() {
  if (edit_mode_ == EditMode::kAdd) {
    // Edit mode is cleared first so that Delete's commit does nothing extra. Delete drops a kNew
    // row without recording it in deleted_.
    edit_mode_ = EditMode::kNone;
    Delete();
    on_deleted_ = false;
    // pos_ steps back so the cursor lands on the row before; if the cancelled row was first, pos_
    // stays 0.
    if (pos_ > 0) --pos_;  // back to a row, as after a cancelled insertion
    return;
  }
  if (edit_mode_ == EditMode::kInProgress) {
    Row& row = rows_[visible_[static_cast<size_t>(pos_)]];
    // Restores the saved cells and status, and drops originals that were captured by this edit.
    std::move(edit_backup_.begin(), edit_backup_.end(), ValuesOf(row).begin());
    if (edit_status_backup_ == RowStatus::kUnchanged) row.original.clear();
    row.status = edit_status_backup_;
  }
  CommitPending();
}

void Recordset::Delete() {
  CurrentRow();
  CommitPending();
  size_t removed = visible_[static_cast<size_t>(pos_)];
  Row& row = rows_[removed];
  // A new row never reached the server: dropping it is the whole change.
  if (row.status == RowStatus::kModified) deleted_.push_back(std::move(row.original));
  if (row.status == RowStatus::kUnchanged) {
    std::span<Variant> values = ValuesOf(row);
    deleted_.emplace_back(std::make_move_iterator(values.begin()),
                          std::make_move_iterator(values.end()));
  }
  // Cells are released while `row` still points at the entry, before the erase below.
  ReleaseCells(row);
  rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(removed));
  // Compacts when more than half the cells are unused: with 40 cells and 30 unused, 30 > 20
  // triggers it. This runs after the erase, so the removed row is not compacted.
  if (unused_cells_ > cells_.size() / 2) CompactCells();
  // pos_ keeps its value and now names the row that followed. Later entries drop by one because an
  // element of rows_ was removed.
  visible_.erase(visible_.begin() + pos_);
  for (size_t& index : visible_) {
    if (index > removed) --index;
  }
  on_deleted_ = true;
}

// ---------------------------------------------------------------- bookmarks

Recordset::Bookmark Recordset::GetBookmark() const { return CurrentRow().id; }

// A binary search works because ids increase strictly along rows_. Returns rows_.size() when no
// row has the id.
size_t Recordset::RowIndexOf(Bookmark id) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), id,
                             [](const Row& row, Bookmark wanted) { return row.id < wanted; });
  return it != rows_.end() && it->id == id ? static_cast<size_t>(it - rows_.begin()) : rows_.size();
}

void Recordset::SetBookmark(Bookmark bookmark) {
  size_t index = RowIndexOf(bookmark);
  // A bookmark for a row that the filter hides is refused.
  auto it = std::lower_bound(visible_.begin(), visible_.end(), index);
  if (index == rows_.size() || it == visible_.end() || *it != index) {
    throw RecordsetError("Marcador no válido");
  }
  CommitPending();
  on_deleted_ = false;
  pos_ = it - visible_.begin();
}

// ---------------------------------------------------------------- filter and find

void Recordset::SetFilter(std::string_view expression) {
  // Parsing comes first, so a bad expression throws and leaves the filter and the view unchanged.
  FilterExpression parsed = FilterExpression::Parse(expression, fields_);
  CommitPending();
  filter_ = std::string(expression);
  visible_.clear();
  for (size_t i = 0; i < rows_.size(); ++i) {
    // Rows are added in rows_ order, so visible_ stays sorted as SetBookmark needs.
    if (parsed.Matches(ValuesOf(rows_[i]))) visible_.push_back(i);
  }
  on_deleted_ = false;
  pos_ = 0;
}

// Runs the stored filter again over every row, including rows added since it was set.
void Recordset::ApplyFilter() { SetFilter(std::string(filter_)); }

bool Recordset::Find(std::string_view criterion, int64_t skip, SearchDirection direction,
                     std::optional<Bookmark> start) {
  FilterExpression parsed = FilterExpression::ParseCriterion(criterion, fields_);
  const bool forward = direction == SearchDirection::kForward;
  const int64_t count = static_cast<int64_t>(visible_.size());
  int64_t from;
  if (start) {
    // A bad start bookmark throws before any search begins.
    SetBookmark(*start);
    from = pos_;
  } else if (on_deleted_) {
    // After Delete, pos_ already names the following row: a forward search starts there and a
    // backward search starts at the row before it.
    from = forward ? pos_ : pos_ - 1;
    // The following row already counts as one step, so with skip 1 a forward search still tests
    // that row.
    skip = std::max<int64_t>(skip - 1, 0);  // the deleted row counted as the current one
  } else if (pos_ < 0 || pos_ >= count) {
    // At BOF or EOF, a search that moves into the rows starts at the first or last row; a search
    // that moves away tests nothing. `skip` is ignored.
    from = forward ? (pos_ < 0 ? 0 : count) : (pos_ >= count ? count - 1 : -1);
    skip = 0;
  } else {
    from = pos_;
  }
  CommitPending();
  on_deleted_ = false;
  const int64_t step = forward ? 1 : -1;
  // For example, with pos_ 2 and skip 1 forward, rows 3, 4 and so on are tested.
  for (int64_t i = from + step * skip; i >= 0 && i < count; i += step) {
    if (parsed.Matches(ValuesOf(rows_[visible_[static_cast<size_t>(i)]]))) {
      pos_ = i;
      return true;
    }
  }
  // On failure the cursor ends at EOF for a forward search and at BOF for a backward one.
  pos_ = forward ? count : -1;
  return false;
}

// ---------------------------------------------------------------- copies

Recordset Recordset::Copy() const {
  // Copies only the visible rows, packed with no holes, with new ids and status Unchanged.
  // Originals, deletions and the filter text are not copied.
  Recordset copy;
  copy.fields_ = fields_;
  copy.variant_types_ = variant_types_;
  copy.base_table_ = base_table_;
  copy.rows_.reserve(visible_.size());
  copy.cells_.reserve(visible_.size() * fields_.size());
  for (size_t index : visible_) {
    copy.rows_.push_back({copy.next_id_++, copy.cells_.size(), RowStatus::kUnchanged, {}});
    std::span<const Variant> values = ValuesOf(rows_[index]);
    copy.cells_.insert(copy.cells_.end(), values.begin(), values.end());
  }
  copy.visible_.resize(copy.rows_.size());
  for (size_t i = 0; i < copy.visible_.size(); ++i) copy.visible_[i] = i;
  return copy;
}

std::span<const Variant> Recordset::VisibleRow(size_t index) const {
  if (index >= visible_.size()) throw RecordsetError("Posición fuera de los límites (" + std::to_string(index) + ")");
  return ValuesOf(rows_[visible_[index]]);
}

void Recordset::CoerceCells(std::span<Variant> values) const {
  if (values.size() != fields_.size()) {
    throw RecordsetError("La fila tiene " + std::to_string(values.size()) + " valores y el conjunto de registros " +
                         std::to_string(fields_.size()) + " campos");
  }
  for (size_t i = 0; i < values.size(); ++i) {
    // Only cells that need it are converted: Empty, by-reference values, or non-null values whose
    // type differs from the field's. Coerce turns Empty into Null.
    if (values[i].IsEmpty() || values[i].IsByRef() ||
        (values[i].vt() != variant_types_[i] && !values[i].IsNull())) {
      values[i] = Coerce(i, values[i]);
    }
  }
}

std::vector<Variant> Recordset::CoerceRow(std::vector<Variant> values) const {
  CoerceCells(values);
  return values;
}

void Recordset::PushRow(std::span<Variant> values, RowStatus status,
                        std::vector<Variant> original) {
  // The values are moved into cells_, which leaves the caller's span moved-from. The row is made
  // visible whatever filter is set.
  rows_.push_back({next_id_++, cells_.size(), status, std::move(original)});
  cells_.insert(cells_.end(), std::make_move_iterator(values.begin()),
                std::make_move_iterator(values.end()));
  visible_.push_back(rows_.size() - 1);
}

void Recordset::AppendRow(std::vector<Variant> values) { AppendRowFrom(values); }

void Recordset::AppendRowFrom(std::span<Variant> values) {
  CoerceCells(values);
  PushRow(values, RowStatus::kUnchanged, {});
}

// Reserves room in rows_, visible_ and cells_ for `rows` more rows.
void Recordset::ReserveRows(size_t rows) {
  rows_.reserve(rows_.size() + rows);
  visible_.reserve(visible_.size() + rows);
  cells_.reserve(cells_.size() + rows * fields_.size());
}

void Recordset::ReleaseCells(const Row& row) {
  const size_t end = row.first_cell + fields_.size();
  // When the row's cells are the last in cells_, they are cut off directly and leave no hole.
  if (end == cells_.size()) {
    cells_.resize(row.first_cell);
    return;
  }
  std::fill(cells_.begin() + static_cast<std::ptrdiff_t>(row.first_cell),
            cells_.begin() + static_cast<std::ptrdiff_t>(end), Variant());
  unused_cells_ += fields_.size();
}

void Recordset::CompactCells() {
  size_t next = 0;
  // Each row's cells lie in rows_ order, so every move goes to the same or an earlier place and
  // never overwrites cells that have not been moved yet.
  for (Row& row : rows_) {
    if (row.first_cell != next) {
      std::span<Variant> values = ValuesOf(row);
      std::move(values.begin(), values.end(), cells_.begin() + static_cast<std::ptrdiff_t>(next));
      row.first_cell = next;
    }
    next += fields_.size();
  }
  cells_.resize(next);
  unused_cells_ = 0;
}

// ---------------------------------------------------------------- pending changes

RowStatus Recordset::VisibleRowStatus(size_t index) const {
  // Called only to check the index; it throws when the index is out of range.
  VisibleRow(index);
  return rows_[visible_[index]].status;
}

const std::vector<Variant>& Recordset::VisibleRowOriginal(size_t index) const {
  VisibleRow(index);
  return rows_[visible_[index]].original;
}

bool Recordset::HasPendingChanges() const {
  // Changes are pending if any row was deleted or any remaining row is not Unchanged.
  return !deleted_.empty() ||
         std::any_of(rows_.begin(), rows_.end(),
                     [](const Row& row) { return row.status != RowStatus::kUnchanged; });
}

void Recordset::AppendPendingRow(RowStatus status, std::vector<Variant> values,
                                 std::vector<Variant> original) {
  CoerceCells(values);
  // Original values are kept only for Modified rows; for any other status they are dropped.
  if (status == RowStatus::kModified) {
    CoerceCells(original);
  } else {
    original.clear();
  }
  PushRow(values, status, std::move(original));
}

void Recordset::AppendPendingDeletion(std::vector<Variant> original) {
  deleted_.push_back(CoerceRow(std::move(original)));
}

}  // namespace orvex
