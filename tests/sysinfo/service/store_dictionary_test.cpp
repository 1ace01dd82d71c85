// Dictionary connection strings and the service list, on a real SQLite
// dictionary.
#include <gtest/gtest.h>
#include <sqlite3.h>


#include "common/uOvApplication.h"
#include "platform/data/connection_string.h"
#include "platform/text.h"
#include "tests/sysinfo/service/store_fixture.h"

namespace orvex::test {
namespace {

class DictionaryTest : public StoreTest {
 protected:
  // The platform's ConnectionStream as the installation stores it.
  void SetConnectionStream(const std::string& key, const std::string& password) {
    std::string bytes;
    ASSERT_TRUE(HexDecode(CipherForInstallation(key, password), bytes));
    Velmo(key, "ConnectionStream", RegValue::Binary(std::vector<uint8_t>(bytes.begin(), bytes.end())));
  }

  void MakeDictionary(const std::string& file, const std::vector<std::pair<const char*, const char*>>& rows) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    std::string sql = "CREATE TABLE PTA06 (COD_SERV TEXT, TERMINAL TEXT);";
    for (const auto& [service, terminal] : rows) {
      sql += "INSERT INTO PTA06 VALUES ('" + std::string(service) + "', " +
             (terminal ? "'" + std::string(terminal) + "'" : std::string("NULL")) + ");";
    }
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  void WriteDravoIni(const std::string& password_hex, const std::string& windows_mode) {
    // Another case on disk than the data names: found all the same.
    WriteFile(Root() + "/cfg1002/dravo.ini",
              "[DataBase]\r\nServerName=SQL1\r\nUserName=usr\r\nPassword=" + password_hex +
                  "\r\nDataBaseName=DB2\r\nWindowsMode=" + windows_mode + "\r\n");
  }
};

TEST_F(DictionaryTest, ConnectionStringFormat) {
  struct Case {
    std::string server, user, password, catalog;
    bool integrated, shape;
    std::string expected;
  } cases[] = {
      {"srv", "sa", "pw", "cat", false, false,
       "Provider=SQLOLEDB.1;Persist Security Info=True;Initial Catalog=cat;User ID=sa;Password=pw;"
       "Data Source= srv;"},
      {"", "", "", "", false, false, "Provider=SQLOLEDB.1;Persist Security Info=True;Data Source= (Local);"},
      {"srv", "sa", "pw", "cat", true, false,
       "Provider=SQLOLEDB.1;Persist Security Info=True;Initial Catalog=cat;Integrated Security=SSPI;"
       "Data Source= srv;"},
      {"", "sa", "", "", false, true,
       "Provider=MSDataShape.1;Data Provider=SQLOLEDB.1;Persist Security Info=True;User ID=sa;"
       "Data Source= (Local);"},
      // A value that would end early is quoted and cannot add attributes.
      {"srv", "sa", "p;w\"x", "", false, false,
       "Provider=SQLOLEDB.1;Persist Security Info=True;User ID=sa;Password=\"p;w\"\"x\";Data Source= srv;"},
  };
  for (const Case& c : cases) {
    std::string text =
        TOvSysInfo::BuildConnectionString(c.server, c.user, c.password, c.catalog, c.integrated, c.shape);
    EXPECT_EQ(text, c.expected);
    // The database layer reads back what was meant.
    ConnectionString parsed = ConnectionString::Parse(text);
    EXPECT_EQ(parsed.Password(), c.integrated ? "" : c.password);
    EXPECT_EQ(parsed.DataSource(), c.server.empty() ? "(Local)" : c.server);
  }
}

TEST_F(DictionaryTest, DravoIniPasswordIsDeciphered) {
  InstallOther1002();
  WriteDravoIni(CipherForInstallation("1002", "secreto"), "0");
  EXPECT_EQ(TOvSysInfo::GetClient("1002", "", 2),
            "DictionaryCnxnStr=Provider=SQLOLEDB.1;Persist Security Info=True;Initial Catalog=DB2;"
            "User ID=usr;Password=secreto;Data Source= SQL1;\r\n");
  WriteDravoIni(CipherForInstallation("1002", "secreto"), "1");
  EXPECT_EQ(TOvSysInfo::GetServer("1002", 2),
            "DictionaryCnxnStr=Provider=SQLOLEDB.1;Persist Security Info=True;Initial Catalog=DB2;"
            "Integrated Security=SSPI;Data Source= SQL1;\r\n");
}

// Whatever happens to a secret, no file of the machine (logs included) holds
// it in the clear.
TEST_F(DictionaryTest, SecretsNeverReachAFile) {
  InstallOther1002();
  InstallPlatform1001(TOvApplication::GetTerminalName());
  SetConnectionStream("1001", "clave-de-prueba");
  WriteDravoIni(CipherForInstallation("1002", "clave-de-prueba"), "0");
  EXPECT_NE(TOvSysInfo::GetClient("1002", "", 2).find("clave-de-prueba"), std::string::npos);
  EXPECT_EQ(TOvSysInfo::GetServer("1001", 1), "");  // no dictionary file: fails quietly
  Velmo("1001", "DictionaryServer", S("servidor;Password=otra"));
  EXPECT_EQ(TOvSysInfo::GetServer("1001", 1), "");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Root())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(ReadFile(entry.path()).find("clave-de-prueba"), std::string::npos) << entry.path();
  }
}

TEST_F(DictionaryTest, ForeignOrBrokenSecretsGiveNothing) {
  InstallOther1002();
  const std::string cases[] = {
      CipherForInstallation("1003", "secreto"),  // another installation's
      "00112233",                                 // too short
      "XYZ",                                      // not hexadecimal
  };
  for (const std::string& password : cases) {
    WriteDravoIni(password, "0");
    EXPECT_EQ(TOvSysInfo::GetClient("1002", "", 2), "DictionaryCnxnStr=\r\n") << password;
  }
  std::filesystem::remove(Root() + "/cfg1002/dravo.ini");
  EXPECT_EQ(TOvSysInfo::GetClient("1002", "", 2), "DictionaryCnxnStr=\r\n");
}

TEST_F(DictionaryTest, PlatformDictionaryOnThisMachine) {
  InstallPlatform1001(ToLower(TOvApplication::GetTerminalName()));
  SetConnectionStream("1001", "pw");
  std::string expected = "DictionaryCnxnStr=Provider=SQLOLEDB.1;Persist Security Info=True;Initial Catalog=dic;"
                         "User ID=sa;Password=pw;Data Source= " + Root() + "/dict.db;\r\n";
  EXPECT_EQ(TOvSysInfo::GetServer("1001", 2), expected);
  EXPECT_EQ(TOvSysInfo::GetClient("1001", "", 2), expected);
}

TEST_F(DictionaryTest, ServiceListFromTheDictionary) {
  InstallPlatform1001(TOvApplication::GetTerminalName());
  SetConnectionStream("1001", "pw");
  MakeDictionary(Root() + "/dict.db", {{"SRV_A", "T1"}, {"SRV_B", "T2"}, {"SRV_A", "T3"}, {"SRV_C", nullptr}});
  std::string expected = "SRV_A=T3\r\nSRV_B=T2\r\nSRV_C=\r\n";
  EXPECT_EQ(TOvSysInfo::GetServer("1001", 1), expected);
  EXPECT_EQ(TOvSysInfo::GetClient("1001", "", 1), expected);
}

TEST_F(DictionaryTest, ServiceListDegradesToNothing) {
  InstallPlatform1001(TOvApplication::GetTerminalName());
  SetConnectionStream("1001", "pw");
  // No such database or table: the listing stops silently.
  Velmo("1001", "DictionaryServer", S(Root() + "/empty.db"));
  EXPECT_EQ(TOvSysInfo::GetServer("1001", 1), "");
  EXPECT_EQ(TOvSysInfo::ServiceList(""), "");
}

TEST_F(DictionaryTest, RemoteServerSeam) {
  InstallPlatform1001("OTRA-MAQUINA");
  VelmoClient("1001", "DataPort", N(2106));
  // Until the server connection is linked there is no connection string.
  EXPECT_EQ(TOvSysInfo::GetClient("1001", "", 2), "DictionaryCnxnStr=\r\n");

  RemoteDictionaryRequest seen;
  TOvSysInfo::SetRemoteDictionaryFetcher([&](const RemoteDictionaryRequest& request) {
    seen = request;
    return CipherForInstallation("1001", "Provider=SQLOLEDB.1;Data Source= remoto;");
  });
  EXPECT_EQ(TOvSysInfo::GetClient("1001", "", 2), "DictionaryCnxnStr=Provider=SQLOLEDB.1;Data Source= remoto;\r\n");
  EXPECT_EQ(seen.key, "1001");
  EXPECT_EQ(seen.DataCompName, "SRV1");
  EXPECT_EQ(seen.DataPort, 2106);
  EXPECT_EQ(seen.DataConnType, 2);
  EXPECT_EQ(seen.ServerName, "Dravo_ServerManager.DravoSession");
  EXPECT_EQ(seen.ServerGUID, "{EADB0C4A-DAA8-4D7D-99D9-DE8339F6AF5B}");

  TOvSysInfo::SetRemoteDictionaryFetcher([](const RemoteDictionaryRequest&) -> std::string {
    throw std::runtime_error("sin conexión");
  });
  EXPECT_EQ(TOvSysInfo::GetClient("1001", "", 2), "DictionaryCnxnStr=\r\n");
}

}  // namespace
}  // namespace orvex::test
