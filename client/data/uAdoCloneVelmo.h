// TAdoCloneVelmo: an independent copy of a recordset, made field by field and
// row by row, so that changes to either side never reach the other.
#pragma once

#include <memory>

#include "platform/data/recordset.h"

namespace orvex {

class TAdoCloneVelmo {
 public:
  // Copies from `source`, which may be null (nothing to copy).
  explicit TAdoCloneVelmo(std::shared_ptr<const Recordset> source) : source_(std::move(source)) {}

  // A new recordset with the source's fields (name, type, defined size,
  // attributes, precision, scale, in order) and the rows the source shows
  // (a filtered source gives the rows its filter lets through), with no
  // filter, standing on its last row as rows added one by one leave it;
  // nullptr when there is no source. The source's cursor is left alone.
  std::shared_ptr<Recordset> Clone() const;

 private:
  std::shared_ptr<const Recordset> source_;
};

}  // namespace orvex
