// What the camera file reader's lens check costs: reading camera.yml with
// and without distortion coefficients, for the image sizes a webcam gives.
// The check (every pixel to its ray and back, and the walk out along the
// radii) is made once per worker, when a scan starts.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "CameraIntrinsics.h"

namespace {

std::string CameraFile(int width, int height, const std::vector<double>& distortion) {
  const double f = 0.95 * width;
  std::string text = "%YAML:1.0\n---\nimage_width: " + std::to_string(width) +
                     "\nimage_height: " + std::to_string(height) +
                     "\ncamera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n"
                     "   data: [ " + std::to_string(f) + ", 0., " + std::to_string(width / 2.0) +
                     ", 0., " + std::to_string(f) + ", " + std::to_string(height / 2.0) +
                     ", 0., 0., 1. ]\n";
  if (!distortion.empty()) {
    text += "distortion_coefficients: !!opencv-matrix\n   rows: 1\n   cols: " +
            std::to_string(distortion.size()) + "\n   dt: d\n   data: [ ";
    for (size_t i = 0; i < distortion.size(); ++i) {
      text += (i ? ", " : "") + std::to_string(distortion[i]);
    }
    text += " ]\n";
  }
  return text;
}

const std::vector<double> kModels[] = {
    {},                                                    // none: no check
    {-0.28, 0.09, 0.001, -0.0005, -0.01},                  // five coefficients
    {-0.3, 0.1, 0.0005, 0.0002, 0, 0.1, 0.02, 0.01},       // the rational model
};

// Args: width, height, model (0 none, 1 five coefficients, 2 rational).
void BM_ReadCameraFile(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const std::string text = CameraFile(width, height, kModels[state.range(2)]);
  for (auto _ : state) {
    CameraIntrinsics k;
    std::string problem;
    if (ReadCameraIntrinsics(text, cv::Size(), k, problem) != IntrinsicsFile::Loaded) {
      state.SkipWithError(problem.c_str());
      return;
    }
    benchmark::DoNotOptimize(k);
  }
  state.counters["pixels"] = static_cast<double>(width) * height;
}
BENCHMARK(BM_ReadCameraFile)
    ->ArgNames({"width", "height", "model"})
    ->Args({640, 480, 0})
    ->Args({640, 480, 1})
    ->Args({640, 480, 2})
    ->Args({1280, 720, 1})
    ->Args({1920, 1080, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
