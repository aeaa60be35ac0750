// The check of a table as the window makes it after every calibration
// sweep: 40 laser positions at 10 distances, and the same with one sweep
// typed wrong (every sweep left out in turn, then refitted).

#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "CalibrationCheck.h"

namespace {

std::vector<CalSweep> Table(bool mistyped) {
  std::vector<CalSweep> sweeps;
  for (int cm = 50; cm <= 140; cm += 10) {
    CalSweep sweep;
    sweep.distance = cm;
    const double actual = mistyped && cm == 90 ? 120 : cm;
    for (int s = 219; s > 19; s -= 5) {
      const double angle = 0.2 * (168 - s) * M_PI / 180.0;
      sweep.samples.push_back({s, static_cast<int>(320 + 9000.0 / actual - 600 * std::tan(angle))});
    }
    sweeps.push_back(sweep);
  }
  return sweeps;
}

void BM_CheckCalibration(benchmark::State& state) {
  const std::vector<CalSweep> sweeps = Table(state.range(0) != 0);
  for (auto _ : state) {
    CalibrationCheck check = CheckCalibration(sweeps);
    benchmark::DoNotOptimize(check);
  }
}
BENCHMARK(BM_CheckCalibration)->Arg(0)->Arg(1)->ArgNames({"mistyped"})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
