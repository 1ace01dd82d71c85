#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/UCommandDV.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

const char* const kServiceList = "SELECT COD_SERV, TERMINAL FROM PTA06 WITH(NOLOCK)";
const char* const kServices =
    "SELECT DISTINCT PTA09.NOM_SVC ,PTA06.TERMINAL  FROM PTA06 WITH(NOLOCK)  JOIN PTA09 "
    "WITH(NOLOCK) ON (PTA06.COD_SERV = PTA09.COD_SERV)";

TEST(PrepareCommandTextTest, Table) {
  struct Case {
    std::string in;
    bool fix, force, sql_server;
    std::string out;
  } cases[] = {
      {kServiceList, true, false, true, kServiceList},
      {kServiceList, true, false, false, "SELECT COD_SERV, TERMINAL FROM PTA06 "},
      {kServices, true, false, true, kServices},
      {kServices, true, false, false,
       "SELECT DISTINCT PTA09.NOM_SVC ,PTA06.TERMINAL  FROM PTA06   JOIN PTA09  ON "
       "(PTA06.COD_SERV = PTA09.COD_SERV)"},
      {"select cod from t (nolock) where nom = \"x\"", true, false, false,
       "SELECT cod FROM t  WHERE nom = 'x'"},
      {"select cod from t where nom = \"x\"", false, false, false, "select cod from t where nom = \"x\""},
      {"SHAPE {SELECT a FROM c WITH (NOLOCK)} APPEND ({SELECT * FROM l} RELATE a TO x)", true, true, true,
       "SHAPE {SELECT a FROM c WITH (NOLOCK) Option(Force ORDER) } APPEND ({SELECT * FROM l WHERE "
       "EXISTS (Select TRICK.a FROM (SELECT TOP 100 PERCENT a FROM c WITH (NOLOCK))TRICK WHERE "
       "TRICK.a=l.x)  Option(Force ORDER) } RELATE a TO x)"},
      {"SHAPE {SELECT a FROM c WITH (NOLOCK)} APPEND ({SELECT * FROM l} RELATE a TO x)", true, false, false,
       "SHAPE {SELECT a FROM c } APPEND ({SELECT * FROM l WHERE EXISTS (Select TRICK.a FROM (SELECT "
       "TOP 100 PERCENT a FROM c )TRICK WHERE TRICK.a=l.x) } RELATE a TO x)"},
      {"SHAPE {SELECT a FROM c", true, false, true, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PrepareCommandText(c.in, c.fix, c.force, c.sql_server), c.out) << c.in;
}

// Registers the SQLite ODBC driver as "SQLite3" for the life of the program.
class OdbcEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_ = std::make_unique<test::TempRoot>();
    test::WriteFile(folder_->path() / "odbcinst.ini",
                    "[SQLite3]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so\n");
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

struct Backend {
  std::string name;
  bool odbc;
};
void PrintTo(const Backend& backend, std::ostream* os) { *os << backend.name; }

class CommandDVTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    fs::path file = root_ / "diccio.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE PTA06 (COD_SERV INTEGER, TERMINAL VARCHAR(50));"
                           "CREATE TABLE PTA09 (COD_SERV INTEGER, NOM_SVC VARCHAR(100));"
                           "INSERT INTO PTA06 VALUES (1, 'PC-A'), (1, 'PC-B'), (2, NULL);"
                           "INSERT INTO PTA09 VALUES (1, 'SvcUno'), (2, 'SvcDos');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    cmd_.ConnectionString = GetParam().odbc ? "Driver=SQLite3;Database=" + file.string()
                                            : "Provider=SQLOLEDB.1;Password=clave;Persist Security "
                                              "Info=True;User ID=sa;Initial Catalog=DICCIO;Data Source= " +
                                                  file.string() + ";";
  }

  test::TempRoot root_;
  TCommandDV cmd_;
};

INSTANTIATE_TEST_SUITE_P(Backends, CommandDVTest,
                         ::testing::Values(Backend{"Sqlite", false}, Backend{"Odbc", true}),
                         [](const auto& info) { return info.param.name; });

TEST_P(CommandDVTest, DictionaryQueriesRunWithoutTheirHints) {
  cmd_.CommandText = kServiceList;
  Recordset list = cmd_.ExecuteRecordset();
  EXPECT_EQ(cmd_.CommandText, kServiceList);
  ASSERT_EQ(list.RecordCount(), 3u);
  EXPECT_EQ(list.Field(0).type, adInteger);

  cmd_.CommandText = kServices;
  Variant result = cmd_.Execute();
  EXPECT_EQ(cmd_.CommandText, kServices);
  auto rs = std::dynamic_pointer_cast<Recordset>(result.ToDispatch());
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->RecordCount(), 3u);
  EXPECT_EQ(rs->FieldIndex("NOM_SVC"), 0u);
}

TEST_P(CommandDVTest, RebuiltLiteralsParametersAndLimit) {
  cmd_.CommandText = "select cod_serv from PTA06 where terminal = \"PC-A\" or terminal = 'it''s'";
  EXPECT_EQ(cmd_.ExecuteRecordset().RecordCount(), 1u);
  cmd_.CommandText = "select cod_serv from PTA06 where cod_serv = ?";
  cmd_.Parameters = {Variant::I4(1)};
  EXPECT_EQ(cmd_.ExecuteRecordset().RecordCount(), 2u);
  cmd_._MaxRecords = 1;
  EXPECT_EQ(cmd_.ExecuteRecordset().RecordCount(), 1u);
}

TEST_P(CommandDVTest, SharedConnection) {
  cmd_.Connection = Database::Open(cmd_.ConnectionString);
  cmd_.ConnectionString.clear();
  cmd_.CommandText = kServiceList;
  EXPECT_EQ(cmd_.ExecuteRecordset().RecordCount(), 3u);
  cmd_.ExecuteOptions = adAsyncExecute;
  EXPECT_EQ(cmd_.ExecuteRecordset().RecordCount(), 3u);
}

TEST_P(CommandDVTest, Errors) {
  auto expect_error = [this](const std::string& message) {
    try {
      cmd_.ExecuteRecordset();
      ADD_FAILURE() << cmd_.CommandText;
    } catch (const DatabaseError& e) {
      EXPECT_EQ(std::string(e.what()), message) << cmd_.CommandText;
    }
  };
  cmd_.CommandText = "UPDATE PTA06 SET TERMINAL = 'X' WHERE 1 = 0";
  expect_error("CommandText does not return a result set");
  cmd_.CommandText = "SHAPE {SELECT COD_SERV FROM PTA06";  // cannot be rewritten
  expect_error("No se indicó el texto del comando");
  cmd_.CommandText = kServiceList;
  cmd_.ExecuteOptions = adAsyncFetch;
  expect_error("A connection component is required for async ExecuteOptions");
  cmd_.ExecuteOptions = 0;
  cmd_.CommandText = "SHAPE {SELECT COD_SERV FROM PTA06} APPEND ({SELECT * FROM PTA09} RELATE COD_SERV TO COD_SERV)";
  EXPECT_THROW(cmd_.ExecuteRecordset(), DatabaseError);  // no shaping provider here
}

}  // namespace
}  // namespace orvex
