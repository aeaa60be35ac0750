// What the virtual rig costs: a frame grabbed unpaced, and a scene change.

#include <benchmark/benchmark.h>

#include "VirtualCamera.h"
#include "VirtualRig.h"

namespace {

void BM_GrabFrame(benchmark::State& state) {
  VirtualRig rig;
  rig.SetScene(BoxOnWallScene());
  VirtualCamera camera(rig);
  for (auto _ : state) {
    benchmark::DoNotOptimize(camera.QueryFrame());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GrabFrame)->Unit(benchmark::kMillisecond);

void BM_MoveCalibrationObject(benchmark::State& state) {
  VirtualRig rig;
  double distance = 60;
  for (auto _ : state) {
    rig.SetCalibrationObject(distance);
    distance = distance >= 140 ? 60 : distance + 10;
  }
}
BENCHMARK(BM_MoveCalibrationObject)->Unit(benchmark::kMillisecond);

}  // namespace
