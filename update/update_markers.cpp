#include "update/update_markers.h"

#include <exception>

#include "common/uOvRegistry.h"

namespace orvex {

std::string UpdateMarkerName(std::string_view operation, std::string_view version) {
  return "Mark_" + std::string(operation) + "_" + std::string(version);
}

bool ReadUpdateMarker(const std::string& installation, std::string_view operation,
                      std::string_view version) {
  try {
    // A fresh list each time: the key may have been created since.
    THKEY_InstallKeys_CU_Velmo keys;
    THKEY_Velmo_User* key = keys.Key(installation);
    if (key == nullptr) return false;
    return key->ReadBool(UpdateMarkerName(operation, version), false);
  } catch (const std::exception&) {
    return false;
  }
}

void SetUpdateMarker(const std::string& installation, std::string_view operation,
                     std::string_view version) {
  THKEY_InstallKeys_CU_Velmo keys;
  THKEY_Velmo_User* key = keys.Key(installation);
  if (key == nullptr) throw EOvRegistry("Llave " + installation + " no encontrada");
  key->WriteBool(UpdateMarkerName(operation, version), true);
}

}  // namespace orvex
