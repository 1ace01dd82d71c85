#include "tests/support/sample_installation.h"

#include "platform/registry.h"

namespace orvex::test {

void WriteClientInstallation(const std::filesystem::path& app, const std::string& hl_server) {
  Registry hklm(RootKey::kLocalMachine);
  const std::string dravo = "Software\\Orvex\\Dravo2000\\Llaves\\1001";
  const std::string velmo = "Software\\Orvex\\Velmo\\1001";
  hklm.Write(dravo, "Servidor", RegValue::String("PRESENTE"));
  hklm.Write(dravo, "Cliente", RegValue::String("PRESENTE"));
  hklm.Write(dravo, "PlataformaServer", RegValue::String("Velmo"));
  hklm.Write(dravo, "PlataformaCliente", RegValue::String("3"));
  hklm.Write(dravo, "SystemDir", RegValue::String(app.string() + "/"));
  hklm.Write(dravo, "Description", RegValue::String("Empresa Uno"));
  hklm.Write(velmo, "HLServer", RegValue::String(hl_server));
  hklm.Write(velmo + "\\Client", "DataCompName", RegValue::String("SRV1"));
  hklm.Write(velmo + "\\Client", "UpdateExpress", RegValue::Dword(0));
  std::filesystem::create_directories(app);
}

}  // namespace orvex::test
