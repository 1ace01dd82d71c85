#include "client/session/velmocli_program.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "client/session/uAssistant.h"
#include "client/session/uAudit.h"
#include "client/session/uClientSession.h"
#include "client/session/uLogOn.h"
#include "client/session/uUser.h"
#include "client/data/uMaskManager.h"
#include "client/session/ufrmLogOn.h"
#include "client/session/velmo_message_box.h"
#include "client/session/velmocli_settings.h"
#include "client/data/uActiveProcess.h"
#include "client/data/uDictionaryClient.h"
#include "client/data/uLogicalComponents.h"
#include "client/data/uLookUpClientManager.h"
#include "client/data/uLookupServers.h"
#include "client/data/uProcessMetaInfo.h"
#include "client/data/uReport.h"
#include "client/data/uVResult.h"
#include "client/data/velmocli_library.h"
#include "common/uOvApplication.h"
#include "common/uOvSharedMem.h"
#include "common/uOvWriteToLog.h"
#include "common/ui_interface.h"
#include "platform/automation/class_registry.h"
#include "platform/main_loop.h"
#include "platform/message_bus.h"
#include "platform/text.h"
#include "platform/type_library.h"
#include "remoting/local_channel.h"
#include "remoting/local_server.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

std::string Parameter(const std::vector<std::string>& args, size_t index) {
  return index < args.size() ? args[index] : std::string();
}

// The user's name as the markers take it: DOMAIN_USER.
std::string MarkerUser() {
  std::string user = TOvApplication::GetCurrentUserName();
  for (char& c : user) {
    if (c == '\\') c = '_';
  }
  return user;
}

// Writes the description file when it is missing or differs; a folder the
// user cannot write leaves the one the installation put there.
void WriteTypeLibraryFile(const fs::path& file) {
  const std::string text = TypeLibraryToJson(VelmoCliTypeLibrary());
  std::ifstream in(file, std::ios::binary);
  std::string current((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (current == text) return;
  fs::path temporary = file;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw TypeLibraryError("No se pudo escribir " + file.string());
  }
  fs::rename(temporary, file);
}

void Register(const std::vector<ClassInfo>& classes, const std::string& program) {
  fs::path file = VelmoCliTypeLibraryFile(program);
  WriteTypeLibraryFile(file);
  RegisterTypeLibrary(VelmoCliTypeLibrary().attributes, file.string(), file.parent_path().string());
  RegisterServerClasses(classes, program);
}

void Unregister(const std::vector<ClassInfo>& classes) {
  UnregisterServerClasses(classes);
  UnregisterTypeLibrary(VelmoCliTypeLibrary().attributes);
}

std::atomic<LocalAutomationServer*> running_server{nullptr};

extern "C" void StopOnSignal(int) {
  if (LocalAutomationServer* server = running_server.load()) server->Stop();
}

// Serves the classes on this thread's loop until the program ends.
int Serve(const std::vector<ClassInfo>& classes, bool embedding, bool check_platform) {
  for (const ClassInfo& info : classes) ClassRegistry::Instance().Add(info);
  LocalAutomationServer server({"", embedding});
  if (!server.Start()) {
    LogFile().Write(ltError, "VelmoCli ya atiende a este usuario.");
    return 0;
  }
  MessageBus bus(ThisThreadLoop());
  try {
    bus.Open("VelmoCli-" + std::to_string(getpid()));
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError, "VelmoCli: bus de mensajes", e);
  }
  TfrmLogOn::Options options;
  options.interactive = TOvApplication::IsInteractiveUser();
  options.close_program = [&server] { server.Stop(); };
  options.bus = &bus;
  VelmoCliSettings settings = LoadVelmoCliSettings();
  for (const std::string& problem : settings.problems) LogFile().Write(ltError, problem);
  options.udp = settings.udp;
  options.check_platform_at_start = check_platform;
  ThisThreadLoop().SetExceptionHandler(VelmoCliApplicationException);
  TfrmLogOn controller(ThisThreadLoop(), options);
  controller.FormCreate();
  running_server = &server;
  struct sigaction action {};
  action.sa_handler = StopOnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  server.Run();
  running_server = nullptr;
  controller.DropKeySessions();
  ThisThreadLoop().SetExceptionHandler(nullptr);
  return 0;
}

}  // namespace

namespace {

void ReportApplicationException(const std::exception& e) {
  if (TOvApplication::IsInteractiveUser()) {
    Ui().ShowMessage(UiKind::kWarning, std::string("Excepción: ") + e.what());
  } else {
    LogFile().WriteException(ltEventViewer, "Fallo general de la aplicación", e);
  }
}

}  // namespace

void VelmoCliApplicationException(std::exception_ptr error) {
  try {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      ReportApplicationException(e);
    } catch (...) {
      ReportApplicationException(std::runtime_error("excepción de un tipo desconocido"));
    }
  } catch (...) {
    // Reporting failed too; the program must go on all the same.
  }
}

fs::path VelmoCliTypeLibraryFile(const std::string& program_path) {
  return fs::path(program_path).parent_path() / "VelmoCli.tlb";
}

std::vector<ClassInfo> VelmoCliProgramClasses() {
  std::vector<ClassInfo> classes = VelmoCliClassInfos({
      {"LogOn", MakeLogOn},
      {"Audit", [] { return std::make_shared<TAudit>(); }},
      {"Assistant", [] { return std::make_shared<TAssistant>(); }},
      {"Report", [] { return std::make_shared<TReport>(); }},
      {"DictionaryClient", [] { return std::make_shared<TDictionaryClient>(); }},
      {"LookupServer", [] { return std::make_shared<TLookupServer>(); }},
      {"LookupServers", [] { return std::make_shared<TLookupServers>(); }},
      {"User", [] { return std::make_shared<TUser>(); }},
      {"ClientSession", [] { return std::make_shared<TClientSession>(); }},
      {"ProcessMetaInfo", [] { return std::make_shared<TProcessMetaInfo>(); }},
      {"LogicalComponents", [] { return std::make_shared<TLogicalComponent>(); }},
      {"ActiveProcess", [] { return std::make_shared<TActiveProcess>(); }},
  });
  classes.push_back(VelmoMessageBoxClassInfo());
  classes.push_back(LookUpClientManagerClassInfo());
  classes.push_back(MaskManagerClassInfo());
  classes.push_back(VResultClassInfo());
  return classes;
}

int VelmoCliMain(const std::vector<std::string>& args) {
  const ServerSwitches switches = ParseServerSwitches(args);
  const std::string user = MarkerUser();
  bool may_run = false;
  try {
    may_run = IniSharedMemParaVelmo(user);
  } catch (const std::exception&) {
    may_run = false;  // logged where it failed
  }
  if (!may_run) {
    LogFile().Write(ltError, "No pudo iniciar sesión de Dravserv el usuario: " + user + ". " +
                                 "Es posible que esto genere un Server Execution Failed en la aplicación cliente.");
    LiberaSharedMemParaVelmo();
    return 0;
  }
  std::vector<ClassInfo> classes = VelmoCliProgramClasses();
  const std::string program = OwnProgramPath();
  int status = 0;
  if (switches.unreg_server) {
    Unregister(classes);
  } else {
    try {
      Register(classes, program);
    } catch (const std::exception& e) {
      if (switches.reg_server) {
        LiberaSharedMemParaVelmo();
        throw;
      }
      LogFile().Write(ltMsg, std::string("VelmoCli: registro omitido (") + e.what() + ")");
    }
    if (!switches.reg_server) {
      if (Parameter(args, 0) == "-REG") {
        if (Parameter(args, 1) != "-S") Ui().ShowMessage(UiKind::kInformation, "VelmoCli.Exe se registró correctamente");
      } else {
        status = Serve(classes, switches.embedding, Parameter(args, 0) == "ACTUALIZACION");
      }
    }
  }
  LiberaSharedMemParaVelmo();
  return status;
}

}  // namespace orvex
