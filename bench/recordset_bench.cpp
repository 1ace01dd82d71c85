// Persisted recordsets of the size of a large file list: 100 000 rows of
// five columns (int, string, double, datetime, bool), saved, opened and
// filtered with a two-term expression.
#include <benchmark/benchmark.h>

#include "platform/data/recordset_xml.h"

namespace orvex {
namespace {

constexpr int kRows = 100000;

Recordset BigRecordset() {
  Recordset rs;
  rs.AppendField("Id", adInteger, 4);
  rs.AppendField("NombreArchivo", adVarWChar, 50);
  rs.AppendField("Tamano", adDouble, 8);
  rs.AppendField("Fecha", adDate, 16);
  rs.AppendField("Registrable", adBoolean, 2);
  for (int32_t i = 0; i < kRows; ++i) {
    rs.AppendRow({Variant(i), Variant("Archivo" + std::to_string(i) + ".dll"), Variant(i * 1.5),
                  Variant::Date(45000.0 + i / 1440.0), Variant(i % 3 == 0)});
  }
  return rs;
}

void BM_SaveRecordsetXml(benchmark::State& state) {
  Recordset rs = BigRecordset();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string xml = SaveRecordsetXml(rs);
    bytes = xml.size();
    benchmark::DoNotOptimize(xml);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SaveRecordsetXml)->Unit(benchmark::kMillisecond);

void BM_OpenRecordsetXml(benchmark::State& state) {
  const std::string xml = SaveRecordsetXml(BigRecordset());
  for (auto _ : state) {
    Recordset rs = OpenRecordsetXml(std::string_view(xml));
    benchmark::DoNotOptimize(rs.RecordCount());
  }
}
BENCHMARK(BM_OpenRecordsetXml)->Unit(benchmark::kMillisecond);

void BM_FilterTwoTerms(benchmark::State& state) {
  Recordset rs = BigRecordset();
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
  Recordset rs = BigRecordset();
  for (auto _ : state) {
    rs.SetFilter("NombreArchivo = 'ARCHIVO500.DLL' OR Id >= 99990");
    benchmark::DoNotOptimize(rs.RecordCount());
  }
}
BENCHMARK(BM_FilterEquality)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvex
