// Accuracy of a scan's 3D row points and of its metric depth map on the
// virtual rig, against the rig's truth. The rig is calibrated at 60, 80,
// ..., 140 cm through the worker's sequence (every calibration sample the
// truncated centre of the whole stripe), the table written to
// calibration.dat and read back; then scenes are swept as the worker sweeps
// them, and each sweep's result is built by the worker's recorder with the
// rig's exact intrinsics.
//
// A row point's error is its depth less the depth of the true surface on
// the ray through its image point; a depth map pixel's error is its depth
// less the true depth of that pixel (the figures behind the grey image).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "CalibrationTable.h"
#include "Checkerboard.h"
#include "IntrinsicsCalibration.h"
#include "LaserFinder.h"
#include "RigGeometry.h"
#include "SetHorz.h"
#include "SweepResult.h"
#include "VirtualCamera.h"
#include "VirtualRig.h"

namespace {

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  const double rank = p * static_cast<double>(values.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(rank));
  const auto hi = std::min(values.size() - 1, lo + 1);
  return values[lo] + (rank - static_cast<double>(lo)) * (values[hi] - values[lo]);
}

double Mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return values.empty() ? std::nan("") : sum / static_cast<double>(values.size());
}

// What one sweep gave: the result, and per step the rows where the stripe
// showed.
struct Swept {
  std::shared_ptr<const SweepResult> result;
  std::vector<int> litRows;  // per step, in sweep order
  std::vector<LaserStep> steps;
};

// One sweep of the worker's sequence on the rig: the laser parked at 220
// for the reference after five frames thrown away, then 219 down to 24 in
// fives with one frame thrown away at each step.
Swept Sweep(FrameSource& camera, const CalMap& table, bool calibrate,
            const std::optional<CameraIntrinsics>& use = std::nullopt) {
  Swept swept;
  SetHorz(rig::kParkServo);
  for (int i = 0; i < 5; ++i) camera.QueryFrame();
  const cv::Mat* ref = camera.QueryFrame();
  EXPECT_NE(ref, nullptr);
  if (ref == nullptr) return swept;
  const cv::Mat reference = ref->clone();
  cv::Mat scanOutput(reference.rows & ~1, reference.cols & ~1, CV_8UC1, cv::Scalar(0));
  StripeFinder finder;
  SweepRecorder recorder;
  const CameraIntrinsics intrinsics = use ? *use : *camera.Intrinsics();
  recorder.UseIntrinsics(intrinsics);
  recorder.Begin(scanOutput.size());
  for (int pos = 219; pos > 19; pos -= 5) {
    SetHorz(pos);
    camera.QueryFrame();
    const cv::Mat* frame = camera.QueryFrame();
    EXPECT_NE(frame, nullptr);
    if (frame == nullptr) continue;
    const cv::Mat withLaser = frame->clone();
    swept.steps.push_back(
        finder.FindAndPaint(reference, withLaser, scanOutput, pos, table, calibrate));
    recorder.AddStep(finder.Measurement(), reference, pos, table);
    cv::Mat rows;
    cv::reduce(finder.Mask(), rows, 1, cv::REDUCE_MAX);
    swept.litRows.push_back(cv::countNonZero(rows));
  }
  swept.result = recorder.Finish(scanOutput, intrinsics, 1, "calibration.dat", "");
  return swept;
}

// Depth of the nearest surface of `scene` on the ray through image point
// (u, v) of a camera with `lens`, cm; 0 when the ray meets none.
double TrueDepthAt(const Scene& scene, double u, double v, const RigLens& lens = RigLens()) {
  const cv::Point2d xy = lens.Unproject(cv::Point2d(u, v));
  const cv::Vec3d ray(xy.x, xy.y, 1.0);
  double nearest = 0;
  for (const Surface& s : scene.surfaces) {
    double z = -1;
    if (s.kind == Surface::Kind::Rectangle) {
      const double x = ray[0] * s.depth;
      const double y = ray[1] * s.depth;
      if (x >= s.left && x <= s.right && y >= s.top && y <= s.bottom) z = s.depth;
    } else if (std::abs(s.normal.dot(ray)) > 1e-12) {
      z = s.offset / s.normal.dot(ray);
    }
    if (z > 0 && (nearest == 0 || z < nearest)) nearest = z;
  }
  return nearest;
}

struct Figures {
  std::vector<double> pointErrors;   // |point depth - truth|, cm
  std::vector<double> pointSigned;   // point depth - truth, cm
  std::vector<double> unshiftedSigned;  // the same, looked up without a shift
  std::vector<double> halfShiftSigned;  // the same, looked up half a column left
  std::vector<double> pixelErrors;   // |depth map - truth| over painted pixels, cm
  double worstRowShare = 1;          // fewest points per lit row over the steps
};

void Measure(const Scene& scene, const CalMap& table, const cv::Mat& truth, const Swept& swept,
             Figures& f) {
  const SweepResult& r = *swept.result;
  std::vector<int> pointsPerStep(swept.litRows.size(), 0);
  for (const RowPoint& p : r.points) {
    const double z = TrueDepthAt(scene, p.u, p.v);
    if (z <= 0) continue;
    f.pointErrors.push_back(std::abs(p.distance - z));
    f.pointSigned.push_back(p.distance - z);
    const auto column = table.find(p.laserPos);
    const ArrayOfPoints* points = column->second.get();
    f.unshiftedSigned.push_back(
        InterpolateInverseDistance(points, p.u + kCalibratedColumnShift) - z);
    f.halfShiftSigned.push_back(
        InterpolateInverseDistance(points, p.u + kCalibratedColumnShift - 0.5) - z);
    ++pointsPerStep[static_cast<size_t>((219 - p.laserPos) / 5)];
    // The point lies on its image ray at its depth.
    EXPECT_NEAR(p.xyz.z, p.distance / 100.0, 1e-6);
    EXPECT_NEAR(p.xyz.x, (p.u - rig::kPrincipalX) / rig::kFocalLength * p.xyz.z, 1e-6);
    EXPECT_NEAR(p.xyz.y, (p.v - rig::kPrincipalY) / rig::kFocalLength * p.xyz.z, 1e-6);
  }
  for (size_t s = 0; s < swept.litRows.size(); ++s) {
    if (swept.litRows[s] == 0) continue;
    f.worstRowShare = std::min(f.worstRowShare, static_cast<double>(pointsPerStep[s]) /
                                                    static_cast<double>(swept.litRows[s]));
  }
  const cv::Mat depth = r.DepthMapCm();
  for (int y = 0; y < depth.rows; ++y) {
    for (int x = 0; x < depth.cols; ++x) {
      const float d = depth.at<float>(y, x);
      if (d > 0) f.pixelErrors.push_back(std::abs(d - truth.at<float>(y, x)));
    }
  }
}

// Calibrates the rig's laser at 60, 80, ..., 140 cm through the worker's
// sequence, writes calibration.dat and loads it into `table`.
bool CalibrateTable(VirtualRig& rig, CalMap& table) {
  VirtualCamera camera(rig);
  CalMap empty;
  std::string text;
  for (int distance = 60; distance <= 140; distance += 20) {
    rig.SetCalibrationObject(static_cast<double>(distance));
    std::string line = std::to_string(distance) + ">";
    const Swept swept = Sweep(camera, empty, /*calibrate=*/true);
    for (size_t i = 0; i < swept.steps.size(); ++i) {
      if (swept.steps[i].sendSample) {
        line += std::to_string(219 - 5 * static_cast<int>(i)) + "," +
                std::to_string(swept.steps[i].sampleColumn) + "|";
      }
    }
    text += (text.empty() ? "" : "\n") + line;
  }
  rig.SetCalibrationObject(std::nullopt);
  const auto dir = std::filesystem::temp_directory_path() /
                   ("ranvelt_point_accuracy_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "calibration.dat";
  {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  const bool loaded = LoadCalibrationData(path.string(), table);
  std::filesystem::remove_all(dir);
  return loaded;
}

class PointAccuracyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cv::setNumThreads(0);
    VirtualRig& rig = VirtualRig::Instance();
    rig.Reset(2027);
    table_ = new CalMap;
    loaded_ = CalibrateTable(rig, *table_);
    std::printf("| Scene | Row points | median | 95th pct | signed mean | mean, no shift"
                " | mean, half-column shift | fewest points per lit row | Depth map pixels | median"
                " | 95th pct |\n|---|---|---|---|---|---|---|---|---|---|---|\n");
  }
  static void TearDownTestSuite() { delete table_; }
  void SetUp() override { ASSERT_TRUE(loaded_); }

  static Figures Scan(const std::vector<Scene>& scenes, const char* name) {
    VirtualRig& rig = VirtualRig::Instance();
    VirtualCamera camera(rig);
    Figures f;
    for (const Scene& scene : scenes) {
      rig.SetScene(scene);
      Measure(scene, *table_, rig.TrueDepth(), Sweep(camera, *table_, false), f);
    }
    std::printf("| %s | %zu | %.2f cm | %.2f cm | %+.2f cm | %+.2f cm | %+.2f cm | %.1f %% | %zu | %.2f cm | %.2f cm |\n",
                name, f.pointErrors.size(), Percentile(f.pointErrors, 0.5),
                Percentile(f.pointErrors, 0.95), Mean(f.pointSigned), Mean(f.unshiftedSigned),
                Mean(f.halfShiftSigned),
                100 * f.worstRowShare, f.pixelErrors.size(), Percentile(f.pixelErrors, 0.5),
                Percentile(f.pixelErrors, 0.95));
    std::fflush(stdout);
    return f;
  }

  static CalMap* table_;
  static bool loaded_;
};

CalMap* PointAccuracyTest::table_ = nullptr;
bool PointAccuracyTest::loaded_ = false;

TEST_F(PointAccuracyTest, FlatPlanesWithinTheCalibratedRange) {
  std::vector<Scene> planes;
  for (double depth : {65.0, 72.0, 87.0, 100.0, 110.0, 124.0, 133.0}) planes.push_back(FlatWallScene(depth));
  const Figures f = Scan(planes, "flat planes at 65, 72, 87, 100, 110, 124, 133 cm");
  EXPECT_LT(Percentile(f.pointErrors, 0.5), 0.5);
  EXPECT_LT(Percentile(f.pointErrors, 0.95), 1.5);
  // No systematic offset: the truncated calibration columns are accounted
  // for. Without a shift every point reads nearer, with half a column
  // further away.
  EXPECT_LT(std::abs(Mean(f.pointSigned)), 0.1);
  EXPECT_LT(Mean(f.unshiftedSigned), -0.2);
  EXPECT_GT(Mean(f.halfShiftSigned), 0.2);
  EXPECT_GE(f.worstRowShare, 0.95);
  // The depth map gives each run of stripe pixels its centre's depth by the
  // points' model: its pixels are as close as the points.
  EXPECT_LT(Percentile(f.pixelErrors, 0.5), Percentile(f.pointErrors, 0.5) + 0.1);
}

struct SceneCase {
  const char* name;
  Scene (*make)();
};

class ScenePointAccuracyTest : public PointAccuracyTest,
                               public ::testing::WithParamInterface<SceneCase> {};

// The depth map's pixels are as close as the points: a pixel a column or two
// off the centre of a surface that turns away differs from its own truth by
// the turn over those columns.
TEST_P(ScenePointAccuracyTest, RowPointsAndTheDepthMapAgree) {
  const Figures f = Scan({GetParam().make()}, GetParam().name);
  EXPECT_GE(f.worstRowShare, 0.95);
  EXPECT_LT(Percentile(f.pointErrors, 0.5), 0.5);
  EXPECT_LT(Percentile(f.pixelErrors, 0.5), Percentile(f.pointErrors, 0.5) + 0.1);
  EXPECT_LT(Percentile(f.pixelErrors, 0.95), Percentile(f.pointErrors, 0.95) + 0.2);
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, ScenePointAccuracyTest,
    ::testing::Values(SceneCase{"tilted_plane", &TiltedPlaneScene},
                      SceneCase{"box_before_a_wall", &BoxOnWallScene}),
    [](const ::testing::TestParamInfo<SceneCase>& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// The same scans with the rig's lens distorting, each swept with three sets
// of intrinsics: camera.yml made from 15 views of the checkerboard (found,
// calibrated and saved by the intrinsics library, read back through the
// program's reader), the 60 degree default that a camera without
// camera.yml gets, and the rig's exact ones. Each point's x, y and z
// against the true surface point on the true ray through its image point.
class LensPointAccuracyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cv::setNumThreads(0);
    VirtualRig& rig = VirtualRig::Instance();
    rig.Reset(2028);
    rig.SetLens(RigLens::Distorting());
    table_ = new CalMap;
    loaded_ = CalibrateTable(rig, *table_);

    const BoardSettings board;
    CalibrationViews views({rig::kFrameWidth, rig::kFrameHeight});
    const std::vector<Checkerboard> poses = CheckerboardPoses();
    for (size_t i = 0; i < 15 && i < poses.size(); ++i) {
      rig.SetCheckerboard(poses[i]);
      cv::Mat frame;
      std::vector<cv::Point2f> corners;
      std::string why;
      if (rig.GrabFrame(frame) && FindBoardCorners(frame, board, kDefaultCornerDetector, corners)) {
        views.Add(corners, board.PatternSize(), why);
      }
    }
    rig.SetCheckerboard(std::nullopt);
    const IntrinsicsResult result = ComputeIntrinsics(views, board);
    const auto dir = std::filesystem::temp_directory_path() /
                     ("ranvelt_lens_accuracy_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "camera.yml").string();
    std::string why;
    fromFile_ = new CameraIntrinsics;
    fileRead_ = SaveCameraFile(path, result, why) &&
                LoadCameraIntrinsics(path, cv::Size(rig::kFrameWidth, rig::kFrameHeight), *fromFile_, why) == IntrinsicsFile::Loaded;
    fileProblem_ = why;
    std::filesystem::remove_all(dir);
    std::printf("| Intrinsics (lens distorting) | Row points | x median | x 95th pct | y median | y 95th pct"
                " | z median | z 95th pct |\n|---|---|---|---|---|---|---|---|\n");
  }
  static void TearDownTestSuite() {
    delete table_;
    delete fromFile_;
    VirtualRig::Instance().Reset();
  }
  void SetUp() override {
    ASSERT_TRUE(loaded_);
    ASSERT_TRUE(fileRead_) << fileProblem_;
  }

  // |error| per axis, cm.
  struct Axes {
    std::vector<double> x, y, z;
  };

  static void Print(const char* name, const Axes& a) {
    std::printf("| %s | %zu | %.2f cm | %.2f cm | %.2f cm | %.2f cm | %.2f cm | %.2f cm |\n", name, a.x.size(),
                Percentile(a.x, 0.5), Percentile(a.x, 0.95), Percentile(a.y, 0.5), Percentile(a.y, 0.95),
                Percentile(a.z, 0.5), Percentile(a.z, 0.95));
    std::fflush(stdout);
  }

  static CalMap* table_;
  static bool loaded_;
  static CameraIntrinsics* fromFile_;
  static bool fileRead_;
  static std::string fileProblem_;
};

CalMap* LensPointAccuracyTest::table_ = nullptr;
bool LensPointAccuracyTest::loaded_ = false;
CameraIntrinsics* LensPointAccuracyTest::fromFile_ = nullptr;
bool LensPointAccuracyTest::fileRead_ = false;
std::string LensPointAccuracyTest::fileProblem_;

TEST_F(LensPointAccuracyTest, CameraFileMakesXAndYAsGoodAsZ) {
  VirtualRig& rig = VirtualRig::Instance();
  VirtualCamera camera(rig);
  const RigLens lens = rig.Lens();
  const CameraIntrinsics exact = rig.Intrinsics();
  const CameraIntrinsics assumed = DefaultIntrinsics(rig::kFrameWidth, rig::kFrameHeight);
  std::vector<Scene> scenes;
  for (double depth : {65.0, 87.0, 110.0, 133.0}) scenes.push_back(FlatWallScene(depth));
  scenes.push_back(TiltedPlaneScene());
  scenes.push_back(BoxOnWallScene());
  Axes withFile;
  Axes withDefault;
  Axes withExact;
  for (const Scene& scene : scenes) {
    rig.SetScene(scene);
    // The worker's recorder builds the points with each set of intrinsics:
    // x and y from the normalised point, z looked up at the lens column.
    for (auto [k, axes] : {std::pair<const CameraIntrinsics*, Axes*>{fromFile_, &withFile},
                           std::pair<const CameraIntrinsics*, Axes*>{&assumed, &withDefault},
                           std::pair<const CameraIntrinsics*, Axes*>{&exact, &withExact}}) {
      const Swept swept = Sweep(camera, *table_, false, *k);
      for (const RowPoint& p : swept.result->points) {
        const double z = TrueDepthAt(scene, p.u, p.v, lens);
        if (z <= 0) continue;
        const cv::Point2d ray = lens.Unproject(cv::Point2d(p.u, p.v));
        const cv::Vec3d truth(ray.x * z, ray.y * z, z);
        const cv::Vec3d cm = cv::Vec3d(p.xyz.x, p.xyz.y, p.xyz.z) * 100.0;
        axes->x.push_back(std::abs(cm[0] - truth[0]));
        axes->y.push_back(std::abs(cm[1] - truth[1]));
        axes->z.push_back(std::abs(cm[2] - truth[2]));
      }
    }
  }
  Print("camera.yml from 15 checkerboard views", withFile);
  Print("none: 60 degree default", withDefault);
  Print("the rig's exact intrinsics", withExact);
  for (const std::vector<double>* axis : {&withFile.x, &withFile.y}) {
    EXPECT_LT(Percentile(*axis, 0.5), 0.5);
    EXPECT_LT(Percentile(*axis, 0.95), 1.5);
  }
  // z meets the same goals with the file and with the exact intrinsics: the
  // depth is looked up at the column the stripe has in the calibration's
  // rows. The default knows no lens, and its z keeps the lens's error.
  for (const std::vector<double>* axis : {&withFile.z, &withExact.z}) {
    EXPECT_LT(Percentile(*axis, 0.5), 0.5);
    EXPECT_LT(Percentile(*axis, 0.95), 1.5);
  }
  EXPECT_LT(Percentile(withFile.z, 0.95), Percentile(withDefault.z, 0.95));
  // Without the file x and y are several times worse.
  EXPECT_GT(Percentile(withDefault.x, 0.95), 2 * Percentile(withFile.x, 0.95));
  EXPECT_GT(Percentile(withDefault.y, 0.95), 2 * Percentile(withFile.y, 0.95));
}

}  // namespace
