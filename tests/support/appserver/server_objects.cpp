#include "tests/support/appserver/server_objects.h"

#include <utility>
#include <vector>

#include "client/data/uActiveProcess.h"
#include "client/data/uDataRequest.h"
#include "platform/automation/automation_error.h"
#include "platform/automation/dispatch_object.h"
#include "platform/data/recordset.h"
#include "platform/data/recordset_xml.h"
#include "platform/text.h"

namespace orvex::appserver {

namespace {

// ---------------------------------------------------------------- arguments

Variant& Out(std::vector<Variant>& args, size_t index) { return Argument(args, index).DerefMutable(); }

std::string Text(std::vector<Variant>& args, size_t index) {
  const Variant& v = Argument(args, index).Deref();
  return v.IsEmptyOrNull() ? "" : v.ToText();
}

Variant RecordsetValue(Recordset rs) {
  rs.MoveFirst();
  return Variant::Dispatch(std::make_shared<Recordset>(std::move(rs)));
}

// The rows of `table` that `keep` accepts, in a recordset of the same fields.
template <class F>
Recordset Rows(Recordset table, F keep) {
  Recordset out;
  for (const FieldInfo& f : table.Fields()) out.AppendField(f);
  for (size_t i = 0; i < table.RecordCount(); ++i) {
    if (!keep(table, i)) continue;
    std::span<const Variant> row = table.VisibleRow(i);
    out.AppendRow(std::vector<Variant>(row.begin(), row.end()));
  }
  return out;
}

std::string LoginName(const FixtureUser& user) {
  return user.domain.empty() ? user.user : user.domain + "\\" + user.user;
}

// What the record keeps of an argument: its value, with every object (a
// caller's object arrives as a proxy) replaced by kRecordedObject, also
// inside arrays of variants. The record lives as long as the process; a
// proxy kept in it would never send its release.
Variant RecordedValue(const Variant& value) {
  if (value.vt() == VT_DISPATCH || value.vt() == VT_UNKNOWN) return Variant(kRecordedObject);
  if (!value.IsArray() || value.Array().element_type != VT_VARIANT) return value;
  Variant copy = value;
  for (Variant& element : copy.MutableArray().elements) element = RecordedValue(element);
  return copy;
}

// ---------------------------------------------------------------- base

// A dispatch object whose members are named handlers (dispatch ID = place
// in the table + 1). Every call is recorded, then the orders for its method
// are applied, then the handler runs.
class DoubleObject : public IDispatchObject {
 public:
  using Handler = Variant (DoubleObject::*)(std::vector<Variant>&);

  DoubleObject(std::string prog_id, std::shared_ptr<DoubleState> state, ConnectionContext connection)
      : prog_id_(std::move(prog_id)), state_(std::move(state)), connection_(std::move(connection)) {}

  std::string ClassName() const override { return prog_id_; }

  int32_t GetIDOfName(std::string_view name) const override {
    for (size_t i = 0; i < members_.size(); ++i) {
      if (EqualsNoCase(members_[i].first, name)) return static_cast<int32_t>(i + 1);
    }
    state_->Record({connection_.id, prog_id_, std::string(name), {}, false});
    return -1;
  }

  Variant Invoke(int32_t dispid, uint16_t flags, std::vector<Variant>& args) override {
    if (dispid < 1 || static_cast<size_t>(dispid) > members_.size()) {
      throw AutomationError(kHrMemberNotFound,
                            "Miembro no encontrado (" + std::to_string(dispid) + ") en " + prog_id_);
    }
    const auto& [name, handler] = members_[static_cast<size_t>(dispid - 1)];
    Record(name, args);
    if (std::optional<CallOrder> order = state_->TakeOrder(name)) {
      switch (order->kind) {
        case CallOrder::Kind::kResult:
          return order->result;
        case CallOrder::Kind::kError:
          throw AutomationError(kHrFail, order->text);
        case CallOrder::Kind::kDrop:
          if (connection_.drop) connection_.drop();
          return Variant();
        case CallOrder::Kind::kDelay:
          if (!state_->Sleep(order->delay_ms)) throw AutomationError(kHrFail, "El servidor se está deteniendo");
          break;
      }
    }
    return (this->*handler)(args);
  }

 protected:
  void Add(std::string name, Handler handler) { members_.emplace_back(std::move(name), handler); }

  // Message `code` as this object's result for `method`.
  Variant Failure(int32_t code, const std::string& method, const std::vector<std::string>& params,
                  const std::string& field = "") const {
    return state_->MessageResult(code, prog_id_, method, params, field);
  }

  const AppServerFixture& fixture() const { return state_->fixture; }
  DoubleState& state() const { return *state_; }

 private:
  void Record(const std::string& name, const std::vector<Variant>& args) const {
    AppServerCall call{connection_.id, prog_id_, name, {}, true};
    for (const Variant& a : args) call.args.push_back(RecordedValue(a.Deref()));
    state_->Record(std::move(call));
  }

  std::string prog_id_;
  std::shared_ptr<DoubleState> state_;
  ConnectionContext connection_;
  std::vector<std::pair<std::string, Handler>> members_;
};

template <class T>
DoubleObject::Handler H(Variant (T::*handler)(std::vector<Variant>&)) {
  return static_cast<DoubleObject::Handler>(handler);
}

// ---------------------------------------------------------------- server session

class ServerSession : public DoubleObject {
 public:
  ServerSession(std::string prog_id, std::shared_ptr<DoubleState> state, ConnectionContext connection)
      : DoubleObject(std::move(prog_id), std::move(state), std::move(connection)) {
    Add("GetSystemVersion", H(&ServerSession::GetSystemVersion));
    Add("GetSystemMode", H(&ServerSession::GetSystemMode));
    Add("GetProductInfo", H(&ServerSession::GetProductInfo));
    Add("IsValidUser", H(&ServerSession::IsValidUser));
    Add("Login", H(&ServerSession::Login));
    Add("LogOut", H(&ServerSession::LogOut));
    Add("ChangePassword", H(&ServerSession::ChangePassword));
    Add("GetModules", H(&ServerSession::GetModules));
    Add("GetMenuItems", H(&ServerSession::GetMenuItems));
    Add("GetAccessibility", H(&ServerSession::GetAccessibility));
    Add("GetCompanyOLAPDatabase", H(&ServerSession::GetCompanyOLAPDatabase));
    Add("GetCompanyOLAPServer", H(&ServerSession::GetCompanyOLAPServer));
    Add("SystemMode", H(&ServerSession::SystemMode));
    Add("GetDiccioConnectionString", H(&ServerSession::GetDiccioConnectionString));
  }

 private:
  bool IsOurKey(const std::string& key) const { return EqualsNoCase(Trim(key), fixture().hl_number); }

  // The user `name` when `password` (as sent) is theirs; a network user
  // logging on as such needs none.
  const FixtureUser* Authenticate(const std::string& name, const std::string& password, bool network) const {
    const FixtureUser* user = fixture().FindUser(name);
    if (user == nullptr) return nullptr;
    if (network && user->network) {
      state().MarkNetworkValidated(*user);
      return user;
    }
    if (!network && user->network && state().IsNetworkValidated(*user)) return user;
    std::optional<std::string> plain = state().Decode(password);
    return plain && state().PasswordMatches(*user, *plain) ? user : nullptr;
  }

  Variant GetSystemVersion(std::vector<Variant>& args) {
    if (!IsOurKey(Text(args, 0))) return Failure(kMsgWrongKey, "GetSystemVersion", {Text(args, 0)});
    Out(args, 1) = Variant(fixture().system_version);
    return Variant();
  }

  Variant GetSystemMode(std::vector<Variant>& args) {
    Out(args, 0) = Variant::I4(fixture().system_mode);
    return Variant();
  }

  Variant GetProductInfo(std::vector<Variant>& args) {
    if (!IsOurKey(Text(args, 0))) return Failure(kMsgWrongKey, "GetProductInfo", {Text(args, 0)});
    Out(args, 1) = Variant(fixture().system_type);
    Out(args, 2) = Variant(fixture().country_code);
    Out(args, 3) = Variant(fixture().category);
    return Variant();
  }

  Recordset CompaniesOf(const FixtureUser& user) const {
    Recordset rs;
    rs.AppendField("NombreEmpresa", adVarWChar, 100);
    rs.AppendField("IdEmpresa", adVarWChar, 20);
    for (const FixtureCompany& c : fixture().companies) {
      if (fixture().FindPermission(LoginName(user), c.id) || fixture().FindPermission(user.user, c.id)) {
        rs.AppendRow({Variant(c.name), Variant(c.id)});
      }
    }
    return rs;
  }

  // key, user, terminal, password, network (by reference); out valid,
  // companies, user number, full name, query type.
  Variant IsValidUser(std::vector<Variant>& args) {
    Out(args, 5) = Variant::Bool(false);
    if (!IsOurKey(Text(args, 0))) return Failure(kMsgWrongKey, "IsValidUser", {Text(args, 0)});
    bool network = !Argument(args, 4).Deref().IsEmptyOrNull() && Argument(args, 4).Deref().ToBool();
    const FixtureUser* user = Authenticate(Text(args, 1), Text(args, 3), network);
    if (user == nullptr) return Failure(kMsgInvalidUser, "IsValidUser", {Text(args, 1)}, "Password");
    Out(args, 5) = Variant::Bool(true);
    Out(args, 6) = RecordsetValue(CompaniesOf(*user));
    Out(args, 7) = Variant::I4(user->number);
    Out(args, 8) = Variant(user->full_name);
    Out(args, 9) = Variant::I4(user->query_type);
    return Variant();
  }

  const FixturePermission* PermissionOf(const FixtureUser& user, const std::string& company_id) const {
    const FixturePermission* p = fixture().FindPermission(LoginName(user), company_id);
    return p != nullptr ? p : fixture().FindPermission(user.user, company_id);
  }

  static void PutPermissions(std::vector<Variant>& args, size_t at, const FixturePermission& p) {
    Out(args, at) = Variant::Bool(p.total_access);
    Out(args, at + 1) = Variant::Bytes(p.access);
    Out(args, at + 2) = Variant::Bytes(p.custom);
  }

  // key, user, password, terminal, company name (empty: administrator);
  // out logged, client descriptor, total access, access, custom.
  Variant Login(std::vector<Variant>& args) {
    Out(args, 5) = Variant::Bool(false);
    Out(args, 6) = Variant("");
    if (!IsOurKey(Text(args, 0))) return Failure(kMsgWrongKey, "Login", {Text(args, 0)});
    const FixtureUser* user = Authenticate(Text(args, 1), Text(args, 2), false);
    if (user == nullptr) return Failure(kMsgInvalidUser, "Login", {Text(args, 1)}, "Password");
    std::string company_name = Trim(Text(args, 4));
    std::string company_id = "-1";
    if (company_name.empty()) {
      if (!user->administrator) return Failure(kMsgNoAdministrator, "Login", {LoginName(*user)});
    } else {
      const FixtureCompany* company = fixture().FindCompanyByName(company_name);
      if (company == nullptr) company = fixture().FindCompanyById(company_name);
      if (company == nullptr || PermissionOf(*user, company->id) == nullptr) {
        return Failure(kMsgNoCompanyAccess, "Login", {LoginName(*user), company_name});
      }
      company_id = company->id;
    }
    const FixturePermission* permission = PermissionOf(*user, company_id);
    FixturePermission all{user->user, company_id, true, {}, {}};
    Out(args, 5) = Variant::Bool(true);
    Out(args, 6) = Variant(state().OpenSession({LoginName(*user), company_id}));
    PutPermissions(args, 7, permission != nullptr ? *permission : all);
    return Variant();
  }

  // The session of descriptor `index`, or nothing.
  std::optional<ClientSession> Session(std::vector<Variant>& args, size_t index) const {
    return state().FindSession(Text(args, index));
  }

  Variant UnknownSession(std::vector<Variant>& args, const std::string& method) const {
    return Failure(kMsgUnknownSession, method, {Text(args, 0)});
  }

  Variant LogOut(std::vector<Variant>& args) {
    if (!state().CloseSession(Text(args, 0))) return UnknownSession(args, "LogOut");
    return Variant();
  }

  // descriptor, old password, new password (both as sent).
  Variant ChangePassword(std::vector<Variant>& args) {
    std::optional<ClientSession> session = Session(args, 0);
    if (!session) return UnknownSession(args, "ChangePassword");
    const FixtureUser* user = fixture().FindUser(session->user);
    std::optional<std::string> old_password = state().Decode(Text(args, 1));
    std::optional<std::string> new_password = state().Decode(Text(args, 2));
    if (user == nullptr || !old_password || !state().PasswordMatches(*user, *old_password)) {
      return Failure(kMsgWrongOldPassword, "ChangePassword", {}, "Password");
    }
    if (!new_password) return Failure(kMsgWrongOldPassword, "ChangePassword", {}, "Password");
    state().SetPassword(*user, *new_password);
    return Variant();
  }

  // descriptor, in/out modules.
  Variant GetModules(std::vector<Variant>& args) {
    if (!Session(args, 0)) return UnknownSession(args, "GetModules");
    Out(args, 1) = RecordsetValue(fixture().modules);
    return Variant();
  }

  // Whether the session may see menu entry `access`: total access, or the
  // access bit of the entry's number (less 10000 from 10000 on), as the
  // permissions of "Login" give it.
  bool MayOpen(const ClientSession& session, const Variant& access) const {
    const FixtureUser* user = fixture().FindUser(session.user);
    const FixturePermission* p = user ? PermissionOf(*user, session.company_id) : nullptr;
    if (p == nullptr || p->total_access) return true;
    if (access.IsEmptyOrNull()) return false;
    int32_t number = access.ToInt32();
    if (number >= 10000) number -= 10000;
    size_t byte = static_cast<size_t>(number) / 8;
    return number >= 0 && byte < p->access.size() && (p->access[byte] & (0x80 >> (number % 8))) != 0;
  }

  // descriptor, module, search text, (unused), in/out menu items: the
  // entries of the module that the session's permissions open.
  Variant GetMenuItems(std::vector<Variant>& args) {
    std::optional<ClientSession> session = Session(args, 0);
    if (!session) return UnknownSession(args, "GetMenuItems");
    const Variant& module = Argument(args, 1).Deref();
    std::string search = ToUpper(Trim(Text(args, 2)));
    const Recordset& menus = fixture().menu_items;
    std::optional<size_t> module_field = menus.FindField("NumeroModulo");
    std::optional<size_t> text_field = menus.FindField("DescripcionMenu");
    std::optional<size_t> access_field = menus.FindField("NumeroAcceso");
    Out(args, 4) = RecordsetValue(Rows(menus, [&](const Recordset& rs, size_t i) {
      std::span<const Variant> row = rs.VisibleRow(i);
      if (module_field && !VariantsEqual(row[*module_field], module)) return false;
      if (!MayOpen(*session, access_field ? row[*access_field] : Variant())) return false;
      if (search.empty()) return true;
      return text_field && !row[*text_field].IsNull() &&
             ToUpper(row[*text_field].ToText()).find(search) != std::string::npos;
    }));
    return Variant();
  }

  // descriptor; out total access, access, custom.
  Variant GetAccessibility(std::vector<Variant>& args) {
    std::optional<ClientSession> session = Session(args, 0);
    if (!session) return UnknownSession(args, "GetAccessibility");
    const FixtureUser* user = fixture().FindUser(session->user);
    const FixturePermission* p = user ? PermissionOf(*user, session->company_id) : nullptr;
    PutPermissions(args, 1, p != nullptr ? *p : FixturePermission{"", "", true, {}, {}});
    return Variant();
  }

  Variant CompanyValue(std::vector<Variant>& args, const std::string& method, bool server) {
    std::optional<ClientSession> session = Session(args, 0);
    if (!session) return UnknownSession(args, method);
    const FixtureCompany* company = fixture().FindCompanyById(session->company_id);
    Out(args, 1) = Variant(company == nullptr ? "" : server ? company->olap_server : company->olap_database);
    return Variant();
  }

  Variant GetCompanyOLAPDatabase(std::vector<Variant>& args) {
    return CompanyValue(args, "GetCompanyOLAPDatabase", false);
  }
  Variant GetCompanyOLAPServer(std::vector<Variant>& args) { return CompanyValue(args, "GetCompanyOLAPServer", true); }

  Variant SystemMode(std::vector<Variant>&) { return Variant::I4(fixture().system_mode); }

  // key -> the enciphered connection string as hexadecimal text.
  Variant GetDiccioConnectionString(std::vector<Variant>& args) {
    if (!IsOurKey(Text(args, 0))) {
      throw AutomationError(kHrFail, "La llave " + Trim(Text(args, 0)) + " no corresponde a este servidor");
    }
    return Variant(fixture().DiccioConnectionHex());
  }
};

// ---------------------------------------------------------------- mask manager

class MaskManager : public DoubleObject {
 public:
  MaskManager(std::string prog_id, std::shared_ptr<DoubleState> state, ConnectionContext connection)
      : DoubleObject(std::move(prog_id), std::move(state), std::move(connection)) {
    Add("Initiate", H(&MaskManager::Accept));
    Add("InitiateForCompany", H(&MaskManager::Accept));
    Add("GetDelphiMask", H(&MaskManager::GetDelphiMask));
  }

 private:
  Variant Accept(std::vector<Variant>&) { return Variant(); }

  // company, mask name, in/out display mask, in/out edit mask, in/out error.
  Variant GetDelphiMask(std::vector<Variant>& args) {
    std::string name = Trim(Text(args, 1));
    Recordset masks = fixture().masks;
    if (masks.FindField("Mascara")) {
      for (masks.MoveFirst(); !masks.Eof(); masks.MoveNext()) {
        const Variant& v = masks.Value("Mascara");
        if (v.IsNull() || !EqualsNoCase(v.ToText(), name)) continue;
        Out(args, 2) = Variant(masks.Value("MascaraDisplay").IsNull() ? "" : masks.Value("MascaraDisplay").ToText());
        Out(args, 3) = Variant(masks.Value("MascaraEdit").IsNull() ? "" : masks.Value("MascaraEdit").ToText());
        return Variant::Bool(true);
      }
    }
    Out(args, 4) = Variant("No existe la máscara " + name);
    return Variant::Bool(false);
  }
};

// ---------------------------------------------------------------- components

// A component server, and the lookup component: the data of a logical
// component name is the fixture table of that name.
class ComponentServer : public DoubleObject {
 public:
  ComponentServer(std::string prog_id, std::shared_ptr<DoubleState> state, ConnectionContext connection)
      : DoubleObject(std::move(prog_id), std::move(state), std::move(connection)) {
    Add("GetData", H(&ComponentServer::GetData));
    Add("GetDataPage", H(&ComponentServer::GetDataPage));
    Add("GetDataPageXML", H(&ComponentServer::GetDataPageXML));
    Add("Apply", H(&ComponentServer::Apply));
    Add("Execute", H(&ComponentServer::Execute));
    Add("GetReportData", H(&ComponentServer::GetReportData));
    Add("GetLookUp", H(&ComponentServer::GetLookUp));
  }

 private:
  // The component a request document names, without the suffix after its
  // first backslash (as the client cuts it to pick the server); empty for a
  // text that is no document.
  static std::string ComponentOfRequest(const std::string& request) {
    TXMLGetData document;
    try {
      document.Load(request);
    } catch (const EXMLGetData&) {
      return "";
    }
    return ServerComponentName(document.LogicalComponentName());
  }

  Variant Fill(std::vector<Variant>& args, size_t out, const std::string& name, const std::string& method) {
    const Recordset* table = fixture().FindTable(name);
    if (table == nullptr) return Failure(kMsgUnknownComponent, method, {Trim(name)});
    Out(args, out) = RecordsetValue(*table);
    return Variant();
  }

  // descriptor, request document, in/out data.
  Variant GetData(std::vector<Variant>& args) {
    return Fill(args, 2, ComponentOfRequest(Text(args, 1)), "GetData");
  }
  // descriptor, name, in/out data, in/out page size, move-to, page information, filter.
  Variant GetDataPage(std::vector<Variant>& args) {
    return Fill(args, 2, ServerComponentName(Text(args, 1)), "GetDataPage");
  }
  // descriptor, in/out request text, in/out data.
  Variant GetDataPageXML(std::vector<Variant>& args) {
    return Fill(args, 2, ComponentOfRequest(Text(args, 1)), "GetDataPageXML");
  }
  // descriptor, name, data, apply type, in/out last record identifier.
  // The last record identifier is the number of rows the table holds.
  Variant Apply(std::vector<Variant>& args) {
    const Recordset* table = fixture().FindTable(ServerComponentName(Text(args, 1)));
    if (!table) return Failure(kMsgUnknownComponent, "Apply", {Text(args, 1)});
    Out(args, 4) = Variant::I4(static_cast<int32_t>(table->RecordCount()));
    return Variant();
  }
  // descriptor, name, input parameters, in/out output parameters.
  Variant Execute(std::vector<Variant>& args) {
    if (!fixture().FindTable(ServerComponentName(Text(args, 1)))) {
      return Failure(kMsgUnknownComponent, "Execute", {Text(args, 1)});
    }
    return Variant();
  }
  // descriptor, name, report name, compressed, parameters, out data: the
  // table of the report name, as XML text.
  Variant GetReportData(std::vector<Variant>& args) {
    const Recordset* table = fixture().FindTable(Text(args, 2));
    if (table == nullptr) return Failure(kMsgUnknownComponent, "GetReportData", {Text(args, 2)});
    Out(args, 5) = Variant(SaveRecordsetXml(*table));
    return Variant();
  }
  // key, company, logical component name, out data.
  Variant GetLookUp(std::vector<Variant>& args) {
    if (!EqualsNoCase(Trim(Text(args, 0)), fixture().hl_number)) {
      return Failure(kMsgWrongKey, "GetLookUp", {Text(args, 0)});
    }
    return Fill(args, 3, Text(args, 2), "GetLookUp");
  }
};

}  // namespace

DispatchPtr MakeServerObject(const FixtureClass& cls, std::shared_ptr<DoubleState> state,
                             ConnectionContext connection) {
  if (EqualsNoCase(cls.kind, "Sesion")) {
    return std::make_shared<ServerSession>(cls.prog_id, std::move(state), std::move(connection));
  }
  if (EqualsNoCase(cls.kind, "Mascaras")) {
    return std::make_shared<MaskManager>(cls.prog_id, std::move(state), std::move(connection));
  }
  return std::make_shared<ComponentServer>(cls.prog_id, std::move(state), std::move(connection));
}

}  // namespace orvex::appserver
