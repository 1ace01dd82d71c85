// The report object end to end: ANA logs on through the controller, the
// real OvSysInfo and the application-server double, asks her logon object
// for its Report and exports reports through small export classes of this
// test, registered under the names module programs and the platform use.
#include "client/data/uReport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/data/uDataRequest.h"
#include "client/data/uVarResult.h"
#include "client/data/uVelmoMessages.h"
#include "client/session/uLogOn.h"
#include "client/session/ufrmLogOn.h"
#include "client/session/velmocli_program.h"
#include "common/uOvWriteToLog.h"
#include "platform/automation/class_registry.h"
#include "platform/data/recordset.h"
#include "platform/data/recordset_persist.h"
#include "platform/data/recordset_xml.h"
#include "platform/main_loop.h"
#include "platform/text.h"
#include "remoting/local_client.h"
#include "sysinfo/protocol/uOvSysInfoStub.h"
#include "tests/client/session/session_fixture.h"
#include "tests/support/appserver/appserver_double.h"
#include "tests/support/stand_in_object.h"
#include "tests/support/sysinfo_daemon.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<Variant>;

// This is the ProgID under which the test's own export class is registered.
constexpr const char* kExportClass = "PruebaReportes.Exportador";

// What one of the test's outside components was asked.
struct ComponentRecord {
  // Counts the instances the registry created for this class.
  int created = 0;
  bool started_with_logon = false;
  // Holds the arguments after the logon object, in the order they were passed.
  std::vector<std::string> startup_texts;  // the arguments after the logon object
  // An empty variant, the default, lets StartUp succeed. A message result makes StartUp refuse.
  Variant startup_answer;                  // what StartUp answers
  // Left empty until XML_Result is called, so "never received data" can be told apart from empty
  // XML.
  std::optional<std::string> xml;
  std::string save_as;
  int executed = 0;
  // A value stays -1 until the two-argument StartUp arrives, and is also -1 if the argument was
  // not a recordset.
  int structure_rows[2] = {-1, -1};  // rows of the two recordsets of the meta-information
};

std::string TextArg(Args& args, size_t i) {
  // By-reference arguments are dereferenced first. Empty or null values read as "".
  const Variant& v = args.at(i).Deref();
  return v.IsEmptyOrNull() ? "" : v.ToText();
}

int Rows(const Variant& value) {
  // Answers -1 when the value holds no recordset, and otherwise the recordset's row count.
  auto rows = std::dynamic_pointer_cast<Recordset>(value.Deref().ToDispatch());
  return rows ? static_cast<int>(rows->RecordCount()) : -1;
}

// An export class, the PDF class or the report meta-information: each keeps
// what it receives in `record`.
ClassInfo RecordingClass(const std::string& prog_id, const std::string& clsid,
                         std::shared_ptr<ComponentRecord> record,
                         std::weak_ptr<IDispatchObject>* logon) {
  ClassInfo info;
  info.prog_id = prog_id;
  info.clsid = clsid;
  info.description = prog_id;
  // Every instance made by the registry shares one record, so created counts instances and the
  // other fields hold what the latest instance was given.
  info.create = [record, logon]() -> DispatchPtr {
    ++record->created;
    return std::make_shared<test::StandInObject>(test::StandInObject::Members{
        {"StartUp",
         [record, logon](Args& args) {
           // A StartUp with exactly two arguments is taken as the meta-information call. Any other
           // count is treated as an export start, with the logon object first.
           if (args.size() == 2) {  // the meta-information: physical reports, sub-reports
             record->structure_rows[0] = Rows(args[0]);
             record->structure_rows[1] = Rows(args[1]);
             return Variant();
           }
           // The logon is reached through a weak pointer owned by the fixture. It compares equal
           // only to the logon that is currently alive.
           record->started_with_logon = args.at(0).Deref().ToDispatch() == logon->lock();
           record->startup_texts.clear();
           for (size_t i = 1; i < args.size(); ++i)
             record->startup_texts.push_back(TextArg(args, i));
           return record->startup_answer;
         }},
        {"XML_Result",
         [record](Args& args) {
           record->xml = TextArg(args, 0);
           return Variant();
         }},
        {"SaveAs_Name",
         [record](Args& args) {
           record->save_as = TextArg(args, 0);
           return Variant();
         }},
        {"Execute",
         [record](Args&) {
           ++record->executed;
           return Variant();
         }},
    });
  };
  return info;
}

// The sample fixture with the tables of the report structure: the physical
// reports and sub-reports of process 10157, served by the report factory's
// class.
appserver::AppServerFixture ReportFixture() {
  // This adds the two structure tables to the logical dictionary. It gives them one physical
  // report, RPT_BALANZA, tied to attribute 10157, and one sub-report for it.
  appserver::FixtureFiles files = appserver::SampleFixtureFiles();
  files["tables/DICTIONARY_GETBUSINESSOBJECTS_LOGICAL.csv"] +=
      "REPORTES_FISICOS,4,,,\nREPORTES_SUBREPORTE,4,,,\n";
  files["tables/REPORTES_FISICOS.csv"] =
      "IdReporte:int,NombreReporte:string,numeroatributo:int\n1,RPT_BALANZA,10157\n";
  files["tables/REPORTES_SUBREPORTE.csv"] =
      "IdReporte:int,IdSubreporte:int,NombreSubreporte:string\n1,1,RPT_BALANZA_DETALLE\n";
  return appserver::LoadFixture(files);
}

class ReportTest : public ::testing::Test {
 protected:
  ReportTest() {
    // All three classes are added to the process-wide registry before any logon, so the report
    // object can create them by ProgID.
    ClassRegistry::Instance().Add(RecordingClass(
        kExportClass, "{5E1A0000-0000-4000-8000-00000000E001}", exporter_, &logon_ref_));
    ClassRegistry::Instance().Add(RecordingClass(
        kTestExportProgId, "{5E1A0000-0000-4000-8000-00000000E002}", pdf_, &logon_ref_));
    ClassRegistry::Instance().Add(RecordingClass(
        kReportMetaInfoProgId, "{5E1A0000-0000-4000-8000-00000000E003}", meta_, &logon_ref_));
  }
  ~ReportTest() override {
    // The logon holds its report and the report its logon, until the
    // logon's DropInterface.
    if (logon_) CallByName(*logon_, "DropInterface", DISPATCH_METHOD);
    // The report is released before the logon.
    report_.reset();
    logon_.reset();
  }

  // ANA on company 01, process 10157, and her logon's Report.
  void LogOnAna() {
    ASSERT_TRUE(daemon_->running());
    // logon_ref_ is set right away so that StartUp can check which logon an export received.
    logon_ = std::dynamic_pointer_cast<TLogOn>(MakeLogOn());
    logon_ref_ = logon_;
    // The error string is passed by reference and receives the failure text, which is shown if the
    // logon fails.
    Variant error{std::string()};
    ASSERT_TRUE(
        CallByName(*logon_, "LogServerUserEx", DISPATCH_METHOD,
                   {Variant("1001"), Variant::I4(0), Variant("ORVEX\\ANA"), Variant("ana2026"),
                    Variant("01"), Variant("Contabilidad"), Variant::I4(4242), Variant::I4(10002),
                    Variant::I4(10157), Variant::ByRef(&error)})
            .ToBool())
        << error.ToText();
    report_ = CallByName(*logon_, "Report", DISPATCH_PROPERTYGET).ToDispatch();
    ASSERT_NE(report_, nullptr);
  }

  Variant Export(const std::string& logical, const std::string& report,
                 const std::string& class_name, Variant& exporter) {
    // The parameters are always "<Parametros/>". The created export component comes back through
    // the by-reference exporter.
    return CallByName(*report_, "Create_VelmoExport", DISPATCH_METHOD,
                      {Variant(logical), Variant(report), Variant(class_name),
                       Variant("<Parametros/>"), Variant::ByRef(&exporter)});
  }
  std::string ReportXml(const std::string& report) const {
    // This is the fixture's own table saved as XML, which the export must receive unchanged.
    return SaveRecordsetXml(*server_.fixture().FindTable(report));
  }
  std::vector<AppServerCall> CallsOf(const std::string& method) const {
    // Keeps the recorded calls for one method in the order they happened.
    std::vector<AppServerCall> found;
    for (const AppServerCall& call : server_.calls()) {
      if (call.method == method) found.push_back(call);
    }
    return found;
  }
  std::string Descriptor() const {
    // This is the active session's client descriptor, which the report factory receives as its
    // first argument.
    DispatchPtr session = CallByName(*logon_, "ActiveSession", DISPATCH_PROPERTYGET).ToDispatch();
    return CallByName(*session, "ClientDescriptor", DISPATCH_PROPERTYGET).ToText();
  }
  fs::path SystemDir() const { return root_ / "opt/Orvex/Velmo1001"; }

  // root_, server_ and daemon_ are references into installation_, which is declared before them
  // and so is built first.
  test::SessionOnDouble installation_{ReportFixture()};
  test::TempRoot& root_ = installation_.root;
  AppServerDouble& server_ = installation_.server;
  std::unique_ptr<test::SysInfoDaemon>& daemon_ = installation_.daemon;
  std::shared_ptr<TLogOn> logon_;
  std::weak_ptr<IDispatchObject> logon_ref_;
  DispatchPtr report_;
  // These records are shared with the registered create functions, so the test sees what each
  // instance received.
  std::shared_ptr<ComponentRecord> exporter_ = std::make_shared<ComponentRecord>();
  std::shared_ptr<ComponentRecord> pdf_ = std::make_shared<ComponentRecord>();
  std::shared_ptr<ComponentRecord> meta_ = std::make_shared<ComponentRecord>();
};

// The result variant's parts a module program reads.
struct Outcome {
  std::unique_ptr<TVarResult> result;
  std::string text;  // ResultText
};
Outcome Read(const Variant& value) {
  Outcome o;
  // result is null when the variant holds no result object. ResultText fills text from the same
  // variant.
  o.result = TVarResult::FromVariant(value);
  ResultText(value, o.text);
  return o;
}

TEST_F(ReportTest, AnExportReceivesTheFactorysXmlThroughTheKeysReportSettings) {
  LogOnAna();
  EXPECT_EQ(CallByName(*report_, "ReportPort", DISPATCH_PROPERTYGET).ToInt32(), server_.port());
  EXPECT_EQ(CallByName(*report_, "ReportCompName", DISPATCH_PROPERTYGET).ToText(), "127.0.0.1");
  EXPECT_EQ(CallByName(*report_, "ReportConnType", DISPATCH_PROPERTYGET).ToInt32(), 2);

  Variant exporter;
  const Variant result = Export("POLIZAS", "RPT_BALANZA", kExportClass, exporter);
  EXPECT_TRUE(result.IsEmpty()) << Read(result).text;
  ASSERT_EQ(exporter.vt(), VT_DISPATCH);
  EXPECT_EQ(exporter_->created, 1);
  EXPECT_TRUE(exporter_->started_with_logon);
  // StartUp receives parameters, logical name and report name in that order, not in the order
  // Create_VelmoExport takes them.
  EXPECT_EQ(exporter_->startup_texts,
            (std::vector<std::string>{"<Parametros/>", "POLIZAS", "RPT_BALANZA"}));
  ASSERT_TRUE(exporter_->xml.has_value());
  EXPECT_EQ(*exporter_->xml, ReportXml("RPT_BALANZA"));

  // The factory was asked once, for this session, report and parameters,
  // on a class the dictionary gives for "XMLReportFactory".
  const std::vector<AppServerCall> asked = CallsOf("GetReportData");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].prog_id, "Velmo_Reports.XMLReportFactory");
  // Only the first five of the six arguments are checked here.
  ASSERT_EQ(asked[0].args.size(), 6u);
  EXPECT_EQ(asked[0].args[0].ToText(), Descriptor());
  EXPECT_EQ(asked[0].args[1].ToText(), "POLIZAS");
  EXPECT_EQ(asked[0].args[2].ToText(), "RPT_BALANZA");
  EXPECT_FALSE(asked[0].args[3].ToBool());
  EXPECT_EQ(asked[0].args[4].ToText(), "<Parametros/>");
  // Without "ReportTest.INI" there is no test export.
  EXPECT_EQ(pdf_->created, 0);
  // No test export was created, and no ReportTest folder was made.
  EXPECT_FALSE(fs::exists(SystemDir() / "ReportTest"));
}

struct RefusalCase {
  const char* what;
  const char* logical;
  const char* report;
  const char* class_name;
  int32_t code;           // the message-table code of the refusal
  const char* parameter;  // its parameter
  bool factory_asked;     // whether the fetch had started
};

TEST_F(ReportTest, RefusedRequestsAnswerTheMessageTableResult) {
  LogOnAna();
  // Names made only of spaces count as blank and are refused before any fetch. An unknown class is
  // found only after the factory has already been asked.
  const RefusalCase cases[] = {
      {"componente lógico en blanco", "  ", "RPT_BALANZA", kExportClass, 1000,
       "Nombre de componente lógico inválido", false},
      {"reporte físico en blanco", "POLIZAS", " ", kExportClass, 1000,
       "Nombre de reporte físico inválido", false},
      {"clase en blanco", "POLIZAS", "RPT_BALANZA", "", 1000, "ClassName inválida", false},
      {"clase desconocida", "POLIZAS", "RPT_BALANZA", "NoExiste.Exportador", 1594,
       "NoExiste.Exportador", true},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    server_.ClearCalls();
    // exporter starts non-empty, which shows that a refusal empties it.
    Variant exporter = Variant("antes");
    const Outcome o = Read(Export(c.logical, c.report, c.class_name, exporter));
    ASSERT_NE(o.result, nullptr);
    // The wrapper code is 1000 in every case. The specific refusal code appears only in the text.
    EXPECT_EQ(o.result->ErrorCode, 1000);
    EXPECT_EQ(o.result->Component, "Report");
    EXPECT_EQ(o.result->Method, "Create_VelmoExport");
    // The refusal's own text, from the message table, is what the result tells.
    EXPECT_NE(o.text.find(VelmoMessageText(kNoKey, c.code, c.parameter)), std::string::npos)
        << o.text;
    EXPECT_TRUE(exporter.IsEmpty());
    EXPECT_EQ(CallsOf("GetReportData").size(), c.factory_asked ? 1u : 0u);
  }
  // None of the refusals created the test's export class.
  EXPECT_EQ(exporter_->created, 0);
}

TEST_F(ReportTest, AnExportClassThatRefusesToStartGivesItsOwnText) {
  LogOnAna();
  // StartUp answers a message result, and its text must reach the caller inside the export's own
  // result.
  exporter_->startup_answer = server_.MessageResult(2007, "StartUp", {"RPT_BALANZA"});
  Variant exporter;
  const Outcome o = Read(Export("POLIZAS", "RPT_BALANZA", kExportClass, exporter));
  ASSERT_NE(o.result, nullptr);
  EXPECT_EQ(o.result->ErrorCode, 1000);
  EXPECT_NE(o.text.find("No existe el componente lógico RPT_BALANZA"), std::string::npos) << o.text;
  // The caller keeps the component it received, without data.
  EXPECT_EQ(exporter.vt(), VT_DISPATCH);
  EXPECT_FALSE(exporter_->xml.has_value());
}

struct FactoryFailure {
  const char* what;
  const char* report;
  std::function<void(AppServerDouble&)> arrange;
  const char* text;  // what the export's result must tell
};

TEST_F(ReportTest, AFailingFactoryGivesTheFetchsResult) {
  LogOnAna();
  const FactoryFailure cases[] = {
      {"reporte desconocido", "RPT_NOEXISTE", [](AppServerDouble&) {},
       "No existe el componente lógico RPT_NOEXISTE"},
      {"resultado de error", "RPT_BALANZA",
       [](AppServerDouble& s) {
         s.FailNext("GetReportData", s.MessageResult(2004, "GetReportData", {"S-1"}));
       },
       "La sesión S-1 no existe o ya terminó"},
      {"error de automatización", "RPT_BALANZA",
       [](AppServerDouble& s) { s.FailNext("GetReportData", "La fábrica de reportes falló"); },
       "La fábrica de reportes falló"},
      {"conexión perdida", "RPT_BALANZA", [](AppServerDouble& s) { s.DropNext("GetReportData"); },
       ""},
  };
  for (const FactoryFailure& c : cases) {
    SCOPED_TRACE(c.what);
    // The record is cleared before each case so the xml check applies to this case alone.
    exporter_->xml.reset();
    c.arrange(server_);
    Variant exporter;
    const Outcome o = Read(Export("POLIZAS", c.report, kExportClass, exporter));
    ASSERT_NE(o.result, nullptr);
    EXPECT_EQ(o.result->ErrorCode, 1000);
    EXPECT_EQ(o.result->Component, "Report");
    EXPECT_NE(o.text.find(c.text), std::string::npos) << o.text;
    // The component was already created before the fetch failed, and the caller keeps it.
    EXPECT_EQ(exporter.vt(), VT_DISPATCH);
    EXPECT_FALSE(exporter_->xml.has_value());
  }
}

struct TestExportCase {
  const char* what;
  const char* ini_name;  // the file in the data folder
  const char* logical;
  const char* file;  // the PDF file named in the key's ReportTest folder
};

TEST_F(ReportTest, TheTestExportRunsWhenReportTestIniExistsAndStaysInItsFolder) {
  LogOnAna();
  // The INI name matches regardless of case. In the third case the slashes in "../../x" become
  // dashes, so "Export_01_" + "..-..-x" + "RPT_BALANZA" + ".pdf" stays inside ReportTest.
  const TestExportCase cases[] = {
      {"el archivo como se nombra", "ReportTest.INI", "POLIZAS",
       "Export_01_POLIZASRPT_BALANZA.pdf"},
      {"otras mayúsculas", "reporttest.ini", "POLIZAS", "Export_01_POLIZASRPT_BALANZA.pdf"},
      {"un nombre con barras", "ReportTest.INI", "../../x", "Export_01_..-..-xRPT_BALANZA.pdf"},
  };
  for (const TestExportCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The INI goes in the data folder under root_, not in the installation folder.
    const fs::path ini = root_ / "var/lib/Orvex" / c.ini_name;
    test::WriteFile(ini, "[Reportes]\n");
    *pdf_ = ComponentRecord();
    Variant exporter;
    const Variant result = Export(c.logical, "RPT_BALANZA", kExportClass, exporter);
    // The INI is removed at once, so the next case runs only with its own name present.
    fs::remove(ini);
    EXPECT_TRUE(result.IsEmpty()) << Read(result).text;
    EXPECT_EQ(pdf_->created, 1);
    EXPECT_TRUE(pdf_->started_with_logon);
    EXPECT_EQ(pdf_->startup_texts,
              (std::vector<std::string>{"<Parametros/>", c.logical, "RPT_BALANZA"}));
    EXPECT_EQ(pdf_->xml.value_or(""), ReportXml("RPT_BALANZA"));
    EXPECT_EQ(pdf_->save_as, (SystemDir() / "ReportTest" / c.file).string());
    EXPECT_EQ(pdf_->executed, 1);
    EXPECT_TRUE(fs::is_directory(SystemDir() / "ReportTest"));
    // The caller's export has its data too.
    EXPECT_EQ(exporter_->xml.value_or(""), ReportXml("RPT_BALANZA"));
  }
}

TEST_F(ReportTest, ReportStructureIsBuiltOnceFromThePhysicalReportsAndSubReports) {
  LogOnAna();
  server_.ClearCalls();
  // The second read must return the same object, built by a single meta-information instance.
  const Variant first = CallByName(*report_, "ReportStructure", DISPATCH_PROPERTYGET);
  const Variant second = CallByName(*report_, "ReportStructure", DISPATCH_PROPERTYGET);
  ASSERT_EQ(first.vt(), VT_DISPATCH);
  EXPECT_EQ(first.ToDispatch(), second.ToDispatch());
  EXPECT_EQ(meta_->created, 1);
  // Each of the two StartUp recordsets holds the single fixture row.
  EXPECT_EQ(meta_->structure_rows[0], 1);
  EXPECT_EQ(meta_->structure_rows[1], 1);

  // Two requests, one per table, for this process, with the session's descriptor.
  const std::vector<AppServerCall> reads = CallsOf("GetData");
  // One GetData is sent per table, physical reports first, each filtered on numeroatributo = 10157
  // with AND.
  ASSERT_EQ(reads.size(), 2u);
  const char* components[] = {"REPORTES_FISICOS", "REPORTES_SUBREPORTE"};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(reads[i].args[0].ToText(), Descriptor());
    TXMLGetData request;
    request.Load(reads[i].args[1].ToText());
    EXPECT_EQ(request.LogicalComponentName(), components[i]);
    const std::string xml = reads[i].args[1].ToText();
    EXPECT_NE(xml.find("Field=\"numeroatributo\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("Value=\"10157\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("LogicalOperator=\"AND\""), std::string::npos) << xml;
  }
  // DropInterface forgets the report object's logon and its structure.
  CallByName(*report_, "DropInterface", DISPATCH_METHOD);
  // After DropInterface the property no longer answers and throws instead.
  EXPECT_THROW(CallByName(*report_, "ReportStructure", DISPATCH_PROPERTYGET), AutomationError);
}

TEST_F(ReportTest, ASlowFactoryDoesNotStopOtherCallsWhileTheExportWaits) {
  LogOnAna();
  // The observer's task is posted to this thread's loop. It can run only if that loop is pumped
  // while the export waits on the factory.
  MainLoop& loop = ThisThreadLoop();
  const int32_t port = server_.port();
  // The factory would answer after ten minutes; the calls below must be
  // answered long before that, and then end it by stopping the server.
  server_.DelayNext("GetReportData", 600000);
  std::string key_seen;
  int32_t port_seen = 0;
  Variant second_export;
  bool answered = false;
  server_.SetCallObserver([&](const AppServerCall& call) {
    // Only the factory call triggers the task. Other calls pass through unchanged.
    if (call.method != "GetReportData") return;
    loop.Post([&] {
      key_seen = CallByName(*logon_, "HLNumber", DISPATCH_PROPERTYGET).ToText();
      port_seen = CallByName(*report_, "ReportPort", DISPATCH_PROPERTYGET).ToInt32();
      Variant other;
      second_export = Export("POLIZAS", "RPT_BALANZA", kExportClass, other);
      answered = true;
      // Stopping the server ends the waiting export with a lost connection.
      server_.Stop();
    });
  });
  Variant exporter;
  const Outcome o = Read(Export("POLIZAS", "RPT_BALANZA", kExportClass, exporter));
  // The observer is cleared before the locals it captured go out of scope.
  server_.SetCallObserver(nullptr);
  EXPECT_TRUE(answered);
  EXPECT_EQ(key_seen, "1001");
  EXPECT_EQ(port_seen, port);
  // One export at a time: the one asked meanwhile was refused.
  EXPECT_NE(Read(second_export).text.find("Ya hay una exportación de reporte en curso"),
            std::string::npos);
  // The waiting export ended with the lost connection, without data.
  ASSERT_NE(o.result, nullptr);
  EXPECT_EQ(o.result->ErrorCode, 1000);
  EXPECT_FALSE(exporter_->xml.has_value());
}

}  // namespace
}  // namespace orvex
