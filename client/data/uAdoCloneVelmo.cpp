#include "client/data/uAdoCloneVelmo.h"

namespace orvex {

std::shared_ptr<Recordset> TAdoCloneVelmo::Clone() const {
  if (!source_) return nullptr;
  auto copy = std::make_shared<Recordset>();
  for (const FieldInfo& field : source_->Fields()) copy->AppendField(field);
  // Rows are read by position, not by moving the source's cursor, so the
  // caller's place in the source survives the copy.
  for (size_t row = 0; row < source_->RecordCount(); ++row) {
    std::span<const Variant> values = source_->VisibleRow(row);
    copy->AddNew();
    for (size_t f = 0; f < values.size(); ++f) copy->SetValue(source_->Field(f).name, values[f]);
    copy->Update();
  }
  return copy;
}

}  // namespace orvex
