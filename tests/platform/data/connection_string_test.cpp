#include <gtest/gtest.h>

#include <string>

#include "platform/data/connection_string.h"
#include "platform/data/database.h"

namespace orvex {
namespace {

TEST(ConnectionStringTest, TheStringsTheSystemBuilds) {
  auto cs = ConnectionString::Parse(
      "Provider=SQLOLEDB.1;Password=clave;Persist Security Info=True;User ID=sa;"
      "Initial Catalog=DICCIO;Data Source= SRVDATOS;");
  EXPECT_EQ(cs.Get("provider"), "SQLOLEDB.1");
  EXPECT_EQ(cs.Password(), "clave");
  EXPECT_EQ(cs.UserId(), "sa");
  EXPECT_EQ(cs.Catalog(), "DICCIO");
  EXPECT_EQ(cs.DataSource(), "SRVDATOS");
  EXPECT_FALSE(cs.Integrated());
  auto shaped = ConnectionString::Parse(
      "Provider=MSDataShape.1;Data Provider=SQLOLEDB.1;Persist Security Info=True;"
      "Initial Catalog=X;Integrated Security=SSPI;Data Source= (Local);");
  EXPECT_TRUE(shaped.Integrated());
  EXPECT_EQ(shaped.Get("DATA PROVIDER"), "SQLOLEDB.1");
  EXPECT_EQ(shaped.DataSource(), "(Local)");
}

TEST(ConnectionStringTest, ParsingRules) {
  struct Case {
    std::string text, key, value;
  } cases[] = {
      {"Password=\"a;b\"", "password", "a;b"},
      {"Password='it''s;x'", "Password", "it's;x"},
      {"Password=\"say \"\"hi\"\"\"", "Password", "say \"hi\""},
      {"Password=\"it's\"", "Password", "it's"},
      {"Password='say \"hi\"'", "Password", "say \"hi\""},
      {"  user id  =  sa  ;", "User ID", "sa"},
      {"A=1;;; B = 2 ", "b", "2"},
      {"A=1;a=2", "A", "2"},
      {"Key==Eq=v", "Key=Eq", "v"},
      {"Data Source=", "data source", ""},
      {"Password = \"x\"  ;User ID=u", "User ID", "u"},
  };
  for (const auto& c : cases) {
    auto cs = ConnectionString::Parse(c.text);
    EXPECT_EQ(cs.Get(c.key), c.value) << c.text;
  }
  EXPECT_EQ(ConnectionString::Parse("A=1;a=2").Pairs().size(), 1u);
  EXPECT_FALSE(ConnectionString::Parse("A=1").Get("Data Source").has_value());
}

TEST(ConnectionStringTest, MalformedStringsNeverEchoTheText) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"Password=\"s3cr3t", "Cadena de conexión no válida (posición 10)"},
      {"Password='s3cr3t' x;", "Cadena de conexión no válida (posición 19)"},
      {"s3cr3t;Data Source=x", "Cadena de conexión no válida (posición 1)"},
      {"Data Source=x;s3cr3t", "Cadena de conexión no válida (posición 15)"},
      {"=s3cr3t", "Cadena de conexión no válida (posición 1)"},
  };
  for (const auto& c : cases) {
    try {
      ConnectionString::Parse(c.text);
      ADD_FAILURE() << c.text;
    } catch (const ConnectionStringError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
}

TEST(ConnectionStringTest, RedactPassword) {
  EXPECT_EQ(RedactPassword("Provider=SQLOLEDB.1;Password=clave;User ID=sa;Data Source=S"),
            "Provider=SQLOLEDB.1;Password=***;User ID=sa;Data Source=S;");
  EXPECT_EQ(RedactPassword("PWD=\"a;b\";Server=\"x;y\""), "PWD=***;Server=\"x;y\";");
  EXPECT_EQ(RedactPassword("Password=\"open"), "***");
}

TEST(ConnectionStringTest, OdbcStrings) {
  DatabaseSettings settings;
  struct Case {
    std::string oledb, odbc;
  } cases[] = {
      {"Provider=SQLOLEDB.1;Password=clave;Persist Security Info=True;User ID=sa;"
       "Initial Catalog=DICCIO;Data Source= SRVDATOS;",
       "Driver=FreeTDS;Server=SRVDATOS;Database=DICCIO;UID=sa;PWD=clave;"},
      {"Provider=SQLOLEDB.1;Integrated Security=SSPI;Initial Catalog=D;Data Source= (Local);",
       "Driver=FreeTDS;Server=localhost;Database=D;Trusted_Connection=Yes;"},
      {"Data Source=srv\\INST", "Driver=FreeTDS;Server=srv\\INST;"},
      {"Data Source=tcp:srv,1433;User ID=u;Password=\"p;w}\"",
       "Driver=FreeTDS;Server=srv;Port=1433;UID=u;PWD={p;w}}};"},
      {"Provider=MSDASQL;Driver=SQLite3;Database=/var/lib/d.db", "Driver=SQLite3;Database=/var/lib/d.db;"},
      {"DSN=Diccio;UID=u;PWD=p", "DSN=Diccio;UID=u;PWD=p;"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ToOdbcConnectionString(ConnectionString::Parse(c.oledb), settings), c.odbc) << c.oledb;
  settings.odbc_driver = "ODBC Driver 18 for SQL Server";
  EXPECT_EQ(ToOdbcConnectionString(ConnectionString::Parse("Data Source=s"), settings),
            "Driver=ODBC Driver 18 for SQL Server;Server=s;");
}

TEST(ConnectionStringTest, MissingDataSource) {
  for (const char* text : {"Provider=SQLOLEDB.1;Initial Catalog=D", "Data Source=  ;User ID=u", ""}) {
    try {
      Database::Open(text);
      ADD_FAILURE() << text;
    } catch (const DatabaseError& e) {
      EXPECT_STREQ(e.what(), "No se indicó el origen de datos en la cadena de conexión");
    }
  }
}

}  // namespace
}  // namespace orvex
