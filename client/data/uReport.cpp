#include "client/data/uReport.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "client/data/uAppServerCalls.h"
#include "client/data/uDataRequest.h"
#include "client/data/uDictionaryClient.h"
#include "client/data/uGetDataThread.h"
#include "client/data/uVarResult.h"
#include "client/data/uVelmoMessages.h"
#include "client/data/velmocli_library.h"
#include "common/uOvApplication.h"
#include "common/uOvWriteToLog.h"
#include "platform/automation/late_bound.h"
#include "platform/main_loop.h"
#include "platform/text.h"
#include "remoting/local_client.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<Variant>;

constexpr const char* kComponent = "Report";
constexpr const char* kMethod = "Create_VelmoExport";
constexpr const char* kNotStarted = "La interface de Reportes no fue inicializada (Rep002)";
constexpr const char* kBusy = "Ya hay una exportación de reporte en curso (Rep004)";
constexpr const char* kNoProcess =
    "No hay un proceso activo para leer la estructura de reportes (Rep006)";
constexpr const char* kPhysicalReports = "REPORTES_FISICOS";
constexpr const char* kSubReports = "REPORTES_SUBREPORTE";

Variant Get(IDispatchObject& object, const char* property, Args args = {}) {
  return CallByName(object, property, DISPATCH_PROPERTYGET, std::move(args));
}

void Put(IDispatchObject& object, const char* property, Variant value) {
  CallByName(object, property, DISPATCH_PROPERTYPUT, {std::move(value)});
}

// The installation key of `logon` for message look-ups; kNoKey when there
// is no logon object or it cannot tell.
std::string KeyOf(const DispatchPtr& logon) {
  if (!logon) return kNoKey;
  try {
    return TextOf(Get(*logon, "HLNumber"));
  } catch (const std::exception&) {
    return kNoKey;
  }
}

// The logon's active session's member `name`; empty without a session.
std::string SessionText(IDispatchObject& logon, const char* name) {
  DispatchPtr session = DispatchOf(Get(logon, "ActiveSession"));
  return session ? TextOf(Get(*session, name)) : std::string();
}

// Step 2 of an export: a blank name is refused with code 1000.
void CheckName(const std::string& name, const char* parameter) {
  if (Trim(name).empty()) throw EVelmo(kComponent, kMethod, parameter, 1000);
}

// An outside component by ProgID; a class that cannot be created is code
// 1594 with `parameter`.
DispatchPtr CreateComponent(const std::string& prog_id, const std::string& parameter) {
  try {
    return CreateAutomationObject(prog_id);
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError, "TReport: no se pudo crear " + prog_id + " (Rep007)", e);
    throw EVelmo(kComponent, kMethod, parameter, 1594);
  }
}

// Raises the result text of a non-empty result variant.
void RaiseIfFailed(const Variant& result) {
  std::string text;
  if (result.Deref().IsEmpty() || !ResultText(result.Deref(), text)) return;
  throw std::runtime_error(text);
}

// Starts an export component as module programs expect it; its answer is
// empty on success, else a result variant.
void StartExportComponent(IDispatchObject& component, const DispatchPtr& logon,
                          const std::string& xml_params, const std::string& logical_name,
                          const std::string& fisical_name) {
  RaiseIfFailed(CallByName(component, "StartUp", DISPATCH_METHOD,
                           {Variant::Dispatch(logon), Variant(xml_params), Variant(logical_name),
                            Variant(fisical_name)}));
}

// True when the data folder holds "ReportTest.INI", in any case.
bool TestExportWanted() {
  const std::string folder = TOvApplication::GetCommonDataFolder();
  if (folder.empty()) return false;
  std::error_code ec;
  if (fs::is_regular_file(fs::path(folder) / kReportTestFile, ec)) return true;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (EqualsNoCase(it->path().filename().string(), kReportTestFile)) {
      return it->is_regular_file(ec);
    }
  }
  return false;
}

// "Export_<company>_<report>.pdf", kept to one level of the folder: the
// characters a file name may not hold become "-", and a control character
// refuses the name (it comes from the caller and the server).
std::string TestExportFileName(const std::string& company, const std::string& report) {
  std::string name = "Export_" + company + "_" + report + ".pdf";
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      throw std::runtime_error(
          "Nombre de archivo no válido para la exportación de prueba (Rep008)");
    }
    if (std::string_view("/*?\"<>|").find(c) != std::string_view::npos) c = '-';
  }
  return name;
}

// GetData of `component` for the process `process_number`, through the
// active process's read server of that component.
Variant ReadReports(IDispatchObject& process, const std::string& descriptor, const char* component,
                    int32_t process_number) {
  TXMLGetData request;
  request.SetLogicalComponentName(component);
  request.AddCondition("numeroatributo", Variant::I4(process_number), "=", "", 1, "S");
  DispatchPtr server = DispatchOf(Get(process, "ReadServerEx", {Variant(component)}));
  if (!server)
    throw std::runtime_error(std::string("No hay servidor para ") + component + " (Rep009)");
  Variant data;
  const TAppServerResult answer =
      TComponentServerCalls::GetData(*server, descriptor, request.ToXML(), data);
  if (!answer.Success) throw std::runtime_error(answer.ErrorText);
  return data;
}

// Closes the active process's connections when the structure is read,
// however that ends.
class ClosingProcess {
 public:
  explicit ClosingProcess(IDispatchObject& process) : process_(process) {}
  ~ClosingProcess() {
    try {
      CallByName(process_, "CloseConnection", DISPATCH_METHOD);
    } catch (const std::exception&) {
      // CloseConnection never raises; a broken peer is closed anyway.
    }
  }
  ClosingProcess(const ClosingProcess&) = delete;
  ClosingProcess& operator=(const ClosingProcess&) = delete;

 private:
  IDispatchObject& process_;
};

}  // namespace

TReport::TReport() = default;

TReport::~TReport() = default;

bool TReport::StartUp(DispatchPtr logon) {
  try {
    if (!logon) throw std::invalid_argument("sin objeto de logon");
    logon_ = std::move(logon);
    return true;
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError,
                             "No fue posible inicializar la interface de Reportes - (Rep001)", e);
    return false;
  }
}

void TReport::DropInterface() {
  logon_.reset();
  report_structure_ = Variant();
}

IDispatchObject& TReport::LogOn() {
  if (!logon_) throw AutomationError(kHrFail, kNotStarted);
  return *logon_;
}

Variant TReport::LogOnValue(const char* name) { return Get(LogOn(), name); }

// ---------------------------------------------------------------- export

Variant TReport::Create_VelmoExport(const std::string& logical_name,
                                    const std::string& fisical_name, const std::string& class_name,
                                    const std::string& xml_params, Variant& export_object) {
  TLogScope scope("TReport.Create_VelmoExport");
  export_object = Variant();
  // Held for the whole request: a DropInterface while it waits leaves it
  // its logon object.
  const DispatchPtr logon = logon_;
  if (exporting_) {
    LogFile().Write(ltError, kBusy);
    return VelmoMessageVariant(KeyOf(logon), kComponent, kMethod, "", kBusy, 1000);
  }
  exporting_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{exporting_};
  try {
    return Export(logon, logical_name, fisical_name, class_name, xml_params, export_object);
  } catch (const std::exception& e) {
    // No fetch outlives its request.
    if (fetcher_) fetcher_->WaitFor(ThisThreadLoop());
    LogFile().WriteException(ltError, "TReport.Create_VelmoExport (Rep003)", e);
    return VelmoMessageVariant(KeyOf(logon), kComponent, kMethod, "", e.what(), 1000);
  }
}

Variant TReport::Export(const DispatchPtr& logon, const std::string& logical_name,
                        const std::string& fisical_name, const std::string& class_name,
                        const std::string& xml_params, Variant& export_object) {
  CheckName(logical_name, "Nombre de componente lógico inválido");
  CheckName(fisical_name, "Nombre de reporte físico inválido");
  CheckName(class_name, "ClassName inválida");
  if (!logon) throw AutomationError(kHrFail, kNotStarted);
  StartFetch(*logon, logical_name, fisical_name, xml_params);

  DispatchPtr exporter = CreateComponent(class_name, class_name);
  export_object = Variant::Dispatch(exporter);
  StartExportComponent(*exporter, logon, xml_params, logical_name, fisical_name);

  fetcher_->WaitFor(ThisThreadLoop());
  RaiseIfFailed(fetcher_->Result());
  const std::string xml = fetcher_->ResultXML();
  if (TestExportWanted()) RunTestExport(logon, logical_name, fisical_name, xml_params, xml);
  Put(*exporter, "XML_Result", Variant(xml));
  fetcher_.reset();
  return Variant();
}

void TReport::StartFetch(IDispatchObject& logon, const std::string& logical_name,
                         const std::string& fisical_name, const std::string& xml_params) {
  fetcher_.reset();  // the one a failed request left, already ended
  TReportFetchSettings settings;
  settings.ComputerName = TextOf(Get(logon, "ReportCompName"));
  settings.ConnectionType = Get(logon, "ReportConnType").ToInt32();
  settings.TimeOut = Get(logon, "ReportTimeOut").ToInt32();
  settings.Port = Get(logon, "ReportPort").ToInt32();
  settings.ServerGUID = TextOf(CallByName(logon, "ClassGUIDFromLogicalCName", DISPATCH_METHOD,
                                          {Variant(kReportFactoryComponent), Variant::I4(cmRead)}));
  settings.ServerName = TextOf(
      CallByName(logon, "ProgIDFromClassGUID", DISPATCH_METHOD, {Variant(settings.ServerGUID)}));
  settings.ClientDescriptor = SessionText(logon, "ClientDescriptor");
  settings.HLNumber = TextOf(Get(logon, "HLNumber"));
  settings.LogicalCompName = logical_name;
  settings.FisicalCompName = fisical_name;
  settings.XMLParams = xml_params;
  fetcher_ = std::make_unique<TGetDataThread>(std::move(settings));
  fetcher_->Start(ThisThreadLoop());
}

void TReport::RunTestExport(const DispatchPtr& logon, const std::string& logical_name,
                            const std::string& fisical_name, const std::string& xml_params,
                            const std::string& xml) {
  DispatchPtr pdf = CreateComponent(kTestExportProgId, "Ov_AcrobatPDF.PDF");
  std::string folder = TextOf(Get(*logon, "SystemDir"));
  if (!folder.empty() && folder.back() != '/') folder += '/';
  folder += "ReportTest";
  if (!TOvApplication::ForceFolder(folder)) {
    throw std::runtime_error("No fue posible crear la carpeta " + folder + " (Rep005)");
  }
  const std::string file =
      folder + TestExportFileName(SessionText(*logon, "CompanyID"), logical_name + fisical_name);
  StartExportComponent(*pdf, logon, xml_params, logical_name, fisical_name);
  Put(*pdf, "XML_Result", Variant(xml));
  Put(*pdf, "SaveAs_Name", Variant(file));
  CallByName(*pdf, "Execute", DISPATCH_METHOD);
}

// ---------------------------------------------------------------- structure

Variant TReport::ReportStructure() {
  if (report_structure_.IsEmpty()) report_structure_ = BuildReportStructure(LogOn());
  return report_structure_;
}

Variant TReport::BuildReportStructure(IDispatchObject& logon) {
  TLogScope scope("TReport.ReportStructure");
  DispatchPtr structure = CreateAutomationObject(kReportMetaInfoProgId);
  DispatchPtr process = DispatchOf(Get(logon, "ActiveProcess"));
  if (!process) throw std::runtime_error(kNoProcess);
  const std::string descriptor = SessionText(logon, "ClientDescriptor");
  const int32_t process_number = Get(logon, "ProcessNumber").ToInt32();
  Variant physical, sub_reports;
  {
    ClosingProcess closing(*process);
    physical = ReadReports(*process, descriptor, kPhysicalReports, process_number);
    sub_reports = ReadReports(*process, descriptor, kSubReports, process_number);
  }
  CallByName(*structure, "StartUp", DISPATCH_METHOD,
             {Variant::ByRef(&physical), Variant::ByRef(&sub_reports)});
  return Variant::Dispatch(structure);
}

// ---------------------------------------------------------------- members

const MemberTable& TReport::Members() const {
  using T = TReport;
  static const MemberTable table = VelmoCliMembers(
      "IReport", "TReport",
      {
          Method<T>(
              "StartUp", 0,
              [](T& r, Args& args) { return Variant(r.StartUp(DispatchOf(Argument(args, 0)))); }),
          Method<T>("Create_VelmoExport", 0,
                    [](T& r, Args& args) {
                      return r.Create_VelmoExport(
                          TextOf(Argument(args, 0)), TextOf(Argument(args, 1)),
                          TextOf(Argument(args, 2)), TextOf(Argument(args, 3)),
                          Argument(args, 4).DerefMutable());
                    }),
          Method<T>("DropInterface", 0,
                    [](T& r, Args&) {
                      r.DropInterface();
                      return Variant();
                    }),
          PropertyGet<T>("ReportCompName", 0,
                         [](T& r, Args&) { return r.LogOnValue("ReportCompName"); }),
          PropertyGet<T>("ReportConnType", 0,
                         [](T& r, Args&) { return r.LogOnValue("ReportConnType"); }),
          PropertyGet<T>("ReportTimeOut", 0,
                         [](T& r, Args&) { return r.LogOnValue("ReportTimeOut"); }),
          PropertyGet<T>("ReportStructure", 0, [](T& r, Args&) { return r.ReportStructure(); }),
          PropertyGet<T>("ReportPort", 0, [](T& r, Args&) { return r.LogOnValue("ReportPort"); }),
      });
  return table;
}

}  // namespace orvex
