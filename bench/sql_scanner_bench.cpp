// Cost of preparing a dictionary command: scanning, rewriting a shaped
// command and dropping table hints.
#include <benchmark/benchmark.h>

#include <string>

#include "common/UCommandDV.h"
#include "common/UTFixAdoShape.h"
#include "common/UTScannerSQL.h"

namespace {

const std::string kServices =
    "SELECT DISTINCT PTA09.NOM_SVC ,PTA06.TERMINAL  FROM PTA06 WITH(NOLOCK)  JOIN PTA09 "
    "WITH(NOLOCK) ON (PTA06.COD_SERV = PTA09.COD_SERV)";
const std::string kShape =
    "SHAPE {SELECT TOP 20 cod, nom FROM clientes WHERE nom LIKE 'A%' ORDER BY nom} APPEND "
    "((SHAPE {SELECT * FROM pedidos p WHERE estado = 1} APPEND ({SELECT * FROM lineas} RELATE "
    "num TO pedido)) RELATE cod TO cliente), ({SELECT * FROM cobros} RELATE cod TO cliente)";

void BM_Scan(benchmark::State& state) {
  for (auto _ : state) {
    orvex::TScannerSQL scanner(kServices);
    benchmark::DoNotOptimize(scanner.Count());
  }
}
BENCHMARK(BM_Scan);

void BM_FixShape(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(orvex::TFixAdoShape().Fix(kShape));
}
BENCHMARK(BM_FixShape);

void BM_PrepareForSqlite(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(orvex::PrepareCommandText(kServices, true, false, false));
}
BENCHMARK(BM_PrepareForSqlite);

}  // namespace
