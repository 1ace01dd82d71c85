#include "common/uOvSharedMem.h"

#include <memory>
#include <vector>

#include "common/USharedMem.h"
#include "common/uOvWriteToLog.h"
#include "common/ui_interface.h"

namespace orvex {
namespace {

// The markers of this process, held until it ends.
std::vector<std::unique_ptr<TSharedMemory>>& Marcas() {
  static std::vector<std::unique_ptr<TSharedMemory>> marcas;
  return marcas;
}

// Publishes marker `name`; whether it existed before.
bool CreoSharedMem(const std::string& name) {
  try {
    auto marca = std::make_unique<TSharedMemory>();
    marca->SetBlockName(name);
    marca->SetBlockSize(kTamanoMarca);
    bool existia = marca->BlockExists();
    Marcas().push_back(std::move(marca));
    LogFile().WriteResult(ltAudit, "  " + name + ": ", existia);
    return existia;
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError, "CreoSharedMem: " + name + " ", e);
    throw;
  }
}

// The system controller that an older platform registered at this point
// belongs to the management product, not to this system: it is never
// started here.
void OmiteControladorDelSistema() {
  LogFile().Write(ltAudit,
                  "IniSharedMemParaVelmo: el controlador del sistema Dravserv no forma parte de "
                  "este sistema; no se inicia");
}

}  // namespace

bool IniSharedMemParaVelmo(const std::string& user) {
  const std::string entrada = "IniSharedMemParaVelmo: User: " + user;
  LogFile().Write(ltStart, entrada);
  const bool cliente = CreoSharedMem(kMarcaCliente);
  const bool cliente_ext = CreoSharedMem(kMarcaClienteExt);
  const bool cliente_usuario = CreoSharedMem(kMarcaClienteUsuario + user);
  bool resultado = true;
  if (cliente_ext) {
    // A client of this generation runs: one per user.
    resultado = !cliente_usuario;
  } else if (cliente) {
    Ui().ShowMessage(UiKind::kWarning, kCierreControlador);
    resultado = false;
  } else {
    OmiteControladorDelSistema();
  }
  LogFile().WriteResult(ltDown, entrada, resultado);
  return resultado;
}

void LiberaSharedMemParaVelmo() { Marcas().clear(); }

}  // namespace orvex
