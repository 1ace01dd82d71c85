// TReport ("VelmoCli.Report", IReport): how a module program prints or
// exports a report. Create_VelmoExport checks the request, starts the data
// fetch (uGetDataThread.h) from the report factory of the application
// server, creates the export component the caller names (an outside class,
// by ProgID), starts it with the logon object, waits for the fetch and
// hands the component the report XML. With the file "ReportTest.INI" in
// the machine-wide data folder it also exports the report to a PDF file
// through "Ov_AcrobatPDF.AcrobatPDF", in the key's "ReportTest" folder.
// ReportStructure is the outside report meta-information component
// ("VelmoReportesMetaInfo.reports") filled once with the physical reports
// and sub-reports of the logon's process.
//
// The logon object (ILogOn) is reached late-bound, by member name.
//
// Errors: every failure of Create_VelmoExport comes back as its result
// variant (uVarResult.h), never raised; the other members raise (COM
// errors): a report object that was not started answers "La interface de
// Reportes no fue inicializada (Rep002)".
//
// Thread rule: the program's main loop. Create_VelmoExport waits for its
// fetch serving the loop, so other calls (of this object too) can run
// meanwhile; a second export asked while one waits is refused.
#pragma once

#include <memory>
#include <string>

#include "platform/automation/dispatch_object.h"

namespace orvex {

class TGetDataThread;

inline constexpr const char* kReportMetaInfoProgId = "VelmoReportesMetaInfo.reports";
inline constexpr const char* kTestExportProgId = "Ov_AcrobatPDF.AcrobatPDF";
// The file whose presence in the data folder turns the test export on.
inline constexpr const char* kReportTestFile = "ReportTest.INI";

class TReport : public AutomationObject {
 public:
  TReport();
  ~TReport() override;
  std::string ClassName() const override { return "TReport"; }

  // Keeps the logon object; false (logged Rep001) when it cannot.
  bool StartUp(DispatchPtr logon);
  // Builds the export of report `fisical_name` of logical component
  // `logical_name` through class `class_name`; `export_object` gets the
  // component once created (and keeps it on a later failure). Empty on
  // success, else a result variant; never raises.
  Variant Create_VelmoExport(const std::string& logical_name, const std::string& fisical_name,
                             const std::string& class_name, const std::string& xml_params,
                             Variant& export_object);
  // Releases the logon object and forgets the report structure.
  void DropInterface();
  // The report meta-information component, built on the first request.
  Variant ReportStructure();
  // The logon object's member `name` (ReportCompName, ReportConnType,
  // ReportTimeOut, ReportPort).
  Variant LogOnValue(const char* name);

 protected:
  const MemberTable& Members() const override;

 private:
  Variant Export(const DispatchPtr& logon, const std::string& logical_name,
                 const std::string& fisical_name, const std::string& class_name,
                 const std::string& xml_params, Variant& export_object);
  void StartFetch(IDispatchObject& logon, const std::string& logical_name,
                  const std::string& fisical_name, const std::string& xml_params);
  void RunTestExport(const DispatchPtr& logon, const std::string& logical_name,
                     const std::string& fisical_name, const std::string& xml_params,
                     const std::string& xml);
  Variant BuildReportStructure(IDispatchObject& logon);
  IDispatchObject& LogOn();

  DispatchPtr logon_;
  Variant report_structure_;
  std::unique_ptr<TGetDataThread> fetcher_;
  bool exporting_ = false;
};

}  // namespace orvex
