#include "common/uOvRegistry.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {

const std::string kVelmo = "Software\\Orvex\\Velmo\\";
const std::string kDravo = "Software\\Orvex\\Dravo2000\\Llaves\\";
const std::string kClient = kVelmo + "1234\\Client";

Registry Machine() { return Registry(RootKey::kLocalMachine); }
Registry User() { return Registry(RootKey::kCurrentUser); }

std::optional<RegValue> Stored(const std::string& key, const std::string& name) {
  return Machine().Read(key, name);
}

// The message of what `f` throws; empty when it throws nothing.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(TCustomHKEYTest, EmptyRootIsRefused) {
  test::TempRoot root;
  EXPECT_EQ(ErrorOf([] { TCustomHKEY key(RootKey::kLocalMachine, ""); }), "Root inválido");
  TCustomHKEY key(RootKey::kLocalMachine, "\\Software\\X");
  EXPECT_EQ(key.RootPath(), "\\Software\\X\\");
  EXPECT_EQ(key.KeyPath(), "\\Software\\X\\");
}

TEST(TCustomHKEYTest, StringDefaultIsWrittenOnlyWhenTheValueIsMissing) {
  struct Case {
    const char* what;
    std::optional<RegValue> before;
    const char* def;
    const char* read;
    std::optional<RegValue> after;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "d", "d", RegValue::String("d")},
      {"empty text stays", RegValue::String(""), "d", "d", RegValue::String("")},
      {"text wins", RegValue::String("x"), "d", "x", RegValue::String("x")},
      {"other type untouched", RegValue::Dword(5), "d", "d", RegValue::Dword(5)},
      {"expand string read", RegValue::ExpandString("$HOME"), "d", "$HOME", RegValue::ExpandString("$HOME")},
      {"empty default is none", std::nullopt, "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempRoot root;
    Machine().CreateKey("Software\\T");
    if (c.before) Machine().Write("Software\\T", "V", *c.before);
    TCustomHKEY key(RootKey::kLocalMachine, "\\Software\\T\\");
    EXPECT_EQ(key.ReadString("V", c.def), c.read);
    EXPECT_EQ(Stored("Software\\T", "V"), c.after);
  }
}

TEST(TCustomHKEYTest, StringDefaultCreatesTheKey) {
  test::TempRoot root;
  TCustomHKEY key(RootKey::kLocalMachine, "\\Software\\Nueva\\");
  EXPECT_EQ(key.ReadString("V", "d"), "d");
  EXPECT_EQ(Stored("Software\\Nueva", "V"), RegValue::String("d"));
}

TEST(TCustomHKEYTest, IntegerAndBooleanDefaultsNeedTheKey) {
  struct Case {
    const char* what;
    bool key_exists;
    std::optional<RegValue> before;
    std::function<std::string(const TCustomHKEY&)> read;
    std::string expected;
    std::optional<RegValue> after;
  };
  auto integer = [](int def) { return [def](const TCustomHKEY& k) { return std::to_string(k.ReadInteger("V", def)); }; };
  auto boolean = [](bool def) { return [def](const TCustomHKEY& k) { return k.ReadBool("V", def) ? "true" : "false"; }; };
  const std::vector<Case> cases = {
      {"int missing", true, std::nullopt, integer(2006), "2006", RegValue::Dword(2006)},
      {"int no key", false, std::nullopt, integer(2006), "2006", std::nullopt},
      {"int stored", true, RegValue::Dword(7), integer(2006), "7", RegValue::Dword(7)},
      {"int negative", true, RegValue::Dword(0xFFFFFFFF), integer(0), "-1", RegValue::Dword(0xFFFFFFFF)},
      {"int from text", true, RegValue::String("5"), integer(2006), "2006", RegValue::String("5")},
      {"int negative default", true, std::nullopt, integer(-1), "-1", RegValue::Dword(0xFFFFFFFF)},
      {"bool missing true", true, std::nullopt, boolean(true), "true", RegValue::Dword(1)},
      {"bool missing false", true, std::nullopt, boolean(false), "false", RegValue::Dword(0)},
      {"bool no key", false, std::nullopt, boolean(true), "true", std::nullopt},
      {"bool zero", true, RegValue::Dword(0), boolean(true), "false", RegValue::Dword(0)},
      {"bool nonzero", true, RegValue::Dword(2), boolean(false), "true", RegValue::Dword(2)},
      {"bool from text", true, RegValue::String("0"), boolean(true), "true", RegValue::String("0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempRoot root;
    if (c.key_exists) Machine().CreateKey("Software\\T");
    if (c.before) Machine().Write("Software\\T", "V", *c.before);
    TCustomHKEY key(RootKey::kLocalMachine, "\\Software\\T\\");
    EXPECT_EQ(c.read(key), c.expected);
    EXPECT_EQ(Stored("Software\\T", "V"), c.after);
    EXPECT_EQ(Machine().KeyExists("Software\\T"), c.key_exists);
  }
}

TEST(TCustomHKEYTest, WritesCreateTheKeyWithTheirTypes) {
  test::TempRoot root;
  TCustomHKEY key(RootKey::kLocalMachine, "\\Software\\W\\");
  key.WriteString("S", "texto");
  key.WriteInteger("I", -2);
  key.WriteBool("B", true);
  key.WriteBinaryFromText("Y", std::string("a\0b", 3));
  EXPECT_EQ(Stored("Software\\W", "S"), RegValue::String("texto"));
  EXPECT_EQ(Stored("Software\\W", "I"), RegValue::Dword(0xFFFFFFFE));
  EXPECT_EQ(Stored("Software\\W", "B"), RegValue::Dword(1));
  EXPECT_EQ(Stored("Software\\W", "Y"), RegValue::Binary({'a', 0, 'b'}));
  EXPECT_EQ(key.ReadInteger("I", 0), -2);
  EXPECT_TRUE(key.ReadBool("B", false));
  EXPECT_TRUE(key.ValueExists("s"));
  EXPECT_FALSE(key.ValueExists("nada"));
  EXPECT_EQ(key.ValueNames(), (std::vector<std::string>{"S", "I", "B", "Y"}));
}

TEST(TCustomHKEYTest, BinaryValuesUpTo151Bytes) {
  test::TempRoot root;
  TCustomHKEY key(RootKey::kLocalMachine, "\\Software\\B\\");
  const std::string longest(151, '\xAB');
  key.WriteBinaryFromText("ConnectionStream", longest);
  EXPECT_EQ(key.ReadBinaryAsText("ConnectionStream"), longest);

  // Longer would be stored where it can never be read back: refused.
  EXPECT_EQ(ErrorOf([&] { key.WriteBinaryFromText("ConnectionStream", std::string(152, 'x')); }),
            "El valor binario ConnectionStream excede 151 bytes");
  EXPECT_EQ(key.ReadBinaryAsText("ConnectionStream"), longest);

  // Written by someone else: not read.
  Machine().Write("Software\\B", "Largo", RegValue::Binary(std::vector<uint8_t>(152, 1)));
  EXPECT_EQ(key.ReadBinaryAsText("Largo"), "");
  Machine().Write("Software\\B", "Texto", RegValue::String("abc"));
  EXPECT_EQ(key.ReadBinaryAsText("Texto"), "");
  EXPECT_EQ(key.ReadBinaryAsText("Falta"), "");
}

TEST(TCustomHKEYTest, UnreadableHiveGivesDefaults) {
  test::TempRoot root;
  test::WriteFile(root / "var/lib/orvex/registry/HKLM.reg", "esto no es un registro\n[\n");
  TCustomHKEY key(RootKey::kLocalMachine, "\\Software\\T\\");
  EXPECT_EQ(key.ReadString("V"), "");
  EXPECT_EQ(key.ReadInteger("V", 9), 9);
  EXPECT_TRUE(key.ReadBool("V", true));
  EXPECT_TRUE(key.SubKeyNames().empty());
  THKEY_InstallKeys_LM_Dravo dravo;
  EXPECT_EQ(dravo.Count(), 0);
}

// ---- Key lists ---------------------------------------------------------------

TEST(InstallKeysTest, UnknownKeyRaisesInVelmoAndGivesNothingInDravo) {
  test::TempRoot root;
  Machine().CreateKey(kVelmo + "1234");
  Machine().CreateKey(kDravo + "1234");
  TOvRegistry reg;
  EXPECT_EQ(ErrorOf([&] { reg.Velmo().Key("0000"); }), "Llave 0000 no encontrada");
  EXPECT_EQ(reg.Dravo().Key("0000"), nullptr);
  ASSERT_NE(reg.Velmo().Key("1234"), nullptr);
  EXPECT_EQ(reg.Velmo().Key("1234")->KeyPath(), "\\Software\\Orvex\\Velmo\\1234\\");
  ASSERT_NE(reg.Dravo().Key("1234"), nullptr);
  EXPECT_EQ(reg.Dravo().Key("1234")->KeyPath(), "\\Software\\Orvex\\Dravo2000\\Llaves\\1234\\");
}

TEST(InstallKeysTest, ListsAreSortedAndCachedAndDravoHasPositions) {
  test::TempRoot root;
  for (const char* k : {"b2", "A1", "a3"}) Machine().CreateKey(kDravo + k);
  TOvRegistry reg;
  EXPECT_EQ(reg.Dravo().Names(), (std::vector<std::string>{"A1", "a3", "b2"}));
  ASSERT_NE(reg.Dravo().KeyAt(2), nullptr);
  EXPECT_EQ(reg.Dravo().KeyAt(2)->Key(), "b2");
  EXPECT_EQ(reg.Dravo().KeyAt(3), nullptr);
  EXPECT_EQ(reg.Dravo().KeyAt(-1), nullptr);
  EXPECT_EQ(reg.Dravo().Key("B2"), reg.Dravo().KeyAt(2));  // one accessor per key

  // The list is the one of its first request; a fresh object sees new keys.
  Machine().CreateKey(kDravo + "0");
  EXPECT_EQ(reg.Dravo().Count(), 3);
  EXPECT_EQ(TOvRegistry().Dravo().Count(), 4);
}

TEST(InstallKeysTest, ListedKeyThatVanishedGivesNoObject) {
  test::TempRoot root;
  Machine().CreateKey(kVelmo + "1234");
  Machine().CreateKey(kDravo + "1234");
  TOvRegistry reg;
  reg.Velmo();
  reg.Dravo();
  Machine().DeleteKey(kVelmo + "1234");
  Machine().DeleteKey(kDravo + "1234");
  EXPECT_EQ(reg.Velmo().Key("1234"), nullptr);
  EXPECT_EQ(reg.Dravo().Key("1234"), nullptr);
}

TEST(InstallKeysTest, MissingRootGivesEmptyLists) {
  test::TempRoot root;
  TOvRegistry reg;
  EXPECT_EQ(reg.Velmo().Count(), 0);
  EXPECT_EQ(reg.Dravo().Count(), 0);
  EXPECT_FALSE(Machine().KeyExists("Software\\Orvex"));
}

// ---- Platform key and Client subkey -----------------------------------------

TEST(VelmoConfigTest, MissingClientSubkeyRaises) {
  test::TempRoot root;
  Machine().CreateKey(kVelmo + "1234");
  THKEY_InstallKeys_LM_Velmo velmo;
  THKEY_VelmoConfig* key = velmo.Key("1234");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(ErrorOf([&] { key->Client(); }), "Llave \\Software\\Orvex\\Velmo\\1234\\Client no encontrada");
  Machine().CreateKey(kClient);
  EXPECT_EQ(key->Client().KeyPath(), "\\Software\\Orvex\\Velmo\\1234\\Client\\");
  EXPECT_EQ(&key->Client(), &key->Client());
}

TEST(VelmoConfigTest, PlatformKeyDefaults) {
  test::TempRoot root;
  Machine().CreateKey(kVelmo + "1234");
  THKEY_VelmoConfig key(RootKey::kLocalMachine, std::string(kVelmoRootPath), "1234");
  EXPECT_EQ(key.Port(), 2006);
  EXPECT_EQ(key.SystemMode(), 0);
  EXPECT_EQ(key.SystemDir(), "");
  EXPECT_EQ(key.ConnectionStream(), "");
  EXPECT_EQ(Stored(kVelmo + "1234", "Port"), RegValue::Dword(2006));
  EXPECT_EQ(Stored(kVelmo + "1234", "SystemMode"), RegValue::Dword(0));
  EXPECT_EQ(Stored(kVelmo + "1234", "SystemDir"), std::nullopt);
}

std::string Text(int n) { return std::to_string(n); }
std::string Text(bool b) { return b ? "True" : "False"; }
std::string Text(std::string s) { return s; }

struct ClientCase {
  const char* name;
  std::function<std::string(THKEY_VelmoConfig_Client&)> read;
};
#define CLIENT_CASE(name) ClientCase{#name, [](THKEY_VelmoConfig_Client& c) { return Text(c.name()); }}

const std::vector<ClientCase>& ClientAccessors() {
  static const std::vector<ClientCase> all = {
      CLIENT_CASE(DataCompName),   CLIENT_CASE(DataCompList),   CLIENT_CASE(LookUpCompName),
      CLIENT_CASE(LookUpCompList), CLIENT_CASE(ReportCompName), CLIENT_CASE(ReportCompList),
      CLIENT_CASE(ServerName),     CLIENT_CASE(ServerGUID),     CLIENT_CASE(SystemDir),
      CLIENT_CASE(WorkingDir),     CLIENT_CASE(Description),    CLIENT_CASE(AdminApp),
      CLIENT_CASE(SystemVersion),  CLIENT_CASE(SystemType),     CLIENT_CASE(CountryCode),
      CLIENT_CASE(Category),       CLIENT_CASE(DataConnType),   CLIENT_CASE(DataTimeout),
      CLIENT_CASE(LookUpConnType), CLIENT_CASE(LookUpTimeout),  CLIENT_CASE(ReportConnType),
      CLIENT_CASE(ReportTimeout),  CLIENT_CASE(AuditEvents),    CLIENT_CASE(DataPort),
      CLIENT_CASE(LookupPort),     CLIENT_CASE(ReportPort),     CLIENT_CASE(UpdateExpress),
      CLIENT_CASE(UniqueConnection), CLIENT_CASE(StartUpLaunch), CLIENT_CASE(CompressedComm),
      CLIENT_CASE(AdminExist),     CLIENT_CASE(DravoIniFromFile),
  };
  return all;
}

// Every Client value read from an empty Client subkey: what comes back and
// what is stored under the value's own name afterwards.
TEST(VelmoClientTest, DefaultsOfAnEmptyClient) {
  struct Expect {
    std::string read;
    std::optional<RegValue> stored;
  };
  const std::vector<std::pair<std::string, Expect>> expected = {
      {"DataCompName", {"", std::nullopt}},
      {"DataCompList", {"", std::nullopt}},
      {"LookUpCompName", {"", std::nullopt}},
      {"LookUpCompList", {"", std::nullopt}},
      {"ReportCompName", {"", std::nullopt}},
      {"ReportCompList", {"", std::nullopt}},
      {"ServerName", {"Velmo_ServerManager.VelmoSession", RegValue::String("Velmo_ServerManager.VelmoSession")}},
      {"ServerGUID", {"{6C7C52C4-623D-11D3-8D8C-00002161471E}", RegValue::String("{6C7C52C4-623D-11D3-8D8C-00002161471E}")}},
      {"SystemDir", {"", std::nullopt}},
      {"WorkingDir", {"Wrk/", std::nullopt}},  // no SystemDir to build on: not stored
      {"Description", {"Dravo Velmo", RegValue::String("Dravo Velmo")}},
      {"AdminApp", {"", std::nullopt}},
      {"SystemVersion", {"", std::nullopt}},
      {"SystemType", {"", std::nullopt}},
      {"CountryCode", {"", std::nullopt}},
      {"Category", {"", std::nullopt}},
      {"DataConnType", {"2", RegValue::Dword(2)}},
      {"DataTimeout", {"60000", RegValue::Dword(60000)}},
      {"LookUpConnType", {"2", std::nullopt}},  // unique: DataConnType's
      {"LookUpTimeout", {"60000", std::nullopt}},
      {"ReportConnType", {"2", std::nullopt}},
      {"ReportTimeout", {"60000", std::nullopt}},
      {"AuditEvents", {"7", RegValue::Dword(7)}},
      {"DataPort", {"2006", RegValue::Dword(2006)}},
      {"LookupPort", {"2006", std::nullopt}},
      {"ReportPort", {"2006", std::nullopt}},
      {"UpdateExpress", {"1", RegValue::Dword(1)}},
      {"UniqueConnection", {"True", RegValue::Dword(1)}},
      {"StartUpLaunch", {"False", RegValue::Dword(0)}},
      {"CompressedComm", {"False", RegValue::Dword(0)}},
      {"AdminExist", {"False", RegValue::Dword(0)}},
      {"DravoIniFromFile", {"False", RegValue::Dword(0)}},
  };
  ASSERT_EQ(expected.size(), ClientAccessors().size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& [name, want] = expected[i];
    SCOPED_TRACE(name);
    ASSERT_EQ(name, ClientAccessors()[i].name);
    test::TempRoot root;
    Machine().CreateKey(kClient);
    THKEY_VelmoConfig_Client client(RootKey::kLocalMachine, std::string(kVelmoRootPath), "1234");
    EXPECT_EQ(ClientAccessors()[i].read(client), want.read);
    EXPECT_EQ(Stored(kClient, name), want.stored);
  }
}

TEST(VelmoClientTest, UniqueConnectionDecidesLookupAndReportSettings) {
  struct Case {
    const char* accessor;
    const char* unique;
    const char* separate;
  };
  const std::vector<Case> cases = {
      {"LookUpCompName", "data", "lookup"}, {"LookUpCompList", "datalist", "lookuplist"},
      {"ReportCompName", "data", "report"}, {"ReportCompList", "datalist", "reportlist"},
      {"LookUpConnType", "0", "1"},         {"ReportConnType", "0", "2"},
      {"LookUpTimeout", "1000", "2000"},    {"ReportTimeout", "1000", "3000"},
      {"LookupPort", "3000", "4000"},       {"ReportPort", "3000", "5000"},
  };
  test::TempRoot root;
  Registry m = Machine();
  m.Write(kClient, "DataCompName", RegValue::String("data"));
  m.Write(kClient, "DataCompList", RegValue::String("datalist"));
  m.Write(kClient, "LookUpCompName", RegValue::String("lookup"));
  m.Write(kClient, "LookUpCompList", RegValue::String("lookuplist"));
  m.Write(kClient, "ReportCompName", RegValue::String("report"));
  m.Write(kClient, "ReportCompList", RegValue::String("reportlist"));
  m.Write(kClient, "DataConnType", RegValue::Dword(0));
  m.Write(kClient, "LookUpConnType", RegValue::Dword(1));
  m.Write(kClient, "ReportConnType", RegValue::Dword(2));
  m.Write(kClient, "DataTimeout", RegValue::Dword(1000));
  m.Write(kClient, "LookUpTimeout", RegValue::Dword(2000));
  m.Write(kClient, "ReportTimeout", RegValue::Dword(3000));
  m.Write(kClient, "DataPort", RegValue::Dword(3000));
  m.Write(kClient, "LookupPort", RegValue::Dword(4000));
  m.Write(kClient, "ReportPort", RegValue::Dword(5000));
  THKEY_VelmoConfig_Client client(RootKey::kLocalMachine, std::string(kVelmoRootPath), "1234");
  for (bool unique : {true, false}) {
    client.WriteBool("UniqueConnection", unique);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.accessor) + (unique ? " unique" : " separate"));
      auto it = std::find_if(ClientAccessors().begin(), ClientAccessors().end(),
                             [&](const ClientCase& a) { return std::string(a.name) == c.accessor; });
      ASSERT_NE(it, ClientAccessors().end());
      EXPECT_EQ(it->read(client), unique ? c.unique : c.separate);
    }
  }
}

TEST(VelmoClientTest, SeparateConnectionDefaultsFollowTheDataServer) {
  test::TempRoot root;
  Machine().Write(kClient, "UniqueConnection", RegValue::Dword(0));
  Machine().Write(kClient, "DataCompName", RegValue::String("srv"));
  THKEY_VelmoConfig_Client client(RootKey::kLocalMachine, std::string(kVelmoRootPath), "1234");
  EXPECT_EQ(client.LookUpCompName(), "srv");
  EXPECT_EQ(client.ReportCompList(), "srv");  // DataCompList, itself DataCompName
  EXPECT_EQ(client.LookupPort(), 2006);
  EXPECT_EQ(Stored(kClient, "LookUpCompName"), RegValue::String("srv"));
  EXPECT_EQ(Stored(kClient, "DataCompList"), RegValue::String("srv"));
  EXPECT_EQ(Stored(kClient, "ReportCompList"), RegValue::String("srv"));
  EXPECT_EQ(Stored(kClient, "LookupPort"), RegValue::Dword(2006));
}

TEST(VelmoClientTest, WorkingDirComesFromSystemDirAndIsStored) {
  struct Case {
    const char* system_dir;
    const char* working_dir;
    std::string read;
    std::optional<RegValue> stored;
  };
  const std::vector<Case> cases = {
      {"/opt/Prog", nullptr, "/opt/Prog/Wrk/", RegValue::String("/opt/Prog/Wrk/")},
      {"/opt/Prog/", nullptr, "/opt/Prog/Wrk/", RegValue::String("/opt/Prog/Wrk/")},
      {"/opt/Prog", "/srv/trabajo", "/srv/trabajo/", RegValue::String("/srv/trabajo")},
      {nullptr, nullptr, "Wrk/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system_dir ? c.system_dir : "(sin SystemDir)");
    test::TempRoot root;
    Machine().CreateKey(kClient);
    if (c.system_dir) Machine().Write(kClient, "SystemDir", RegValue::String(c.system_dir));
    if (c.working_dir) Machine().Write(kClient, "WorkingDir", RegValue::String(c.working_dir));
    THKEY_VelmoConfig_Client client(RootKey::kLocalMachine, std::string(kVelmoRootPath), "1234");
    EXPECT_EQ(client.WorkingDir(), c.read);
    EXPECT_EQ(Stored(kClient, "WorkingDir"), c.stored);
  }
}

TEST(VelmoClientTest, DataPortIsCreatedOnlyWhereTheClientExists) {
  test::TempRoot root;
  Machine().CreateKey(kVelmo + "1234\\Client");
  Machine().CreateKey(kVelmo + "5678");
  THKEY_VelmoConfig_Client present(RootKey::kLocalMachine, std::string(kVelmoRootPath), "1234");
  THKEY_VelmoConfig_Client absent(RootKey::kLocalMachine, std::string(kVelmoRootPath), "5678");
  EXPECT_EQ(present.DataPort(), 2006);
  EXPECT_EQ(Stored(kClient, "DataPort"), RegValue::Dword(2006));
  EXPECT_EQ(absent.DataPort(), 2006);
  EXPECT_FALSE(Machine().KeyExists(kVelmo + "5678\\Client"));
}

// ---- Export options ------------------------------------------------------------

TEST(ExportOptionsTest, AddIgnoresCaseAndSynchronisesSubkeys) {
  test::TempRoot root;
  const std::string options = kClient + "\\ExportOptions";
  Machine().CreateKey(options + "\\Viejo.Exportador");
  Machine().CreateKey(kVelmo + "1234");
  THKEY_InstallKeys_LM_Velmo velmo;
  auto& list = velmo.Key("1234")->Client().ExportOptions();
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Option(0)->ClassName, "Viejo.Exportador");
  EXPECT_EQ(list.Option(1), nullptr);
  EXPECT_EQ(list.Option(-1), nullptr);

  // A subkey written behind the list's back is removed by the next change.
  Machine().CreateKey(options + "\\Ajeno.Exportador");
  EXPECT_EQ(list.Add("Ov_Pdf.Exportador"), 1);
  EXPECT_EQ(list.Add("OV_PDF.EXPORTADOR"), -1);
  EXPECT_EQ(list.Add("Ov_Xls.Exportador"), 2);
  EXPECT_EQ(Machine().SubKeyNames(options),
            (std::vector<std::string>{"Ov_Pdf.Exportador", "Ov_Xls.Exportador", "Viejo.Exportador"}));

  THKEY_VelmoConfig_Client_ExportOptions reloaded(RootKey::kLocalMachine, std::string(kVelmoRootPath), "1234");
  EXPECT_EQ(reloaded.Count(), 3);
}

TEST(ExportOptionsTest, NamesThatCannotBeOneSubkeyAreRefused) {
  test::TempRoot root;
  THKEY_VelmoConfig_Client_ExportOptions list(RootKey::kLocalMachine, std::string(kVelmoRootPath), "1234");
  for (std::string bad : {std::string(""), std::string("a\\b"), std::string("a\nb")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ErrorOf([&] { list.Add(bad); }), "Nombre de clase inválido: " + bad);
  }
  EXPECT_EQ(list.Count(), 0);
  EXPECT_FALSE(Machine().KeyExists(kClient + "\\ExportOptions"));
}

// ---- Current user --------------------------------------------------------------

TEST(CurrentUserTest, VelmoLookUpCreatesTheUsersKeyAndLoadsDominios) {
  test::TempRoot root;
  const std::string dominios = kVelmo + "1001\\Dominios";
  User().Write(dominios, "b", RegValue::String("SEGUNDO"));
  User().Write(dominios, "A", RegValue::String("PRIMERO"));
  User().Write(dominios, "c", RegValue::Dword(3));  // not a string: skipped
  User().Write(dominios, "C2", RegValue::String("TERCERO"));
  TOvRegistry reg;
  THKEY_Velmo_User* known = reg.CurrentUserVelmo().Key("1001");
  ASSERT_NE(known, nullptr);
  EXPECT_EQ(known->Dominios(), (std::vector<std::string>{"PRIMERO", "SEGUNDO", "TERCERO"}));

  EXPECT_FALSE(User().KeyExists(kVelmo + "2002"));
  THKEY_Velmo_User* added = reg.CurrentUserVelmo().Key("2002");
  ASSERT_NE(added, nullptr);
  EXPECT_TRUE(User().KeyExists(kVelmo + "2002\\Dominios"));
  EXPECT_TRUE(added->Dominios().empty());
  EXPECT_EQ(reg.CurrentUserVelmo().Names(), (std::vector<std::string>{"1001", "2002"}));
  EXPECT_EQ(reg.CurrentUserVelmo().Key("2002"), added);

  // The markers of the update administrator live in these keys.
  added->WriteBool("Mark_5.1", true);
  EXPECT_EQ(User().Read(kVelmo + "2002", "Mark_5.1"), RegValue::Dword(1));
  EXPECT_FALSE(Machine().KeyExists(kVelmo + "2002"));

  EXPECT_EQ(ErrorOf([&] { reg.CurrentUserVelmo().Key("a\\b"); }), "Llave a\\b no encontrada");
}

TEST(CurrentUserTest, DravoLookUpNeedsAListedKey) {
  test::TempRoot root;
  User().CreateKey(kDravo + "1002");
  TOvRegistry reg;
  EXPECT_EQ(reg.CurrentUserDravo().Key("1001"), nullptr);
  EXPECT_FALSE(User().KeyExists(kDravo + "1001"));
  THKEY_CustomInstallKey* key = reg.CurrentUserDravo().Key("1002");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->KeyPath(), "\\Software\\Orvex\\Dravo2000\\Llaves\\1002\\");
  EXPECT_EQ(key->Root(), RootKey::kCurrentUser);
}

// ---- The sample machine ----------------------------------------------------------

// Imports scripts/sample/machine.reg with "@ROOT@" replaced by the test's root
// and "@HOST@" (the installation server's name) by "localhost".
void ImportSampleMachine(const test::TempRoot& root) {
  std::string text = test::ReadFile(std::string(ORVEX_SOURCE_DIR) + "/scripts/sample/machine.reg");
  ASSERT_FALSE(text.empty());
  std::vector<RegFileEntry> entries = ParseRegFile(ReplaceAll(ReplaceAll(text, "@ROOT@", root.path().string()), "@HOST@", "localhost"));
  Machine().Update([&](RegKey& top) {
    for (const RegFileEntry& entry : entries) {
      auto [root_key, path] = SplitRootPath(entry.key);
      ASSERT_EQ(root_key, RootKey::kLocalMachine);
      RegKey& key = top.Create(path);
      for (const auto& item : entry.items) {
        if (item.value) key.SetValue(item.name, *item.value);
      }
    }
  });
}

TEST(SampleMachineTest, BothInstallationsReadBack) {
  test::TempRoot root;
  ImportSampleMachine(root);
  const std::string r = root.path().string();
  TOvRegistry reg;
  EXPECT_EQ(reg.Dravo().Names(), (std::vector<std::string>{"1001", "1002"}));
  EXPECT_EQ(reg.Velmo().Names(), (std::vector<std::string>{"1001"}));

  THKEY_DravoConfig* platform = reg.Dravo().Key("1001");
  ASSERT_NE(platform, nullptr);
  EXPECT_EQ(platform->PlataformaCliente(), "3");
  EXPECT_EQ(ToUpper(platform->PlataformaServer()), "VELMO");
  EXPECT_EQ(platform->Cliente(), "PRESENTE");
  EXPECT_EQ(platform->SystemDir(), r + "/opt/Orvex/Velmo1001/");
  EXPECT_EQ(platform->ConfigDir(), r + "/opt/Orvex/Velmo1001/Config/");

  THKEY_VelmoConfig* velmo = reg.Velmo().Key("1001");
  ASSERT_NE(velmo, nullptr);
  EXPECT_EQ(velmo->HLServer(), "localhost");
  EXPECT_EQ(velmo->Port(), 2006);
  EXPECT_EQ(velmo->SystemDir(), r + "/opt/Orvex/Velmo1001/");
  THKEY_VelmoConfig_Client& client = velmo->Client();
  EXPECT_EQ(client.DataCompName(), "localhost");
  EXPECT_EQ(client.DataConnType(), 2);
  EXPECT_EQ(client.DataPort(), 2006);
  EXPECT_EQ(client.LookupPort(), 2006);
  EXPECT_EQ(client.SystemVersion(), "5.1.0.12");
  EXPECT_EQ(client.WorkingDir(), r + "/opt/Orvex/Velmo1001/Wrk/");
  ASSERT_EQ(client.ExportOptions().Count(), 1);
  EXPECT_EQ(client.ExportOptions().Option(0)->ClassName, "Ov_CrRpt85.CrRpt85");

  THKEY_DravoConfig* management = reg.Dravo().Key("1002");
  ASSERT_NE(management, nullptr);
  EXPECT_EQ(management->PlataformaCliente(), "1");
  EXPECT_EQ(management->Servidor(), "PRESENTE");
  EXPECT_EQ(management->MonoUsuario(), "S");
  EXPECT_EQ(management->Description(), "Orvex Gestión");
  EXPECT_EQ(management->ConfigDir(), r + "/opt/Orvex/Dravo1002/Config/");
  EXPECT_EQ(management->SystemDir(), r + "/opt/Orvex/Dravo1002/");
  EXPECT_EQ(management->ClientISGUID(), "");
  EXPECT_EQ(ErrorOf([&] { reg.Velmo().Key("1002"); }), "Llave 1002 no encontrada");
}

}  // namespace
}  // namespace orvex
