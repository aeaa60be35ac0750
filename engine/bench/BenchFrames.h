#ifndef RANVELT_ENGINE_BENCH_BENCHFRAMES_H
#define RANVELT_ENGINE_BENCH_BENCHFRAMES_H

// The frames and calibration table the engine benchmark measures on, made
// the same on every run: a textured background with camera noise, and a
// laser frame holding a thin, slightly slanted red stripe (5 px wide), red
// light over the whole frame (every pixel is stripe), or red noise over the
// whole frame that smooths to about the threshold (the most smoothing work).

#include <string>

#include <opencv2/core.hpp>

#include "CalibrationTable.h"

enum class BenchStripe { Thin, Full, Noise };

struct BenchFrames {
  cv::Mat noLaser;
  cv::Mat withLaser;
};

BenchFrames MakeBenchFrames(cv::Size size, BenchStripe stripe);

// 40 laser positions (219 down to 24) times 12 distances, as calibration
// would write it.
std::string BenchCalibrationText(int width);

// The laser position the benchmark steps use.
constexpr int kBenchLaserPos = 124;

#endif
