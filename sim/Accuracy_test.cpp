// Accuracy of the whole chain on the virtual rig, engine to file and back:
// calibrate with the calibration object at 60, 70, ..., 140 cm, write
// calibration.dat, load it back, then scan scenes whose truth the rig knows.
// The sweeps run the worker's sequence directly (no thread, no window): the
// laser parked at 220 for the reference after five frames thrown away, then
// 219 down to 24 in fives with one frame thrown away at each step, every
// move through the servo code and the virtual board.
//
// What bounds the per-pixel error. Every stripe pixel takes its own column's
// distance, so a pixel off the stripe's centre is read as a nearer or
// further point. On this rig the stripe mask (smoothed red difference above
// 40) is 5 columns wide on most rows (4 to 6), centred on the true stripe
// column, so a stripe pixel lies about 2.5 columns from it at most. The table adds up to 1.5 columns: a calibrated
// column is the truncated centre of a mask whose centre is itself within
// 0.5 px of the true column, and the lookup truncates the same way. One column
// is worth Z^2 / (600 px * 15 cm) of depth, and the linear interpolation
// between calibration distances 10 cm apart errs by at most 0.4 cm (at 60 to
// 70 cm, where the columns bend most). So a stripe pixel seen on a surface at
// depth Z is within
//     B(Z) = 4 px * Z^2 / 9000 cm + 0.5 cm
// of the truth: 2.3 cm at 60 cm, 4.9 cm at 100 cm, 9.2 cm at 140 cm.
// Pixels where the smoothing carries the stripe over an edge onto another
// surface (the top and bottom of a box, the edge of a shadow) are not held
// to it; they are a few per cent of the stripe, so the bound is asserted for
// 95 % of the pixels.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "CalibrationTable.h"
#include "LaserFinder.h"
#include "RigGeometry.h"
#include "SetHorz.h"
#include "VirtualCamera.h"
#include "VirtualRig.h"

namespace {

constexpr int kFirstStep = 219;  // servo value
constexpr int kLastStep = 24;    // servo value
constexpr int kStepSize = 5;     // servo value

double PixelBound(double depthCm) { return 4.0 * depthCm * depthCm / 9000.0 + 0.5; }

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) {
    return std::nan("");
  }
  std::sort(values.begin(), values.end());
  const double rank = p * static_cast<double>(values.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(rank));
  const auto hi = std::min(values.size() - 1, lo + 1);
  return values[lo] + (rank - static_cast<double>(lo)) * (values[hi] - values[lo]);
}

// One step of a sweep, as the scan worker sees it.
struct Step {
  int laserPos;
  LaserStep found;
  cv::Mat mask;  // the stripe mask
};

// One sweep of the worker's sequence on the rig's camera.
std::vector<Step> Sweep(FrameSource& camera, const CalMap& table, bool calibrate) {
  SetHorz(rig::kParkServo);
  for (int i = 0; i < 5; ++i) {
    camera.QueryFrame();
  }
  const cv::Mat* ref = camera.QueryFrame();
  EXPECT_NE(ref, nullptr);
  if (ref == nullptr) {
    return {};
  }
  const cv::Mat reference = ref->clone();
  cv::Mat scanOutput(reference.rows & ~1, reference.cols & ~1, CV_8UC1, cv::Scalar(0));
  StripeFinder finder;
  StripeFinder maskFinder;
  std::vector<Step> steps;
  for (int pos = kFirstStep; pos > 19; pos -= kStepSize) {
    SetHorz(pos);
    camera.QueryFrame();
    const cv::Mat* frame = camera.QueryFrame();
    EXPECT_NE(frame, nullptr);
    if (frame == nullptr) {
      continue;
    }
    const cv::Mat withLaser = frame->clone();
    Step step{pos, finder.FindAndPaint(reference, withLaser, scanOutput, pos, table, calibrate),
              {}};
    StripeMoments moments;
    step.mask = maskFinder.FindStripe(reference, withLaser, moments).clone();
    steps.push_back(std::move(step));
  }
  EXPECT_EQ(steps.size(), 40u);
  return steps;
}

// Calibration text as the window writes it: one line per distance, the
// calibration object stood at each in turn, one calibration sweep each.
std::string CalibrationText(const std::vector<int>& distances) {
  VirtualRig& rig = VirtualRig::Instance();
  VirtualCamera camera(rig);
  CalMap empty;
  std::string text;
  for (int distance : distances) {
    rig.SetCalibrationObject(static_cast<double>(distance));
    std::string line = std::to_string(distance) + ">";
    for (const Step& step : Sweep(camera, empty, /*calibrate=*/true)) {
      if (step.found.sendSample) {
        line += std::to_string(step.laserPos) + "," + std::to_string(step.found.sampleColumn) + "|";
      }
    }
    text += (text.empty() ? "" : "\n") + line;
  }
  rig.SetCalibrationObject(std::nullopt);
  return text;
}

// Per-pixel figures of one scene.
struct PixelFigures {
  std::vector<double> errors;      // |distance - truth| of pixels that got a distance, cm
  std::vector<double> normalised;  // the same over B(truth)
  std::size_t stripePixels = 0;
  std::size_t withDistance = 0;
};

PixelFigures MeasurePixels(const std::vector<Step>& steps, const CalMap& table, const cv::Mat& truth) {
  PixelFigures f;
  for (const Step& step : steps) {
    for (int v = 0; v < step.mask.rows; ++v) {
      const auto* m = step.mask.ptr<unsigned char>(v);
      for (int u = 0; u < step.mask.cols; ++u) {
        if (m[u] == 0) {
          continue;
        }
        ++f.stripePixels;
        const double d = PixelToDistance(table, u, step.laserPos);
        if (d == -1.0) {
          continue;
        }
        ++f.withDistance;
        const double z = truth.at<float>(v, u);
        f.errors.push_back(std::abs(d - z));
        f.normalised.push_back(std::abs(d - z) / PixelBound(z));
      }
    }
  }
  return f;
}

class AccuracyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // OpenCV's thread pool (TBB) is not built for ThreadSanitizer, which
    // then reports the pool's own hand-offs; the test needs no pool.
    cv::setNumThreads(0);
    VirtualRig& rig = VirtualRig::Instance();
    rig.Reset(2026);
    const std::string text = CalibrationText({60, 70, 80, 90, 100, 110, 120, 130, 140});

    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("ranvelt_accuracy_" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    const auto path = *dir_ / "calibration.dat";
    {
      std::ofstream out(path, std::ios::binary);
      out << text;
    }
    fileText_ = new std::string(text);
    table_ = new CalMap;
    loaded_ = LoadCalibrationData(path.string(), *table_);
  }

  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete fileText_;
    delete table_;
  }

  void SetUp() override {
    ASSERT_TRUE(loaded_);
    VirtualRig::Instance().ClearFrameLog();
  }

  static std::filesystem::path* dir_;
  static std::string* fileText_;
  static CalMap* table_;
  static bool loaded_;
};

std::filesystem::path* AccuracyTest::dir_ = nullptr;
std::string* AccuracyTest::fileText_ = nullptr;
CalMap* AccuracyTest::table_ = nullptr;
bool AccuracyTest::loaded_ = false;

TEST_F(AccuracyTest, CalibrationFileHasOneFullLinePerDistance) {
  const std::string& text = *fileText_;
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.front(), '\n');
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.back(), '|');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
  // Every distance saw the stripe at all 40 positions: 40 points per column.
  EXPECT_EQ(table_->size(), 40u);
  for (int pos = kFirstStep; pos >= kLastStep; pos -= kStepSize) {
    const auto it = table_->find(pos);
    ASSERT_NE(it, table_->end()) << pos;
    ASSERT_EQ(it->second->size(), 9u) << pos;
    // Nearer is further right, as the geometry says.
    for (std::size_t i = 1; i < it->second->size(); ++i) {
      EXPECT_LT((*it->second)[i].x, (*it->second)[i - 1].x) << pos;
    }
    EXPECT_NEAR((*it->second)[4].x, rig::StripeColumn(pos, 100), 1.5) << pos;
  }
}

TEST_F(AccuracyTest, FlatPlanesBetweenTheCalibrationDistances) {
  VirtualRig& rig = VirtualRig::Instance();
  VirtualCamera camera(rig);
  std::vector<double> errors;
  for (double depth : {65.0, 87.0, 133.0}) {
    rig.SetScene(FlatWallScene(depth));
    std::vector<double> planeErrors;
    for (const Step& step : Sweep(camera, *table_, /*calibrate=*/false)) {
      planeErrors.push_back(std::abs(step.found.distance - depth));
    }
    std::printf("plane at %g cm: centre distance error median %.3f cm, 95th percentile %.3f cm, max %.3f cm\n",
                depth, Percentile(planeErrors, 0.5), Percentile(planeErrors, 0.95),
                Percentile(planeErrors, 1.0));
    errors.insert(errors.end(), planeErrors.begin(), planeErrors.end());
  }
  ASSERT_EQ(errors.size(), 120u);
  const double median = Percentile(errors, 0.5);
  const double p95 = Percentile(errors, 0.95);
  std::printf("planes at 65, 87, 133 cm: centre distance error median %.3f cm, 95th percentile %.3f cm\n",
              median, p95);
  RecordProperty("median_cm", std::to_string(median));
  RecordProperty("p95_cm", std::to_string(p95));
  EXPECT_LT(median, 1.0);
  EXPECT_LT(p95, 3.0);
}

struct SceneCase {
  const char* name;
  Scene (*make)();
  double nearestCm;  // the scene's depth range, for the figures
  double furthestCm;
  bool yuyv = false;  // frames through YUYV 4:2:2, as a webcam delivers them
};

class SceneAccuracyTest : public AccuracyTest, public ::testing::WithParamInterface<SceneCase> {};

TEST_P(SceneAccuracyTest, StripePixelsWithinTheStripeWidthBound) {
  const SceneCase c = GetParam();
  VirtualRig& rig = VirtualRig::Instance();
  rig.SetScene(c.make());
  rig.SetYuyv(c.yuyv);
  VirtualCamera camera(rig);
  const cv::Mat truth = rig.TrueDepth();
  const PixelFigures f = MeasurePixels(Sweep(camera, *table_, /*calibrate=*/false), *table_, truth);
  ASSERT_GT(f.stripePixels, 0u);
  const double share = static_cast<double>(f.withDistance) / static_cast<double>(f.stripePixels);
  const double median = Percentile(f.errors, 0.5);
  const double p95 = Percentile(f.errors, 0.95);
  const double withinBound =
      static_cast<double>(std::count_if(f.normalised.begin(), f.normalised.end(),
                                        [](double e) { return e <= 1.0; })) /
      static_cast<double>(f.normalised.size());
  std::printf("%s: %zu stripe pixels, %.2f %% got a distance; per-pixel error median %.3f cm, "
              "95th percentile %.3f cm; %.2f %% within B(Z) (B = %.1f cm at %g cm, %.1f cm at %g cm)\n",
              c.name, f.stripePixels, 100 * share, median, p95, 100 * withinBound,
              PixelBound(c.nearestCm), c.nearestCm, PixelBound(c.furthestCm), c.furthestCm);
  RecordProperty("share_with_distance", std::to_string(share));
  RecordProperty("median_cm", std::to_string(median));
  RecordProperty("p95_cm", std::to_string(p95));
  EXPECT_GE(share, 0.97);
  EXPECT_GE(withinBound, 0.95);
  EXPECT_LT(median, PixelBound(c.nearestCm));
  EXPECT_LT(p95, PixelBound(c.furthestCm));
  rig.SetYuyv(false);
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, SceneAccuracyTest,
    ::testing::Values(SceneCase{"box_in_front_of_a_wall", &BoxOnWallScene, 80, 120},
                      SceneCase{"tilted_plane", &TiltedPlaneScene, 80, 133},
                      SceneCase{"three_boxes_before_a_wall", &StepsScene, 70, 130}),
    [](const ::testing::TestParamInfo<SceneCase>& p) { return std::string(p.param.name); });

// The same scans on frames that came through YUYV, whose red is rebuilt
// from chroma of half the horizontal resolution (the table from BGR frames).
INSTANTIATE_TEST_SUITE_P(
    YuyvScenes, SceneAccuracyTest,
    ::testing::Values(SceneCase{"box_in_front_of_a_wall", &BoxOnWallScene, 80, 120, true},
                      SceneCase{"tilted_plane", &TiltedPlaneScene, 80, 133, true},
                      SceneCase{"three_boxes_before_a_wall", &StepsScene, 70, 130, true}),
    [](const ::testing::TestParamInfo<SceneCase>& p) { return std::string(p.param.name); });

// Calibrated every 20 cm, as a user might, and scanned at and between the
// calibration distances: the step centre's distance is right where the user
// calibrated, the nearest and farthest calibrated distances included. At
// those two a truncated centre can fall one column past the last calibrated
// column, where there is no answer (the lookup does not extrapolate); inside
// the range every step gets one.
TEST(AccuracyAtCalibrationDistances, StepCentresOverTheWholeCalibratedRange) {
  cv::setNumThreads(0);
  VirtualRig& rig = VirtualRig::Instance();
  rig.Reset(2027);
  CalMap table;
  ASSERT_TRUE(LoadCalibrationBytes(CalibrationText({60, 80, 100, 120, 140}), table));
  VirtualCamera camera(rig);
  std::vector<double> errors;
  std::printf("plane (cm) | logged distance (cm) | steps with no distance | median error (cm)\n");
  for (int depth = 60; depth <= 140; depth += 5) {
    rig.SetScene(FlatWallScene(depth));
    std::vector<double> planeErrors;
    std::vector<double> logged;
    int without = 0;
    for (const Step& step : Sweep(camera, table, /*calibrate=*/false)) {
      if (step.found.distance == -1.0) {
        ++without;
        continue;
      }
      logged.push_back(step.found.distance);
      planeErrors.push_back(std::abs(step.found.distance - depth));
    }
    if (logged.empty()) {
      std::printf("%d | -1 | %d | -\n", depth, without);
    } else {
      std::printf("%d | %.1f-%.1f | %d | %.3f\n", depth, Percentile(logged, 0.0),
                  Percentile(logged, 1.0), without, Percentile(planeErrors, 0.5));
    }
    if (depth == 60 || depth == 140) {
      EXPECT_LE(without, 2) << "plane at " << depth << " cm";  // 38 of 40 is 95 %
    } else {
      EXPECT_EQ(without, 0) << "plane at " << depth << " cm";
    }
    errors.insert(errors.end(), planeErrors.begin(), planeErrors.end());
  }
  const double median = Percentile(errors, 0.5);
  const double p95 = Percentile(errors, 0.95);
  std::printf("planes at 60 to 140 cm: centre distance error median %.3f cm, 95th percentile %.3f cm\n",
              median, p95);
  RecordProperty("median_cm", std::to_string(median));
  RecordProperty("p95_cm", std::to_string(p95));
  EXPECT_LT(median, 1.0);
  EXPECT_LT(p95, 2.0);
}

}  // namespace
