#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "platform/data/database.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

// Registers the SQLite ODBC driver as "SQLite3" in an odbcinst.ini of the
// test's own, for the life of the test program.
class OdbcEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_ = std::make_unique<test::TempRoot>();
    test::WriteFile(folder_->path() / "odbcinst.ini",
                    "[SQLite3]\nDescription=SQLite3 ODBC\n"
                    "Driver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so\n"
                    "[FreeTDS]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so\n");
    test::WriteFile(folder_->path() / "odbc.ini", "");
    setenv("ODBCSYSINI", folder_->path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ODBCSYSINI");
    folder_.reset();
  }

 private:
  std::unique_ptr<test::TempRoot> folder_;
};
const auto* const kOdbc = ::testing::AddGlobalTestEnvironment(new OdbcEnvironment);

void CreateEmptyFile(const fs::path& file) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

struct Backend {
  std::string name;
  std::function<std::string(const fs::path&)> connection_string;
};

void PrintTo(const Backend& backend, std::ostream* os) { *os << backend.name; }

const Backend kBackends[] = {
    {"Sqlite",
     [](const fs::path& f) {
       return "Provider=SQLOLEDB.1;Password=clave;Persist Security Info=True;User ID=sa;"
              "Initial Catalog=DICCIO;Data Source= " + f.string() + ";";
     }},
    {"Odbc", [](const fs::path& f) { return "Driver=SQLite3;Database=" + f.string(); }},
};

class DatabaseTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    file_ = root_ / "diccio.db";
    CreateEmptyFile(file_);
    db_ = Database::Open(GetParam().connection_string(file_));
    db_->ExecuteNonQuery("CREATE TABLE PTA06 (COD_SERV INTEGER, TERMINAL VARCHAR(50))");
    db_->ExecuteNonQuery("CREATE TABLE PTA09 (COD_SERV INTEGER, NOM_SVC VARCHAR(100))");
    auto insert = [this](const char* sql, int code, Variant text) {
      EXPECT_EQ(db_->ExecuteNonQuery(sql, {Variant::I4(code), text}), 1);
    };
    insert("INSERT INTO PTA06 (COD_SERV, TERMINAL) VALUES (?, ?)", 1, Variant("PC-A"));
    insert("INSERT INTO PTA06 (COD_SERV, TERMINAL) VALUES (?, ?)", 1, Variant("PC-B"));
    insert("INSERT INTO PTA06 (COD_SERV, TERMINAL) VALUES (?, ?)", 2, Variant("PC-A"));
    insert("INSERT INTO PTA06 (COD_SERV, TERMINAL) VALUES (?, ?)", 3, Variant::Null());
    insert("INSERT INTO PTA09 (COD_SERV, NOM_SVC) VALUES (?, ?)", 1, Variant("SvcUno"));
    insert("INSERT INTO PTA09 (COD_SERV, NOM_SVC) VALUES (?, ?)", 2, Variant("SvcDós"));
    insert("INSERT INTO PTA09 (COD_SERV, NOM_SVC) VALUES (?, ?)", 4, Variant("SvcSuelto"));
  }

  Recordset Query(const std::string& sql, const std::vector<Variant>& params = {}) {
    auto rs = db_->Execute(sql, params);
    EXPECT_TRUE(rs.has_value()) << sql;
    return rs ? *rs : Recordset();
  }

  test::TempRoot root_;
  fs::path file_;
  std::unique_ptr<Database> db_;
};

INSTANTIATE_TEST_SUITE_P(Backends, DatabaseTest, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return info.param.name; });

TEST_P(DatabaseTest, ServiceListQueryKeepsTypesAndNulls) {
  Recordset rs = Query("SELECT COD_SERV, TERMINAL FROM PTA06 ORDER BY COD_SERV, TERMINAL");
  ASSERT_EQ(rs.FieldCount(), 2u);
  EXPECT_EQ(rs.Field(0).name, "COD_SERV");
  EXPECT_EQ(rs.Field(0).type, adInteger);
  EXPECT_EQ(rs.Field(1).name, "TERMINAL");
  EXPECT_EQ(rs.Field(1).type, adVarChar);
  EXPECT_EQ(rs.Field(1).defined_size, 50);
  ASSERT_EQ(rs.RecordCount(), 4u);
  EXPECT_EQ(rs.Value("COD_SERV"), Variant::I4(1));
  EXPECT_EQ(rs.Value("TERMINAL").ToText(), "PC-A");
  rs.MoveLast();
  EXPECT_EQ(rs.Value("COD_SERV"), Variant::I4(3));
  EXPECT_TRUE(rs.Value("TERMINAL").IsNull());
}

TEST_P(DatabaseTest, ServicesJoinQuery) {
  Recordset rs = Query(
      "SELECT DISTINCT PTA09.NOM_SVC ,PTA06.TERMINAL  FROM PTA06  JOIN PTA09 ON "
      "(PTA06.COD_SERV = PTA09.COD_SERV) ORDER BY 1, 2");
  ASSERT_EQ(rs.RecordCount(), 3u);
  std::vector<std::string> rows;
  for (rs.MoveFirst(); !rs.Eof(); rs.MoveNext())
    rows.push_back(rs.Value("NOM_SVC").ToText() + "@" + rs.Value("TERMINAL").ToText());
  EXPECT_EQ(rows, (std::vector<std::string>{"SvcDós@PC-A", "SvcUno@PC-A", "SvcUno@PC-B"}));
}

TEST_P(DatabaseTest, ParametersAreBoundNotConcatenated) {
  const std::string sql = "SELECT NOM_SVC FROM PTA09 WHERE NOM_SVC = ?";
  EXPECT_EQ(Query(sql, {Variant("x' OR '1'='1")}).RecordCount(), 0u);
  EXPECT_EQ(Query(sql, {Variant("SvcDós")}).RecordCount(), 1u);
  EXPECT_EQ(Query("SELECT COD_SERV FROM PTA06 WHERE TERMINAL IS ?", {Variant::Null()}).RecordCount(), 1u);
  EXPECT_EQ(db_->ExecuteNonQuery("UPDATE PTA06 SET TERMINAL = ? WHERE COD_SERV = ?",
                                 {Variant("PC-C"), Variant::I4(1)}),
            2);
  EXPECT_EQ(Query("SELECT * FROM PTA06 WHERE TERMINAL = ?", {Variant("PC-C")}).RecordCount(), 2u);
}

TEST_P(DatabaseTest, ColumnTypesAndValues) {
  db_->ExecuteNonQuery(
      "CREATE TABLE TIPOS (E INTEGER, G BIGINT, F FLOAT, B BIT, D DATETIME, T VARCHAR(20), "
      "X VARBINARY(16))");
  DateParts when{2024, 3, 15, 10, 30, 5, 0};
  std::vector<Variant> values = {Variant::I4(-7), Variant::I8(5000000000LL), Variant::R8(2.5),
                                 Variant::Bool(true), Variant::Date(EncodeDate(when)),
                                 Variant("Año"), Variant::Bytes({1, 0, 255})};
  EXPECT_EQ(db_->ExecuteNonQuery("INSERT INTO TIPOS VALUES (?, ?, ?, ?, ?, ?, ?)", values), 1);
  db_->ExecuteNonQuery("INSERT INTO TIPOS (E) VALUES (NULL)");
  Recordset rs = Query("SELECT E, G, F, B, D, T, X FROM TIPOS ORDER BY E DESC");
  const DataType types[] = {adInteger, adBigInt, adDouble, adBoolean, adDBTimeStamp, adVarChar, adVarBinary};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(rs.Field(i).type, types[i]) << rs.Field(i).name;
  ASSERT_EQ(rs.RecordCount(), 2u);
  EXPECT_EQ(rs.Value("E").ToInt32(), -7);
  EXPECT_EQ(rs.Value("G").ToInt64(), 5000000000LL);
  EXPECT_EQ(rs.Value("F").ToDouble(), 2.5);
  EXPECT_EQ(rs.Value("B"), Variant::Bool(true));
  EXPECT_EQ(rs.Value("D").vt(), VT_DATE);
  EXPECT_EQ(rs.Value("D").ToDate(), EncodeDate(when));
  EXPECT_EQ(rs.Value("T").ToText(), "Año");
  EXPECT_EQ(rs.Value("X").ToBytes(), (std::vector<uint8_t>{1, 0, 255}));
  rs.MoveNext();
  for (size_t i = 0; i < 7; ++i) EXPECT_TRUE(rs.Value(i).IsNull()) << rs.Field(i).name;
}

TEST_P(DatabaseTest, MaxRecordsAndCommandsWithoutResult) {
  auto limited = db_->Execute("SELECT * FROM PTA06", {}, 2);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->RecordCount(), 2u);
  EXPECT_FALSE(db_->Execute("UPDATE PTA06 SET TERMINAL = 'X' WHERE 1 = 0").has_value());
  auto empty = db_->Execute("SELECT * FROM PTA06 WHERE 1 = 0");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->RecordCount(), 0u);
  EXPECT_TRUE(empty->Eof());
}

TEST_P(DatabaseTest, Errors) {
  EXPECT_THROW(db_->Execute("SELECT * FROM NO_EXISTE"), DatabaseError);
  try {
    db_->Execute("   ");
    FAIL();
  } catch (const DatabaseError& e) {
    EXPECT_STREQ(e.what(), "No se indicó el texto del comando");
  }
  try {
    db_->Execute("SELECT * FROM PTA06 WHERE COD_SERV = ?");
    FAIL();
  } catch (const DatabaseError& e) {
    EXPECT_STREQ(e.what(), "Faltan parámetros para el comando");
  }
  try {
    db_->Execute("SELECT * FROM PTA06", {Variant::I4(1)});
    FAIL();
  } catch (const DatabaseError& e) {
    EXPECT_STREQ(e.what(), "Sobran parámetros para el comando");
  }
}

TEST_P(DatabaseTest, TheDriverSaysItIsNotSqlServer) {
  EXPECT_EQ(db_->DbmsName(), "SQLite");
  EXPECT_FALSE(db_->IsSqlServer());
}

TEST(DatabaseOpenTest, MissingSqliteFileAndBadDriverKeepThePasswordOut) {
  test::TempRoot root;
  std::string missing = (root / "no" / "diccio.db").string();
  try {
    Database::Open("Password=s3cr3t;User ID=sa;Data Source=" + missing);
    FAIL();
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("No se pudo abrir la base de datos " + missing), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos);
  }
  try {
    Database::Open("Driver=NoSuchDriver;UID=sa;PWD=s3cr3t;Database=x");
    FAIL();
  } catch (const DatabaseError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("No se pudo conectar con la base de datos: ", 0), 0u) << e.what();
    EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos);
  }
}

TEST(DatabaseOpenTest, AServerNameGoesThroughFreeTds) {
  // Nothing listens on port 1: the driver itself refuses, and says so
  // without the password.
  DatabaseSettings settings;
  settings.connection_timeout = 5;
  try {
    Database::Open("Provider=SQLOLEDB.1;Password=s3cr3t;Persist Security Info=True;User ID=sa;"
                   "Initial Catalog=DICCIO;Data Source= 127.0.0.1,1;",
                   settings);
    FAIL();
  } catch (const DatabaseError& e) {
    std::string message = e.what();
    EXPECT_EQ(message.rfind("No se pudo conectar con la base de datos: ", 0), 0u) << message;
    EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
    EXPECT_NE(message.find("[FreeTDS]"), std::string::npos) << message;
  }
}

TEST(DatabaseOpenTest, SqlServerDecision) {
  EXPECT_TRUE(IsSqlServerDbms("Microsoft SQL Server"));
  EXPECT_TRUE(IsSqlServerDbms("microsoft sql server"));
  EXPECT_FALSE(IsSqlServerDbms("SQLite"));
  EXPECT_FALSE(IsSqlServerDbms("PostgreSQL"));
  EXPECT_FALSE(IsSqlServerDbms(""));
}

}  // namespace
}  // namespace orvex
