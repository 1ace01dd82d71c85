// The ODBC backend of the database interface: SQL Server through FreeTDS, or
// any database whose ODBC driver the connection string names.
#include <sql.h>
#include <sqlext.h>

#include <climits>
#include <cstring>
#include <deque>

#include "platform/data/database.h"
#include "platform/text.h"

namespace orvex {

namespace {

std::u16string Wide(std::string_view utf8) { return Utf8ToUtf16(utf8); }
// Returns a pointer into the string's own buffer, so the string must stay alive and unchanged for
// as long as the driver may read through the pointer.
SQLWCHAR* W(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

// The driver's messages for a handle ("[SQLSTATE] text; ..."). Drivers do not
// repeat passwords in them; the connection string never goes into them.
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
  // `last` holds the previous record, so only a record identical to the one just before it is
  // dropped; repeats with another record between them are kept.
  std::string out, last;
  // At most five records are read, and the loop stops sooner once SQLGetDiagRecW stops succeeding,
  // which includes SQL_NO_DATA after the last record.
  for (SQLSMALLINT rec = 1; rec <= 5; ++rec) {
    // Room for the five SQLSTATE characters plus a terminator; the conversion below always takes
    // exactly five characters.
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    // The buffer length is passed as 1024 characters, so the driver cuts off longer messages.
    SQLWCHAR text[1024] = {};
    SQLSMALLINT len = 0;
    SQLRETURN rc = SQLGetDiagRecW(type, handle, rec, state, &native, text, 1024, &len);
    if (!SQL_SUCCEEDED(rc)) break;
    std::string record = "[" + Utf16ToUtf8(std::u16string(reinterpret_cast<char16_t*>(state), 5)) + "] " +
                         Utf16ToUtf8(reinterpret_cast<char16_t*>(text));
    if (record == last) continue;  // drivers repeat themselves
    if (!out.empty()) out += "; ";
    out += record;
    last = record;
  }
  // A fixed placeholder is returned when the driver gives no record, so a message built by Check
  // never ends in a bare ": ".
  return out.empty() ? "sin detalle del controlador" : out;
}

// Owns one ODBC handle. Allocation failure throws DatabaseError, and copying is deleted so each
// handle is freed by exactly one owner.
class Handle {
 public:
  Handle(SQLSMALLINT type, SQLHANDLE parent) : type_(type) {
    if (!SQL_SUCCEEDED(SQLAllocHandle(type, parent, &handle_))) {
      handle_ = SQL_NULL_HANDLE;
      throw DatabaseError("No se pudo preparar el acceso ODBC a la base de datos");
    }
  }
  ~Handle() {
    if (handle_ != SQL_NULL_HANDLE) SQLFreeHandle(type_, handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  SQLHANDLE Get() const { return handle_; }
  // Raises `what` with the handle's diagnostics when `rc` failed.
  void Check(SQLRETURN rc, const std::string& what) const {
    // Success with info passes, and SQL_NO_DATA is let through as well; any other failing code
    // throws, with the handle's diagnostics after `what`.
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) throw DatabaseError(what + ": " + Diagnostics(type_, handle_));
  }

 private:
  SQLSMALLINT type_;
  SQLHANDLE handle_ = SQL_NULL_HANDLE;
};

// Any code not listed, such as a driver-specific type, becomes adVarWChar; this matches GetValue,
// which reads unlisted types as text.
DataType FieldType(SQLSMALLINT sql_type) {
  switch (sql_type) {
    case SQL_CHAR: return adChar;
    case SQL_VARCHAR: return adVarChar;
    case SQL_LONGVARCHAR: return adLongVarChar;
    case SQL_WCHAR: return adWChar;
    case SQL_WVARCHAR: return adVarWChar;
    case SQL_WLONGVARCHAR: return adLongVarWChar;
    case SQL_BIT: return adBoolean;
    case SQL_TINYINT: return adUnsignedTinyInt;
    case SQL_SMALLINT: return adSmallInt;
    case SQL_INTEGER: return adInteger;
    case SQL_BIGINT: return adBigInt;
    case SQL_REAL: return adSingle;
    case SQL_FLOAT: case SQL_DOUBLE: return adDouble;
    case SQL_DECIMAL: case SQL_NUMERIC: return adNumeric;
    case SQL_TYPE_DATE: case SQL_DATE: return adDBDate;
    case SQL_TYPE_TIME: case SQL_TIME: return adDBTime;
    case SQL_TYPE_TIMESTAMP: case SQL_TIMESTAMP: return adDBTimeStamp;
    case SQL_GUID: return adGUID;
    case SQL_BINARY: return adBinary;
    case SQL_VARBINARY: return adVarBinary;
    case SQL_LONGVARBINARY: return adLongVarBinary;
    default: return adVarWChar;
  }
}

// What SQLDescribeColW reported for one result column; Fetch keeps sql_type so that GetValue can
// choose how to read each cell.
struct Column {
  std::string name;
  SQLSMALLINT sql_type = SQL_VARCHAR;
  SQLULEN size = 0;
  SQLSMALLINT digits = 0;
};

// A parameter's value, kept alive until the statement has run.
struct ParamBuffer {
  // `data` is what the driver reads when the statement executes; `indicator` is the byte length,
  // or SQL_NULL_DATA for a null.
  std::vector<char> data;
  SQLLEN indicator = 0;
};

// Holds the environment and connection handles for the object's lifetime. Each Execute or
// ExecuteNonQuery allocates its own statement handle, which is freed when the call returns.
class OdbcDatabase : public Database {
 public:
  OdbcDatabase(const std::string& connection_string, const DatabaseSettings& settings)
      : env_(SQL_HANDLE_ENV, SQL_NULL_HANDLE), command_timeout_(settings.command_timeout) {
    // The ODBC 3 version must be set on the environment before a connection handle can be
    // allocated from it, so dbc_ is created only after this call.
    SQLSetEnvAttr(env_.Get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    dbc_ = std::make_unique<Handle>(SQL_HANDLE_DBC, env_.Get());
    if (settings.connection_timeout > 0) {
      // ODBC passes integer attributes inside the pointer value itself. The same number of seconds
      // is used for the login timeout and the connection timeout.
      auto seconds = reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(settings.connection_timeout));
      SQLSetConnectAttrW(dbc_->Get(), SQL_ATTR_LOGIN_TIMEOUT, seconds, 0);
      SQLSetConnectAttrW(dbc_->Get(), SQL_ATTR_CONNECTION_TIMEOUT, seconds, 0);
    }
    std::u16string text = Wide(connection_string);
    // With SQL_DRIVER_NOPROMPT no dialog is shown, so an incomplete connection string makes the
    // call fail.
    SQLRETURN rc = SQLDriverConnectW(dbc_->Get(), nullptr, W(text), SQL_NTS, nullptr, 0, nullptr,
                                     SQL_DRIVER_NOPROMPT);
    // The text held the password: do not keep it longer than needed.
    std::fill(text.begin(), text.end(), u'\0');
    // This check comes after the wipe, so the wide copy of the text is already cleared when the
    // error is thrown.
    dbc_->Check(rc, "No se pudo conectar con la base de datos");
    // Set only after a successful connect, so the destructor disconnects only a live connection.
    connected_ = true;
    SQLWCHAR name[256] = {};
    SQLSMALLINT len = 0;
    // `sizeof name` is the buffer size in bytes (512). If the call fails, dbms_name_ stays empty.
    if (SQL_SUCCEEDED(SQLGetInfoW(dbc_->Get(), SQL_DBMS_NAME, name, sizeof name, &len)))
      dbms_name_ = Utf16ToUtf8(reinterpret_cast<char16_t*>(name));
  }

  ~OdbcDatabase() override {
    if (connected_) SQLDisconnect(dbc_->Get());
  }

  std::optional<Recordset> Execute(std::string_view sql, const std::vector<Variant>& params,
                                   size_t max_records) override {
    // Local to this call; the handle is freed on return, after Fetch has copied every value into
    // the Recordset.
    Handle stmt(SQL_HANDLE_STMT, dbc_->Get());
    // Zero means no limit. Fetch also stops at max_records itself, so the limit holds even if the
    // driver ignores this attribute.
    if (max_records > 0)
      SQLSetStmtAttrW(stmt.Get(), SQL_ATTR_MAX_ROWS, reinterpret_cast<SQLPOINTER>(max_records), 0);
    Run(stmt, sql, params);
    SQLSMALLINT columns = 0;
    // Skips results that have no columns, such as row counts; returns no Recordset if none of the
    // results has columns.
    for (;;) {
      stmt.Check(SQLNumResultCols(stmt.Get(), &columns), "Error de la base de datos");
      if (columns > 0) break;
      // A batch may give row counts before its first result set.
      SQLRETURN rc = SQLMoreResults(stmt.Get());
      if (rc == SQL_NO_DATA) return std::nullopt;
      stmt.Check(rc, "Error de la base de datos");
    }
    // Only the first result set is read; any later ones are dropped when the statement handle is
    // freed.
    return Fetch(stmt, columns, max_records);
  }

  int64_t ExecuteNonQuery(std::string_view sql, const std::vector<Variant>& params) override {
    Handle stmt(SQL_HANDLE_STMT, dbc_->Get());
    Run(stmt, sql, params);
    SQLLEN count = 0;
    stmt.Check(SQLRowCount(stmt.Get(), &count), "Error de la base de datos");
    // SQLRowCount reports -1 when the count is not available, and this is returned as 0.
    return count < 0 ? 0 : count;
  }

  std::string DbmsName() const override { return dbms_name_; }

  // Takes effect on the next statement, because Run reads the value each time it prepares a
  // statement.
  void SetCommandTimeout(int seconds) override { command_timeout_ = seconds; }

 private:
  void Run(Handle& stmt, std::string_view sql, const std::vector<Variant>& params) {
    // A command that is empty or only blanks is refused before it reaches the driver.
    if (Trim(sql).empty()) throw DatabaseError("No se indicó el texto del comando");
    if (command_timeout_ > 0)
      SQLSetStmtAttrW(stmt.Get(), SQL_ATTR_QUERY_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(command_timeout_)), 0);
    std::u16string text = Wide(sql);
    // The length is given in UTF-16 code units instead of SQL_NTS, so the driver reads exactly the
    // converted text.
    const auto length = static_cast<SQLINTEGER>(text.size());
    stmt.Check(SQLPrepareW(stmt.Get(), W(text), length), "Error de la base de datos");
    SQLSMALLINT markers = 0;
    // If the driver cannot count markers, the count check is skipped and every parameter is still
    // bound.
    if (SQL_SUCCEEDED(SQLNumParams(stmt.Get(), &markers))) {
      if (static_cast<size_t>(markers) > params.size()) throw DatabaseError("Faltan parámetros para el comando");
      if (static_cast<size_t>(markers) < params.size()) throw DatabaseError("Sobran parámetros para el comando");
    }
    // A deque never moves its existing elements on emplace_back, so the buffer and indicator
    // addresses given to SQLBindParameter stay valid until SQLExecute, and the buffers live until
    // Run returns.
    std::deque<ParamBuffer> buffers;
    for (size_t i = 0; i < params.size(); ++i)
      Bind(stmt, static_cast<SQLUSMALLINT>(i + 1), params[i].Deref(), buffers.emplace_back());
    SQLRETURN rc = SQLExecute(stmt.Get());
    // SQL_NO_DATA comes from a searched update or delete that touches no rows and is not treated
    // as an error.
    if (rc != SQL_NO_DATA) stmt.Check(rc, "Error de la base de datos");
  }

  // Copies the raw bytes of `value` into the buffer and sets the indicator to its size.
  template <typename T>
  static void Store(ParamBuffer& b, const T& value) {
    b.data.resize(sizeof(T));
    std::memcpy(b.data.data(), &value, sizeof(T));
    b.indicator = sizeof(T);
  }

  static void Bind(Handle& stmt, SQLUSMALLINT n, const Variant& v, ParamBuffer& b) {
    // These defaults serve the default case below: the value goes as UTF-16 text, typed as wide
    // varchar.
    SQLSMALLINT c_type = SQL_C_WCHAR, sql_type = SQL_WVARCHAR, digits = 0;
    SQLULEN size = 0;
    switch (v.vt()) {
      // A null still gets a one-byte buffer so the data pointer is not null; the SQL_NULL_DATA
      // indicator tells the driver the value is null.
      case VT_EMPTY: case VT_NULL:
        b.data.assign(1, '\0');
        b.indicator = SQL_NULL_DATA;
        c_type = SQL_C_CHAR;
        sql_type = SQL_VARCHAR;
        size = 1;
        break;
      case VT_BOOL:
        Store<unsigned char>(b, v.ToBool() ? 1 : 0);
        c_type = SQL_C_BIT;
        sql_type = SQL_BIT;
        size = 1;
        break;
      // Every listed integer type up to VT_I8 is sent as a 64-bit signed value; 19 is the digit
      // count of the largest bigint. VT_UI8 is not listed, so it falls to the text default.
      case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_UI1: case VT_UI2: case VT_UI4:
        Store<SQLBIGINT>(b, v.ToInt64());
        c_type = SQL_C_SBIGINT;
        sql_type = SQL_BIGINT;
        size = 19;
        break;
      case VT_R4: case VT_R8:
        Store<double>(b, v.ToDouble());
        c_type = SQL_C_DOUBLE;
        sql_type = SQL_DOUBLE;
        // 15 is the column size ODBC uses for SQL_DOUBLE.
        size = 15;
        break;
      // Currency and decimals go as text so that no binary rounding happens. The scale is the
      // number of digits after the dot: for "12.345" the dot is at 2, so 6 - 2 - 1 = 3. The
      // indicator leaves out the terminator.
      case VT_CY: case VT_DECIMAL: {
        std::string text = v.ToText();
        b.data.assign(text.begin(), text.end());
        b.data.push_back('\0');
        b.indicator = static_cast<SQLLEN>(text.size());
        c_type = SQL_C_CHAR;
        sql_type = SQL_DECIMAL;
        size = 38;
        auto dot = text.find('.');
        digits = static_cast<SQLSMALLINT>(dot == std::string::npos ? 0 : text.size() - dot - 1);
        break;
      }
      case VT_DATE: {
        DateParts p = DecodeDate(v.ToDate());
        SQL_TIMESTAMP_STRUCT ts{};
        ts.year = static_cast<SQLSMALLINT>(p.year);
        ts.month = static_cast<SQLUSMALLINT>(p.month);
        ts.day = static_cast<SQLUSMALLINT>(p.day);
        ts.hour = static_cast<SQLUSMALLINT>(p.hour);
        ts.minute = static_cast<SQLUSMALLINT>(p.minute);
        ts.second = static_cast<SQLUSMALLINT>(p.second);
        // ODBC wants the fraction in nanoseconds: for example, 250 ms becomes 250000000.
        ts.fraction = static_cast<SQLUINTEGER>(p.millisecond) * 1000000u;
        Store(b, ts);
        c_type = SQL_C_TYPE_TIMESTAMP;
        sql_type = SQL_TYPE_TIMESTAMP;
        // 23 is the length of "yyyy-mm-dd hh:mm:ss.fff", with 3 fractional digits.
        size = 23;
        digits = 3;
        break;
      }
      case VT_ARRAY | VT_UI1: {
        auto bytes = v.ToBytes();
        b.data.assign(bytes.begin(), bytes.end());
        b.indicator = static_cast<SQLLEN>(bytes.size());
        // An empty array gets one placeholder byte so the pointer is not null, but the indicator
        // stays 0, so an empty value is sent, not a null.
        if (b.data.empty()) b.data.push_back('\0');
        c_type = SQL_C_BINARY;
        sql_type = SQL_VARBINARY;
        size = std::max<SQLULEN>(1, bytes.size());
        break;
      }
      default: {
        std::u16string text = v.ToWideText();
        // The buffer includes the terminating zero, but the indicator counts only the text bytes:
        // "abc" gives an 8-byte buffer, indicator 6 and size 3.
        b.data.resize((text.size() + 1) * sizeof(char16_t));
        std::memcpy(b.data.data(), text.c_str(), b.data.size());
        b.indicator = static_cast<SQLLEN>(text.size() * sizeof(char16_t));
        size = std::max<SQLULEN>(1, text.size());
        break;
      }
    }
    stmt.Check(SQLBindParameter(stmt.Get(), n, SQL_PARAM_INPUT, c_type, sql_type, size, digits,
                                b.data.data(), static_cast<SQLLEN>(b.data.size()), &b.indicator),
               "No se pudo pasar el parámetro " + std::to_string(n) + " del comando");
  }

  // Names longer than 512 characters are cut off by the driver. The nullability value is read but
  // not used.
  static Column Describe(Handle& stmt, SQLUSMALLINT col) {
    SQLWCHAR name[512] = {};
    SQLSMALLINT name_len = 0, nullable = 0;
    Column c;
    stmt.Check(SQLDescribeColW(stmt.Get(), col, name, 512, &name_len, &c.sql_type, &c.size, &c.digits,
                               &nullable),
               "Error de la base de datos");
    c.name = Utf16ToUtf8(reinterpret_cast<char16_t*>(name));
    return c;
  }

  // Long data in pieces: texts as UTF-16, binaries as bytes.
  static Variant GetChunked(Handle& stmt, SQLUSMALLINT col, bool text) {
    std::string bytes;
    char buf[8192];
    // For text the driver puts a UTF-16 terminator at the end of each piece, so a full piece holds
    // 8190 data bytes. A 20000-byte text arrives as 8190, 8190 and then 3620 bytes.
    const SQLLEN room = text ? sizeof buf - sizeof(SQLWCHAR) : sizeof buf;
    for (;;) {
      SQLLEN ind = 0;
      // Each call continues from where the previous one stopped. SQL_SUCCESS_WITH_INFO means the
      // piece was cut off and more data follows.
      SQLRETURN rc = SQLGetData(stmt.Get(), col, text ? SQL_C_WCHAR : SQL_C_BINARY, buf, sizeof buf, &ind);
      if (rc == SQL_NO_DATA) break;
      stmt.Check(rc, "Error de la base de datos");
      if (ind == SQL_NULL_DATA) return Variant::Null();
      // `ind` is the number of bytes still to come. When it is unknown or larger than `room`, this
      // piece is full; otherwise `ind` is the exact length of the last piece.
      SQLLEN got = (ind == SQL_NO_TOTAL || ind > room) ? room : ind;
      bytes.append(buf, static_cast<size_t>(got));
      // SQL_SUCCESS marks the last piece. The SQL_NO_DATA check above covers a driver that signals
      // the end with one more call.
      if (rc == SQL_SUCCESS) break;
    }
    if (!text) return Variant::Bytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    // Dividing by 2 drops an odd trailing byte.
    std::u16string wide(bytes.size() / 2, u'\0');
    std::memcpy(wide.data(), bytes.data(), wide.size() * 2);
    return Variant::WideString(std::move(wide));
  }

  template <typename T>
  static bool GetFixed(Handle& stmt, SQLUSMALLINT col, SQLSMALLINT c_type, T& out) {
    SQLLEN ind = 0;
    stmt.Check(SQLGetData(stmt.Get(), col, c_type, &out, sizeof out, &ind), "Error de la base de datos");
    return ind != SQL_NULL_DATA;
  }

  static Variant GetValue(Handle& stmt, SQLUSMALLINT col, SQLSMALLINT sql_type) {
    switch (sql_type) {
      // BIT and every integer width are read as a 64-bit signed value, so a bit arrives as I8, not
      // as a boolean.
      case SQL_BIT: case SQL_TINYINT: case SQL_SMALLINT: case SQL_INTEGER: case SQL_BIGINT: {
        SQLBIGINT v = 0;
        return GetFixed(stmt, col, SQL_C_SBIGINT, v) ? Variant::I8(v) : Variant::Null();
      }
      case SQL_REAL: case SQL_FLOAT: case SQL_DOUBLE: {
        double v = 0;
        return GetFixed(stmt, col, SQL_C_DOUBLE, v) ? Variant::R8(v) : Variant::Null();
      }
      case SQL_TYPE_DATE: case SQL_DATE: case SQL_TYPE_TIMESTAMP: case SQL_TIMESTAMP: {
        SQL_TIMESTAMP_STRUCT ts{};
        if (!GetFixed(stmt, col, SQL_C_TYPE_TIMESTAMP, ts)) return Variant::Null();
        // Nanoseconds are cut down to whole milliseconds. A DATE column gets a zero time from the
        // driver's conversion.
        DateParts p{ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second,
                    static_cast<int>(ts.fraction / 1000000u)};
        return Variant::Date(EncodeDate(p));
      }
      case SQL_TYPE_TIME: case SQL_TIME: {
        SQL_TIME_STRUCT t{};
        if (!GetFixed(stmt, col, SQL_C_TYPE_TIME, t)) return Variant::Null();
        // Only the time fields are filled in; the date fields keep the defaults of DateParts.
        DateParts p;
        p.hour = t.hour;
        p.minute = t.minute;
        p.second = t.second;
        return Variant::Date(EncodeDate(p));
      }
      case SQL_BINARY: case SQL_VARBINARY: case SQL_LONGVARBINARY:
        return GetChunked(stmt, col, false);
      default:
        // Texts, and numbers of fixed precision as their exact text.
        return GetChunked(stmt, col, true);
    }
  }

  // First turns each column's description into a field, then reads rows until the result ends or
  // max_records is reached. The SQL type of each column is kept to choose how its cells are read.
  Recordset Fetch(Handle& stmt, SQLSMALLINT count, size_t max_records) {
    std::vector<Column> columns;
    Recordset rs;
    for (SQLUSMALLINT c = 1; c <= count; ++c) {
      columns.push_back(Describe(stmt, c));
      const Column& col = columns.back();
      FieldInfo f;
      f.name = col.name;
      f.type = FieldType(col.sql_type);
      switch (f.type) {
        case adChar: case adVarChar: case adWChar: case adVarWChar: case adBinary: case adVarBinary:
          // A size that does not fit in int32 is stored as 0.
          f.defined_size = col.size > INT32_MAX ? 0 : static_cast<int32_t>(col.size);
          break;
        case adNumeric:
          // Precision is capped at 38, and a negative scale is stored as 0.
          f.precision = static_cast<uint8_t>(std::min<SQLULEN>(col.size, 38));
          f.scale = static_cast<uint8_t>(std::max<SQLSMALLINT>(col.digits, 0));
          break;
        default:
          break;
      }
      rs.AppendField(f);
    }
    size_t rows = 0;
    for (;;) {
      if (max_records > 0 && rows >= max_records) break;
      SQLRETURN rc = SQLFetch(stmt.Get());
      if (rc == SQL_NO_DATA) break;
      stmt.Check(rc, "Error de la base de datos");
      std::vector<Variant> values;
      // Columns are read in ascending order, as SQLGetData on unbound columns generally requires.
      for (SQLUSMALLINT c = 1; c <= count; ++c) values.push_back(GetValue(stmt, c, columns[c - 1].sql_type));
      // AppendRow converts the values to the field types; a conversion failure is thrown again as
      // DatabaseError.
      try {
        rs.AppendRow(std::move(values));
      } catch (const std::exception& e) {
        throw DatabaseError(std::string("No se pudo leer el resultado del comando: ") + e.what());
      }
      ++rows;
    }
    // When there are rows, the cursor is left on the first one.
    if (rs.RecordCount() > 0) rs.MoveFirst();
    return rs;
  }

  Handle env_;
  // Declared after env_, so it is destroyed first: the connection handle is freed before the
  // environment.
  std::unique_ptr<Handle> dbc_;
  bool connected_ = false;
  std::string dbms_name_;
  int command_timeout_ = 0;
};

}  // namespace

// The connection opens in the constructor, so a failure throws DatabaseError and no object is
// returned.
std::unique_ptr<Database> OpenOdbc(const std::string& odbc_connection_string,
                                   const DatabaseSettings& settings) {
  return std::make_unique<OdbcDatabase>(odbc_connection_string, settings);
}

}  // namespace orvex
