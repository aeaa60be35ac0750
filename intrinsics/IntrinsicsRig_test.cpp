// The checkerboard's corners found in the virtual rig's frames and the
// intrinsics calibrated from them, against the rig's truth, with the rig's
// lens distorting.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "Checkerboard.h"
#include "IntrinsicsCalibration.h"
#include "VirtualRig.h"

namespace {

// Where the board's inner corners image, row by row.
std::vector<cv::Point2f> TrueCorners(const VirtualRig& rig, const Checkerboard& board) {
  std::vector<cv::Point2f> corners;
  const RigLens lens = rig.Lens();
  for (const cv::Vec3d& p : board.InnerCorners()) {
    const cv::Point2d pixel = lens.Project(cv::Point2d(p[0] / p[2], p[1] / p[2]));
    corners.emplace_back(static_cast<float>(pixel.x), static_cast<float>(pixel.y));
  }
  return corners;
}

// Distances of the found corners from the true ones (in whichever of the
// two orders fits), px.
std::vector<double> CornerErrors(const std::vector<cv::Point2f>& found, const std::vector<cv::Point2f>& truth) {
  std::vector<double> forward;
  std::vector<double> backward;
  for (size_t i = 0; i < found.size(); ++i) {
    forward.push_back(cv::norm(found[i] - truth[i]));
    backward.push_back(cv::norm(found[i] - truth[truth.size() - 1 - i]));
  }
  double f = 0;
  double b = 0;
  for (size_t i = 0; i < found.size(); ++i) {
    f += forward[i];
    b += backward[i];
  }
  return f <= b ? forward : backward;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? std::nan("") : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

struct Calibrated {
  IntrinsicsResult result;
  std::vector<double> cornerErrors;  ///< px
  int found = 0;
};

// Calibrates from the rig's first 15 checkerboard poses, with its lens
// distorting, and prints the figures.
Calibrated CalibrateOnTheRig(CornerDetector detector, const char* name) {
  Calibrated c;
  VirtualRig rig;
  rig.Reset(7);
  rig.SetLens(RigLens::Distorting());
  const BoardSettings settings;
  const std::vector<Checkerboard> poses = CheckerboardPoses();
  EXPECT_GE(poses.size(), 15u);
  CalibrationViews views({rig::kFrameWidth, rig::kFrameHeight});
  for (size_t i = 0; i < 15 && i < poses.size(); ++i) {
    rig.SetCheckerboard(poses[i]);
    cv::Mat frame;
    EXPECT_TRUE(rig.GrabFrame(frame));
    std::vector<cv::Point2f> corners;
    if (!FindBoardCorners(frame, settings, detector, corners)) {
      ADD_FAILURE() << name << ", pose " << i + 1 << ": no board found";
      continue;
    }
    ++c.found;
    const std::vector<double> e = CornerErrors(corners, TrueCorners(rig, poses[i]));
    c.cornerErrors.insert(c.cornerErrors.end(), e.begin(), e.end());
    std::string why;
    EXPECT_TRUE(views.Add(corners, settings.PatternSize(), why)) << "pose " << i + 1 << ": " << why;
  }
  c.result = ComputeIntrinsics(views, settings);
  const IntrinsicsResult& r = c.result;
  EXPECT_TRUE(r.ok) << r.problem;
  if (!r.ok) return c;
  std::printf("| %s | %d of 15 | %.3f px | %.3f px | %.3f px | %+.2f %% | %+.2f %% | %+.2f px | %+.2f px | %.3f px |"
              " %.4f, %.4f, %.5f, %.5f |\n",
              name, c.found, Percentile(c.cornerErrors, 0.5), Percentile(c.cornerErrors, 0.95),
              Percentile(c.cornerErrors, 1.0), 100 * (r.Fx() / rig::kFocalLength - 1),
              100 * (r.Fy() / rig::kFocalLength - 1), r.Cx() - rig::kPrincipalX, r.Cy() - rig::kPrincipalY,
              r.rms, r.distortion[0], r.distortion[1], r.distortion[2], r.distortion[3]);
  std::fflush(stdout);
  return c;
}

// Both detectors measured; the program's meets the goals: 95 % of the
// corners within 0.06 px of the truth, fx and fy within 0.2 % (the lens's
// model, and with it the depths, hangs on them), cx and cy within 2 px, an
// RMS reprojection error under 0.3 px.
TEST(RigCalibration, FifteenViewsGiveTheLensTruth) {
  const RigLens lens = RigLens::Distorting();
  std::printf("| detector | boards found | corner error median | 95th pct | worst | fx | fy | cx | cy | RMS |"
              " k1, k2, p1, p2 (truth %.4f, %.4f, %.5f, %.5f) |\n|---|---|---|---|---|---|---|---|---|---|---|\n",
              lens.k1, lens.k2, lens.p1, lens.p2);
  const Calibrated classic = CalibrateOnTheRig(CornerDetector::Classic, "findChessboardCorners + cornerSubPix");
  const Calibrated sector = CalibrateOnTheRig(CornerDetector::Sector, "findChessboardCornersSB");
  const Calibrated& chosen = kDefaultCornerDetector == CornerDetector::Classic ? classic : sector;
  const Calibrated& other = kDefaultCornerDetector == CornerDetector::Classic ? sector : classic;
  EXPECT_LT(Percentile(chosen.cornerErrors, 0.95), Percentile(other.cornerErrors, 0.95));
  EXPECT_LT(Percentile(chosen.cornerErrors, 0.95), 0.06);
  const IntrinsicsResult& r = chosen.result;
  ASSERT_TRUE(r.ok);
  EXPECT_NEAR(r.Fx(), rig::kFocalLength, 0.002 * rig::kFocalLength);
  EXPECT_NEAR(r.Fy(), rig::kFocalLength, 0.002 * rig::kFocalLength);
  EXPECT_NEAR(r.Cx(), rig::kPrincipalX, 2.0);
  EXPECT_NEAR(r.Cy(), rig::kPrincipalY, 2.0);
  EXPECT_LT(r.rms, 0.3);
  EXPECT_TRUE(r.FarWorseViews().empty());
}

// No board, or a board of another size than set: nothing is found.
TEST(RigCalibration, OnlyTheBoardSetIsFound) {
  VirtualRig rig;
  rig.Reset(3);
  cv::Mat frame;
  std::vector<cv::Point2f> corners;
  for (CornerDetector detector : {CornerDetector::Classic, CornerDetector::Sector}) {
    rig.SetCheckerboard(std::nullopt);
    ASSERT_TRUE(rig.GrabFrame(frame));
    EXPECT_FALSE(FindBoardCorners(frame, BoardSettings(), detector, corners));
    EXPECT_TRUE(corners.empty());
    Checkerboard small;
    small.innerAcross = 7;
    small.innerDown = 5;
    rig.SetCheckerboard(small);
    ASSERT_TRUE(rig.GrabFrame(frame));
    EXPECT_FALSE(FindBoardCorners(frame, BoardSettings(), detector, corners));
    EXPECT_TRUE(FindBoardCorners(frame, BoardSettings{7, 5, 25}, detector, corners));
  }
}

}  // namespace
