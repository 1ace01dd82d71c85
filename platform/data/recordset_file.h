// Reading and writing the bytes of a persisted recordset file, shared by
// both persistence formats.
//
// Errors: RecordsetError ("No se pudo abrir el archivo <file>", "No se pudo
// guardar el conjunto de registros en <file>"). Thread rule: free functions.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvex {

// The whole content of `file`.
std::string ReadRecordsetFileBytes(const std::filesystem::path& file);

// Writes `bytes` through a temporary file that is synced and renamed over
// `file`, so a crash leaves the old file or the new one.
void WriteRecordsetFileBytes(const std::filesystem::path& file, std::string_view bytes);

}  // namespace orvex
