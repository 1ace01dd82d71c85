// Persisted recordsets: the XML rowset format (namespaces
// "uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882" for the schema,
// "uuid:C2F41010-65B3-11d1-A29F-00AA00C14882" for data types,
// "urn:schemas-microsoft-com:rowset" and "#RowsetSchema" for rows), which
// people and fixtures read. Files and the socket protocol are written as
// tablegrams ("platform/data/recordset_adtg.h") and read in either format
// through "platform/data/recordset_persist.h".
//
// The schema lists one s:AttributeType per field (name, rs:number, flags,
// and an s:datatype with dt:type, dt:maxLength, rs:precision, rs:scale...);
// rs:data holds one z:row per row, one attribute per non-null value: a Null
// is an absent attribute, an empty text an empty one. A field name that is
// not an XML name is written as "c<index>" with the real name in rs:name.
//
// Saving writes the visible rows only, so a filtered recordset saves what
// the filter shows. Opening gives a recordset with the same fields (names,
// types, defined sizes, attributes, precision, scale) and values, positioned
// at its first row. Values of adVariant fields come back as texts.
//
// Saving refuses (RecordsetError) a value it cannot write: an object, an
// array in a variant field, a text holding a null character.
//
// Every reader refuses bad input with RecordsetError
// "El conjunto de registros persistido no es válido: <detail>".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/recordset.h"

namespace orvex {

std::string SaveRecordsetXml(const Recordset& recordset);
std::vector<uint8_t> SaveRecordsetXmlBytes(const Recordset& recordset);
// Writes through a temporary file renamed over `file`; throws
// RecordsetError "No se pudo guardar el conjunto de registros en <file>".
void SaveRecordsetXmlFile(const Recordset& recordset, const std::filesystem::path& file);

Recordset OpenRecordsetXml(std::string_view bytes);
Recordset OpenRecordsetXml(const std::vector<uint8_t>& bytes);
// Throws RecordsetError "No se pudo abrir el archivo <file>" when the file
// cannot be read.
Recordset OpenRecordsetXmlFile(const std::filesystem::path& file);

}  // namespace orvex
