// The SQLite backend of the database interface: the embedded default for the
// dictionary tables.
#include <sqlite3.h>

#include <chrono>
#include <climits>
#include <cstring>

#include "platform/data/database.h"
#include "platform/text.h"

namespace orvex {

namespace {

using Clock = std::chrono::steady_clock;

struct ColumnType {
  DataType type = adEmpty;  // adEmpty: decided from the values
  int32_t size = 0;
  uint8_t precision = 0;
  uint8_t scale = 0;
};

// "DECIMAL(10, 2)" -> base "DECIMAL", numbers {10, 2}.
std::string BaseTypeName(std::string_view decl, std::vector<long long>& numbers) {
  std::string upper = ToUpper(Trim(decl));
  auto open = upper.find('(');
  if (open == std::string::npos) return upper;
  auto close = upper.find(')', open);
  std::string inside = upper.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
  for (const auto& part : Split(inside, ',')) {
    long long n = 0;
    numbers.push_back(ParseInt(part, n) ? n : 0);  // MAX and the like count as 0
  }
  return Trim(upper.substr(0, open));
}

// The data type a column declared as `decl` has in a recordset: the names
// SQL Server uses map as its provider maps them, others by SQLite's affinity
// rules.
ColumnType DeclaredType(const char* decl) {
  ColumnType c;
  if (decl == nullptr || *decl == '\0') return c;
  std::vector<long long> n;
  std::string base = BaseTypeName(decl, n);
  auto num = [&n](size_t i, long long def) { return i < n.size() ? n[i] : def; };
  struct Name {
    const char* name;
    DataType type;
  } static const kNames[] = {
      {"TINYINT", adUnsignedTinyInt}, {"SMALLINT", adSmallInt},     {"INT", adInteger},
      {"INTEGER", adInteger},         {"MEDIUMINT", adInteger},     {"BIGINT", adBigInt},
      {"BIT", adBoolean},             {"BOOLEAN", adBoolean},       {"BOOL", adBoolean},
      {"REAL", adSingle},             {"FLOAT", adDouble},          {"DOUBLE", adDouble},
      {"DOUBLE PRECISION", adDouble}, {"MONEY", adCurrency},        {"SMALLMONEY", adCurrency},
      {"DECIMAL", adNumeric},         {"NUMERIC", adNumeric},       {"DATE", adDBDate},
      {"TIME", adDBTime},             {"DATETIME", adDBTimeStamp},  {"SMALLDATETIME", adDBTimeStamp},
      {"DATETIME2", adDBTimeStamp},   {"TIMESTAMP", adDBTimeStamp}, {"CHAR", adChar},
      {"NCHAR", adWChar},             {"VARCHAR", adVarChar},       {"NVARCHAR", adVarWChar},
      {"TEXT", adLongVarChar},        {"CLOB", adLongVarChar},      {"NTEXT", adLongVarWChar},
      {"BINARY", adBinary},           {"VARBINARY", adVarBinary},   {"BLOB", adLongVarBinary},
      {"IMAGE", adLongVarBinary},     {"UNIQUEIDENTIFIER", adGUID}, {"GUID", adGUID},
  };
  for (const auto& k : kNames)
    if (base == k.name) c.type = k.type;
  if (c.type == adEmpty) {
    if (base.find("INT") != std::string::npos)
      c.type = adInteger;
    else if (base.find("CHAR") != std::string::npos || base.find("CLOB") != std::string::npos ||
             base.find("TEXT") != std::string::npos)
      c.type = adVarWChar;
    else if (base.find("BLOB") != std::string::npos)
      c.type = adLongVarBinary;
    else if (base.find("REAL") != std::string::npos || base.find("FLOA") != std::string::npos ||
             base.find("DOUB") != std::string::npos)
      c.type = adDouble;
  }
  switch (c.type) {
    case adChar: case adWChar: case adVarChar: case adVarWChar:
    case adBinary: case adVarBinary:
      c.size = static_cast<int32_t>(num(0, 0));
      break;
    case adNumeric:
      c.precision = static_cast<uint8_t>(num(0, 18));
      c.scale = static_cast<uint8_t>(num(1, 0));
      break;
    default:
      break;
  }
  return c;
}

// The type of a column without a declared type (an expression), from the
// storage classes of its values.
ColumnType TypeFromValues(const std::vector<std::vector<Variant>>& rows, size_t col) {
  ColumnType c;
  c.type = adVarWChar;
  bool any = false, wide = false;
  for (const auto& row : rows) {
    const Variant& v = row[col];
    if (v.IsNull()) continue;
    DataType t = v.vt() == VT_I8 ? adInteger : v.vt() == VT_R8 ? adDouble
               : v.vt() == (VT_ARRAY | VT_UI1) ? adVarBinary : adVarWChar;
    if (t == adInteger) {
      int64_t i = v.ToInt64();
      if (i < INT32_MIN || i > INT32_MAX) wide = true;
    }
    if (!any) c.type = t;
    else if (c.type != t) {
      // Mixed storage classes: numbers widen to double, anything else to text.
      bool numbers = (c.type == adInteger || c.type == adDouble) && (t == adInteger || t == adDouble);
      c.type = numbers ? adDouble : adVarWChar;
    }
    any = true;
  }
  if (c.type == adInteger && wide) c.type = adBigInt;
  return c;
}

// Dates are kept as text in SQLite ("yyyy-mm-dd hh:nn:ss[.zzz]", or a bare
// time for TIME columns).
Variant DateFromText(const std::string& text) {
  std::string t = Trim(text);
  if (t.size() >= 5 && t[2] == ':') t = "1899-12-30 " + t;
  if (t.find('.') != std::string::npos && t.size() > 10 && t[10] == ' ') t[10] = 'T';
  return Variant::String(t).ConvertTo(VT_DATE);
}

std::string DateToText(double date) {
  DateParts p = DecodeDate(date);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour,
                p.minute, p.second);
  std::string out = buf;
  if (p.millisecond != 0) {
    std::snprintf(buf, sizeof buf, ".%03d", p.millisecond);
    out += buf;
  }
  return out;
}

class Statement {
 public:
  Statement() = default;
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt** Out() { return &stmt_; }
  sqlite3_stmt* Get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteDatabase : public Database {
 public:
  SqliteDatabase(const std::string& path, const DatabaseSettings& settings)
      : command_timeout_(settings.command_timeout) {
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
      std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      db_ = nullptr;
      throw DatabaseError("No se pudo abrir la base de datos " + path + ": " + message);
    }
    sqlite3_extended_result_codes(db_, 1);
    SetCommandTimeout(command_timeout_);
    sqlite3_progress_handler(db_, 1000, &SqliteDatabase::Progress, this);
  }
  ~SqliteDatabase() override { sqlite3_close(db_); }

  std::optional<Recordset> Execute(std::string_view sql, const std::vector<Variant>& params,
                                   size_t max_records) override {
    std::optional<Recordset> result;
    Run(sql, params, [&](sqlite3_stmt* stmt) {
      if (sqlite3_column_count(stmt) == 0 || result) return Drain(stmt);
      result = Fetch(stmt, max_records);
    });
    return result;
  }

  int64_t ExecuteNonQuery(std::string_view sql, const std::vector<Variant>& params) override {
    int64_t before = sqlite3_total_changes64(db_);
    Run(sql, params, [&](sqlite3_stmt* stmt) { Drain(stmt); });
    return sqlite3_total_changes64(db_) - before;
  }

  std::string DbmsName() const override { return "SQLite"; }

  void SetCommandTimeout(int seconds) override {
    command_timeout_ = seconds;
    sqlite3_busy_timeout(db_, seconds > 0 && seconds < INT_MAX / 1000 ? seconds * 1000 : INT_MAX);
  }

 private:
  static int Progress(void* self) {
    auto* db = static_cast<SqliteDatabase*>(self);
    return db->deadline_ && Clock::now() > *db->deadline_ ? 1 : 0;
  }

  [[noreturn]] void Fail(int rc) const {
    if ((rc & 0xff) == SQLITE_INTERRUPT) throw DatabaseError("Se superó el tiempo de espera del comando");
    throw DatabaseError(std::string("Error de la base de datos: ") + sqlite3_errmsg(db_));
  }

  // Prepares and runs each statement of `sql` in turn, binding the
  // parameters in order, and hands each to `step`.
  template <typename Step>
  void Run(std::string_view sql, const std::vector<Variant>& params, Step step) {
    if (Trim(sql).empty()) throw DatabaseError("No se indicó el texto del comando");
    if (command_timeout_ > 0) deadline_ = Clock::now() + std::chrono::seconds(command_timeout_);
    else deadline_.reset();
    const char* tail = sql.data();
    const char* end = sql.data() + sql.size();
    size_t next_param = 0;
    while (tail < end) {
      Statement stmt;
      int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), stmt.Out(), &tail);
      if (rc != SQLITE_OK) Fail(rc);
      if (stmt.Get() == nullptr) break;  // only blanks or comments left
      int count = sqlite3_bind_parameter_count(stmt.Get());
      for (int i = 1; i <= count; ++i) {
        if (next_param >= params.size()) throw DatabaseError("Faltan parámetros para el comando");
        Bind(stmt.Get(), i, params[next_param++].Deref());
      }
      step(stmt.Get());
    }
    if (next_param != params.size()) throw DatabaseError("Sobran parámetros para el comando");
    deadline_.reset();
  }

  void Bind(sqlite3_stmt* stmt, int i, const Variant& v) {
    int rc = SQLITE_OK;
    switch (v.vt()) {
      case VT_EMPTY: case VT_NULL:
        rc = sqlite3_bind_null(stmt, i);
        break;
      case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_UI1: case VT_UI2: case VT_UI4:
      case VT_BOOL:
        rc = sqlite3_bind_int64(stmt, i, v.vt() == VT_BOOL ? (v.ToBool() ? 1 : 0) : v.ToInt64());
        break;
      case VT_R4: case VT_R8: case VT_CY:
        rc = sqlite3_bind_double(stmt, i, v.ToDouble());
        break;
      case VT_DATE:
        rc = BindText(stmt, i, DateToText(v.ToDate()));
        break;
      case VT_ARRAY | VT_UI1: {
        auto bytes = v.ToBytes();
        rc = sqlite3_bind_blob64(stmt, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
        break;
      }
      default:
        rc = BindText(stmt, i, v.ToText());
        break;
    }
    if (rc != SQLITE_OK) Fail(rc);
  }

  static int BindText(sqlite3_stmt* stmt, int i, const std::string& text) {
    return sqlite3_bind_text64(stmt, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }

  void Drain(sqlite3_stmt* stmt) {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) Fail(rc);
  }

  static Variant ReadValue(sqlite3_stmt* stmt, int col) {
    switch (sqlite3_column_type(stmt, col)) {
      case SQLITE_INTEGER:
        return Variant::I8(sqlite3_column_int64(stmt, col));
      case SQLITE_FLOAT:
        return Variant::R8(sqlite3_column_double(stmt, col));
      case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
        return Variant::String(std::string_view(text, sqlite3_column_bytes(stmt, col)));
      }
      case SQLITE_BLOB: {
        const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, col));
        return Variant::Bytes(std::vector<uint8_t>(data, data + sqlite3_column_bytes(stmt, col)));
      }
      default:
        return Variant::Null();
    }
  }

  Recordset Fetch(sqlite3_stmt* stmt, size_t max_records) {
    int columns = sqlite3_column_count(stmt);
    std::vector<std::vector<Variant>> rows;
    int rc = SQLITE_DONE;
    while ((max_records == 0 || rows.size() < max_records) && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<Variant> row;
      for (int c = 0; c < columns; ++c) row.push_back(ReadValue(stmt, c));
      rows.push_back(std::move(row));
    }
    if (max_records == 0 || rows.size() < max_records) {
      if (rc != SQLITE_DONE) Fail(rc);
    }
    Recordset rs;
    std::vector<ColumnType> types;
    for (int c = 0; c < columns; ++c) {
      ColumnType t = DeclaredType(sqlite3_column_decltype(stmt, c));
      if (t.type == adEmpty) t = TypeFromValues(rows, c);
      FieldInfo f;
      f.name = sqlite3_column_name(stmt, c);
      f.type = t.type;
      f.defined_size = t.size;
      f.precision = t.precision;
      f.scale = t.scale;
      rs.AppendField(f);
      types.push_back(t);
    }
    for (auto& row : rows) {
      for (int c = 0; c < columns; ++c) {
        DataType t = types[c].type;
        if ((t == adDBDate || t == adDBTime || t == adDBTimeStamp) && row[c].vt() == VT_BSTR)
          row[c] = Convert(rs, c, [&] { return DateFromText(row[c].ToText()); });
      }
      try {
        rs.AppendRow(std::move(row));
      } catch (const std::exception& e) {
        throw DatabaseError(std::string("No se pudo leer el resultado del comando: ") + e.what());
      }
    }
    if (rs.RecordCount() > 0) rs.MoveFirst();
    return rs;
  }

  template <typename F>
  static Variant Convert(const Recordset& rs, int col, F f) {
    try {
      return f();
    } catch (const std::exception& e) {
      throw DatabaseError("No se pudo leer el campo " + rs.Field(col).name + ": " + e.what());
    }
  }

  sqlite3* db_ = nullptr;
  int command_timeout_ = 0;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace

std::unique_ptr<Database> OpenSqlite(const std::string& path, const DatabaseSettings& settings) {
  return std::make_unique<SqliteDatabase>(path, settings);
}

}  // namespace orvex
