// What the virtual rig costs: a frame grabbed unpaced, a scene change, and
// one sweep step as the scan worker makes it on the rig (the servo move
// through the servo code, a frame thrown away, the frame, the finder).

#include <benchmark/benchmark.h>

#include "CalibrationTable.h"
#include "LaserFinder.h"
#include "SetHorz.h"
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

void BM_SweepStep(benchmark::State& state) {
  VirtualRig& rig = VirtualRig::Instance();
  rig.Reset(1);
  rig.SetScene(BoxOnWallScene());
  VirtualCamera camera(rig);
  SetHorz(220);
  const cv::Mat reference = camera.QueryFrame()->clone();
  cv::Mat scanOutput(reference.size(), CV_8UC1, cv::Scalar(0));
  const CalMap table;
  StripeFinder finder;
  int pos = 219;
  for (auto _ : state) {
    SetHorz(pos);
    camera.QueryFrame();
    const cv::Mat withLaser = camera.QueryFrame()->clone();
    benchmark::DoNotOptimize(
        finder.FindAndPaint(reference, withLaser, scanOutput, pos, table, false));
    pos = pos > 24 ? pos - 5 : 219;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SweepStep)->Unit(benchmark::kMillisecond);

}  // namespace
