// Persisted recordsets of the size of a large file list: 100 000 rows of
// five columns (int, string, double, datetime, bool), saved and opened in
// both formats, beside the floor of a raw SQLite scan of the same rows
// (sqlite3_step over a table of those columns, reading every column) in the
// same run; the goal is ADTG open and save each within twice the scan.
// Also the socket encode and decode of that recordset as a tablegram
// against the XML form that travelled before, and filters.
//
// Opening keeps the values of the rows in one array of about 28 MB, beside a
// small block per text. glibc keeps a freed block of that size for the next
// one, so only the first opening in a process pays the page faults of that
// memory; the iterations measured here show the steady state. Run with
// GLIBC_TUNABLES=glibc.malloc.trim_threshold=1000000000:glibc.malloc.mmap_threshold=1000000000
// to see it for the others too.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/data/recordset_adtg.h"
#include "platform/data/recordset_xml.h"
#include "remoting/DataBlockInterpreter.h"

namespace orvex {
namespace {

constexpr int kRows = 100000;

Variant RowValue(int32_t i, int column) {
  switch (column) {
    case 0:
      return Variant(i);
    case 1:
      return Variant("Archivo" + std::to_string(i) + ".dll");
    case 2:
      return Variant(i * 1.5);
    case 3:
      return Variant::Date(45000.0 + i / 1440.0);
    default:
      return Variant(i % 3 == 0);
  }
}

Recordset BigRecordset() {
  Recordset rs;
  rs.AppendField("Id", adInteger, 4);
  rs.AppendField("NombreArchivo", adVarWChar, 50);
  rs.AppendField("Tamano", adDouble, 8);
  rs.AppendField("Fecha", adDate, 16);
  rs.AppendField("Registrable", adBoolean, 2);
  for (int32_t i = 0; i < kRows; ++i) {
    rs.AppendRow({RowValue(i, 0), RowValue(i, 1), RowValue(i, 2), RowValue(i, 3), RowValue(i, 4)});
  }
  return rs;
}

const Recordset& Shared() {
  static const Recordset rs = BigRecordset();
  return rs;
}

// ---------------------------------------------------------------- the floor

class ScanDatabase {
 public:
  ScanDatabase() {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
    Exec(
        "CREATE TABLE Archivos (Id INTEGER, NombreArchivo TEXT, Tamano REAL, Fecha REAL, "
        "Registrable INTEGER)");
    Exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO Archivos VALUES (?, ?, ?, ?, ?)", -1, &insert, nullptr);
    for (int32_t i = 0; i < kRows; ++i) {
      std::string name = RowValue(i, 1).ToText();
      sqlite3_bind_int(insert, 1, i);
      sqlite3_bind_text(insert, 2, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 3, i * 1.5);
      sqlite3_bind_double(insert, 4, 45000.0 + i / 1440.0);
      sqlite3_bind_int(insert, 5, i % 3 == 0);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec("COMMIT");
  }
  ~ScanDatabase() { sqlite3_close(db_); }
  sqlite3* db() const { return db_; }

 private:
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sql);
  }
  sqlite3* db_ = nullptr;
};

void BM_SqliteScanFloor(benchmark::State& state) {
  ScanDatabase database;
  for (auto _ : state) {
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(database.db(),
                       "SELECT Id, NombreArchivo, Tamano, Fecha, Registrable FROM Archivos", -1,
                       &select, nullptr);
    int64_t sum = 0;
    size_t text_bytes = 0;
    double reals = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      sum += sqlite3_column_int(select, 0);
      const unsigned char* text = sqlite3_column_text(select, 1);
      text_bytes += static_cast<size_t>(sqlite3_column_bytes(select, 1)) + (text != nullptr);
      reals += sqlite3_column_double(select, 2) + sqlite3_column_double(select, 3);
      sum += sqlite3_column_int(select, 4);
    }
    sqlite3_finalize(select);
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(text_bytes);
    benchmark::DoNotOptimize(reals);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SqliteScanFloor)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- files

void BM_SaveRecordsetAdtg(benchmark::State& state) {
  const Recordset& rs = Shared();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string tablegram = SaveRecordsetAdtg(rs);
    bytes = tablegram.size();
    benchmark::DoNotOptimize(tablegram);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SaveRecordsetAdtg)->Unit(benchmark::kMillisecond);

void BM_OpenRecordsetAdtg(benchmark::State& state) {
  const std::string tablegram = SaveRecordsetAdtg(Shared());
  for (auto _ : state) {
    Recordset rs = OpenRecordsetAdtg(tablegram);
    benchmark::DoNotOptimize(rs.RecordCount());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_OpenRecordsetAdtg)->Unit(benchmark::kMillisecond);

void BM_SaveRecordsetXml(benchmark::State& state) {
  const Recordset& rs = Shared();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string xml = SaveRecordsetXml(rs);
    bytes = xml.size();
    benchmark::DoNotOptimize(xml);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SaveRecordsetXml)->Unit(benchmark::kMillisecond);

void BM_OpenRecordsetXml(benchmark::State& state) {
  const std::string xml = SaveRecordsetXml(Shared());
  for (auto _ : state) {
    Recordset rs = OpenRecordsetXml(std::string_view(xml));
    benchmark::DoNotOptimize(rs.RecordCount());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_OpenRecordsetXml)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- the socket

class NoSender : public ISendDataBlock {
 public:
  std::optional<TDataBlock> SendRequest(TDataBlock&, bool) override { return std::nullopt; }
};

const Variant& SharedValue() {
  static const Variant value = Variant::Dispatch(std::make_shared<Recordset>(Shared()));
  return value;
}

// A recordset by value as the protocol writes it today: a tablegram.
void BM_SocketEncodeAdtg(benchmark::State& state) {
  NoSender sender;
  TDataBlockInterpreter interpreter(sender);
  size_t bytes = 0;
  for (auto _ : state) {
    TDataBlock block;
    interpreter.WriteVariant(block, SharedValue());
    bytes = block.GetSize();
    benchmark::DoNotOptimize(block.GetMemory());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["block_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SocketEncodeAdtg)->Unit(benchmark::kMillisecond);

void BM_SocketDecodeAdtg(benchmark::State& state) {
  NoSender sender;
  TDataBlockInterpreter interpreter(sender);
  TDataBlock encoded(kReplySignature | kActionInvoke);
  interpreter.WriteVariant(encoded, SharedValue());
  auto stream = encoded.GetStream();
  std::vector<uint8_t> packet(stream.begin(), stream.end());
  for (auto _ : state) {
    TDataBlock block;
    block.LoadPacket(packet.data(), packet.size(), true);
    ReadValueResult read = interpreter.ReadVariant(block);
    benchmark::DoNotOptimize(read.value);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SocketDecodeAdtg)->Unit(benchmark::kMillisecond);

// The same value as it travelled before: type word, length and the XML
// form, written and read through the block the same way.
void BM_SocketEncodeXml(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    TDataBlock block;
    std::string xml = SaveRecordsetXml(Shared());
    uint32_t head[2] = {VT_DISPATCH, static_cast<uint32_t>(xml.size())};
    block.Write(head, sizeof head);
    block.Write(xml.data(), xml.size());
    bytes = block.GetSize();
    benchmark::DoNotOptimize(block.GetMemory());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["block_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SocketEncodeXml)->Unit(benchmark::kMillisecond);

void BM_SocketDecodeXml(benchmark::State& state) {
  TDataBlock encoded(kReplySignature | kActionInvoke);
  std::string xml = SaveRecordsetXml(Shared());
  uint32_t head[2] = {VT_DISPATCH, static_cast<uint32_t>(xml.size())};
  encoded.Write(head, sizeof head);
  encoded.Write(xml.data(), xml.size());
  auto stream = encoded.GetStream();
  std::vector<uint8_t> packet(stream.begin(), stream.end());
  for (auto _ : state) {
    TDataBlock block;
    block.LoadPacket(packet.data(), packet.size(), true);
    block.ReadExact(head, sizeof head);
    std::string bytes(head[1], '\0');
    block.ReadExact(bytes.data(), bytes.size());
    Variant value =
        Variant::Dispatch(std::make_shared<Recordset>(OpenRecordsetXml(std::string_view(bytes))));
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SocketDecodeXml)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- filters

void BM_FilterTwoTerms(benchmark::State& state) {
  Recordset rs = Shared();
  size_t count = 0;
  for (auto _ : state) {
    rs.SetFilter("Registrable = True AND NombreArchivo LIKE 'archivo1%'");
    count = rs.RecordCount();
    rs.SetFilter("");
  }
  state.counters["visible"] = static_cast<double>(count);
}
BENCHMARK(BM_FilterTwoTerms)->Unit(benchmark::kMillisecond);

void BM_FilterEquality(benchmark::State& state) {
  Recordset rs = Shared();
  for (auto _ : state) {
    rs.SetFilter("NombreArchivo = 'ARCHIVO500.DLL' OR Id >= 99990");
    benchmark::DoNotOptimize(rs.RecordCount());
  }
}
BENCHMARK(BM_FilterEquality)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvex
