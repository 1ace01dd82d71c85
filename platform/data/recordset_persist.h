// The one entry point for persisted recordsets: opens one from bytes or a
// file in either format, telling them apart by their first bytes (a
// tablegram header, "\x01" size "TG!", or XML text: "<" after an optional
// byte-order mark and blanks), and saves one in the format the caller
// names. Files are written through a temporary file renamed over the target.
//
// Formats: "platform/data/recordset_adtg.h" (what servers send and publish,
// and what we write) and "platform/data/recordset_xml.h" (read too, written
// on request for people and fixtures).
//
// Errors: RecordsetError; bytes in neither format give
// "El conjunto de registros persistido no es válido: no es un tablegrama
// ADTG ni un documento XML"; the formats' own errors pass through; a file
// that cannot be read gives "No se pudo abrir el archivo <file>", one that
// cannot be written "No se pudo guardar el conjunto de registros en <file>".
//
// Thread rule: free functions without shared state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data/recordset.h"

namespace orvex {

enum class RecordsetFormat { kAdtg, kXml };

// The format of `bytes` by their first bytes; nullopt for neither.
std::optional<RecordsetFormat> DetectRecordsetFormat(std::string_view bytes);

Recordset OpenRecordset(std::string_view bytes);
Recordset OpenRecordsetFile(const std::filesystem::path& file);

std::string SaveRecordset(const Recordset& recordset, RecordsetFormat format);
void SaveRecordsetFile(const Recordset& recordset, const std::filesystem::path& file,
                       RecordsetFormat format);

}  // namespace orvex
