// Recordsets as CSV text, so that fixtures and installation data can be kept
// readable. The CSV follows RFC 4180: fields separated by commas, records
// ending in CRLF (LF alone is accepted on reading), a field holding a comma,
// a quote or a line break quoted with its quotes doubled. The first record
// names each column "name:type", the type one of string, int, smallint,
// tinyint, bigint, bool, double, single, currency, decimal, datetime, guid,
// binary (any case). A Null is an empty unquoted field, an empty text "".
// Dates are written "yyyy-mm-ddThh:nn:ss[.zzz]", binaries as hexadecimal.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/data/recordset.h"

namespace orvex {

// Bad CSV text; the message is Spanish and names the line, row or column.
class RecordsetCsvError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A recordset with the header's fields and one row per following record (a
// blank last line adds none). Texts and binaries take their defined size
// from their longest value, decimals their scale from the value with most
// decimals. Throws RecordsetCsvError.
Recordset RecordsetFromCsv(std::string_view csv);

// The visible rows of `recordset` as CSV that RecordsetFromCsv reads back,
// each field typed by CsvColumnType.
std::string RecordsetToCsv(const Recordset& recordset);

// The CSV column type that holds the values of a field of `type`.
const char* CsvColumnType(DataType type);

// A value as CSV cell text (unquoted); nullopt for Null and Empty.
std::optional<std::string> CsvCellText(const Variant& value);

}  // namespace orvex
