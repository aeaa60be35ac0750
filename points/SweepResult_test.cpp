#include "SweepResult.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace {

// ---- The recorder ----------------------------------------------------------

constexpr int kWidth = 80;
constexpr int kHeight = 60;
const cv::Vec3b kReference(70, 90, 40);

// A laser-off frame with a colour gradient, and the same frame with a
// Gaussian stripe (3 px at half maximum) at column `centre` in rows
// [top, bottom).
void Frames(const std::vector<double>& centres, cv::Mat& noLaser, cv::Mat& withLaser);
void Frames(double centre, int top, int bottom, cv::Mat& noLaser, cv::Mat& withLaser) {
  std::vector<double> centres(kHeight, NAN);
  for (int y = top; y < bottom; ++y) centres[static_cast<size_t>(y)] = centre;
  Frames(centres, noLaser, withLaser);
}

// The same with the stripe at column centres[y] in row y (NaN: none).
void Frames(const std::vector<double>& centres, cv::Mat& noLaser, cv::Mat& withLaser) {
  noLaser.create(kHeight, kWidth, CV_8UC3);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      noLaser.at<cv::Vec3b>(y, x) =
          kReference + cv::Vec3b(0, static_cast<uchar>(x), static_cast<uchar>(y));
    }
  }
  withLaser = noLaser.clone();
  const double sigma = 3.0 / 2.3548;
  for (int y = 0; y < kHeight; ++y) {
    const double centre = centres[static_cast<size_t>(y)];
    if (std::isnan(centre)) continue;
    for (int x = 0; x < kWidth; ++x) {
      const double d = x - centre;
      cv::Vec3b& p = withLaser.at<cv::Vec3b>(y, x);
      p[2] = cv::saturate_cast<uchar>(p[2] + 130 * std::exp(-d * d / (2 * sigma * sigma)));
    }
  }
}

class SweepRecorderTest : public ::testing::TestWithParam<StripeFinder::Method> {
 protected:
  void SetUp() override {
    // Position 150: distances at columns 30 to 50 (70 cm at 30, 50 cm at
    // 50). Position 145 has no column.
    table[150] = std::make_unique<ArrayOfPoints>(ArrayOfPoints{{30, 70}, {50, 50}});
    recorder.Begin(cv::Size(kWidth, kHeight));
    scanOutput = cv::Mat::zeros(kHeight, kWidth, CV_8UC1);
  }
  void Step(double centre, int laserPos, int top = 10, int bottom = 50) {
    cv::Mat noLaser;
    cv::Mat withLaser;
    Frames(centre, top, bottom, noLaser, withLaser);
    finder.FindAndPaint(noLaser, withLaser, scanOutput, laserPos, table, false);
    recorder.AddStep(finder.Measurement(), noLaser, laserPos, table);
    mask = finder.Mask().clone();
  }

  CalMap table;
  StripeFinder finder{GetParam()};
  SweepRecorder recorder;
  cv::Mat scanOutput;
  cv::Mat mask;
};

TEST_P(SweepRecorderTest, OnePointPerLitRowAtTheStripesCentre) {
  Step(40.3, 150);
  CameraIntrinsics k;
  k.fx = k.fy = 100;
  k.cx = 40;
  k.cy = 30;
  const auto result = recorder.Finish(scanOutput, k, 3, "/data/calibration.dat", "note");
  EXPECT_EQ(result->sweepNumber, 3);
  EXPECT_EQ(result->calibrationPath, "/data/calibration.dat");
  EXPECT_EQ(result->intrinsicsNote, "note");
  cv::Mat litRows;
  cv::reduce(mask, litRows, 1, cv::REDUCE_MAX);
  ASSERT_EQ(result->points.size(), static_cast<size_t>(cv::countNonZero(litRows)));
  ASSERT_GE(result->points.size(), 36u);
  for (const RowPoint& p : result->points) {
    EXPECT_NEAR(p.u, 40.3, 0.05) << p.v;  // the frame holds whole grey levels
    EXPECT_EQ(p.laserPos, 150);
    // Looked up at u - 0.25, linear in 1 / Z between (30 px, 70 cm) and
    // (50 px, 50 cm).
    const double t = (p.u - 0.25 - 30) / 20;
    EXPECT_NEAR(p.distance, 1 / (1 / 70.0 + t * (1 / 50.0 - 1 / 70.0)), 1e-4);
    // The laser-off colour at the centre column.
    EXPECT_EQ(p.colour, kReference + cv::Vec3b(0, 40, static_cast<uchar>(p.v)));
    const double z = p.distance / 100;
    EXPECT_NEAR(p.xyz.z, z, 1e-6);
    EXPECT_NEAR(p.xyz.x, (p.u - 40) / 100 * z, 1e-6);
    EXPECT_NEAR(p.xyz.y, (p.v - 30) / 100.0 * z, 1e-6);
  }
  // Every stripe pixel holds its row's point's depth (one model for the
  // map and the points); the rest no data.
  std::vector<float> rowDepth(kHeight, 0.0f);
  for (const RowPoint& p : result->points) rowDepth[static_cast<size_t>(p.v)] = p.distance;
  const cv::Mat depth = result->DepthMapCm();
  ASSERT_EQ(depth.size(), cv::Size(kWidth, kHeight));
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const float expected = mask.at<uchar>(y, x) ? rowDepth[static_cast<size_t>(y)] : 0.0f;
      ASSERT_EQ(depth.at<float>(y, x), expected) << x << ", " << y;
    }
  }
  EXPECT_EQ(cv::norm(result->grey, scanOutput, cv::NORM_INF), 0);
}

// As in the grey image, a stripe pixel whose column has no distance keeps
// what the map holds; such a step gives no points.
TEST_P(SweepRecorderTest, StripeWithoutDistanceKeepsTheEarlierDepth) {
  Step(40.3, 150);
  const cv::Mat first = recorder.Finish(scanOutput, CameraIntrinsics(), 1, "", "")->DepthMapCm();
  recorder.Begin(cv::Size(kWidth, kHeight));
  Step(40.3, 150);
  Step(41.0, 145);  // no column for 145
  Step(60.0, 150, 20, 30);  // centre 60 lies more than a column right of the last calibrated one
  const auto result = recorder.Finish(scanOutput, CameraIntrinsics(), 2, "", "");
  EXPECT_EQ(cv::norm(result->DepthMapCm(), first, cv::NORM_INF), 0);
  for (const RowPoint& p : result->points) EXPECT_EQ(p.laserPos, 150);
  EXPECT_LT(result->points.size(), 41u);
}

// Through a lens a light sheet's stripe on a wall is a curve: straight, at
// one normalised x, only once undistorted. Its depth is the same in every
// row when the recorder knows the lens, and the calibration's column (the
// stripe's mean column over the rows) gives it; coefficients of 0 change
// nothing.
TEST_P(SweepRecorderTest, LensBentStripeHasOneDepthInEveryRow) {
  CameraIntrinsics lens;
  lens.fx = lens.fy = 100;
  lens.cx = 40;
  lens.cy = 30;
  lens.distortion = {-0.8, 0, 0, 0};
  const double x0 = 0.08;
  // The stripe's distorted column in each row.
  std::vector<double> centres(kHeight);
  double meanColumn = 0;
  for (int v = 0; v < kHeight; ++v) {
    double u = lens.cx + lens.fx * x0;
    for (int i = 0; i < 5; ++i) {
      const cv::Point2d xy =
          lens.Normalise({cv::Point2f(static_cast<float>(u), static_cast<float>(v))}).front();
      u = lens.Project({x0, xy.y}).x;
    }
    centres[static_cast<size_t>(v)] = u;
    meanColumn += u / kHeight;
  }
  ASSERT_GT(centres[30] - centres[0], 0.5);  // bent by more than half a column
  const auto depths = [&](const CameraIntrinsics* k) {
    SweepRecorder own;
    if (k != nullptr) own.UseIntrinsics(*k);
    own.Begin(cv::Size(kWidth, kHeight));
    cv::Mat noLaser;
    cv::Mat withLaser;
    Frames(centres, noLaser, withLaser);
    finder.FindAndPaint(noLaser, withLaser, scanOutput, 150, table, false);
    own.AddStep(finder.Measurement(), noLaser, 150, table);
    std::vector<float> out;
    for (const RowPoint& p : own.Finish(scanOutput, lens, 1, "", "")->points) out.push_back(p.distance);
    return out;
  };
  const auto spread = [](const std::vector<float>& d) {
    return *std::max_element(d.begin(), d.end()) - *std::min_element(d.begin(), d.end());
  };
  const std::vector<float> plain = depths(nullptr);
  const std::vector<float> withLens = depths(&lens);
  ASSERT_EQ(plain.size(), static_cast<size_t>(kHeight));
  ASSERT_EQ(withLens.size(), plain.size());
  EXPECT_GT(spread(plain), 0.5f);
  EXPECT_LT(spread(withLens), 0.1f);
  const double calibrated = InterpolateInverseDistance(table[150].get(), meanColumn);
  for (float d : withLens) EXPECT_NEAR(d, calibrated, 0.1);
  CameraIntrinsics none = lens;
  none.distortion = {0, 0, 0, 0, 0};
  EXPECT_EQ(depths(&none), plain);
}

INSTANTIATE_TEST_SUITE_P(Methods, SweepRecorderTest,
                         ::testing::Values(StripeFinder::Method::Fastest,
                                           StripeFinder::Method::Reference),
                         [](const ::testing::TestParamInfo<StripeFinder::Method>& p) {
                           return p.param == StripeFinder::Method::Fastest ? "Fastest"
                                                                            : "Reference";
                         });

}  // namespace
