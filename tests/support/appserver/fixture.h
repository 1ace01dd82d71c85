// The data the application-server double answers from: one installation's
// users, companies, permissions, modules, menu items, messages, masks,
// dictionary and lookup tables, and its dictionary connection string.
//
// A fixture is a folder of readable files (CSV tables as fixture_csv.h
// describes them, one ini file):
//
//   server.ini         [Servidor] HLNumber, SystemVersion, SystemMode,
//                      SystemType, CountryCode, Category
//                      [Diccionario] ConnectionString (plain text; "@ROOT@"
//                      stands for the state root) with CipherKey (64
//                      hexadecimal digits, or "ARCHIVO" for the key file of
//                      the state root), or ConnectionStringHex (already
//                      enciphered)
//   users.csv          Usuario, Dominio, Sal, Hash, IdUsuario, NombreCompleto,
//                      TipoConsulta, UsuarioRed, Administrador: what a server
//                      keeps of a password is Sal (hexadecimal) and Hash, the
//                      hexadecimal PBKDF2-HMAC-SHA256 of the password with
//                      that salt (kStoredDigestIterations rounds); a user
//                      with UsuarioRed validated with the network flag
//                      needs no password, then or at later logons
//   companies.csv      IdEmpresa, NombreEmpresa, OLAPServer, OLAPDatabase
//   permissions.csv    Usuario, IdEmpresa ("-1": administrator session),
//                      AccesoTotal, Accesos (action numbers from 1000 on,
//                      separated by blanks), Personalizados (below 1000)
//   modules.csv        the modules recordset as "GetModules" answers it
//   menus.csv          the menu items of every module ("NumeroModulo",
//                      "DescripcionMenu" and the columns the client reads)
//   messages.csv       ErrorCode, Title, Message, HelpName, HelpContext,
//                      Buttons, ErrorType, Evento: the texts of the results
//   masks.csv          Mascara, MascaraDisplay, MascaraEdit
//   classes.csv        ProgID, ClassGUID, Tipo ("Componente" or "Lookup"):
//                      component servers besides the built-in classes
//   clave_privada.pem  the server's RSA private key: passwords arrive
//                      encrypted under its public key (password_cipher.h)
//   clave_publica.pem  that public key, for the clients of the tests
//   tables/<name>.csv  the table of a logical component name (dictionary
//                      lookups, component data, report data)
//
// Every file but server.ini may be missing (an empty table).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/data/recordset.h"
#include "tests/support/appserver/fixture_csv.h"

namespace orvex::appserver {

// Relative file name ("tables/X.csv") -> content.
using FixtureFiles = std::map<std::string, std::string>;

struct FixtureUser {
  std::string user;
  std::string domain;
  std::vector<uint8_t> salt;
  std::vector<uint8_t> digest;  // of the password with the salt
  int32_t number = 0;
  std::string full_name;
  int32_t query_type = 0;
  bool network = false;        // a network logon needs no password
  bool administrator = false;  // may open an administrator session
};

struct FixtureCompany {
  std::string id;
  std::string name;
  std::string olap_server;
  std::string olap_database;
};

struct FixturePermission {
  std::string user;
  std::string company_id;  // "-1": the administrator session
  bool total_access = false;
  std::vector<uint8_t> access;  // bit arrays as the client reads them
  std::vector<uint8_t> custom;
};

struct FixtureClass {
  std::string prog_id;
  std::string clsid;
  std::string kind;  // "Sesion", "Mascaras", "Componente", "Lookup"
};

struct AppServerFixture {
  std::string hl_number;
  std::string system_version;
  int32_t system_mode = 1;
  std::string system_type;
  std::string country_code;
  std::string category;
  // The dictionary connection string: enciphered already, or plain with the
  // key to encipher it with (32 bytes, or none for the key file).
  std::string diccio_hex;
  std::string diccio_plain;
  std::string diccio_key;

  // The server's key pair (PEM); passwords are sent in clear to a fixture
  // without a private key.
  std::string private_key;
  std::string public_key;

  std::vector<FixtureUser> users;
  std::vector<FixtureCompany> companies;
  std::vector<FixturePermission> permissions;
  std::vector<FixtureClass> classes;
  Recordset modules;
  Recordset menu_items;
  Recordset messages;
  Recordset masks;
  std::map<std::string, Recordset> tables;  // by logical name in upper case

  // The user named `name` ("DOMINIO\USUARIO" or "USUARIO"), without case;
  // a name without domain matches any domain.
  const FixtureUser* FindUser(const std::string& name) const;
  const FixtureCompany* FindCompanyById(const std::string& id) const;
  const FixtureCompany* FindCompanyByName(const std::string& name) const;
  const FixturePermission* FindPermission(const std::string& user, const std::string& company_id) const;
  const FixtureClass* FindClass(const std::string& name) const;  // ProgID or {CLSID}
  const Recordset* FindTable(const std::string& logical_name) const;
  // The enciphered connection string as upper-case hexadecimal; enciphering
  // with the key file happens here, so the file may appear after loading.
  // Throws SecretError when that key file cannot be read.
  std::string DiccioConnectionHex() const;
};

// The bits of actions `numbers` (each already less its base): byte n div 8,
// bit 2^(7 - n mod 8).
std::vector<uint8_t> PermissionBits(const std::vector<int>& numbers);

// Reads every file of `folder` (recursively). Throws FixtureError.
FixtureFiles ReadFixtureFolder(const std::filesystem::path& folder);
// The sample fixture built into the program (tests/support/appserver/sample).
const FixtureFiles& SampleFixtureFiles();
// Parses a fixture. Throws FixtureError naming the file.
AppServerFixture LoadFixture(const FixtureFiles& files);

}  // namespace orvex::appserver
