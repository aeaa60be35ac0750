// What the intrinsics window costs at 640 x 480 on the virtual rig's frames
// (lens distorting): finding the board's corners in one live frame, with
// each detector, with the board in view and without it; and Compute on 15
// views.

#include <benchmark/benchmark.h>

#include "Checkerboard.h"
#include "IntrinsicsCalibration.h"
#include "VirtualRig.h"

namespace {

cv::Mat Frame(bool withBoard, int pose = 5) {
  VirtualRig rig;
  rig.SetLens(RigLens::Distorting());
  if (withBoard) rig.SetCheckerboard(CheckerboardPoses()[static_cast<size_t>(pose)]);
  cv::Mat frame;
  rig.GrabFrame(frame);
  return frame;
}

void BM_FindCorners(benchmark::State& state) {
  const CornerDetector detector = state.range(0) == 0 ? CornerDetector::Classic : CornerDetector::Sector;
  const cv::Mat frame = Frame(state.range(1) != 0);
  const BoardSettings board;
  std::vector<cv::Point2f> corners;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FindBoardCorners(frame, board, detector, corners));
  }
  state.SetLabel(std::string(state.range(0) == 0 ? "classic" : "sector") +
                 (state.range(1) != 0 ? ", board in view" : ", no board"));
}
BENCHMARK(BM_FindCorners)->ArgsProduct({{0, 1}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Compute15Views(benchmark::State& state) {
  VirtualRig rig;
  rig.SetLens(RigLens::Distorting());
  const BoardSettings board;
  CalibrationViews views({rig::kFrameWidth, rig::kFrameHeight});
  const std::vector<Checkerboard> poses = CheckerboardPoses();
  for (size_t i = 0; i < 15; ++i) {
    rig.SetCheckerboard(poses[i]);
    cv::Mat frame;
    std::vector<cv::Point2f> corners;
    std::string why;
    rig.GrabFrame(frame);
    if (FindBoardCorners(frame, board, kDefaultCornerDetector, corners)) views.Add(corners, board.PatternSize(), why);
  }
  if (views.Count() != 15) state.SkipWithError("not all 15 views were found");
  for (auto _ : state) {
    benchmark::DoNotOptimize(ComputeIntrinsics(views, board));
  }
}
BENCHMARK(BM_Compute15Views)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
