// TActiveProcess ("VelmoCli.ActiveProcess", IActiveProcess): the live
// connections of one logon object (ILogOn) to the application server's
// component servers. Each server request (ReadServer, ReadServerEx,
// WriteServer, ApplyCoordinatorServer, ProcessServer, ProcessServerEx)
// resolves a logical component name to its class for the mode through the
// logon object, (re)connects a TComponentConnectionDV with the logon's data
// settings (HLMachine, DataConnType, DataTimeOut, DataPort) and answers the
// connection's application server object. Four single connections serve
// read, write, apply coordinator and process; ReadServerEx and
// ProcessServerEx keep one connection per class GUID (so two names served
// by one class share it). A connection is never shared between modes.
// CloseConnection disconnects them all; they are freed with the object.
//
// The data shortcuts of the logon object (GetData, GetDataPageEx,
// GetDataPageXML, Apply, Execute) are here too: each asks for its server,
// calls it with the client descriptor first and closes every connection
// afterwards, also when the call raised.
//
// The logon object is reached late-bound, by member name.
//
// Errors: "ServerGUID no encontrado para el componente: <name>" for a name
// without a class in the mode; "El proceso no tiene asignado un nombre de
// componente lógico" for ReadServer, WriteServer and ProcessServer of a
// process without a master logical component; connection errors as
// uControlesMix.h raises them. All reach module programs as COM errors.
//
// Thread rule: the program's main loop (the apartment).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/automation/dispatch_object.h"

namespace orvex {

class TComponentConnectionDV;

// The logical component that serves `name`: the part before the first "\".
std::string ServerComponentName(const std::string& name);

class TActiveProcess : public AutomationObject {
 public:
  TActiveProcess();
  // Disconnects and frees every connection.
  ~TActiveProcess() override;
  std::string ClassName() const override { return "TActiveProcess"; }

  // Stores the logon object.
  void StartUp(DispatchPtr logon) { logon_ = std::move(logon); }
  // Releases the logon object.
  void DropInterface() { logon_.reset(); }
  // Empty for an empty `result`; otherwise a new "Velmo_VResult.VResult"
  // given `result` (SetVResult); null, logged AcP001, when it cannot be made.
  Variant AnalyzeResult(const Variant& result);
  // Disconnects every connection of the object; never raises.
  void CloseConnection();

  // The server objects (empty without a logon object).
  Variant ReadServer();
  Variant ReadServerEx(const std::string& name);
  Variant WriteServer();
  Variant ApplyCoordinatorServer();
  Variant ProcessServer();
  Variant ProcessServerEx(const std::string& name);

  // ---- The logon object's data shortcuts; each answers the server's
  // result variant and closes the connections, whatever happened.

  // Loads `xml_params`, sets CompressResult "N" and sends the document as
  // serialised (ISO-8859-1 declaration) to the read server of its component.
  Variant GetData(const std::string& descriptor, const std::string& xml_params, Variant& data);
  // "GetDataPage" with the full `logical_name` on the read server of its
  // component; `data`, `page_size` and `page_info` in/out.
  Variant GetDataPageEx(const std::string& descriptor, const std::string& logical_name,
                        Variant& data, Variant& page_size, const Variant& move_to,
                        Variant& page_info, const Variant& filter_info);
  // The caller's `xml_params` (in/out) to the read server of the component
  // it names; `data` in/out.
  Variant GetDataPageXML(const std::string& descriptor, Variant& xml_params, Variant& data);
  // On the apply coordinator when `type_apply` is not 0, else on the write
  // server; `data`, `type_apply` and `last_record_id` by reference.
  Variant Apply(const std::string& descriptor, const std::string& logical_name, Variant& data,
                Variant& type_apply, Variant& last_record_id);
  // "Execute" on the process server of the component; `output` in/out.
  Variant Execute(const std::string& descriptor, const std::string& logical_name,
                  const Variant& input, Variant& output);

  // How many connections the object holds, and how many of them are
  // connected; for tests.
  size_t ConnectionCount() const;
  size_t ConnectedCount() const;

 protected:
  const MemberTable& Members() const override;

 private:
  using ConnectionPtr = std::unique_ptr<TComponentConnectionDV>;
  using ConnectionList = std::map<std::string, ConnectionPtr>;

  Variant Open(ConnectionPtr& connection, const std::string& name, int32_t mode);
  Variant OpenKept(ConnectionList& list, const std::string& name, int32_t mode);
  Variant OpenForCurrentProcess(ConnectionPtr& connection, int32_t mode);
  std::string ClassGuidOf(const std::string& name, int32_t mode);
  std::vector<TComponentConnectionDV*> Connections() const;
  std::string CurrentProcessComponent();
  IDispatchObject& ServerOf(const Variant& server);

  DispatchPtr logon_;
  ConnectionPtr read_;
  ConnectionPtr write_;
  ConnectionPtr apply_coordinator_;
  ConnectionPtr process_;
  ConnectionList read_servers_;
  ConnectionList process_servers_;
};

}  // namespace orvex
