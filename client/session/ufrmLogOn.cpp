/*
 * Runs the client's logon controller: a worker thread finds the machine's installation keys, each
 * platform key gets a key session, and the controller listens on the message bus and, when
 * interactive, to UDP notifications from workstations. Numbered messages become balloons,
 * reconnection notices, cleaning passes or the close for an update. Work from the worker, bus
 * callbacks and key sessions reaches the controller as tasks posted to the main loop. Each task
 * first checks the shared alive flag, so one that runs after destruction does nothing. FormCreate
 * runs once after construction, and ExistsKey waits until discovery has ended before it answers.
 */
#include "client/session/ufrmLogOn.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>

#include "common/uOvWriteToLog.h"
#include "common/ui_interface.h"
#include "platform/app_window.h"
#include "platform/automation/dispatch_object.h"
#include "platform/text.h"
#include "sysinfo/protocol/uOvSysInfoGW.h"

namespace orvex {
namespace {

// System types given to the gateway: platform keys get a key session, management keys are only
// listed, and the UDP check asks with kAllSystems.
constexpr int kPlatformSystem = 0;
constexpr int kManagementSystem = 1;
constexpr int kAllSystems = 2;

// A new gateway instance for each call; its exceptions reach Discover's worker, which catches
// them.
std::vector<std::string> KeysOf(int type_system) {
  return TOvSysInfoGateWay::SysClientsNewInstance(type_system)->Keys();
}

}  // namespace

namespace {
// The last controller constructed; PostQuitToApplication reaches it through Current, and the
// destructor clears it only while it still points at that controller.
TfrmLogOn* current_controller = nullptr;

// The message as a notification code, when it is one.
std::optional<int32_t> CodeOf(const std::string& message) {
  const std::string text = Trim(message);
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  // The whole trimmed text must be a number in int32 range: " 3532 " gives 3532, while "12a" (end
  // not at '\0'), an empty text or an overflowing number give no code.
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}
}  // namespace

// Registers itself as the current controller, replacing any earlier one.
TfrmLogOn::TfrmLogOn(MainLoop& loop, Options options) : loop_(loop), options_(std::move(options)) {
  current_controller = this;
}

TfrmLogOn* TfrmLogOn::Current() { return current_controller; }

// No terminal is passed, so Tell sends to every terminal of the key; the log entries bracket the
// send.
void TfrmLogOn::Broadcast(const std::string& hl_number, const std::string& message) {
  LogFile().Write(ltStart, "TfrmLogOn.Broadcast aHLNumber : " + hl_number + " Msg: " + message);
  Tell(hl_number, std::nullopt, message,
       "TfrmLogOn.Broadcast se detectó una anomalía al enviar mensajes a las terminales  con el mensaje \"" + message +
           "\".");
  LogFile().Write(ltDown, "TfrmLogOn.Broadcast");
}

void TfrmLogOn::SendMsg(const std::string& hl_number, const std::string& terminal, const std::string& message) {
  LogFile().Write(ltStart, "TfrmLogOn.SendMsg aHLNumber : " + hl_number + " TerminalName : " + terminal +
                               " Msg : " + message);
  Tell(hl_number, terminal, message,
       "TfrmLogOn.SendMsg se detectó una anomalía al enviar el mensaje a la terminal " + terminal +
           " con el detalle \"" + message + "\".");
  LogFile().Write(ltDown, "TfrmLogOn.SendMsg");
}

// Does nothing unless interactive; the missing messenger is thrown so that it is logged with the
// caller's failure text like any other send failure.
void TfrmLogOn::Tell(const std::string& hl_number, const std::optional<std::string>& terminal,
                     const std::string& message, const std::string& failure) {
  if (!options_.interactive) return;
  try {
    if (!messenger_) throw std::runtime_error("sin mensajero UDP");
    // A numeric message travels as a code and anything else as text: "15" goes out as code 15,
    // "Hola" as text.
    const std::optional<int32_t> code = CodeOf(message);
    if (!terminal) {
      code ? messenger_->BroadcastCode(hl_number, *code) : messenger_->BroadcastText(hl_number, message);
    } else {
      code ? messenger_->SendCode(hl_number, *terminal, *code) : messenger_->SendText(hl_number, *terminal, message);
    }
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError, failure, e);
  }
}

TfrmLogOn::~TfrmLogOn() {
  // The timer is stopped first so that no cleaning pass starts during teardown.
  if (cleaning_timer_) loop_.StopTimer(*cleaning_timer_);
  if (current_controller == this) current_controller = nullptr;
  *alive_ = false;
  // alive_ is already false, so the tasks the worker still posts run as no-ops; the join waits for
  // the worker to finish.
  if (discovery_.joinable()) discovery_.join();
  messenger_.reset();
  if (options_.bus) {
    for (MessageBus::SubscriptionId id : subscriptions_) options_.bus->Unsubscribe(id);
    // Sent after unsubscribing, so this controller's own handlers no longer react to the bus.
    BroadcastOnBus(kMsgCloseDravserv2, 0);
  }
  DropKeySessions();
}

// Order matters: bus handlers and the UDP listener come first, then the lists are emptied, the
// cleaning timer is set and discovery starts; a first cleaning pass that fires before discovery
// has posted its keys finds keys_ empty.
void TfrmLogOn::FormCreate() {
  TLogScope scope("TfrmLogOn.FormCreate");
  ListenToBus();
  if (options_.interactive) ListenToWorkstations();
  keys_.clear();
  key_systems_.clear();
  EnableCleaningTimer();
  Discover();
}

// The timer runs one pass per enabling: at start, and whenever a look at
// the programs' windows met one it could not read (message 3532).
void TfrmLogOn::EnableCleaningTimer() {
  // At most one timer is pending; enabling while one waits changes nothing.
  if (cleaning_timer_) return;
  cleaning_timer_ = loop_.StartTimer(options_.cleaning_interval, [this] { CleaningTimerTick(); });
}

void TfrmLogOn::CleaningTimerTick() {
  // Cleared before the pass so that a later kMsgEnableCleaning can start the next one; the logged
  // flag shows whether one was set again by then.
  cleaning_timer_.reset();
  LogFile().Write(ltMsg, "TfrmLogOn.HLTimerCheckTimer: llamada al Cleanning");
  Cleanning();
  LogFile().WriteResult(ltMsg, "TfrmLogOn.HLTimerCheckTimer: hltimercheck.Enabled: ", cleaning_timer_.has_value());
}

// A logon whose program runs no more would hold its user and company for
// the life of VelmoCli; its window tells.
void TfrmLogOn::Cleanning() {
  for (const Key& key : keys_) {
    const std::shared_ptr<TKeyInfoLogOn> session = key.session;
    // Walks from the last logon, so a KillLogon that removes the entry at index leaves the indexes
    // still to visit in place.
    for (int index = session->LogOnCount() - 1; index >= 0; --index) {
      try {
        const DispatchPtr logon = session->LogOnItem(index);
        if (!logon) continue;
        const int64_t handle = CallByName(*logon, "AppHandle", DISPATCH_PROPERTYGET).ToInt64();
        const std::string entry = "TfrmLogOn.Cleanning: AppHandle: " + std::to_string(handle);
        LogFile().Write(ltMsg, entry);
        // A logon that gave no window handle cannot be checked and is kept.
        if (handle <= 0) continue;
        const std::string title = AppWindowTitle(handle);
        LogFile().Write(ltMsg, entry + " - AppTitle:  " + title);
        // Only an empty title is taken as a program that is gone.
        if (!title.empty()) continue;
        LogFile().Write(ltMsg, entry + " - AppHInsntance: 0");
        LogFile().Write(ltMsg, entry + " - La instancia del componente va a ser removida");
        LogFile().Write(ltError, "Se detectó una anomalía en la aplicación " +
                                     Trim(CallByName(*logon, "AppTitle", DISPATCH_PROPERTYGET).ToText()));
        // Without an interactive user the anomaly is only logged and the logon stays.
        if (options_.interactive) session->KillLogon(index);
        LogFile().WriteResult(ltError, "Se liberó realmente (depende de si es usuario interactivo):",
                              options_.interactive);
      } catch (const std::exception&) {
        // A logon that cannot be read is left for the next pass.
      }
    }
  }
}

void TfrmLogOn::ListenToBus() {
  if (!options_.bus) return;
  MessageBus& bus = *options_.bus;
  auto alive = alive_;
  // Handlers capture the alive flag, because the bus may call them after the controller is gone;
  // the ids are kept so the destructor can unsubscribe.
  subscriptions_.push_back(bus.Subscribe(kMsgRefreshConnectionName, [this, alive](const BusMessage&) {
    if (*alive) PostMessage(kMsgRefreshConnection);
  }));
  subscriptions_.push_back(bus.Subscribe(kMsgDravserv2Start, [this, alive](const BusMessage&) {
    if (*alive) BroadcastOnBus(kMsgHideDravserv2, 0);
  }));
  // Also sent once at start, not only in answer to a later start message.
  BroadcastOnBus(kMsgHideDravserv2, 0);
}

void TfrmLogOn::ListenToWorkstations() {
  try {
    LogFile().WriteAudit("TfrmLogOn.FormCreate UPDMessage escucha en el puerto : " +
                         std::to_string(options_.udp.port));
    messenger_ = std::make_unique<TUdpMessenger>(options_.udp, loop_);
    messenger_->SetMessageHandler([this](const TUdpMessage& message) { OnUdpMessageRead(message); });
    messenger_->SetActive(true);
  } catch (const std::exception& e) {
    // A failed start leaves no messenger, so each later Tell logs its failure text.
    messenger_.reset();
    LogFile().WriteException(ltError, "TfrmLogOn.FormCreate", e);
  }
}

bool TfrmLogOn::PostQuit(int64_t handle) {
  // False without an open bus, and also when the post throws.
  if (!options_.bus || !options_.bus->is_open()) return false;
  try {
    return PostQuitToWindow(*options_.bus, handle);
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError, "TfrmLogOn.PostQuit", e);
    return false;
  }
}

bool PostQuitToApplication(int64_t handle) {
  // Delivered only when a current controller exists and its bus is open; otherwise the miss is
  // logged.
  if (handle == 0) return false;  // the program gave no window
  LogFile().Write(ltAudit, "Se pide cerrar la aplicación " + std::to_string(handle));
  TfrmLogOn* controller = TfrmLogOn::Current();
  const bool delivered = controller && controller->PostQuit(handle);
  if (!delivered) {
    LogFile().Write(ltMsg, "La aplicación " + std::to_string(handle) +
                               " no recibió el pedido de cierre: no tiene una ventana que escuche en el bus de mensajes");
  }
  return delivered;
}

void TfrmLogOn::BroadcastOnBus(const char* name, uint64_t wparam) {
  // Silent when there is no open bus; a failing broadcast is logged with the message name.
  if (!options_.bus || !options_.bus->is_open()) return;
  try {
    options_.bus->Broadcast(name, wparam, 0);
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError, std::string("TfrmLogOn.Broadcast ") + name, e);
  }
}

// Only a key the machine has, compared whole: a notification for another
// installation, or for a part of a key, goes no further.
void TfrmLogOn::OnUdpMessageRead(const TUdpMessage& message) {
  LogFile().Write(ltStart, "TfrmLogOn.OnUdpMessageRead HLNumber : " + message.HLNumber);
  try {
    std::unique_ptr<TSysClients> keys = TOvSysInfoGateWay::SysClientsNewInstance(kAllSystems);
    // The empty check comes first, so an empty key number never reaches the lookup.
    if (!message.HLNumber.empty() && keys->Contains(message.HLNumber)) {
      // Widened through int64 so that a negative code keeps its sign in wparam: -1 becomes all
      // bits set.
      BroadcastOnBus(kMsgAppNotification, static_cast<uint64_t>(static_cast<int64_t>(message.Message)));
      LogFile().WriteAudit("TfrmLogOn.OnUdpMessageRead MessageOwner: " + message.MessageOwner +
                           " HLNumber: " + message.HLNumber + " Message: " + std::to_string(message.Message) +
                           " MessageText: " + message.MessageText);
    }
  } catch (const std::exception&) {
    LogFile().Write(ltError, "Se detectó una anomalía al leer el mensaje recibido de la terminal " +
                                 message.MessageOwner + " con la llave " + message.HLNumber + ".");
  }
  LogFile().Write(ltDown, "TfrmLogOn.OnUdpMessageRead");
}

// The worker asks the service for the keys of both systems; every result
// goes to the main loop as a task, in the order the steps give.
void TfrmLogOn::Discover() {
  TLogScope scope("TfrmLogOn.InitValidKeys");
  // Set on the main loop before the worker starts, so an ExistsKey called right after already
  // waits.
  discovering_ = true;
  auto alive = alive_;
  MainLoop& loop = loop_;
  // Every step the worker produces is queued on the main loop and runs only while the controller
  // is alive.
  auto post = [this, alive, &loop](std::function<void()> step) {
    loop.Post([alive, step = std::move(step)] {
      if (*alive) step();
    });
  };
  // The worker only reads the gateway; keys_, key_systems_ and single_ change only inside posted
  // steps, on the main loop.
  discovery_ = std::thread([this, post] {
    std::vector<std::string> platform, management;
    std::string error;
    try {
      platform = KeysOf(kPlatformSystem);
      management = KeysOf(kManagementSystem);
    } catch (const std::exception& e) {
      error = e.what();
      // A failure in either call discards both lists, so keys read by the first call are not
      // posted.
      platform.clear();
      management.clear();
    }
    if (!platform.empty() || !management.empty()) {
      // Zero keys never get here, so single_ is true only for exactly one key: one platform key
      // and no management key give 1 < 2.
      bool single = platform.size() + management.size() < 2;
      post([this, single] { single_ = single; });
      for (const std::string& key : platform) {
        post([this, key] {
          // Platform keys get a key session and a "key=VELMO" entry; management keys below get
          // only a "key=DRAVO" entry.
          KeyFound(key);
          key_systems_.push_back(key + "=VELMO");
        });
      }
      for (const std::string& key : management) {
        post([this, key] { key_systems_.push_back(key + "=DRAVO"); });
      }
    }
    // Posted before the end step, so DiscoveryFailed runs while discovering_ is still true.
    if (!error.empty()) post([this, error] { DiscoveryFailed(error); });
    // Posted last whatever happened, so the end step clears discovering_ as long as the controller
    // is alive.
    post([this] { DiscoveryEnded(); });
  });
}

void TfrmLogOn::KeyFound(const std::string& hl_number) {
  try {
    auto alive = alive_;
    // The session's messages are posted, not handled in its call, and are dropped once the
    // controller is gone.
    std::shared_ptr<TKeyInfoLogOn> session = TKeyInfoLogOn::Create(hl_number, [this, alive](int message) {
      if (*alive) PostMessage(message);
    });
    // The flag is read at each call, so a later change to options_ is seen.
    session->SetInteractive([this] { return options_.interactive; });
    // Matched trimmed and without case; a second session for a known key is not added.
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
  // Called directly, as this step already runs on the main loop.
  HandleMessage(kMsgDiscoveryFailed);
  LogFile().Write(ltFail, "TfrmLogOn.ThreadTerminateEvent - Problema en acceso a SysInfo. Reiniciar y reintentar.");
  if (key_systems_.empty()) LogFile().Write(ltFail, "TfrmLogOn.ThreadTerminateEvent - No hay llaves activas.");
}

void TfrmLogOn::DiscoveryEnded() {
  // The worker posted this step as its last act, so the join waits only for it to return.
  if (discovery_.joinable()) discovery_.join();
  discovering_ = false;
  // The keys are known only now, so the check asked for at start runs here.
  if (options_.check_platform_at_start && !keys_.empty()) {
    try {
      keys_.front().session->CheckPlatformVersion();
    } catch (const std::exception&) {
      // Its failures are its own to report.
    }
  }
}

DispatchPtr TfrmLogOn::ExistsKey(const std::string& hl_number) {
  TLogScope scope("TfrmLogOn.ExistsKey");
  // Runs the main loop in slices of up to 200 ms, so the posted discovery steps can run while this
  // call waits.
  while (discovering_) {
    LogFile().Write(ltMsg, "TfrmLogOn.ExistsKey - Dentro del Loop");
    loop_.RunUntil([this] { return !discovering_; },
                   MainLoop::Clock::now() + std::chrono::milliseconds(200));
  }
  std::shared_ptr<TKeyInfoLogOn> session = KeySession(hl_number);
  // An unknown key gives nullptr and a logged error.
  if (!session) {
    LogFile().Write(ltError, "Error en la lectura de la interface para la llave " + hl_number);
    return nullptr;
  }
  return session->Admin();
}

std::shared_ptr<TKeyInfoLogOn> TfrmLogOn::KeySession(const std::string& hl_number) const {
  std::string name = Trim(hl_number);
  for (const Key& key : keys_) {
    // The first key whose trimmed name matches without case wins.
    if (EqualsNoCase(key.name, name)) return key.session;
  }
  return nullptr;
}

void TfrmLogOn::PostMessage(int number) {
  auto alive = alive_;
  // Lets key-session and bus callbacks hand a number to HandleMessage later, on the main loop.
  loop_.Post([this, alive, number] {
    if (*alive) HandleMessage(number);
  });
}

void TfrmLogOn::HandleMessage(int number) {
  switch (number) {
    case kMsgConnectionLost:
      // The loss balloon shows once until the connection is back; it lists the keys that have no
      // server session.
      if (options_.interactive && !access_server_alert_) {
        std::string keys;
        for (const Key& key : keys_) {
          if (!key.session->SvrSession()) keys += "\r\n" + key.session->HLNumber();
        }
        Balloon("Conexión con el servidor",
                "No es posible establecer la conexión con el servidor de componentes: " + keys);
        access_server_alert_ = true;
      }
      break;
    case kMsgConnectionBack:
      if (options_.interactive) {
        if (access_server_alert_) {
          Balloon("Conexión con el servidor", "Conexión restablecida con el servidor de componentes.");
        }
        access_server_alert_ = false;
      }
      break;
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
    case kMsgRefreshConnection:
      for (const Key& key : keys_) key.session->NotifyConnectionError();
      break;
    case kMsgPlatformCheckFailed:
      CloseForUpdate();
      break;
    case kMsgEnableCleaning:
      EnableCleaningTimer();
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

void TfrmLogOn::CloseAppsOfEveryKey() {
  for (const Key& key : keys_) {
    try {
      // A key whose programs fail to close must not keep the other keys' programs open.
      key.session->CloseApps();
    } catch (const std::exception&) {
      // One key's programs must not keep the others open.
    }
  }
}

void TfrmLogOn::DropKeySessions() {
  while (!keys_.empty()) {
    std::shared_ptr<TKeyInfoLogOn> session = keys_.back().session;
    // Removed from keys_ before DropInterface, so the list no longer holds the session while it is
    // dropped.
    keys_.pop_back();
    session->DropInterface();
  }
}

// The update needs every program of the platform closed: with module
// programs logged on, an interactive user is asked first, and may keep them.
void TfrmLogOn::CloseForUpdate() {
  int logons = 0;
  for (const Key& key : keys_) logons += key.session->LogOnCount();
  // Without an interactive user, or with no logons at all, nobody is asked and the close goes on.
  if (options_.interactive && logons > 0) {
    UiAnswer answer = Ui().Ask(UiKind::kWarning,
                               "Atención: Antes de continuar con la actualización es necesario cerrar todas las "
                               "aplicaciones.\r\n¿Está seguro que desea cerrar todas las ventanas del sistema?",
                               {UiAnswer::kYes, UiAnswer::kNo});
    if (answer != UiAnswer::kYes) return;
    CloseAppsOfEveryKey();
  }
  // Objects still held by programs get a moment to be released.
  loop_.RunUntil([] { return LiveObjectCount() <= 1; }, MainLoop::Clock::now() + std::chrono::seconds(2));
  if (options_.close_program) options_.close_program();
}

}  // namespace orvex
