#include "client/session/ufrmLogOn.h"

#include <chrono>

#include "common/uOvWriteToLog.h"
#include "platform/text.h"
#include "sysinfo/protocol/uOvSysInfoGW.h"

namespace orvex {
namespace {

constexpr int kPlatformSystem = 0;
constexpr int kManagementSystem = 1;

std::vector<std::string> KeysOf(int type_system) {
  return TOvSysInfoGateWay::SysClientsNewInstance(type_system)->Keys();
}

}  // namespace

TfrmLogOn::TfrmLogOn(MainLoop& loop, Options options) : loop_(loop), options_(std::move(options)) {}

TfrmLogOn::~TfrmLogOn() {
  *alive_ = false;
  if (discovery_.joinable()) discovery_.join();
  DropKeySessions();
}

void TfrmLogOn::FormCreate() {
  TLogScope scope("TfrmLogOn.FormCreate");
  keys_.clear();
  key_systems_.clear();
  Discover();
}

// The worker asks the service for the keys of both systems; every result
// goes to the main loop as a task, in the order the steps give.
void TfrmLogOn::Discover() {
  TLogScope scope("TfrmLogOn.InitValidKeys");
  discovering_ = true;
  auto alive = alive_;
  MainLoop& loop = loop_;
  auto post = [this, alive, &loop](std::function<void()> step) {
    loop.Post([alive, step = std::move(step)] {
      if (*alive) step();
    });
  };
  discovery_ = std::thread([this, post] {
    std::vector<std::string> platform, management;
    std::string error;
    try {
      platform = KeysOf(kPlatformSystem);
      management = KeysOf(kManagementSystem);
    } catch (const std::exception& e) {
      error = e.what();
      platform.clear();
      management.clear();
    }
    if (!platform.empty() || !management.empty()) {
      bool single = platform.size() + management.size() < 2;
      post([this, single] { single_ = single; });
      for (const std::string& key : platform) {
        post([this, key] {
          KeyFound(key);
          key_systems_.push_back(key + "=VELMO");
        });
      }
      for (const std::string& key : management) {
        post([this, key] { key_systems_.push_back(key + "=DRAVO"); });
      }
    }
    if (!error.empty()) post([this, error] { DiscoveryFailed(error); });
    post([this] { DiscoveryEnded(); });
  });
}

void TfrmLogOn::KeyFound(const std::string& hl_number) {
  try {
    std::shared_ptr<TKeyInfoLogOn> session = TKeyInfoLogOn::Create(hl_number);
    if (!KeySession(hl_number)) keys_.push_back({Trim(hl_number), session});
    if (session->Enabled()) {
      LogFile().WriteAudit("LLave: " + session->HLNumber());
      LogFile().WriteAudit("Directorio de Trabajo: " + session->WorkingDir());
    } else {
      LogFile().Write(ltFail, "No se encontró información de la llave " + hl_number + ". No pudo ser servida.");
    }
  } catch (const std::exception&) {
    LogFile().Write(ltError, "Se detectó una anomalía buscando información de la llave " + hl_number +
                                 ". No pudo ser servida.");
  }
}

void TfrmLogOn::DiscoveryFailed(const std::string& text) {
  LogFile().Write(ltStart, "TfrmLogOn.ThreadTerminateEvent");
  error_text_ = text;
  HandleMessage(kMsgDiscoveryFailed);
  LogFile().Write(ltFail, "TfrmLogOn.ThreadTerminateEvent - Problema en acceso a SysInfo. Reiniciar y reintentar.");
  if (key_systems_.empty()) LogFile().Write(ltFail, "TfrmLogOn.ThreadTerminateEvent - No hay llaves activas.");
}

void TfrmLogOn::DiscoveryEnded() {
  if (discovery_.joinable()) discovery_.join();
  discovering_ = false;
}

DispatchPtr TfrmLogOn::ExistsKey(const std::string& hl_number) {
  TLogScope scope("TfrmLogOn.ExistsKey");
  while (discovering_) {
    LogFile().Write(ltMsg, "TfrmLogOn.ExistsKey - Dentro del Loop");
    loop_.RunUntil([this] { return !discovering_; },
                   MainLoop::Clock::now() + std::chrono::milliseconds(200));
  }
  std::shared_ptr<TKeyInfoLogOn> session = KeySession(hl_number);
  if (!session) {
    LogFile().Write(ltError, "Error en la lectura de la interface para la llave " + hl_number);
    return nullptr;
  }
  return session->Admin();
}

std::shared_ptr<TKeyInfoLogOn> TfrmLogOn::KeySession(const std::string& hl_number) const {
  std::string name = Trim(hl_number);
  for (const Key& key : keys_) {
    if (EqualsNoCase(key.name, name)) return key.session;
  }
  return nullptr;
}

void TfrmLogOn::PostMessage(int number) {
  auto alive = alive_;
  loop_.Post([this, alive, number] {
    if (*alive) HandleMessage(number);
  });
}

void TfrmLogOn::HandleMessage(int number) {
  switch (number) {
    case kMsgUpdating:
      Balloon("Actualización de terminal", "El sistema está realizando actualización de archivos");
      break;
    case kMsgUpdateDone:
      Balloon("", "");
      break;
    case kMsgStarting:
      Balloon("Iniciando plataforma", "El sistema se está iniciando, aguarde un momento por favor...");
      break;
    case kMsgDiscoveryFailed:
      Balloon("Inicialización del sistema",
              "No fue posible acceder a la información de los sistemas instalados.\r\n" + error_text_);
      break;
    case kMsgPlatformCheckFailed:
      if (options_.close_program) options_.close_program();
      break;
    default:
      // The other messages drive the tray and the controller window, which
      // the windowed program adds.
      break;
  }
}

void TfrmLogOn::Balloon(const std::string& title, const std::string& text) {
  if (options_.interactive && options_.show_balloon) options_.show_balloon(title, text);
}

void TfrmLogOn::DropKeySessions() {
  while (!keys_.empty()) {
    std::shared_ptr<TKeyInfoLogOn> session = keys_.back().session;
    keys_.pop_back();
    session->DropInterface();
  }
}

}  // namespace orvex
