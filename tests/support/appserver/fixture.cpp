#include "tests/support/appserver/fixture.h"

#include <fstream>
#include <sstream>

#include "platform/ini_file.h"
#include "platform/state_root.h"
#include "platform/text.h"
#include "sysinfo/service/secret_store.h"

namespace orvex::appserver {

namespace {

// The classes every fixture serves, with the identities the clients use.
const FixtureClass kBuiltInClasses[] = {
    {"Velmo_ServerManager.VelmoSession", "{6C7C52C4-623D-11D3-8D8C-00002161471E}", "Sesion"},
    {"Dravo_ServerManager.DravoSession", "{EADB0C4A-DAA8-4D7D-99D9-DE8339F6AF5B}", "Sesion"},
    {"Velmo_MaskCli.VelmoMaskCli", "{5E0C3A1B-8F2D-4B6E-9A47-C1D28E3F7B90}", "Mascaras"},
    {"Velmo_LookUpServer.VelmoLookUp", "{384B8FC0-7666-4858-927F-552D2CCE74BA}", "Lookup"},
};

Recordset Table(const FixtureFiles& files, const std::string& name) {
  auto it = files.find(name);
  if (it == files.end()) return Recordset();
  return RecordsetFromCsv(it->second, name);
}

std::string Text(const Recordset& rs, const char* field) {
  std::optional<size_t> index = rs.FindField(field);
  if (!index) return "";
  const Variant& v = rs.Value(*index);
  return v.IsNull() ? "" : Trim(v.ToText());
}

int32_t Integer(const Recordset& rs, const char* field) {
  std::optional<size_t> index = rs.FindField(field);
  if (!index || rs.Value(*index).IsNull()) return 0;
  return rs.Value(*index).ToInt32();
}

bool Flag(const Recordset& rs, const char* field) {
  std::optional<size_t> index = rs.FindField(field);
  return index && !rs.Value(*index).IsNull() && rs.Value(*index).ToBool();
}

std::vector<int> Numbers(const std::string& text, int base, const std::string& file) {
  std::vector<int> numbers;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    int n = -1;
    try {
      n = Variant(word).ToInt32();
    } catch (const VariantError&) {
    }
    if (n < base || n - base > 65535) throw FixtureError("Acción no válida (" + word + ") en " + file);
    numbers.push_back(n - base);
  }
  return numbers;
}

template <class T, class F>
std::vector<T> Rows(Recordset rs, F read) {
  std::vector<T> rows;
  for (rs.MoveFirst(); !rs.Eof(); rs.MoveNext()) rows.push_back(read(rs));
  return rows;
}

std::string RootText() {
  std::string root = StateRoot().string();
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

void LoadDiccio(const IniFile& ini, AppServerFixture& fixture) {
  fixture.diccio_hex = ini.ReadString("Diccionario", "ConnectionStringHex", "");
  fixture.diccio_plain = ReplaceAll(ini.ReadString("Diccionario", "ConnectionString", ""), "@ROOT@", RootText());
  std::string key_text = ini.ReadString("Diccionario", "CipherKey", "");
  if (!fixture.diccio_hex.empty() || fixture.diccio_plain.empty() || EqualsNoCase(key_text, "ARCHIVO")) return;
  if (!HexDecode(key_text, fixture.diccio_key) || fixture.diccio_key.size() != SecretKey().size()) {
    throw FixtureError("server.ini: CipherKey debe tener 64 dígitos hexadecimales o ser ARCHIVO");
  }
}

void LoadServer(const FixtureFiles& files, AppServerFixture& fixture) {
  auto it = files.find("server.ini");
  if (it == files.end()) throw FixtureError("Falta el archivo server.ini en el escenario");
  IniFile ini("server.ini");
  ini.SetText(it->second);
  fixture.hl_number = ini.ReadString("Servidor", "HLNumber", "");
  if (fixture.hl_number.empty()) throw FixtureError("server.ini: falta HLNumber");
  fixture.system_version = ini.ReadString("Servidor", "SystemVersion", "");
  fixture.system_mode = static_cast<int32_t>(ini.ReadInteger("Servidor", "SystemMode", 1));
  fixture.system_type = ini.ReadString("Servidor", "SystemType", "");
  fixture.country_code = ini.ReadString("Servidor", "CountryCode", "");
  fixture.category = ini.ReadString("Servidor", "Category", "");
  LoadDiccio(ini, fixture);
}

std::vector<uint8_t> HexBytes(const std::string& hex, const char* file) {
  std::string bytes;
  if (!HexDecode(hex, bytes)) throw FixtureError(std::string(file) + ": valor hexadecimal no válido: " + hex);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::string FileText(const FixtureFiles& files, const std::string& name) {
  auto it = files.find(name);
  return it == files.end() ? "" : it->second;
}

void LoadPeople(const FixtureFiles& files, AppServerFixture& fixture) {
  fixture.private_key = FileText(files, "clave_privada.pem");
  fixture.public_key = FileText(files, "clave_publica.pem");
  fixture.users = Rows<FixtureUser>(Table(files, "users.csv"), [](const Recordset& rs) {
    return FixtureUser{Text(rs, "Usuario"),      Text(rs, "Dominio"),
                       HexBytes(Text(rs, "Sal"), "users.csv"), HexBytes(Text(rs, "Hash"), "users.csv"),
                       Integer(rs, "IdUsuario"), Text(rs, "NombreCompleto"), Integer(rs, "TipoConsulta"),
                       Flag(rs, "UsuarioRed"),   Flag(rs, "Administrador")};
  });
  fixture.companies = Rows<FixtureCompany>(Table(files, "companies.csv"), [](const Recordset& rs) {
    return FixtureCompany{Text(rs, "IdEmpresa"), Text(rs, "NombreEmpresa"), Text(rs, "OLAPServer"),
                          Text(rs, "OLAPDatabase")};
  });
  fixture.permissions = Rows<FixturePermission>(Table(files, "permissions.csv"), [](const Recordset& rs) {
    return FixturePermission{Text(rs, "Usuario"), Text(rs, "IdEmpresa"), Flag(rs, "AccesoTotal"),
                             PermissionBits(Numbers(Text(rs, "Accesos"), 1000, "permissions.csv")),
                             PermissionBits(Numbers(Text(rs, "Personalizados"), 0, "permissions.csv"))};
  });
}

void LoadTables(const FixtureFiles& files, AppServerFixture& fixture) {
  fixture.modules = Table(files, "modules.csv");
  fixture.menu_items = Table(files, "menus.csv");
  fixture.messages = Table(files, "messages.csv");
  fixture.masks = Table(files, "masks.csv");
  for (const auto& [name, content] : files) {
    if (!name.starts_with("tables/") || !name.ends_with(".csv")) continue;
    std::string logical = name.substr(7, name.size() - 11);
    fixture.tables[ToUpper(logical)] = RecordsetFromCsv(content, name);
  }
  fixture.classes.assign(std::begin(kBuiltInClasses), std::end(kBuiltInClasses));
  for (FixtureClass& c : Rows<FixtureClass>(Table(files, "classes.csv"), [](const Recordset& rs) {
         return FixtureClass{Text(rs, "ProgID"), ToUpper(Text(rs, "ClassGUID")), Text(rs, "Tipo")};
       })) {
    fixture.classes.push_back(std::move(c));
  }
}

void ReadInto(const std::filesystem::path& file, const std::string& name, FixtureFiles& files) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw FixtureError("No se pudo leer el archivo del escenario " + file.string());
  std::ostringstream content;
  content << in.rdbuf();
  files[name] = content.str();
}

}  // namespace

std::vector<uint8_t> PermissionBits(const std::vector<int>& numbers) {
  std::vector<uint8_t> bits;
  for (int n : numbers) {
    size_t byte = static_cast<size_t>(n / 8);
    if (bits.size() <= byte) bits.resize(byte + 1);
    bits[byte] |= static_cast<uint8_t>(1u << (7 - n % 8));
  }
  return bits;
}

const FixtureUser* AppServerFixture::FindUser(const std::string& name) const {
  size_t slash = name.find('\\');
  std::string domain = slash == std::string::npos ? "" : Trim(name.substr(0, slash));
  std::string user = Trim(slash == std::string::npos ? name : name.substr(slash + 1));
  for (const FixtureUser& u : users) {
    if (EqualsNoCase(u.user, user) && (domain.empty() || EqualsNoCase(u.domain, domain))) return &u;
  }
  return nullptr;
}

const FixtureCompany* AppServerFixture::FindCompanyById(const std::string& id) const {
  for (const FixtureCompany& c : companies) {
    if (EqualsNoCase(c.id, Trim(id))) return &c;
  }
  return nullptr;
}

const FixtureCompany* AppServerFixture::FindCompanyByName(const std::string& name) const {
  for (const FixtureCompany& c : companies) {
    if (EqualsNoCase(c.name, Trim(name))) return &c;
  }
  return nullptr;
}

const FixturePermission* AppServerFixture::FindPermission(const std::string& user,
                                                          const std::string& company_id) const {
  for (const FixturePermission& p : permissions) {
    if (EqualsNoCase(p.user, user) && EqualsNoCase(p.company_id, company_id)) return &p;
  }
  return nullptr;
}

const FixtureClass* AppServerFixture::FindClass(const std::string& name) const {
  for (const FixtureClass& c : classes) {
    if (EqualsNoCase(c.prog_id, name) || EqualsNoCase(c.clsid, name)) return &c;
  }
  return nullptr;
}

const Recordset* AppServerFixture::FindTable(const std::string& logical_name) const {
  auto it = tables.find(ToUpper(Trim(logical_name)));
  return it == tables.end() ? nullptr : &it->second;
}

std::string AppServerFixture::DiccioConnectionHex() const {
  if (!diccio_hex.empty() || diccio_plain.empty()) return diccio_hex;
  if (diccio_key.empty()) return CipherForInstallation(hl_number, diccio_plain);
  SecretKey key{};
  std::copy(diccio_key.begin(), diccio_key.end(), key.begin());
  return HexEncode(CipherWith(key, ToUpper(hl_number), diccio_plain));
}

FixtureFiles ReadFixtureFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    throw FixtureError("No existe la carpeta del escenario " + folder.string());
  }
  FixtureFiles files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    ReadInto(entry.path(), entry.path().lexically_relative(folder).generic_string(), files);
  }
  return files;
}

AppServerFixture LoadFixture(const FixtureFiles& files) {
  AppServerFixture fixture;
  try {
    LoadServer(files, fixture);
    LoadPeople(files, fixture);
    LoadTables(files, fixture);
  } catch (const FixtureError&) {
    throw;
  } catch (const std::exception& e) {
    // A value of the wrong kind in a column the double reads.
    throw FixtureError(std::string("Escenario no válido: ") + e.what());
  }
  return fixture;
}

}  // namespace orvex::appserver
