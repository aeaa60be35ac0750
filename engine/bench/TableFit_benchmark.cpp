// What fitting the model to a whole calibration table costs (once at the
// start of a scan, and with every check of the table): tables of a rig
// calibrated at 5, 20 and 50 distances from 60 to 140 cm, 40 laser
// positions each, with and without the camera's intrinsics.
//
//   ranvelt_table_fit_bench [benchmark flags]

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "TableFit.h"

namespace {

// The rig's columns (focal length 600 px, principal point 320, laser 15 cm
// to the right turned 0.2 degrees per servo value), truncated as a
// calibration records them.
CalMap Table(int distances) {
  CalMap table;
  for (int k = 0; k < distances; ++k) {
    const int cm = static_cast<int>(std::lround(60 + 80.0 * k / (distances - 1)));
    for (int s = 219; s > 19; s -= 5) {
      const double t = 320 + 9000.0 / cm - 600 * std::tan(0.2 * (168 - s) * M_PI / 180);
      auto& column = table[s];
      if (!column) column = std::make_unique<ArrayOfPoints>();
      column->push_back({static_cast<int>(std::floor(std::round(2 * t) / 2)), cm});
    }
  }
  return table;
}

void BM_FitTable(benchmark::State& state) {
  const CalMap table = Table(static_cast<int>(state.range(0)));
  const FitCamera camera = state.range(1) ? FitCamera{320, 600} : FitCamera{};
  for (auto _ : state) {
    TableFit fit = FitTable(FitSamplesOfTable(table), camera);
    if (fit.status != TableFit::Status::Fitted) state.SkipWithError(fit.problem.c_str());
    benchmark::DoNotOptimize(fit);
  }
  state.counters["points"] = static_cast<double>(table.size() * static_cast<size_t>(state.range(0)));
}
BENCHMARK(BM_FitTable)
    ->ArgNames({"distances", "camera"})
    ->ArgsProduct({{5, 20, 50}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
