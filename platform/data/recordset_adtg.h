// Persisted recordsets in the binary tablegram format ("Advanced Data
// TableGram", ADTG): the form in which the application servers send
// recordsets inside the socket protocol and publish ".rs", ".lkp" and ".atg"
// files. One tablegram holds one flat recordset:
//
//   header            01 07 "TG!" version(2) byte-order(1) unicode(1)
//   handler options   02 size(2) class id(16) update kind(1) three
//                     length-prefixed texts, fetch option(2)
//   result descriptor 03 size(2) id(16) info, cursor, normalised (1 each),
//                     visible, total, computed, tables, order-by columns
//                     (2 each), rows(4) [property sets]
//   recordset context 10 size(2) [property sets]
//   table descriptor  05 size(2) ... (the base table; written with pending
//                     changes or a known base table)
//   column descriptor 06 size(2), one per field (name, type, size,
//                     precision, scale, attribute flags...)
//   row operations    07 original row [0A changed columns | 0C deleted],
//                     0D inserted row
//   done              0F
//
// Multi-byte numbers are little-endian unless the header says otherwise.
// Texts of the descriptors and of wide text columns are UTF-16; single-byte
// text columns (adChar, adVarChar, adLongVarChar) are Windows-1252 when the
// header's Unicode flag is 0, as Windows writes them, and UTF-16 when it is 1.
//
// Writing: little-endian, Unicode flag 0, one row operation per visible row
// (unchanged, inserted, or original plus changed columns) and, when no filter
// is set, one delete operation per pending deletion. A filtered save writes
// what the filter shows. A value that does not fit its field (a text longer
// than a fixed-length field, a character outside Windows-1252 in a
// single-byte text field, a GUID that is not "{...}", an object) is refused
// with RecordsetError "No se puede guardar el valor del campo (<name>): ...".
// Values of adVariant fields are written as texts, as the XML form does.
//
// Reading: both byte orders and both Unicode flags. Every count and length
// is checked against the bytes that remain before anything is allocated.
// Hierarchical tablegrams (child recordsets, chapter columns) are refused.
// Bad input throws RecordsetError
// "El conjunto de registros persistido no es válido: <detail>"; bytes that
// do not start with a tablegram header give the detail
// "no es un tablegrama ADTG".
//
// Thread rule: free functions without shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/data/recordset.h"

namespace orvex {

std::string SaveRecordsetAdtg(const Recordset& recordset);
Recordset OpenRecordsetAdtg(std::string_view bytes);

// True when `bytes` start as a tablegram does (token, size, "TG!").
bool LooksLikeAdtg(std::string_view bytes);

}  // namespace orvex
