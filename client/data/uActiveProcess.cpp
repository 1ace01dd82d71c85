/*
 * Holds one logon object's connections to the component servers and the data shortcuts that use
 * them. Every server getter ends in Open: the logon object names the class GUID for a logical name
 * and mode and gives the connection settings, and the connection is disconnected, set up and
 * connected again before its server object is answered. Single connections are made on first use;
 * kept lists add one entry per upper-cased GUID. Each shortcut builds a ClosingConnections guard
 * before opening anything, and Members exposes the methods and getters to late-bound callers by
 * name.
 */
#include "client/data/uActiveProcess.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "client/data/uAppServerCalls.h"
#include "client/data/uDataRequest.h"
#include "client/data/uDictionaryClient.h"
#include "client/data/uVResult.h"
#include "client/data/velmocli_library.h"
#include "common/uOvWriteToLog.h"
#include "platform/automation/late_bound.h"
#include "platform/text.h"
#include "remoting/UControlesMix.h"
#include "remoting/local_client.h"

namespace orvex {
namespace {

using Args = std::vector<Variant>;

// The name ApplyCoordinatorServer always resolves, whatever process is current.
constexpr const char* kApplyCoordinator = "APPLYCOORDINATOR";
constexpr const char* kNoServerGuid = "ServerGUID no encontrado para el componente: ";
constexpr const char* kNoMasterComponent =
    "El proceso no tiene asignado un nombre de componente lógico";
constexpr const char* kNoServer = "No hay conexión con el servidor del componente";

Variant Get(IDispatchObject& object, const char* property) {
  return CallByName(object, property, DISPATCH_PROPERTYGET);
}

// Closes the object's connections when the shortcut ends, however it ends.
class ClosingConnections {
 public:
  explicit ClosingConnections(TActiveProcess& process) : process_(process) {}
  // Runs on return and during unwinding alike; Disconnect catches each connection's errors, so a
  // failing connection does not raise out of this destructor.
  ~ClosingConnections() { process_.CloseConnection(); }
  ClosingConnections(const ClosingConnections&) = delete;
  ClosingConnections& operator=(const ClosingConnections&) = delete;

 private:
  TActiveProcess& process_;
};

// Lets CloseConnection go on to the remaining connections when one fails.
void Disconnect(TComponentConnectionDV* connection) {
  try {
    connection->SetConnected(false);
  } catch (const std::exception&) {
    // A connection that fails to close is closed as far as it can be: its
    // transport is stopped either way.
  }
}

}  // namespace

// "Ventas\Pedidos" gives "Ventas"; without "\" find answers npos and the whole name is kept.
std::string ServerComponentName(const std::string& name) { return name.substr(0, name.find('\\')); }

TActiveProcess::TActiveProcess() = default;

TActiveProcess::~TActiveProcess() { CloseConnection(); }

// The result may come by reference, so emptiness is tested and the analyser fed on the
// dereferenced value; a failed creation is logged and answered as null, not raised.
Variant TActiveProcess::AnalyzeResult(const Variant& result) {
  if (result.Deref().IsEmpty()) return Variant();
  DispatchPtr analyser;
  try {
    analyser = CreateAutomationObject(kVResultProgId);
  } catch (const std::exception& e) {
    LogFile().WriteException(
        ltError, std::string("No fue posible crear la clase ") + kVResultProgId + " - (AcP001)", e);
    return Variant::Null();
  }
  CallByName(*analyser, "SetVResult", DISPATCH_METHOD, {result.Deref()});
  return Variant::Dispatch(analyser);
}

// A single connection exists only once opened, so empty slots are skipped; kept connections follow
// in the maps' order of upper-cased GUIDs.
std::vector<TComponentConnectionDV*> TActiveProcess::Connections() const {
  std::vector<TComponentConnectionDV*> all;
  for (const ConnectionPtr* single : {&read_, &write_, &apply_coordinator_, &process_}) {
    if (*single) all.push_back(single->get());
  }
  for (const ConnectionList* list : {&read_servers_, &process_servers_}) {
    for (const auto& [guid, connection] : *list) all.push_back(connection.get());
  }
  return all;
}

void TActiveProcess::CloseConnection() {
  for (TComponentConnectionDV* connection : Connections()) Disconnect(connection);
}

size_t TActiveProcess::ConnectionCount() const { return Connections().size(); }

size_t TActiveProcess::ConnectedCount() const {
  size_t count = 0;
  for (TComponentConnectionDV* connection : Connections()) count += connection->Connected() ? 1 : 0;
  return count;
}

// ---------------------------------------------------------------- connections

std::string TActiveProcess::ClassGuidOf(const std::string& name, int32_t mode) {
  // A blank answer, after trimming, raises with the name. Callers check logon_ first.
  const std::string guid = Trim(TextOf(CallByName(
      *logon_, "ClassGUIDFromLogicalCName", DISPATCH_METHOD, {Variant(name), Variant(mode)})));
  if (guid.empty()) throw std::runtime_error(kNoServerGuid + name);
  return guid;
}

Variant TActiveProcess::Open(ConnectionPtr& connection, const std::string& name, int32_t mode) {
  // The slot is filled before the logon check, so ApplyCoordinatorServer without a logon leaves a
  // counted, unconnected connection.
  if (!connection) connection = std::make_unique<TComponentConnectionDV>();
  if (!logon_) return Variant();
  // Disconnecting first lets a reused connection take new settings and a new class; if ClassGuidOf
  // raises below, it stays disconnected.
  connection->SetConnected(false);
  connection->ComputerName = TextOf(Get(*logon_, "HLMachine"));
  connection->ConnectionType =
      static_cast<TConnectionTypeDv>(Get(*logon_, "DataConnType").ToInt32());
  connection->InternetTimeOut = Get(*logon_, "DataTimeOut").ToInt32();
  connection->Port = Get(*logon_, "DataPort").ToInt32();
  connection->ServerGUID = ClassGuidOf(name, mode);
  connection->ServerName = TextOf(CallByName(*logon_, "ProgIDFromClassGUID", DISPATCH_METHOD,
                                             {Variant(connection->ServerGUID)}));
  // Connection errors propagate; an empty variant is answered when no server object comes back.
  connection->ConnectChecked(connection->InternetTimeOut);
  DispatchPtr server = connection->AppServer();
  return server ? Variant::Dispatch(server) : Variant();
}

// The GUID is asked here to pick the entry and again inside Open; two names served by one class
// reach one entry, and asking again reconnects it.
Variant TActiveProcess::OpenKept(ConnectionList& list, const std::string& name, int32_t mode) {
  if (!logon_) return Variant();
  // GUIDs name one class whatever their case.
  ConnectionPtr& connection = list[ToUpper(ClassGuidOf(name, mode))];
  return Open(connection, name, mode);
}

// A missing link in ProcessMetaInfo, MasterLogicalComponent, LogicalComponentName gives an empty
// name and raises; the name answered is untrimmed.
std::string TActiveProcess::CurrentProcessComponent() {
  DispatchPtr process = DispatchOf(Get(*logon_, "ProcessMetaInfo"));
  DispatchPtr master = process ? DispatchOf(Get(*process, "MasterLogicalComponent")) : nullptr;
  const std::string name = master ? TextOf(Get(*master, "LogicalComponentName")) : "";
  if (Trim(name).empty()) throw std::runtime_error(kNoMasterComponent);
  return name;
}

Variant TActiveProcess::OpenForCurrentProcess(ConnectionPtr& connection, int32_t mode) {
  // Checked first because CurrentProcessComponent dereferences logon_.
  if (!logon_) return Variant();
  return Open(connection, CurrentProcessComponent(), mode);
}

Variant TActiveProcess::ReadServer() { return OpenForCurrentProcess(read_, cmRead); }

Variant TActiveProcess::ReadServerEx(const std::string& name) {
  return OpenKept(read_servers_, name, cmRead);
}

Variant TActiveProcess::WriteServer() { return OpenForCurrentProcess(write_, cmWrite); }

Variant TActiveProcess::ApplyCoordinatorServer() {
  return Open(apply_coordinator_, kApplyCoordinator, cmWrite);
}

Variant TActiveProcess::ProcessServer() { return OpenForCurrentProcess(process_, cmProcess); }

Variant TActiveProcess::ProcessServerEx(const std::string& name) {
  return OpenKept(process_servers_, name, cmProcess);
}

// ---------------------------------------------------------------- shortcuts

IDispatchObject& TActiveProcess::ServerOf(const Variant& server) {
  // An empty server, as answered without a logon object, raises here, so a shortcut fails instead
  // of calling nothing.
  DispatchPtr object = DispatchOf(server);
  if (!object) throw std::runtime_error(kNoServer);
  // The connection that answered keeps the object alive until it closes.
  return *object;
}

Variant TActiveProcess::GetData(const std::string& descriptor, const std::string& xml_params,
                                Variant& data) {
  // The guard comes first, so whatever later step raises, the connections opened close.
  ClosingConnections closing(*this);
  TXMLGetData request;
  request.Load(xml_params);
  request.SetCompressResult("N");
  // A document that cannot be sent is refused before any connection opens.
  const std::string sent = request.ToXML();
  // The server comes from the component part of the document's logical name.
  const Variant server = ReadServerEx(ServerComponentName(request.LogicalComponentName()));
  return TComponentServerCalls::GetData(ServerOf(server), descriptor, sent, data).Result;
}

Variant TActiveProcess::GetDataPageEx(const std::string& descriptor,
                                      const std::string& logical_name, Variant& data,
                                      Variant& page_size, const Variant& move_to,
                                      Variant& page_info, const Variant& filter_info) {
  ClosingConnections closing(*this);
  // Only the component part chooses the server; the full logical_name is sent.
  const Variant server = ReadServerEx(ServerComponentName(logical_name));
  return TComponentServerCalls::GetDataPage(ServerOf(server), descriptor, logical_name, data,
                                            page_size, move_to, page_info, filter_info)
      .Result;
}

Variant TActiveProcess::GetDataPageXML(const std::string& descriptor, Variant& xml_params,
                                       Variant& data) {
  ClosingConnections closing(*this);
  TXMLGetData request;
  // Loaded only to find the component; the caller's variant itself is sent, not this
  // serialisation, and without CompressResult.
  request.Load(TextOf(xml_params));
  const Variant server = ReadServerEx(ServerComponentName(request.LogicalComponentName()));
  return TComponentServerCalls::GetDataPageXML(ServerOf(server), descriptor, xml_params, data)
      .Result;
}

Variant TActiveProcess::Apply(const std::string& descriptor, const std::string& logical_name,
                              Variant& data, Variant& type_apply, Variant& last_record_id) {
  ClosingConnections closing(*this);
  // Empty or null counts as 0: an empty type_apply goes to WriteServer, 1 to the coordinator. The
  // write server follows the current process's component; logical_name is only sent.
  const bool coordinated = !type_apply.Deref().IsEmptyOrNull() && type_apply.Deref().ToInt32() != 0;
  const Variant server = coordinated ? ApplyCoordinatorServer() : WriteServer();
  return TComponentServerCalls::Apply(ServerOf(server), descriptor, logical_name, data, type_apply,
                                      last_record_id)
      .Result;
}

Variant TActiveProcess::Execute(const std::string& descriptor, const std::string& logical_name,
                                const Variant& input, Variant& output) {
  ClosingConnections closing(*this);
  const Variant server = ProcessServerEx(ServerComponentName(logical_name));
  return TComponentServerCalls::Execute(ServerOf(server), descriptor, logical_name, input, output)
      .Result;
}

// ---------------------------------------------------------------- members

const MemberTable& TActiveProcess::Members() const {
  using T = TActiveProcess;
  // Built on first use and shared by every instance; each entry binds an automation name to a
  // lambda, and procedures with nothing to answer return an empty variant. The Ex getters take the
  // text of their first argument as the name.
  static const MemberTable table = VelmoCliMembers(
      "IActiveProcess", "TActiveProcess",
      {
          Method<T>("StartUp", 0,
                    [](T& p, Args& args) {
                      p.StartUp(DispatchOf(Argument(args, 0)));
                      return Variant();
                    }),
          Method<T>("AnalyzeResult", 0,
                    [](T& p, Args& args) { return p.AnalyzeResult(Argument(args, 0)); }),
          Method<T>("DropInterface", 0,
                    [](T& p, Args&) {
                      p.DropInterface();
                      return Variant();
                    }),
          Method<T>("CloseConnection", 0,
                    [](T& p, Args&) {
                      p.CloseConnection();
                      return Variant();
                    }),
          PropertyGet<T>("ReadServer", 0, [](T& p, Args&) { return p.ReadServer(); }),
          PropertyGet<T>(
              "ReadServerEx", 0,
              [](T& p, Args& args) { return p.ReadServerEx(TextOf(Argument(args, 0))); }),
          PropertyGet<T>("WriteServer", 0, [](T& p, Args&) { return p.WriteServer(); }),
          PropertyGet<T>("ApplyCoordinatorServer", 0,
                         [](T& p, Args&) { return p.ApplyCoordinatorServer(); }),
          PropertyGet<T>("ProcessServer", 0, [](T& p, Args&) { return p.ProcessServer(); }),
          PropertyGet<T>(
              "ProcessServerEx", 0,
              [](T& p, Args& args) { return p.ProcessServerEx(TextOf(Argument(args, 0))); }),
      });
  return table;
}

}  // namespace orvex
