#include "client/data/velmocli_library.h"

#include <stdexcept>

#include "platform/automation/class_registry.h"
#include "platform/text.h"

namespace orvex {
namespace {

// One member as the interface declares it. Arguments are written
// "Name: type" separated by ", "; a type ending in "&" is passed by
// reference (the member may change it). Types: text, variant, Boolean,
// int32, uint64, or the name of an interface, enumeration or record of the
// library. An empty result: the member returns nothing.
struct MemberRow {
  const char* name;
  int32_t dispid;
  MemberKind kind;
  const char* arguments;
  const char* result;
};

struct InterfaceRow {
  const char* name;
  const char* id;
  const char* help;
  bool hidden;
  const char* implementation;
  const MemberRow* members;
  size_t count;
};

struct EnumerationRow {
  const char* name;
  const char* id;
  const char* help;
  std::vector<std::pair<std::string, int32_t>> values;
};

struct ClassRow {
  const char* coclass;
  const char* clsid;
  const char* interface_name;
  const char* implementation;
  bool hidden;  // in the type library; every class is still creatable
};

// IClientSession, implemented by TClientSession.
const MemberRow kIClientSessionMembers[] = {
    {"StartUp", 6, MemberKind::kMethod, "UserID: text, CompanyID: text, UserConnector: IUser, ClientDescriptor: text, TotalAccess: Boolean, AccessPermissions: variant, CustomPermissions: variant", "Boolean"},
    {"GetModules", 3, MemberKind::kMethod, "aClientDescriptor: text, aModules: variant&", "variant"},
    {"GetMenuItems", 4, MemberKind::kMethod, "aClientDescriptor: text, aModule: int32, aMenuItems: variant&", "variant"},
    {"SearchMenuItems", 12, MemberKind::kMethod, "aClientDescriptor: text, aModule: int32, aSearchText: text, aMenuItems: variant&", "variant"},
    {"ValidateAction", 5, MemberKind::kMethod, "ActionID: int32", "Boolean"},
    {"AddAppInfo", 7, MemberKind::kMethod, "AppID: int32, AppName: text, ModuleNumber: int32, ProcessNumber: int32", "int32"},
    {"RemoveAppInfo", 8, MemberKind::kMethod, "AppID: int32", ""},
    {"ValidateApp", 10, MemberKind::kMethod, "Module: int32&, MenuID: int32&, DescMenu: text&, Opciones: text&, HelpFile: text&, HelpID: int32&", "Boolean"},
    {"RefreshAccessibility", 11, MemberKind::kMethod, "", "Boolean"},
    {"GetHelpFileName", 18, MemberKind::kMethod, "ClientDescriptor: text, Modulo: int32", "text"},
    {"LogProcess", 19, MemberKind::kMethod, "ModuleNumber: int32, ProcessNumber: int32", "IProcessMetaInfo"},
    {"ProcessInterfaceOf", 20, MemberKind::kMethod, "ModuleNumber: int32, ProcessNumber: int32", "IProcessMetaInfo"},
    {"LogoffProcess", 23, MemberKind::kMethod, "Process: IProcessMetaInfo&", ""},
    {"GetDelphiMask", 22, MemberKind::kMethod, "VelmoMask: text, DelphiMaskDisplay: text&, DelphiMaskEdit: text&, MsgError: text&", "Boolean"},
    {"DropInterface", 24, MemberKind::kMethod, "", ""},
    {"CompanyID", 9, MemberKind::kPropertyGet, "", "text"},
    {"Name", 1, MemberKind::kPropertyGet, "", "text"},
    {"ClientDescriptor", 88, MemberKind::kPropertyGet, "", "text"},
    {"CompanyDir", 2, MemberKind::kPropertyGet, "", "text"},
    {"SessionDir", 17, MemberKind::kPropertyGet, "", "text"},
    {"Modules", 14, MemberKind::kPropertyGet, "", "variant"},
    {"AppList", 15, MemberKind::kPropertyGet, "", "variant"},
    {"UserConnector", 16, MemberKind::kPropertyGet, "", "IUser"},
    {"RefCount", 13, MemberKind::kPropertyGet, "", "int32"},
    {"LoggedProcesses", 21, MemberKind::kPropertyGet, "", "variant"},
    {"OLAPServerName", 25, MemberKind::kPropertyGet, "", "text"},
    {"OLAPDatabaseName", 26, MemberKind::kPropertyGet, "", "text"},
    {"SystemMode", 201, MemberKind::kPropertyGet, "", "SystemModeEnum"},
};

// IUser, implemented by TUser.
const MemberRow kIUserMembers[] = {
    {"StartUp", 5, MemberKind::kMethod, "User: text, Pswd: text, SessionID: text, NetUser: Boolean, KeyInfo: variant, ErrMsg: text&", "Boolean"},
    {"LogCompany", 11, MemberKind::kMethod, "CompanyID: text, ErrMsg: text&", "IClientSession"},
    {"CompanyInterfaceof", 14, MemberKind::kMethod, "CompanyID: text", "IClientSession"},
    {"GetCompanyInfo", 9, MemberKind::kMethod, "CompanyID: text", "variant"},
    {"LogOffCompany", 12, MemberKind::kMethod, "Company: IClientSession&", ""},
    {"ChangePassword", 2, MemberKind::kMethod, "OldPswd: text, NewPswd: text", "Boolean"},
    {"ValidatePassword", 10, MemberKind::kMethod, "Pswd: text", "Boolean"},
    {"LogAdministrator", 20, MemberKind::kMethod, "ErrMsg: text&", "IClientSession"},
    {"LogOffAdministrator", 21, MemberKind::kMethod, "Administrator: IClientSession&", ""},
    {"ReConnect", 22, MemberKind::kMethod, "", "Boolean"},
    {"DropInterface", 24, MemberKind::kMethod, "", ""},
    {"Name", 1, MemberKind::kPropertyGet, "", "text"},
    {"UserID", 6, MemberKind::kPropertyGet, "", "text"},
    {"CompaniesList", 13, MemberKind::kPropertyGet, "", "variant"},
    {"FullName", 8, MemberKind::kPropertyGet, "", "text"},
    {"IsVelmoUser", 23, MemberKind::kPropertyGet, "", "Boolean"},
    {"LoggedCompanies", 4, MemberKind::kPropertyGet, "", "variant"},
    {"RefCount", 7, MemberKind::kPropertyGet, "", "int32"},
    {"Companies_RS", 3, MemberKind::kPropertyGet, "", "variant"},
    {"KeyInfo", 17, MemberKind::kPropertyGet, "", "variant"},
    {"SessionID", 15, MemberKind::kPropertyGet, "", "text"},
    {"LogOnID", 18, MemberKind::kPropertyGet, "", "text"},
    {"QueryType", 19, MemberKind::kPropertyGet, "", "int32"},
    {"Domain", 16, MemberKind::kPropertyGet, "", "text"},
    {"ServerUserName", 25, MemberKind::kPropertyGet, "", "text"},
    {"Password", 201, MemberKind::kPropertyGet, "", "text"},
};

// ILogOn, implemented by TLogOn.
const MemberRow kILogOnMembers[] = {
    {"LogServerUser", 1, MemberKind::kMethod, "HLNumber: text, UserType: LogTypeEnum, UserName: text, CompanyID: text, AppTitle: text, AppHandle: int32, ModuleNumber: int32, ProcessNumber: int32", "Boolean"},
    {"LogServerUserEx", 13, MemberKind::kMethod, "HLNumber: text, UserType: LogTypeEnum, UserName: text, Pswd: text, CompanyID: text, AppTitle: text, AppHandle: int32, ModuleNumber: int32, ProcessNumber: int32, Err: text&", "Boolean"},
    {"LogServerDomainAdmin", 2, MemberKind::kMethod, "HLNumber: text, UserType: LogTypeEnum, UserName: text, AppTitle: text, AppHandle: int32, ModuleNumber: int32, ProcessNumber: int32", "Boolean"},
    {"LogServerDomainAdminEx", 31, MemberKind::kMethod, "HLNumber: text, UserType: LogTypeEnum, UserName: text, Pswd: text, AppTitle: text, AppHandle: int32, ModuleNumber: int32, ProcessNumber: int32, Err: text&", "Boolean"},
    {"LogServerVelmoAdmin", 49, MemberKind::kMethod, "HLNumber: text, UserType: LogTypeEnum, UserName: text, AppTitle: text, AppHandle: int32, ModuleNumber: int32, ProcessNumber: int32", "Boolean"},
    {"LogServerVelmoAdminEx", 56, MemberKind::kMethod, "HLNumber: text, UserType: LogTypeEnum, UserName: text, Pswd: text, AppTitle: text, AppHandle: int32, ModuleNumber: int32, ProcessNumber: int32, Err: text&", "Boolean"},
    {"LogWebUser", 28, MemberKind::kMethod, "HLNumber: text, User: text, SessionID: text, Pswd: text, Err: text&", "Boolean"},
    {"LogWebCompany", 29, MemberKind::kMethod, "CompanyID: text, Err: variant&", "Boolean"},
    {"LogWebApp", 30, MemberKind::kMethod, "Module: int32, MenuID: int32, Err: variant&", "Boolean"},
    {"ValidateApp", 21, MemberKind::kMethod, "Module: int32, IDMenu: int32, ResultLogState: LogStateEnum&, Err: text&", "Boolean"},
    {"ChangeCompany", 18, MemberKind::kMethod, "CompanyID: text, Err: text&", "Boolean"},
    {"CheckState", 19, MemberKind::kMethod, "", "Boolean"},
    {"NotifyConnectionError", 36, MemberKind::kMethod, "", ""},
    {"DropInterface", 4, MemberKind::kMethod, "", ""},
    {"WriteToLog", 24, MemberKind::kMethod, "Str: text", ""},
    {"SendStatus", 23, MemberKind::kMethod, "LM: LogModeEnum", "variant"},
    {"ClassGUIDFromLogicalCName", 12, MemberKind::kMethod, "LogicalComponentName: text, ComponentMode: CompModeEnum", "text"},
    {"ProgIDFromClassGUID", 14, MemberKind::kMethod, "Class_GUID: text", "text"},
    {"ApplicationSplash", 48, MemberKind::kMethod, "asMode: AppSplashEnum", ""},
    {"GetMinSupportedVersion", 59, MemberKind::kMethod, "FileName: text", "text"},
    {"CheckPlatformVersion", 60, MemberKind::kMethod, "", "Boolean"},
    {"GetData", 52, MemberKind::kMethod, "xmlParams: text, Data: variant&", "variant"},
    {"Apply", 53, MemberKind::kMethod, "LogicalCompName: text, Data: variant, TypeApply: int32, LastRecordID: int32&", "variant"},
    {"GetDataPageEx", 202, MemberKind::kMethod, "LogicalCompName: text, Data: variant&, PageSize: int32&, MoveTo: int32, PageInfo: variant, FilterInfo: variant", "variant"},
    {"GetDataPageXML", 203, MemberKind::kMethod, "xmlParams: text&, Data: variant&", "variant"},
    {"HLNumber", 9, MemberKind::kPropertyGet, "", "text"},
    {"HLMachine", 20, MemberKind::kPropertyGet, "", "text"},
    {"SystemDir", 11, MemberKind::kPropertyGet, "", "text"},
    {"WorkingDir", 27, MemberKind::kPropertyGet, "", "text"},
    {"ServerConnectionType", 3, MemberKind::kPropertyGet, "", "int32"},
    {"ServerTimeOut", 10, MemberKind::kPropertyGet, "", "int32"},
    {"AppHandle", 16, MemberKind::kPropertyGet, "", "uint64"},
    {"AppTitle", 17, MemberKind::kPropertyGet, "", "text"},
    {"ModuleNumber", 33, MemberKind::kPropertyGet, "", "int32"},
    {"ProcessNumber", 34, MemberKind::kPropertyGet, "", "int32"},
    {"Opciones", 22, MemberKind::kPropertyGet, "", "text"},
    {"LogState", 6, MemberKind::kPropertyGet, "", "LogStateEnum"},
    {"RefCount", 15, MemberKind::kPropertyGet, "", "int32"},
    {"ActiveUser", 7, MemberKind::kPropertyGet, "", "IUser"},
    {"Mask", 5, MemberKind::kPropertyGet, "", "variant"},
    {"AdditionalFields_RS", 25, MemberKind::kPropertyGet, "", "variant"},
    {"Audit", 32, MemberKind::kPropertyGet, "", "IAudit"},
    {"Assistant", 26, MemberKind::kPropertyGet, "", "IAssistant"},
    {"DataCompName", 37, MemberKind::kPropertyGet, "", "text"},
    {"DataConnType", 40, MemberKind::kPropertyGet, "", "int32"},
    {"DataTimeOut", 41, MemberKind::kPropertyGet, "", "int32"},
    {"LookUpCompName", 38, MemberKind::kPropertyGet, "", "text"},
    {"LookUpConnType", 42, MemberKind::kPropertyGet, "", "int32"},
    {"LookUpTimeOut", 43, MemberKind::kPropertyGet, "", "int32"},
    {"ReportCompName", 39, MemberKind::kPropertyGet, "", "text"},
    {"ReportConnType", 44, MemberKind::kPropertyGet, "", "int32"},
    {"ReportTimeOut", 45, MemberKind::kPropertyGet, "", "int32"},
    {"Report", 46, MemberKind::kPropertyGet, "", "IReport"},
    {"HelpID", 50, MemberKind::kPropertyGet, "", "int32"},
    {"HelpFile", 51, MemberKind::kPropertyGet, "", "text"},
    {"ActiveProcess", 54, MemberKind::kPropertyGet, "", "IActiveProcess"},
    {"ProcessMetaInfo", 55, MemberKind::kPropertyGet, "", "IProcessMetaInfo"},
    {"Files", 57, MemberKind::kPropertyGet, "", "variant"},
    {"SystemVersion", 58, MemberKind::kPropertyGet, "", "text"},
    {"Servers", 61, MemberKind::kPropertyGet, "", "variant"},
    {"KeyFields_rs", 63, MemberKind::kPropertyGet, "DataMaster: text", "variant"},
    {"ClientConfig", 201, MemberKind::kPropertyGet, "", "variant"},
    {"Execute", 204, MemberKind::kMethod, "LogCompName: text, InputParams: variant, OutPutParams: variant&", "variant"},
    {"SystemMode", 205, MemberKind::kPropertyGet, "", "SystemModeEnum"},
    {"ActiveSession", 206, MemberKind::kPropertyGet, "", "IClientSession"},
    {"ValidateAppEx", 208, MemberKind::kMethod, "aAppHandle: int32, aAppTitle: text, aModuleNumber: int32, aProcessNumber: int32", "Boolean"},
    {"ProductInfo", 209, MemberKind::kPropertyGet, "", "TProductInfo"},
    {"FindUser", 210, MemberKind::kMethod, "AHLNumber: text, AUserName: text, ANetUser: Boolean", "Boolean"},
    {"DataPort", 211, MemberKind::kPropertyGet, "", "int32"},
    {"LookUpPort", 212, MemberKind::kPropertyGet, "", "int32"},
    {"ReportPort", 213, MemberKind::kPropertyGet, "", "int32"},
};

// IApplicationNotifier, implemented by TLogOn.
const MemberRow kIApplicationNotifierMembers[] = {
    {"SendNotification", 1, MemberKind::kMethod, "TerminalName: text, NotificationCode: int32, Params: text", ""},
    {"BroadcastNotification", 2, MemberKind::kMethod, "NotificationCode: int32, Params: text", ""},
};

// ILogonAdmin, implemented by TKeyInfoLogOn.
const MemberRow kILogonAdminMembers[] = {
    {"OpenSvrSession", 6, MemberKind::kMethod, "xHLMachine: text, LS: LogStateEnum&", "Boolean"},
    {"CloseSvrSession", 7, MemberKind::kMethod, "", ""},
    {"LogUser", 1, MemberKind::kMethod, "User: text, SessionID: text, Pswd: text, NetUser: Boolean, ErrMsg: text&", "IUser"},
    {"LoggedUsers", 3, MemberKind::kMethod, "", "variant"},
    {"LogOffUser", 2, MemberKind::kMethod, "User: IUser&, Company: IClientSession&", ""},
    {"AddClient", 4, MemberKind::kMethod, "xLogon: ILogOn", "int32"},
    {"DeleteClient", 5, MemberKind::kMethod, "xLogon: ILogOn", "Boolean"},
    {"LogOnItems", 14, MemberKind::kMethod, "Item: int32", "ILogOn"},
    {"CloseApps", 15, MemberKind::kMethod, "", ""},
    {"KillLogon", 16, MemberKind::kMethod, "Item: int32", ""},
    {"RefreshTabSheet", 13, MemberKind::kMethod, "", ""},
    {"ClassGUIDFromLogicalCName", 17, MemberKind::kMethod, "LogicalComponentName: text, ComponentMode: CompModeEnum", "text"},
    {"ProgIDFromClassGUID", 18, MemberKind::kMethod, "Class_GUID: text", "text"},
    {"ShowConfiguration", 19, MemberKind::kMethod, "", ""},
    {"RefreshSystemInfo", 23, MemberKind::kMethod, "", ""},
    {"ReconnectLogons", 24, MemberKind::kMethod, "", "Boolean"},
    {"DropInterface", 26, MemberKind::kMethod, "", ""},
    {"CheckPlatformVersion", 8, MemberKind::kMethod, "", "Boolean"},
    {"ShowSplash", 27, MemberKind::kMethod, "", ""},
    {"HideSplash", 28, MemberKind::kMethod, "", ""},
    {"Mask", 9, MemberKind::kPropertyGet, "", "variant"},
    {"LogOnCount", 12, MemberKind::kPropertyGet, "", "int32"},
    {"Audit", 10, MemberKind::kPropertyGet, "", "IAudit"},
    {"AdditionalFields_RS", 11, MemberKind::kPropertyGet, "", "variant"},
    {"GeneralAdministrator", 21, MemberKind::kPropertyGet, "", "text"},
    {"ProcessMetaInfo_RS", 20, MemberKind::kPropertyGet, "", "variant"},
    {"DictionaryClient", 22, MemberKind::kPropertyGet, "", "IDictionaryClient"},
    {"RefCount", 25, MemberKind::kPropertyGet, "", "int32"},
    {"SplashOpen", 29, MemberKind::kPropertyGet, "", "Boolean"},
    {"LaunchManualUpdate", 202, MemberKind::kMethod, "", ""},
    {"UpdateExpressVersionChecked", 203, MemberKind::kPropertyGet, "", "Boolean"},
    {"UpdateExpressVersionChecked", 203, MemberKind::kPropertyPut, "value: Boolean", ""},
};

// IAdmin, implemented by TKeyInfoLogOn.
const MemberRow kIAdminMembers[] = {
    {"WriteToLog", 6, MemberKind::kMethod, "Str: text", ""},
    {"StateOfHL", 7, MemberKind::kMethod, "LogState: LogStateEnum&", "Boolean"},
    {"AssignSystemDir", 8, MemberKind::kMethod, "xSystemDir: text", ""},
    {"CheckMsgs", 11, MemberKind::kMethod, "", ""},
    {"NotifyConnectionError", 16, MemberKind::kMethod, "", ""},
    {"SvrSession", 1, MemberKind::kPropertyGet, "", "variant"},
    {"HLNumber", 4, MemberKind::kPropertyGet, "", "text"},
    {"HLMachine", 5, MemberKind::kPropertyGet, "", "text"},
    {"DataCompName", 14, MemberKind::kPropertyGet, "", "text"},
    {"DataConnType", 18, MemberKind::kPropertyGet, "", "int32"},
    {"DataTimeOut", 19, MemberKind::kPropertyGet, "", "int32"},
    {"LookUpCompName", 15, MemberKind::kPropertyGet, "", "text"},
    {"LookUpConnType", 20, MemberKind::kPropertyGet, "", "int32"},
    {"LookUpTimeOut", 21, MemberKind::kPropertyGet, "", "int32"},
    {"ReportCompName", 17, MemberKind::kPropertyGet, "", "text"},
    {"ReportConnType", 22, MemberKind::kPropertyGet, "", "int32"},
    {"ReportTimeOut", 23, MemberKind::kPropertyGet, "", "int32"},
    {"SystemDir", 3, MemberKind::kPropertyGet, "", "text"},
    {"WorkingDir", 12, MemberKind::kPropertyGet, "", "text"},
    {"ServerConnectionType", 2, MemberKind::kPropertyGet, "", "int32"},
    {"ServerTimeOut", 13, MemberKind::kPropertyGet, "", "int32"},
    {"InstalledModules", 9, MemberKind::kPropertyGet, "", "text"},
    {"Enabled", 10, MemberKind::kPropertyGet, "", "Boolean"},
    {"SystemVersion", 24, MemberKind::kPropertyGet, "", "text"},
    {"ClientConfig", 201, MemberKind::kPropertyGet, "", "variant"},
    {"SystemMode", 202, MemberKind::kPropertyGet, "", "SystemModeEnum"},
    {"ProductInfo", 206, MemberKind::kPropertyGet, "", "TProductInfo"},
    {"DataPort", 203, MemberKind::kPropertyGet, "", "int32"},
    {"LookUpPort", 204, MemberKind::kPropertyGet, "", "int32"},
    {"ReportPort", 205, MemberKind::kPropertyGet, "", "int32"},
};

// IAudit, implemented by TAudit.
const MemberRow kIAuditMembers[] = {
    {"AuditTechnicalEvent", 1, MemberKind::kPropertyGet, "", "Boolean"},
    {"AuditLogicalEvent", 2, MemberKind::kPropertyGet, "", "Boolean"},
    {"AuditSecurityEvent", 3, MemberKind::kPropertyGet, "", "Boolean"},
    {"RefCount", 4, MemberKind::kPropertyGet, "", "int32"},
};

// IAssistant, implemented by TAssistant.
const MemberRow kIAssistantMembers[] = {
    {"StartUp", 7, MemberKind::kMethod, "LogOn: ILogOn", "Boolean"},
    {"MessageBox", 1, MemberKind::kMethod, "Hwnd: int32, Msg: text, Title: text, Flag: int32", "int32"},
    {"QuestionBox", 2, MemberKind::kMethod, "Hwnd: int32, Msg: text", "Boolean"},
    {"WarningBox", 3, MemberKind::kMethod, "Hwnd: int32, Msg: text", ""},
    {"InformationBox", 4, MemberKind::kMethod, "Hwnd: int32, Msg: text", ""},
    {"MessageDetailedBox", 8, MemberKind::kMethod, "hnd: int32, Msg: text, ErrCode: int32, MsgDetailed: text, Title: text, Flags: int32", "int32"},
    {"PlayAgent", 5, MemberKind::kMethod, "Hwnd: int32, Action: text", ""},
    {"ReleaseAgent", 6, MemberKind::kMethod, "", ""},
    {"GetDetailedMsg", 9, MemberKind::kMethod, "ErrCode: int32, NativeMsg: text", "text"},
    {"DropInterface", 10, MemberKind::kMethod, "", ""},
};

// IReport, implemented by TReport.
const MemberRow kIReportMembers[] = {
    {"StartUp", 1, MemberKind::kMethod, "LogOn: ILogOn", "Boolean"},
    {"Create_VelmoExport", 2, MemberKind::kMethod, "LogicalCompName: text, FisicalCompName: text, COM_ClassName: text, XML_Params: text, VelmoExport: variant&", "variant"},
    {"DropInterface", 10, MemberKind::kMethod, "", ""},
    {"ReportCompName", 6, MemberKind::kPropertyGet, "", "text"},
    {"ReportConnType", 7, MemberKind::kPropertyGet, "", "int32"},
    {"ReportTimeOut", 8, MemberKind::kPropertyGet, "", "int32"},
    {"ReportStructure", 201, MemberKind::kPropertyGet, "", "variant"},
    {"ReportPort", 202, MemberKind::kPropertyGet, "", "int32"},
};

// IProcessMetaInfo, implemented by TProcessMetaInfo.
const MemberRow kIProcessMetaInfoMembers[] = {
    {"StartUp", 7, MemberKind::kMethod, "Company: IClientSession, aModuleNumber: int32, aProcessNumber: int32", "Boolean"},
    {"DropInterface", 15, MemberKind::kMethod, "", ""},
    {"Title", 1, MemberKind::kPropertyGet, "", "text"},
    {"IsHTML", 2, MemberKind::kPropertyGet, "", "Boolean"},
    {"ExeName", 3, MemberKind::kPropertyGet, "", "text"},
    {"HelpFileName", 4, MemberKind::kPropertyGet, "", "text"},
    {"FinderName", 5, MemberKind::kPropertyGet, "", "text"},
    {"CompanyConnector", 8, MemberKind::kPropertyGet, "", "IClientSession"},
    {"ModuleNumber", 9, MemberKind::kPropertyGet, "", "int32"},
    {"ProcessNumber", 10, MemberKind::kPropertyGet, "", "int32"},
    {"RefCount", 11, MemberKind::kPropertyGet, "", "int32"},
    {"BriefcaseModelSupported", 12, MemberKind::kPropertyGet, "", "Boolean"},
    {"HelpContextID", 13, MemberKind::kPropertyGet, "", "int32"},
    {"FieldsInfo_rs", 16, MemberKind::kPropertyGet, "", "variant"},
    {"ToolbarMenu_rs", 17, MemberKind::kPropertyGet, "", "variant"},
    {"AsociatedProcesses_rs", 18, MemberKind::kPropertyGet, "", "variant"},
    {"LogicalComponents_rs", 19, MemberKind::kPropertyGet, "", "variant"},
    {"MasterLogicalComponent", 14, MemberKind::kPropertyGet, "", "ILogicalComponent"},
    {"LookupServers", 6, MemberKind::kPropertyGet, "", "ILookupServers"},
};

// ILogicalComponent, implemented by TLogicalComponent.
const MemberRow kILogicalComponentMembers[] = {
    {"StartUp", 7, MemberKind::kMethod, "LogicalComponentName: text, KeyInfo: ILogonAdmin", ""},
    {"DropInterface", 8, MemberKind::kMethod, "", ""},
    {"LogicalComponentName", 1, MemberKind::kPropertyGet, "", "text"},
    {"LookUpClassGuid", 2, MemberKind::kPropertyGet, "", "text"},
    {"LookUpProgId", 3, MemberKind::kPropertyGet, "", "text"},
    {"ReadClassGuid", 4, MemberKind::kPropertyGet, "", "text"},
    {"ReadProgId", 5, MemberKind::kPropertyGet, "", "text"},
    {"WriteClassGuid", 6, MemberKind::kPropertyGet, "", "text"},
    {"WriteProgId", 9, MemberKind::kPropertyGet, "", "text"},
};

// IActiveProcess, implemented by TActiveProcess.
const MemberRow kIActiveProcessMembers[] = {
    {"StartUp", 5, MemberKind::kMethod, "LogOn: ILogOn", ""},
    {"AnalyzeResult", 2, MemberKind::kMethod, "aResult: variant", "variant"},
    {"DropInterface", 1, MemberKind::kMethod, "", ""},
    {"CloseConnection", 202, MemberKind::kMethod, "", ""},
    {"ReadServer", 3, MemberKind::kPropertyGet, "", "variant"},
    {"ReadServerEx", 201, MemberKind::kPropertyGet, "LogCompName: text", "variant"},
    {"WriteServer", 4, MemberKind::kPropertyGet, "", "variant"},
    {"ApplyCoordinatorServer", 203, MemberKind::kPropertyGet, "", "variant"},
    {"ProcessServer", 204, MemberKind::kPropertyGet, "", "variant"},
    {"ProcessServerEx", 205, MemberKind::kPropertyGet, "LogCompName: text", "variant"},
};

// IDictionaryClient, implemented by TDictionaryClient.
const MemberRow kIDictionaryClientMembers[] = {
    {"StartUp", 4, MemberKind::kMethod, "KeyInfo: ILogonAdmin", ""},
    {"ClearCache", 1, MemberKind::kMethod, "", ""},
    {"ClassGUIDFromLogicalCName", 16, MemberKind::kMethod, "LogicalComponentName: text, ComponentMode: CompModeEnum", "text"},
    {"ProgIDFromClassGUID", 17, MemberKind::kMethod, "Class_GUID: text", "text"},
    {"RefreshSystemInfo", 19, MemberKind::kMethod, "", ""},
    {"DBTypeOfLogicalCName", 205, MemberKind::kMethod, "LogicalCompName: text", "text"},
    {"DropInterface", 11, MemberKind::kMethod, "", ""},
    {"ToolbarActions_rs", 2, MemberKind::kPropertyGet, "ProcessNumber: int32", "variant"},
    {"ToolbarMenu_rs", 3, MemberKind::kPropertyGet, "ProcessNumber: int32", "variant"},
    {"KeyInfo", 5, MemberKind::kPropertyGet, "", "ILogonAdmin"},
    {"AsociatedProcesses_rs", 6, MemberKind::kPropertyGet, "ProcessNumber: int32", "variant"},
    {"AdditionalFields_RS", 14, MemberKind::kPropertyGet, "", "variant"},
    {"ProcessMetaInfo_RS", 18, MemberKind::kPropertyGet, "", "variant"},
    {"AllMasks_rs", 20, MemberKind::kPropertyGet, "", "variant"},
    {"CompanyConfig_rs", 21, MemberKind::kPropertyGet, "", "variant"},
    {"Datasets_rs", 15, MemberKind::kPropertyGet, "DatasetName: text", "variant"},
    {"Fields_rs", 22, MemberKind::kPropertyGet, "DatasetName: text", "variant"},
    {"LookupDatasets_rs", 23, MemberKind::kPropertyGet, "", "variant"},
    {"Files_rs", 24, MemberKind::kPropertyGet, "", "variant"},
    {"Servers_rs", 25, MemberKind::kPropertyGet, "", "variant"},
    {"GUIDs_rs", 26, MemberKind::kPropertyGet, "", "variant"},
    {"LCNs_rs", 27, MemberKind::kPropertyGet, "", "variant"},
    {"KeyFields_rs", 7, MemberKind::kPropertyGet, "DataMaster: text", "variant"},
    {"UpdateSources_rs", 203, MemberKind::kPropertyGet, "", "variant"},
    {"LookupServers", 204, MemberKind::kPropertyGet, "", "ILookupServers"},
};

// ILookupServer, implemented by TLookupServer.
const MemberRow kILookupServerMembers[] = {
    {"StartUp", 4, MemberKind::kMethod, "LookupServers: ILookupServers, LogicalCompName: text", ""},
    {"GetData", 1, MemberKind::kMethod, "Data: variant&", "Boolean"},
    {"Refresh", 2, MemberKind::kMethod, "", ""},
    {"DropInterface", 5, MemberKind::kMethod, "", ""},
    {"HasChangedSinceLastCall", 203, MemberKind::kMethod, "", "Boolean"},
    {"LogicalComponentName", 3, MemberKind::kPropertyGet, "", "text"},
    {"Filter", 201, MemberKind::kPropertyGet, "", "Boolean"},
    {"ActionFilter", 202, MemberKind::kPropertyGet, "", "int32"},
    {"ActionFilter", 202, MemberKind::kPropertyPut, "value: int32", ""},
};

// ILookupServers, implemented by TLookupServers.
const MemberRow kILookupServersMembers[] = {
    {"StartUp", 2, MemberKind::kMethod, "aOwner: IDispatch", ""},
    {"Add", 3, MemberKind::kMethod, "LogicalCompName: text", "variant"},
    {"Delete", 4, MemberKind::kMethod, "Item: variant", ""},
    {"Items", 6, MemberKind::kMethod, "Index: variant", "ILookupServer"},
    {"Refresh", 1, MemberKind::kMethod, "", ""},
    {"DropInterface", 8, MemberKind::kMethod, "", ""},
    {"Owner", 7, MemberKind::kPropertyGet, "", "IDispatch"},
    {"Count", 5, MemberKind::kPropertyGet, "", "int32"},
};

const InterfaceRow kInterfaces[] = {
    {"IClientSession", "{B5F86F03-609D-11D3-8B43-0060672DAAA7}", "Velmo - Interface Empresa", true, "TClientSession", kIClientSessionMembers, std::size(kIClientSessionMembers)},
    {"IUser", "{B5F86F07-609D-11D3-8B43-0060672DAAA7}", "Velmo - Interface Usuario", true, "TUser", kIUserMembers, std::size(kIUserMembers)},
    {"ILogOn", "{B5F86F0D-609D-11D3-8B43-0060672DAAA7}", "Velmo - Interface Logueo", false, "TLogOn", kILogOnMembers, std::size(kILogOnMembers)},
    {"IApplicationNotifier", "{23254DA6-FC29-4B02-83BA-260AD7228B3D}", "Dravo 2000 - Interfaz Notificador", false, "TLogOn", kIApplicationNotifierMembers, std::size(kIApplicationNotifierMembers)},
    {"ILogonAdmin", "{60288B77-60BE-11D3-8B43-0060672DAAA7}", "", true, "TKeyInfoLogOn", kILogonAdminMembers, std::size(kILogonAdminMembers)},
    {"IAdmin", "{60288B79-60BE-11D3-8B43-0060672DAAA7}", "", true, "TKeyInfoLogOn", kIAdminMembers, std::size(kIAdminMembers)},
    {"IAudit", "{9A6CD201-CE82-11D3-81D3-008048FBDAE8}", "Velmo - Interface Auditoría", true, "TAudit", kIAuditMembers, std::size(kIAuditMembers)},
    {"IAssistant", "{AFF230FB-9BA0-46F4-A4DB-A9476B61151E}", "Velmo - Interface Asistente", false, "TAssistant", kIAssistantMembers, std::size(kIAssistantMembers)},
    {"IReport", "{0CB7374E-3AA6-4821-B595-94D5FF8E0A30}", "Velmo - Interface Reporte", false, "TReport", kIReportMembers, std::size(kIReportMembers)},
    {"IProcessMetaInfo", "{74B98A31-3AA2-4154-B08A-CA0FCE465EF2}", "Velmo - Interface MetaInfo de Proceso", false, "TProcessMetaInfo", kIProcessMetaInfoMembers, std::size(kIProcessMetaInfoMembers)},
    {"ILogicalComponent", "{317C1459-05B2-434B-96BE-426AD764286F}", "Velmo - Interface Componente Lógico", false, "TLogicalComponent", kILogicalComponentMembers, std::size(kILogicalComponentMembers)},
    {"IActiveProcess", "{A9EC7729-1E0A-441C-B91C-427A9E744DD0}", "Velmo - Interface Proceso Activo", false, "TActiveProcess", kIActiveProcessMembers, std::size(kIActiveProcessMembers)},
    {"IDictionaryClient", "{026C6723-753F-4027-BD7F-5C20F84AD951}", "Velmo - Interface Diccionario Cliente", false, "TDictionaryClient", kIDictionaryClientMembers, std::size(kIDictionaryClientMembers)},
    {"ILookupServer", "{3369B258-3E4B-45CF-A2C9-39960FB7905B}", "Velmo - Interface Servidor Lookup", false, "TLookupServer", kILookupServerMembers, std::size(kILookupServerMembers)},
    {"ILookupServers", "{564DDAB4-44FD-454A-8F8C-D8587CD70E6A}", "Velmo - Interface Colección Servidores Lookup", false, "TLookupServers", kILookupServersMembers, std::size(kILookupServersMembers)},
};

const EnumerationRow kEnumerations[] = {
    {"LogStateEnum", "{B5F86F13-609D-11D3-8B43-0060672DAAA7}", "Velmo - Estado del Servidor", {{"lsOk", 0}, {"lsHLSUnavailable", 1}, {"lsBusy", 2}, {"lsHLSBroken", 8}, {"lsHLSVersionMisMatch", 10}, {"lsCanceledByUser", 12}, {"lsConnected", 13}, {"lsAppAccessDenied", 14}}},
    {"LogTypeEnum", "{B5F86F14-609D-11D3-8B43-0060672DAAA7}", "Velmo - Características del Logueo", {{"ltAsk", 0}, {"ltAskNT", 1}, {"ltDontAsk", 2}, {"ltDontAskNT", 3}}},
    {"LogModeEnum", "{B5F86F15-609D-11D3-8B43-0060672DAAA7}", "", {{"lmLogOn", 0}, {"lmLogOff", 1}}},
    {"CompModeEnum", "{99D4472F-C5FF-47A8-A409-AE71D35B88C1}", "", {{"cmRead", 0}, {"cmWrite", 1}, {"cmLookUp", 2}, {"cmProcess", 3}}},
    {"AppSplashEnum", "{94602057-F02D-4EC1-8713-C887A61C95DF}", "", {{"asShow", 0}, {"asHide", 1}}},
    {"LogUserMode", "{B9F97321-CECB-49BF-966B-B81FDBAEBCA9}", "", {{"umVelmoUser", 0}, {"umDomainAdmin", 1}, {"umVelmoAdmin", 2}}},
    {"SystemModeEnum", "{EAC6801F-A42F-409A-ADBA-2098FC2203F3}", "", {{"smVelmoDravo", 1}, {"smVelmoASP", 2}}},
};

const ClassRow kClasses[] = {
    {"LogOn", "{B5F86F1A-609D-11D3-8B43-0060672DAAA7}", "ILogOn", "TLogOn", false},
    {"User", "{B5F86F0B-609D-11D3-8B43-0060672DAAA7}", "IUser", "TUser", true},
    {"ClientSession", "{B5F86F05-609D-11D3-8B43-0060672DAAA7}", "IClientSession", "TClientSession", true},
    {"Audit", "{9A6CD203-CE82-11D3-81D3-008048FBDAE8}", "IAudit", "TAudit", true},
    {"Assistant", "{00184D8D-7B52-4423-B569-653C244FFF83}", "IAssistant", "TAssistant", false},
    {"Report", "{8620DEC7-A3FE-4C63-9F1A-4EA773A5CD83}", "IReport", "TReport", false},
    {"ProcessMetaInfo", "{0E0E9BB4-3EFC-4E63-AD8A-2DCBCF688D3C}", "IProcessMetaInfo", "TProcessMetaInfo", false},
    {"LogicalComponents", "{850B7841-938B-479B-BA04-F720B54417F5}", "ILogicalComponent", "TLogicalComponent", false},
    {"ActiveProcess", "{D0D43F6B-7AE1-4AC1-90D0-13E91C7F1074}", "IActiveProcess", "TActiveProcess", false},
    {"DictionaryClient", "{3A73FB1D-ADF2-434E-A01C-0ED7BFA2E632}", "IDictionaryClient", "TDictionaryClient", false},
    {"LookupServer", "{87107046-6DF2-41BA-86DE-DAA437D1C2E1}", "ILookupServer", "TLookupServer", false},
    {"LookupServers", "{34A70F08-8E8F-400A-8B18-B61A38BB19DB}", "ILookupServers", "TLookupServers", false},
};

std::vector<ArgumentDescription> ParseArguments(const MemberRow& row) {
  std::vector<ArgumentDescription> arguments;
  std::string_view text = row.arguments;
  while (!text.empty()) {
    size_t end = text.find(", ");
    std::string_view piece = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 2);
    size_t colon = piece.find(": ");
    if (colon == std::string_view::npos) throw std::logic_error(std::string("argumento mal declarado en ") + row.name);
    ArgumentDescription argument{std::string(piece.substr(0, colon)), std::string(piece.substr(colon + 2)), false};
    if (!argument.type.empty() && argument.type.back() == '&') {
      argument.type.pop_back();
      argument.by_ref = true;
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

InterfaceDescription Describe(const InterfaceRow& row) {
  InterfaceDescription interface;
  interface.name = row.name;
  interface.id = row.id;
  interface.help = row.help;
  interface.hidden = row.hidden;
  interface.dual = true;
  for (size_t i = 0; i < row.count; ++i) {
    const MemberRow& m = row.members[i];
    interface.members.push_back({m.name, m.dispid, m.kind, ParseArguments(m), m.result});
  }
  return interface;
}

TypeLibraryDescription BuildLibrary() {
  TypeLibraryDescription library;
  TypeLibraryAttributes& a = library.attributes;
  a.id = "{7BCEBFD0-5FED-11D3-8B43-0060672DAAA7}";
  a.name = "VelmoCli";
  a.description = "Velmo - Controlador de Aplicaciones";
  a.major = 1;
  a.minor = 0;
  a.locale = 0x409;
  for (const EnumerationRow& row : kEnumerations) {
    library.enumerations.push_back({row.name, row.id, row.help, row.values});
  }
  library.records.push_back({"TProductInfo",
                             "{92EC3C55-E957-40A9-B284-CED6F9929DDA}",
                             {{"SystemType", "text", false}, {"CountryCode", "text", false}, {"Category", "text", false}}});
  for (const InterfaceRow& row : kInterfaces) library.interfaces.push_back(Describe(row));
  return library;
}

// Every member of its interface answers "not implemented yet".
class TUnbuiltObject : public AutomationObject {
 public:
  TUnbuiltObject(std::string class_name, const InterfaceDescription& published)
      : class_name_(std::move(class_name)), members_(MemberTableFor(published, class_name_, {})) {}
  std::string ClassName() const override { return class_name_; }

 protected:
  const MemberTable& Members() const override { return members_; }

 private:
  std::string class_name_;
  MemberTable members_;
};

}  // namespace

const TypeLibraryDescription& VelmoCliTypeLibrary() {
  static const TypeLibraryDescription library = BuildLibrary();
  return library;
}

const InterfaceDescription& VelmoCliInterface(std::string_view name) {
  const InterfaceDescription* found = VelmoCliTypeLibrary().FindInterface(name);
  if (!found) throw std::logic_error("interfaz desconocida " + std::string(name));
  return *found;
}

const std::vector<VelmoCliClass>& VelmoCliClasses() {
  static const std::vector<VelmoCliClass> classes = [] {
    std::vector<VelmoCliClass> all;
    for (const ClassRow& row : kClasses) {
      all.push_back({row.coclass, row.clsid, row.interface_name, row.implementation, row.hidden});
    }
    return all;
  }();
  return classes;
}

MemberTable VelmoCliMembers(std::string_view interface_name, const std::string& class_name,
                            std::vector<MemberEntry> implemented) {
  return MemberTableFor(VelmoCliInterface(interface_name), class_name, std::move(implemented));
}

DispatchPtr MakeUnbuiltObject(const VelmoCliClass& info) {
  return std::make_shared<TUnbuiltObject>(info.implementation, VelmoCliInterface(info.interface_name));
}

std::vector<ClassInfo> VelmoCliClassInfos(const std::vector<ClassCreator>& creators) {
  std::vector<ClassInfo> infos;
  for (const VelmoCliClass& info : VelmoCliClasses()) {
    ClassInfo entry;
    entry.prog_id = info.ProgId();
    entry.clsid = info.clsid;
    entry.description = info.ProgId();
    entry.create = [info] { return MakeUnbuiltObject(info); };
    for (const ClassCreator& creator : creators) {
      if (EqualsNoCase(creator.coclass, info.coclass)) entry.create = creator.create;
    }
    infos.push_back(std::move(entry));
  }
  return infos;
}

}  // namespace orvex
