/*
 * Serves one registered lookup consumer. Registration creates the key's system client, and
 * ObtenerLookUp returns the lookup's data either from the local file or from the application
 * server, with the process-wide ChangeBoard deciding between the two. CambioLCN raises a lookup's
 * change count and deletes its local file when this consumer is registered with the same key.
 * ObtenerLookUp fetches whenever the count has passed the one recorded at its last fetch, then
 * records it. Each consumer keeps the count it last saw, so CambioDesdeUltimaPregunta reports
 * changes to each consumer separately. Members exposes the five operations with dispatch ids 1 to
 * 5.
 */
#include "client/data/uLookUpClientManager.h"

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "client/data/uAppServerCalls.h"
#include "common/uOvApplication.h"
#include "common/uOvWriteToLog.h"
#include "platform/data/recordset.h"
#include "platform/data/recordset_persist.h"
#include "platform/text.h"
#include "remoting/UControlesMix.h"
#include "sysinfo/protocol/uOvSysInfoGW.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

// The change counts of the process's lookups, and the count each lookup's
// local file was fetched at: a file older than the count is fetched anew.
class ChangeBoard {
 public:
  // One board per process, shared by all managers on any thread; every access to entries_ takes
  // the mutex.
  static ChangeBoard& Instance() {
    static ChangeBoard board;
    return board;
  }

  // Trimmed and upper-cased, so key " k1 ", company "0" and name "clientes" give the same id as
  // "K1", "0" and "CLIENTES".
  static std::string Id(const std::string& key, const std::string& company,
                        const std::string& lcn) {
    // The unit separator cannot occur in a key, a company or a name.
    return ToUpper(Trim(key)) + '\x1f' + ToUpper(Trim(company)) + '\x1f' + ToUpper(Trim(lcn));
  }

  uint64_t Changes(const std::string& id) {
    std::lock_guard lock(mutex_);
    return entries_[id].changes;
  }
  void MarkChanged(const std::string& id) {
    std::lock_guard lock(mutex_);
    ++entries_[id].changes;
  }
  // An unseen id gets a zeroed entry, so it is not stale: with changes 0 and fetched_at 0 the
  // local file is used if present. After one CambioLCN, changes is 1 and the entry stays stale
  // until a fetch records 1.
  bool Stale(const std::string& id) {
    std::lock_guard lock(mutex_);
    const Entry& entry = entries_[id];
    return entry.fetched_at < entry.changes;
  }
  void MarkFetched(const std::string& id, uint64_t at) {
    std::lock_guard lock(mutex_);
    entries_[id].fetched_at = at;
  }

 private:
  struct Entry {
    uint64_t changes = 0;
    uint64_t fetched_at = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// Null when the value, after dereferencing, is not a dispatch or its object is not a Recordset.
std::shared_ptr<Recordset> AsRecordset(const Variant& value) {
  const Variant& data = value.Deref();
  if (data.vt() != VT_DISPATCH) return nullptr;
  return std::dynamic_pointer_cast<Recordset>(data.ToDispatch());
}

// Copies the recordset into a new object, so every call hands the consumer an object of its own.
Variant Handed(const Recordset& data) {
  return Variant::Dispatch(std::make_shared<Recordset>(data));
}

std::string TextArg(std::vector<Variant>& args, size_t index) {
  const Variant& value = Argument(args, index).Deref();
  return value.IsEmptyOrNull() ? std::string() : value.ToText();
}

}  // namespace

struct TLookUpClientManager::Registration {
  std::string descriptor;
  std::string lcn;
  bool filter = false;
  int32_t action_filter = 0;
  std::string user;
  std::string company;
  std::string key;
  std::unique_ptr<TSysClient> client;

  std::string Id() const { return ChangeBoard::Id(key, company, lcn); }
};

fs::path LookupFilePath(const std::string& working_dir, const std::string& company,
                        const std::string& lcn) {
  std::string folder = company;
  // A whitespace-only company is refused here, even though registration replaces only an empty
  // company with "0".
  if (Trim(company).empty() || !TOvApplication::SanitizeFolder(folder)) {
    throw std::runtime_error("Compañía no válida para la carpeta de lookups: " + company +
                             " (LKM002)");
  }
  std::string file = "lk" + lcn + "tmp.lkp";
  // The file name must stay one level: a name that splits is refused.
  if (!TOvApplication::SanitizeFolder(file) || file.find('/') != file.size() - 1) {
    throw std::runtime_error("Nombre de lookup no válido para su archivo local: " + lcn +
                             " (LKM003)");
  }
  file.pop_back();
  return fs::path(working_dir) / folder / file;
}

TLookUpClientManager::TLookUpClientManager() = default;
TLookUpClientManager::~TLookUpClientManager() = default;

bool TLookUpClientManager::RegistrarConsumidorLookUp(const std::string& descriptor,
                                                     const std::string& lcn, bool filter,
                                                     int32_t action_filter, const std::string& user,
                                                     const std::string& company,
                                                     const std::string& key, std::string& error) {
  error.clear();
  // Rejected before any client is made; on every failure path the previous registration, if any,
  // stays in place.
  if (Trim(key).empty() || Trim(lcn).empty()) {
    error = "Faltan la llave o el nombre del lookup para registrar el consumidor (LKM004)";
    return false;
  }
  // An empty company becomes "0"; the object is assigned to registration_ only after its client
  // exists.
  auto registration = std::make_unique<Registration>();
  *registration = {descriptor, lcn,    filter, action_filter, user, company.empty() ? "0" : company,
                   key,        nullptr};
  try {
    registration->client = TOvSysInfoGateWay::SysClientNewInstance(key);
  } catch (const std::exception& e) {
    error = std::string("No se pudo leer la configuración de la llave ") + key + ": " + e.what() +
            " (LKM005)";
    return false;
  }
  // The consumer starts from the current count, so changes made before it registered are not
  // reported by CambioDesdeUltimaPregunta.
  seen_changes_ = ChangeBoard::Instance().Changes(registration->Id());
  registration_ = std::move(registration);
  return true;
}

void TLookUpClientManager::DesregistrarConsumidorLookUp() { registration_.reset(); }

const TLookUpClientManager::Registration& TLookUpClientManager::Registered() const {
  if (!registration_)
    throw std::runtime_error("El consumidor de lookups no está registrado (LKM006)");
  return *registration_;
}

namespace {

// GetLookUp on the generic lookup component, over a connection made from the
// key's LookUp settings and closed afterwards.
Recordset FetchLookup(TSysClient& client, const std::string& key, const std::string& company,
                      const std::string& lcn) {
  TConnectionInfo& info = client.ConnectionInfo();
  TComponentConnectionDV connection;
  connection.ComputerName = info.LookUpCompName();
  connection.ConnectionType = static_cast<TConnectionTypeDv>(info.LookUpConnType());
  connection.InternetTimeOut = info.LookUpTimeout();
  connection.Port = info.LookupPort();
  connection.ServerGUID = kGenericLookupClassGuid;
  connection.ServerName = kGenericLookupProgId;
  // A lookup server that stops answering must not hold the caller forever.
  connection.ReplyTimeout = info.LookUpTimeout();
  // The connect waits half the LookUp timeout; replies wait the full timeout through ReplyTimeout.
  connection.ConnectChecked(connection.InternetTimeOut / 2);
  DispatchPtr server = connection.AppServer();
  if (!server) throw std::runtime_error("No hay conexión con el servidor de lookups (LKM007)");
  Variant data;
  TAppServerResult result = CallAppServer(
      *server, "GetLookUp", {Variant(key), Variant(company), Variant(lcn), Variant::ByRef(&data)});
  // The server's error text, trimmed, becomes the exception that ObtenerLookUp raises.
  if (!result.Success) throw std::runtime_error(Trim(result.ErrorText));
  std::shared_ptr<Recordset> recordset = AsRecordset(data);
  if (!recordset)
    throw std::runtime_error("El servidor no devolvió datos para el lookup " + lcn + " (LKM008)");
  return *recordset;
}

// The local file, or nothing when it is missing or cannot be read (a broken
// file is fetched anew, not trusted).
std::optional<Recordset> ReadLocalFile(const fs::path& file) {
  std::error_code ignored;
  // The error_code overload keeps a missing folder or an access failure from throwing; both count
  // as no file.
  if (!fs::is_regular_file(file, ignored)) return std::nullopt;
  try {
    return OpenRecordsetFile(file);
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError,
                             "Archivo local de lookup ilegible: " + file.string() + " (LKM009)", e);
    return std::nullopt;
  }
}

void WriteLocalFile(const Recordset& data, const fs::path& file) {
  try {
    std::string folder = file.parent_path().string();
    // Creates the company folder levels before the first save.
    if (!TOvApplication::ForceFolder(folder))
      throw std::runtime_error("no se pudo crear " + folder);
    SaveRecordsetFile(data, file, RecordsetFormat::kAdtg);
  } catch (const std::exception& e) {
    // The data still reaches the consumer; only the next request fetches again.
    LogFile().WriteException(
        ltError, "No se pudo guardar el archivo local de lookup " + file.string() + " (LKM010)", e);
  }
}

}  // namespace

Variant TLookUpClientManager::ObtenerLookUp() {
  const Registration& r = Registered();
  const std::string working_dir = r.client->WorkingDir();
  // Without a working folder there is no local file path, so nothing is read or fetched.
  if (Trim(working_dir).empty()) {
    throw std::runtime_error("La llave " + r.key + " no tiene carpeta de trabajo (LKM001)");
  }
  const fs::path file = LookupFilePath(working_dir, r.company, r.lcn);
  ChangeBoard& board = ChangeBoard::Instance();
  const std::string id = r.Id();
  if (!board.Stale(id)) {
    if (std::optional<Recordset> local = ReadLocalFile(file)) return Handed(*local);
  }
  // Taken before the fetch: a CambioLCN during the fetch raises changes past this value, so the
  // entry stays stale and the next call fetches again.
  const uint64_t changes = board.Changes(id);
  Recordset fetched = FetchLookup(*r.client, r.key, r.company, r.lcn);
  WriteLocalFile(fetched, file);
  board.MarkFetched(id, changes);
  return Handed(fetched);
}

void TLookUpClientManager::CambioLCN(const std::string& key, const std::string& company,
                                     const std::string& lcn) {
  // Marked for any key, company and name given, registered or not; the mark alone makes each
  // consumer of that id fetch on its next request.
  ChangeBoard::Instance().MarkChanged(ChangeBoard::Id(key, company, lcn));
  // Readers of the file outside this process (the update administrator)
  // must not take the old data either. Only this consumer's key's working
  // folder is known here.
  if (!registration_ || !registration_->client) return;
  // Keys match trimmed and ignoring case, as ChangeBoard ids do.
  if (!EqualsNoCase(Trim(key), Trim(registration_->key))) return;
  try {
    std::error_code ignored;
    // The company is used as given here; a name that LookupFilePath refuses throws and is caught
    // below.
    fs::remove(LookupFilePath(registration_->client->WorkingDir(), company, lcn), ignored);
  } catch (const std::exception&) {
    // A name that has no local file has nothing to remove.
  }
}

bool TLookUpClientManager::CambioDesdeUltimaPregunta() {
  // Throws when unregistered. Example: registered at count 2, two CambioLCN calls make it 4, so
  // the next call answers true and stores 4, and the one after answers false.
  const uint64_t changes = ChangeBoard::Instance().Changes(Registered().Id());
  const bool changed = changes != seen_changes_;
  seen_changes_ = changes;
  return changed;
}

const MemberTable& TLookUpClientManager::Members() const {
  using T = TLookUpClientManager;
  using Args = std::vector<Variant>;
  static const MemberTable table{
      Method<T>("RegistrarConsumidorLookUp", 1,
                [](T& m, Args& args) {
                  std::string error;
                  // Texts go through TextArg, so Empty or Null arguments become empty strings; the
                  // filter flag and action filter convert as Boolean and 32-bit integer.
                  bool ok = m.RegistrarConsumidorLookUp(
                      TextArg(args, 0), TextArg(args, 1), Argument(args, 2).Deref().ToBool(),
                      Argument(args, 3).Deref().ToInt32(), TextArg(args, 4), TextArg(args, 5),
                      TextArg(args, 6), error);
                  // The reason, or an empty text on success, is written back through the
                  // by-reference eighth argument.
                  Argument(args, 7).DerefMutable() = Variant(error);
                  return Variant(ok);
                }),
      Method<T>("DesregistrarConsumidorLookUp", 2,
                [](T& m, Args&) {
                  m.DesregistrarConsumidorLookUp();
                  return Variant();
                }),
      Method<T>("ObtenerLookUp", 3, [](T& m, Args&) { return m.ObtenerLookUp(); }),
      Method<T>("CambioLCN", 4,
                [](T& m, Args& args) {
                  m.CambioLCN(TextArg(args, 0), TextArg(args, 1), TextArg(args, 2));
                  return Variant();
                }),
      Method<T>("CambioDesdeUltimaPregunta", 5,
                [](T& m, Args&) { return Variant(m.CambioDesdeUltimaPregunta()); }),
  };
  return table;
}

ClassInfo LookUpClientManagerClassInfo() {
  ClassInfo info;
  info.prog_id = kLookUpClientManagerProgId;
  info.clsid = kLookUpClientManagerClsid;
  info.description = kLookUpClientManagerProgId;
  // Every creation yields a new manager with no registration.
  info.create = [] { return std::make_shared<TLookUpClientManager>(); };
  return info;
}

}  // namespace orvex
