#include "client/data/velmocli_library.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <stdexcept>

#include "platform/automation/class_registry.h"

namespace orvex {
namespace {

// The boundary as published to module programs, written out by hand: every
// enumeration with its values, every interface with its members in slot
// order (name, dispatch ID, kind, number of arguments, by-reference flag of
// each argument).
constexpr const char* kPublished = R"(
enum LogStateEnum {B5F86F13-609D-11D3-8B43-0060672DAAA7} lsOk=0 lsHLSUnavailable=1 lsBusy=2 lsHLSBroken=8 lsHLSVersionMisMatch=10 lsCanceledByUser=12 lsConnected=13 lsAppAccessDenied=14
enum LogTypeEnum {B5F86F14-609D-11D3-8B43-0060672DAAA7} ltAsk=0 ltAskNT=1 ltDontAsk=2 ltDontAskNT=3
enum LogModeEnum {B5F86F15-609D-11D3-8B43-0060672DAAA7} lmLogOn=0 lmLogOff=1
enum CompModeEnum {99D4472F-C5FF-47A8-A409-AE71D35B88C1} cmRead=0 cmWrite=1 cmLookUp=2 cmProcess=3
enum AppSplashEnum {94602057-F02D-4EC1-8713-C887A61C95DF} asShow=0 asHide=1
enum LogUserMode {B9F97321-CECB-49BF-966B-B81FDBAEBCA9} umVelmoUser=0 umDomainAdmin=1 umVelmoAdmin=2
enum SystemModeEnum {EAC6801F-A42F-409A-ADBA-2098FC2203F3} smVelmoDravo=1 smVelmoASP=2
interface IClientSession {B5F86F03-609D-11D3-8B43-0060672DAAA7} hidden "Velmo - Interface Empresa"
  StartUp 6 method 7 0000000
  GetModules 3 method 2 01
  GetMenuItems 4 method 3 001
  SearchMenuItems 12 method 4 0001
  ValidateAction 5 method 1 0
  AddAppInfo 7 method 4 0000
  RemoveAppInfo 8 method 1 0
  ValidateApp 10 method 6 111111
  RefreshAccessibility 11 method 0 -
  GetHelpFileName 18 method 2 00
  LogProcess 19 method 2 00
  ProcessInterfaceOf 20 method 2 00
  LogoffProcess 23 method 1 1
  GetDelphiMask 22 method 4 0111
  DropInterface 24 method 0 -
  CompanyID 9 propget 0 -
  Name 1 propget 0 -
  ClientDescriptor 88 propget 0 -
  CompanyDir 2 propget 0 -
  SessionDir 17 propget 0 -
  Modules 14 propget 0 -
  AppList 15 propget 0 -
  UserConnector 16 propget 0 -
  RefCount 13 propget 0 -
  LoggedProcesses 21 propget 0 -
  OLAPServerName 25 propget 0 -
  OLAPDatabaseName 26 propget 0 -
  SystemMode 201 propget 0 -
interface IUser {B5F86F07-609D-11D3-8B43-0060672DAAA7} hidden "Velmo - Interface Usuario"
  StartUp 5 method 6 000001
  LogCompany 11 method 2 01
  CompanyInterfaceof 14 method 1 0
  GetCompanyInfo 9 method 1 0
  LogOffCompany 12 method 1 1
  ChangePassword 2 method 2 00
  ValidatePassword 10 method 1 0
  LogAdministrator 20 method 1 1
  LogOffAdministrator 21 method 1 1
  ReConnect 22 method 0 -
  DropInterface 24 method 0 -
  Name 1 propget 0 -
  UserID 6 propget 0 -
  CompaniesList 13 propget 0 -
  FullName 8 propget 0 -
  IsVelmoUser 23 propget 0 -
  LoggedCompanies 4 propget 0 -
  RefCount 7 propget 0 -
  Companies_RS 3 propget 0 -
  KeyInfo 17 propget 0 -
  SessionID 15 propget 0 -
  LogOnID 18 propget 0 -
  QueryType 19 propget 0 -
  Domain 16 propget 0 -
  ServerUserName 25 propget 0 -
  Password 201 propget 0 -
interface ILogOn {B5F86F0D-609D-11D3-8B43-0060672DAAA7} visible "Velmo - Interface Logueo"
  LogServerUser 1 method 8 00000000
  LogServerUserEx 13 method 10 0000000001
  LogServerDomainAdmin 2 method 7 0000000
  LogServerDomainAdminEx 31 method 9 000000001
  LogServerVelmoAdmin 49 method 7 0000000
  LogServerVelmoAdminEx 56 method 9 000000001
  LogWebUser 28 method 5 00001
  LogWebCompany 29 method 2 01
  LogWebApp 30 method 3 001
  ValidateApp 21 method 4 0011
  ChangeCompany 18 method 2 01
  CheckState 19 method 0 -
  NotifyConnectionError 36 method 0 -
  DropInterface 4 method 0 -
  WriteToLog 24 method 1 0
  SendStatus 23 method 1 0
  ClassGUIDFromLogicalCName 12 method 2 00
  ProgIDFromClassGUID 14 method 1 0
  ApplicationSplash 48 method 1 0
  GetMinSupportedVersion 59 method 1 0
  CheckPlatformVersion 60 method 0 -
  GetData 52 method 2 01
  Apply 53 method 4 0001
  GetDataPageEx 202 method 6 011000
  GetDataPageXML 203 method 2 11
  HLNumber 9 propget 0 -
  HLMachine 20 propget 0 -
  SystemDir 11 propget 0 -
  WorkingDir 27 propget 0 -
  ServerConnectionType 3 propget 0 -
  ServerTimeOut 10 propget 0 -
  AppHandle 16 propget 0 -
  AppTitle 17 propget 0 -
  ModuleNumber 33 propget 0 -
  ProcessNumber 34 propget 0 -
  Opciones 22 propget 0 -
  LogState 6 propget 0 -
  RefCount 15 propget 0 -
  ActiveUser 7 propget 0 -
  Mask 5 propget 0 -
  AdditionalFields_RS 25 propget 0 -
  Audit 32 propget 0 -
  Assistant 26 propget 0 -
  DataCompName 37 propget 0 -
  DataConnType 40 propget 0 -
  DataTimeOut 41 propget 0 -
  LookUpCompName 38 propget 0 -
  LookUpConnType 42 propget 0 -
  LookUpTimeOut 43 propget 0 -
  ReportCompName 39 propget 0 -
  ReportConnType 44 propget 0 -
  ReportTimeOut 45 propget 0 -
  Report 46 propget 0 -
  HelpID 50 propget 0 -
  HelpFile 51 propget 0 -
  ActiveProcess 54 propget 0 -
  ProcessMetaInfo 55 propget 0 -
  Files 57 propget 0 -
  SystemVersion 58 propget 0 -
  Servers 61 propget 0 -
  KeyFields_rs 63 propget 1 0
  ClientConfig 201 propget 0 -
  Execute 204 method 3 001
  SystemMode 205 propget 0 -
  ActiveSession 206 propget 0 -
  ValidateAppEx 208 method 4 0000
  ProductInfo 209 propget 0 -
  FindUser 210 method 3 000
  DataPort 211 propget 0 -
  LookUpPort 212 propget 0 -
  ReportPort 213 propget 0 -
interface IApplicationNotifier {23254DA6-FC29-4B02-83BA-260AD7228B3D} visible "Dravo 2000 - Interfaz Notificador"
  SendNotification 1 method 3 000
  BroadcastNotification 2 method 2 00
interface ILogonAdmin {60288B77-60BE-11D3-8B43-0060672DAAA7} hidden ""
  OpenSvrSession 6 method 2 01
  CloseSvrSession 7 method 0 -
  LogUser 1 method 5 00001
  LoggedUsers 3 method 0 -
  LogOffUser 2 method 2 11
  AddClient 4 method 1 0
  DeleteClient 5 method 1 0
  LogOnItems 14 method 1 0
  CloseApps 15 method 0 -
  KillLogon 16 method 1 0
  RefreshTabSheet 13 method 0 -
  ClassGUIDFromLogicalCName 17 method 2 00
  ProgIDFromClassGUID 18 method 1 0
  ShowConfiguration 19 method 0 -
  RefreshSystemInfo 23 method 0 -
  ReconnectLogons 24 method 0 -
  DropInterface 26 method 0 -
  CheckPlatformVersion 8 method 0 -
  ShowSplash 27 method 0 -
  HideSplash 28 method 0 -
  Mask 9 propget 0 -
  LogOnCount 12 propget 0 -
  Audit 10 propget 0 -
  AdditionalFields_RS 11 propget 0 -
  GeneralAdministrator 21 propget 0 -
  ProcessMetaInfo_RS 20 propget 0 -
  DictionaryClient 22 propget 0 -
  RefCount 25 propget 0 -
  SplashOpen 29 propget 0 -
  LaunchManualUpdate 202 method 0 -
  UpdateExpressVersionChecked 203 propget 0 -
  UpdateExpressVersionChecked 203 propput 1 0
interface IAdmin {60288B79-60BE-11D3-8B43-0060672DAAA7} hidden ""
  WriteToLog 6 method 1 0
  StateOfHL 7 method 1 1
  AssignSystemDir 8 method 1 0
  CheckMsgs 11 method 0 -
  NotifyConnectionError 16 method 0 -
  SvrSession 1 propget 0 -
  HLNumber 4 propget 0 -
  HLMachine 5 propget 0 -
  DataCompName 14 propget 0 -
  DataConnType 18 propget 0 -
  DataTimeOut 19 propget 0 -
  LookUpCompName 15 propget 0 -
  LookUpConnType 20 propget 0 -
  LookUpTimeOut 21 propget 0 -
  ReportCompName 17 propget 0 -
  ReportConnType 22 propget 0 -
  ReportTimeOut 23 propget 0 -
  SystemDir 3 propget 0 -
  WorkingDir 12 propget 0 -
  ServerConnectionType 2 propget 0 -
  ServerTimeOut 13 propget 0 -
  InstalledModules 9 propget 0 -
  Enabled 10 propget 0 -
  SystemVersion 24 propget 0 -
  ClientConfig 201 propget 0 -
  SystemMode 202 propget 0 -
  ProductInfo 206 propget 0 -
  DataPort 203 propget 0 -
  LookUpPort 204 propget 0 -
  ReportPort 205 propget 0 -
interface IAudit {9A6CD201-CE82-11D3-81D3-008048FBDAE8} hidden "Velmo - Interface Auditoría"
  AuditTechnicalEvent 1 propget 0 -
  AuditLogicalEvent 2 propget 0 -
  AuditSecurityEvent 3 propget 0 -
  RefCount 4 propget 0 -
interface IAssistant {AFF230FB-9BA0-46F4-A4DB-A9476B61151E} visible "Velmo - Interface Asistente"
  StartUp 7 method 1 0
  MessageBox 1 method 4 0000
  QuestionBox 2 method 2 00
  WarningBox 3 method 2 00
  InformationBox 4 method 2 00
  MessageDetailedBox 8 method 6 000000
  PlayAgent 5 method 2 00
  ReleaseAgent 6 method 0 -
  GetDetailedMsg 9 method 2 00
  DropInterface 10 method 0 -
interface IReport {0CB7374E-3AA6-4821-B595-94D5FF8E0A30} visible "Velmo - Interface Reporte"
  StartUp 1 method 1 0
  Create_VelmoExport 2 method 5 00001
  DropInterface 10 method 0 -
  ReportCompName 6 propget 0 -
  ReportConnType 7 propget 0 -
  ReportTimeOut 8 propget 0 -
  ReportStructure 201 propget 0 -
  ReportPort 202 propget 0 -
interface IProcessMetaInfo {74B98A31-3AA2-4154-B08A-CA0FCE465EF2} visible "Velmo - Interface MetaInfo de Proceso"
  StartUp 7 method 3 000
  DropInterface 15 method 0 -
  Title 1 propget 0 -
  IsHTML 2 propget 0 -
  ExeName 3 propget 0 -
  HelpFileName 4 propget 0 -
  FinderName 5 propget 0 -
  CompanyConnector 8 propget 0 -
  ModuleNumber 9 propget 0 -
  ProcessNumber 10 propget 0 -
  RefCount 11 propget 0 -
  BriefcaseModelSupported 12 propget 0 -
  HelpContextID 13 propget 0 -
  FieldsInfo_rs 16 propget 0 -
  ToolbarMenu_rs 17 propget 0 -
  AsociatedProcesses_rs 18 propget 0 -
  LogicalComponents_rs 19 propget 0 -
  MasterLogicalComponent 14 propget 0 -
  LookupServers 6 propget 0 -
interface ILogicalComponent {317C1459-05B2-434B-96BE-426AD764286F} visible "Velmo - Interface Componente Lógico"
  StartUp 7 method 2 00
  DropInterface 8 method 0 -
  LogicalComponentName 1 propget 0 -
  LookUpClassGuid 2 propget 0 -
  LookUpProgId 3 propget 0 -
  ReadClassGuid 4 propget 0 -
  ReadProgId 5 propget 0 -
  WriteClassGuid 6 propget 0 -
  WriteProgId 9 propget 0 -
interface IActiveProcess {A9EC7729-1E0A-441C-B91C-427A9E744DD0} visible "Velmo - Interface Proceso Activo"
  StartUp 5 method 1 0
  AnalyzeResult 2 method 1 0
  DropInterface 1 method 0 -
  CloseConnection 202 method 0 -
  ReadServer 3 propget 0 -
  ReadServerEx 201 propget 1 0
  WriteServer 4 propget 0 -
  ApplyCoordinatorServer 203 propget 0 -
  ProcessServer 204 propget 0 -
  ProcessServerEx 205 propget 1 0
interface IDictionaryClient {026C6723-753F-4027-BD7F-5C20F84AD951} visible "Velmo - Interface Diccionario Cliente"
  StartUp 4 method 1 0
  ClearCache 1 method 0 -
  ClassGUIDFromLogicalCName 16 method 2 00
  ProgIDFromClassGUID 17 method 1 0
  RefreshSystemInfo 19 method 0 -
  DBTypeOfLogicalCName 205 method 1 0
  DropInterface 11 method 0 -
  ToolbarActions_rs 2 propget 1 0
  ToolbarMenu_rs 3 propget 1 0
  KeyInfo 5 propget 0 -
  AsociatedProcesses_rs 6 propget 1 0
  AdditionalFields_RS 14 propget 0 -
  ProcessMetaInfo_RS 18 propget 0 -
  AllMasks_rs 20 propget 0 -
  CompanyConfig_rs 21 propget 0 -
  Datasets_rs 15 propget 1 0
  Fields_rs 22 propget 1 0
  LookupDatasets_rs 23 propget 0 -
  Files_rs 24 propget 0 -
  Servers_rs 25 propget 0 -
  GUIDs_rs 26 propget 0 -
  LCNs_rs 27 propget 0 -
  KeyFields_rs 7 propget 1 0
  UpdateSources_rs 203 propget 0 -
  LookupServers 204 propget 0 -
interface ILookupServer {3369B258-3E4B-45CF-A2C9-39960FB7905B} visible "Velmo - Interface Servidor Lookup"
  StartUp 4 method 2 00
  GetData 1 method 1 1
  Refresh 2 method 0 -
  DropInterface 5 method 0 -
  HasChangedSinceLastCall 203 method 0 -
  LogicalComponentName 3 propget 0 -
  Filter 201 propget 0 -
  ActionFilter 202 propget 0 -
  ActionFilter 202 propput 1 0
interface ILookupServers {564DDAB4-44FD-454A-8F8C-D8587CD70E6A} visible "Velmo - Interface Colección Servidores Lookup"
  StartUp 2 method 1 0
  Add 3 method 1 0
  Delete 4 method 1 0
  Items 6 method 1 0
  Refresh 1 method 0 -
  DropInterface 8 method 0 -
  Owner 7 propget 0 -
  Count 5 propget 0 -
)";

std::string Render(const TypeLibraryDescription& library) {
  std::ostringstream out;
  for (const EnumerationDescription& e : library.enumerations) {
    out << "enum " << e.name << " " << e.id;
    for (const auto& [name, value] : e.values) out << " " << name << "=" << value;
    out << "\n";
  }
  for (const InterfaceDescription& i : library.interfaces) {
    out << "interface " << i.name << " " << i.id << " " << (i.hidden ? "hidden" : "visible") << " \"" << i.help
        << "\"\n";
    for (const MemberDescription& m : i.members) {
      std::string flags;
      for (const ArgumentDescription& a : m.arguments) flags += a.by_ref ? '1' : '0';
      out << "  " << m.name << " " << m.dispid << " " << MemberKindName(m.kind) << " " << m.arguments.size() << " "
          << (flags.empty() ? "-" : flags) << "\n";
    }
  }
  return out.str();
}

TEST(VelmoCliLibrary, DeclaresExactlyThePublishedBoundary) {
  const TypeLibraryDescription& library = VelmoCliTypeLibrary();
  EXPECT_EQ(Render(library), std::string(kPublished).substr(1));
  EXPECT_EQ(library.attributes.id, "{7BCEBFD0-5FED-11D3-8B43-0060672DAAA7}");
  EXPECT_EQ(library.attributes.name, "VelmoCli");
  EXPECT_EQ(library.attributes.description, "Velmo - Controlador de Aplicaciones");
  EXPECT_EQ(library.attributes.major, 1);
  EXPECT_EQ(library.attributes.minor, 0);
  EXPECT_EQ(library.attributes.locale, 0x409u);
  ASSERT_EQ(library.records.size(), 1u);
  const RecordDescription& info = library.records[0];
  EXPECT_EQ(info.name, "TProductInfo");
  EXPECT_EQ(info.id, "{92EC3C55-E957-40A9-B284-CED6F9929DDA}");
  ASSERT_EQ(info.fields.size(), 3u);
  EXPECT_EQ(info.fields[0].name, "SystemType");
  EXPECT_EQ(info.fields[1].name, "CountryCode");
  EXPECT_EQ(info.fields[2].name, "Category");
}

TEST(VelmoCliLibrary, EveryTypeNamedByAMemberIsBasicOrDeclared) {
  const TypeLibraryDescription& library = VelmoCliTypeLibrary();
  std::set<std::string> known{"text", "variant", "Boolean", "int32", "uint64", "IDispatch"};
  for (const auto& e : library.enumerations) known.insert(e.name);
  for (const auto& r : library.records) known.insert(r.name);
  for (const auto& i : library.interfaces) known.insert(i.name);
  for (const auto& i : library.interfaces) {
    for (const auto& m : i.members) {
      if (!m.result.empty()) {
        EXPECT_TRUE(known.count(m.result)) << i.name << "." << m.name << ": " << m.result;
      }
      for (const auto& a : m.arguments) EXPECT_TRUE(known.count(a.type)) << i.name << "." << m.name << ": " << a.type;
    }
  }
}

TEST(VelmoCliLibrary, TheDescriptionFileReadsBackToTheSameLibrary) {
  const TypeLibraryDescription& library = VelmoCliTypeLibrary();
  TypeLibraryDescription back = ParseTypeLibraryDescription(TypeLibraryToJson(library));
  EXPECT_EQ(Render(back), Render(library));
  EXPECT_EQ(back.attributes.id, library.attributes.id);
  EXPECT_EQ(back.attributes.locale, library.attributes.locale);
  ASSERT_EQ(back.records.size(), 1u);
  EXPECT_EQ(back.records[0].fields.size(), 3u);
  // Argument names and types travel too, not only their count.
  const MemberDescription* logon = back.FindInterface("ILogOn")->Find("LogServerUserEx", MemberKind::kMethod);
  ASSERT_NE(logon, nullptr);
  EXPECT_EQ(logon->arguments[1].name, "UserType");
  EXPECT_EQ(logon->arguments[1].type, "LogTypeEnum");
  EXPECT_EQ(logon->arguments[9].type, "text");
  EXPECT_TRUE(logon->arguments[9].by_ref);
  EXPECT_EQ(logon->result, "Boolean");
}

TEST(VelmoCliLibrary, TheTwelveClassesAndTheirInterfaces) {
  const auto& classes = VelmoCliClasses();
  ASSERT_EQ(classes.size(), 12u);
  std::set<std::string> ids;
  for (const VelmoCliClass& c : classes) {
    EXPECT_TRUE(IsBracedGuid(c.clsid)) << c.coclass;
    ids.insert(c.clsid);
    EXPECT_NO_THROW(VelmoCliInterface(c.interface_name)) << c.coclass;
  }
  EXPECT_EQ(ids.size(), 12u);
  EXPECT_EQ(classes[0].ProgId(), "VelmoCli.LogOn");
  EXPECT_EQ(classes[0].clsid, "{B5F86F1A-609D-11D3-8B43-0060672DAAA7}");
  // The key session's interfaces have no class of their own.
  for (const VelmoCliClass& c : classes) {
    EXPECT_NE(c.interface_name, "ILogonAdmin");
    EXPECT_NE(c.interface_name, "IAdmin");
  }
}

TEST(VelmoCliLibrary, AClassStillToBeBuiltAnswersNotImplementedForEveryMember) {
  ClassRegistry::Instance().Clear();
  for (ClassInfo& info : VelmoCliClassInfos()) ClassRegistry::Instance().Add(std::move(info));
  for (const VelmoCliClass& c : VelmoCliClasses()) {
    DispatchPtr object = ClassRegistry::Instance().Create(c.ProgId(), /*from_outside=*/true);
    ASSERT_NE(object, nullptr) << c.ProgId();
    const auto& published = VelmoCliInterface(c.interface_name);
    auto* automation = dynamic_cast<AutomationObject*>(object.get());
    ASSERT_NE(automation, nullptr);
    EXPECT_TRUE(CompareMembers(published, automation->DeclaredMembers()).empty()) << c.coclass;
  }
  DispatchPtr logon = ClassRegistry::Instance().Create("VelmoCli.LogOn");
  try {
    CallByName(*logon, "CheckState", DISPATCH_METHOD);
    ADD_FAILURE() << "no error";
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.code(), kHrNotImplemented);
    EXPECT_STREQ(e.what(), "TLogOn.CheckState no implementado aún");
  }
  ClassRegistry::Instance().Clear();
}

class TCountingAudit : public AutomationObject {
 public:
  std::string ClassName() const override { return "TAudit"; }

 protected:
  const MemberTable& Members() const override {
    static const MemberTable table = VelmoCliMembers(
        "IAudit", "TAudit",
        {PropertyGet<TCountingAudit>("RefCount", 0, [](TCountingAudit&, std::vector<Variant>&) { return Variant(int32_t{7}); })});
    return table;
  }
};

TEST(VelmoCliLibrary, ABuiltMemberKeepsThePublishedIdAndTheRestStayUnbuilt) {
  const InterfaceDescription& audit = VelmoCliInterface("IAudit");
  TCountingAudit object;
  const MemberTable& table = object.DeclaredMembers();
  EXPECT_TRUE(CompareMembers(audit, table).empty());
  // Declared with dispatch ID 0 here; the published 4 wins.
  EXPECT_EQ(table.IdOf("RefCount"), 4);
  EXPECT_EQ(CallByName(object, "RefCount", DISPATCH_PROPERTYGET).ToInt32(), 7);
  try {
    CallByName(object, "AuditLogicalEvent", DISPATCH_PROPERTYGET);
    ADD_FAILURE() << "no error";
  } catch (const AutomationError& e) {
    EXPECT_STREQ(e.what(), "TAudit.AuditLogicalEvent no implementado aún");
  }
  EXPECT_THROW(VelmoCliMembers("IAudit", "TAudit",
                               {Method<TCountingAudit>("NoSuchMember", 99,
                                                       [](TCountingAudit&, std::vector<Variant>&) { return Variant(); })}),
               std::logic_error);
}

}  // namespace
}  // namespace orvex
