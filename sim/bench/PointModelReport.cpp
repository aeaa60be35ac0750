// How closely the row points of a saved scan read flat walls and a turned
// wall on the virtual rig, by the table's inverse-distance lookup (before)
// and by the model fitted to the whole table (after), in one run. The rig
// is calibrated at 60, 80, ..., 140 cm through the worker's sequence; then
// fronto-parallel walls at 60 to 140 cm in 5 cm steps and the wall turned
// 25 degrees are swept as the worker sweeps them. The same again with the
// rig's lens distorting, its intrinsics from camera.yml as the intrinsics
// window computes and saves it from 15 checkerboard views.
//
// Per wall: the worst laser line (the largest |median of its points' depth
// less the wall's|), the points' median error, and the spread of the points
// about the plane fitted to them (the std of their distances to it). For
// the turned wall: the angle between the fitted plane's normal and the
// wall's. Then the mesh of the box before the wall: its vertices and the
// row points they stand for against the true surface. The lens case again
// with the rig's exact intrinsics: what is left then is the fit's, the rest
// camera.yml's.
//
//   ranvelt_sim_points_report [SEED] [--fit]
//
// SEED: the rig's (its noise; 2029 by default). --fit: the fit against the
// rig's truth as well (FitAgainstTruth).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <opencv2/core.hpp>

#include "Checkerboard.h"
#include "IntrinsicsCalibration.h"
#include "PointsDistance.h"
#include "RigScan.h"
#include "ScanMesh.h"

namespace {

double Median(std::vector<double> v) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The points of one sweep, cm, camera frame, with their laser positions.
struct Cloud {
  std::vector<cv::Vec3d> xyz;
  std::vector<int> laserPos;
};

// A sweep of the current scene; its row points' depths by `model` (null:
// the table's inverse-distance lookup), in the camera frame by `intrinsics`.
Cloud Scan(const CalMap& table, const CameraIntrinsics& intrinsics, PointsDistance* model) {
  VirtualCamera camera(VirtualRig::Instance());
  const rigscan::Swept swept = rigscan::Sweep(camera, table, false, &intrinsics, model);
  Cloud cloud;
  for (const RowPoint& p : swept.result->points) {
    cloud.xyz.emplace_back(p.xyz.x * 100.0, p.xyz.y * 100.0, p.xyz.z * 100.0);
    cloud.laserPos.push_back(p.laserPos);
  }
  return cloud;
}

// The least-squares plane through `points`: its unit normal (z >= 0) and
// the std of the points' distances to it.
void FitPlane(const std::vector<cv::Vec3d>& points, cv::Vec3d& normal, double& spread) {
  cv::Vec3d mean(0, 0, 0);
  for (const cv::Vec3d& p : points) mean += p;
  mean /= static_cast<double>(points.size());
  cv::Matx33d scatter = cv::Matx33d::zeros();
  for (const cv::Vec3d& p : points) {
    const cv::Vec3d d = p - mean;
    scatter += d * d.t();
  }
  cv::Mat values;
  cv::Mat vectors;
  cv::eigen(cv::Mat(scatter), values, vectors);
  normal = cv::Vec3d(vectors.at<double>(2, 0), vectors.at<double>(2, 1), vectors.at<double>(2, 2));
  if (normal[2] < 0) normal = -normal;
  double sum = 0;
  for (const cv::Vec3d& p : points) {
    const double d = (p - mean).dot(normal);
    sum += d * d;
  }
  spread = std::sqrt(sum / static_cast<double>(points.size()));
}

struct WallFigures {
  double worstLine = 0;  // cm, signed: the line median furthest from the wall
  double median = 0;     // cm, all points less the wall
  double spread = 0;     // cm, about the fitted plane
  size_t points = 0;
};

WallFigures Wall(const Cloud& cloud, double depth) {
  WallFigures f;
  std::map<int, std::vector<double>> lines;
  std::vector<double> all;
  for (size_t i = 0; i < cloud.xyz.size(); ++i) {
    lines[cloud.laserPos[i]].push_back(cloud.xyz[i][2] - depth);
    all.push_back(cloud.xyz[i][2] - depth);
  }
  for (const auto& [pos, errors] : lines) {
    const double m = Median(errors);
    if (std::abs(m) > std::abs(f.worstLine)) f.worstLine = m;
  }
  f.median = Median(all);
  cv::Vec3d normal;
  FitPlane(cloud.xyz, normal, f.spread);
  f.points = cloud.xyz.size();
  return f;
}

// The angle between the plane fitted to the points and the turned wall's
// (normal (-tan 25 deg, 0, 1)), degrees.
double TurnedWallAngleError(const Cloud& cloud) {
  cv::Vec3d normal;
  double spread = 0;
  FitPlane(cloud.xyz, normal, spread);
  cv::Vec3d truth(-std::tan(25 * M_PI / 180), 0, 1);
  truth /= cv::norm(truth);
  const double c = std::clamp(normal.dot(truth), -1.0, 1.0);
  // Signed by the yaw: positive when the points turn further than the wall.
  const double yawPoints = std::atan2(-normal[0], normal[2]) * 180 / M_PI;
  return std::acos(c) * 180 / M_PI * (yawPoints >= 25 ? 1 : -1);
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// How far the vertices (m) on the rays of `points` lie from the true
// surface along the depth, cm: its median, 99th percentile and largest.
// The truth is the rig's depth at the point's pixel, between the two whole
// columns about its centre: the nearer of their surfaces where they differ
// (a centre between the box's last column and the wall's first).
void SurfaceDistances(const cv::Mat& trueDepth, const std::vector<RowPoint>& points,
                      const std::vector<cv::Point3f>& vertices, double& median, double& p99, double& largest) {
  std::vector<double> off;
  for (size_t i = 0; i < points.size(); ++i) {
    const int k = static_cast<int>(std::floor(points[i].u));
    const int v = points[i].v;
    if (k < 0 || k + 1 >= trueDepth.cols || v < 0 || v >= trueDepth.rows) continue;
    const double a = trueDepth.at<float>(v, k);
    const double b = trueDepth.at<float>(v, k + 1);
    if (!(a > 0) || !(b > 0)) continue;
    const double z = vertices[i].z * 100;
    double truth = a + (points[i].u - k) * (b - a);
    if (std::abs(a - b) > 1) truth = std::abs(z - a) < std::abs(z - b) ? a : b;
    off.push_back(std::abs(z - truth));
  }
  median = Percentile(off, 0.5);
  p99 = Percentile(off, 0.99);
  largest = Percentile(off, 1.0);
}

// The mesh of a sweep of the box before the wall (the points from the
// fitted model): the row points and the mesh's vertices against the true
// surface, and triangles from the box to the wall.
void MeshReport(const CalMap& table, const CameraIntrinsics& intrinsics) {
  VirtualRig& rig = VirtualRig::Instance();
  PointsDistance model;
  model.Prepare(table, intrinsics, cv::Size(rig::kFrameWidth, rig::kFrameHeight));
  rig.SetScene(BoxOnWallScene());
  const cv::Mat trueDepth = rig.TrueDepth();
  VirtualCamera camera(rig);
  const rigscan::Swept swept = rigscan::Sweep(camera, table, false, &intrinsics, &model);
  const ScanMesh mesh = MeshOfPoints(swept.result->points, kMaxEdgePerDepth, kSmoothingRows);
  std::vector<cv::Point3f> points;
  for (const RowPoint& p : swept.result->points) points.push_back(p.xyz);
  double median[2], p99[2], largest[2];
  SurfaceDistances(trueDepth, swept.result->points, points, median[0], p99[0], largest[0]);
  SurfaceDistances(trueDepth, swept.result->points, mesh.vertices, median[1], p99[1], largest[1]);
  int bridging = 0;
  for (const cv::Vec3i& t : mesh.triangles) {
    const int box = (mesh.vertices[t[0]].z < 1) + (mesh.vertices[t[1]].z < 1) + (mesh.vertices[t[2]].z < 1);
    bridging += box != 0 && box != 3;
  }
  std::printf(" %zu vertices, %zu triangles, %d from the box to the wall. To the true surface (depth), median / "
              "99th percentile / largest: row points %.3f / %.3f / %.3f cm, mesh vertices %.3f / %.3f / %.3f cm.\n",
              mesh.vertices.size(), mesh.triangles.size(), bridging, median[0], p99[0], largest[0], median[1], p99[1],
              largest[1]);
}

// camera.yml as the intrinsics window makes it: 15 views of the board,
// computed, saved and read back through the program's reader.
bool CameraFile(VirtualRig& rig, CameraIntrinsics& out) {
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
                   ("ranvelt_points_report_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "camera.yml").string();
  std::string why;
  const bool read = SaveCameraFile(path, result, why) &&
                    LoadCameraIntrinsics(path, cv::Size(rig::kFrameWidth, rig::kFrameHeight), out, why) ==
                        IntrinsicsFile::Loaded;
  std::filesystem::remove_all(dir);
  if (!read) std::printf("camera.yml: %s\n", why.c_str());
  return read;
}

void Report(const char* title, const CalMap& table, const CameraIntrinsics& intrinsics) {
  VirtualRig& rig = VirtualRig::Instance();
  PointsDistance model;
  model.Prepare(table, intrinsics, cv::Size(rig::kFrameWidth, rig::kFrameHeight));
  std::printf("\n### %s\n\n%s\n\n", title, model.LogLine().c_str() + 1);
  std::printf("| Wall | worst line, before | after | median, before | after | plane std, before | after |\n"
              "|---|---|---|---|---|---|---|\n");
  double worstBefore = 0;
  double worstAfter = 0;
  for (int depth = 60; depth <= 140; depth += 5) {
    rig.SetScene(FlatWallScene(depth));
    const WallFigures before = Wall(Scan(table, intrinsics, nullptr), depth);
    const WallFigures after = Wall(Scan(table, intrinsics, &model), depth);
    std::printf("| %d cm%s | %+.3f cm | %+.3f cm | %+.3f cm | %+.3f cm | %.3f cm | %.3f cm |\n", depth,
                depth % 20 == 0 ? " (calibrated)" : "", before.worstLine, after.worstLine, before.median,
                after.median, before.spread, after.spread);
    worstBefore = std::max(worstBefore, std::abs(before.worstLine));
    worstAfter = std::max(worstAfter, std::abs(after.worstLine));
  }
  rig.SetScene(TiltedPlaneScene());
  const double angleBefore = TurnedWallAngleError(Scan(table, intrinsics, nullptr));
  const double angleAfter = TurnedWallAngleError(Scan(table, intrinsics, &model));
  std::printf("\nWorst line over all walls: %.3f cm before, %.3f cm after. Wall turned 25 degrees: "
              "plane angle off by %+.3f degrees before, %+.3f degrees after.\n",
              worstBefore, worstAfter, angleBefore, angleAfter);
  std::fflush(stdout);
}

// The intrinsics camera.yml holds against the rig's own.
void CompareIntrinsics(const CameraIntrinsics& file, const CameraIntrinsics& truth) {
  std::printf("\ncamera.yml less the rig's own: fx %+.3f, fy %+.3f, cx %+.3f, cy %+.3f px; distortion",
              file.fx - truth.fx, file.fy - truth.fy, file.cx - truth.cx, file.cy - truth.cy);
  for (size_t i = 0; i < file.distortion.size(); ++i) {
    const double t = i < truth.distortion.size() ? truth.distortion[i] : 0.0;
    std::printf(" %.5f (%+.5f)", file.distortion[i], file.distortion[i] - t);
  }
  std::printf("\n");
}

// The rig's pinhole column of the sheet at `servo` and `cm`, in the columns
// cx + fx x of `intrinsics`.
double TrueColumn(const CameraIntrinsics& intrinsics, int servo, double cm) {
  return intrinsics.cx + (rig::StripeColumn(servo, cm) - rig::kPrincipalX) * intrinsics.fx / rig::kFocalLength;
}

// Where the fit leaves the truth (with `--fit`): with a lens, the finder's
// centroid of each calibration step less the one the sheet predicts for the
// true line (what the samples' intervals rest on); the fit's column less the
// true one at the calibrated distances, and its B with the bounds it
// states; the row points' centres less the true ones.
void FitAgainstTruth(const char* title, const CalMap& table, const std::vector<int>& distances,
                     const CameraIntrinsics& intrinsics) {
  VirtualRig& rig = VirtualRig::Instance();
  PointsDistance model;
  model.Prepare(table, intrinsics, cv::Size(rig::kFrameWidth, rig::kFrameHeight));
  std::printf("\n%s:\n", title);
  if (!model.Sheet().Empty()) {
    std::printf("- the finder's centroid less the sheet's for the true line, mean px:");
    for (int cm : distances) {
      rig.SetCalibrationObject(static_cast<double>(cm));
      VirtualCamera camera(rig);
      const rigscan::Swept swept = rigscan::Sweep(camera, CalMap(), true);
      std::vector<double> off;
      for (size_t i = 0; i < swept.steps.size(); ++i) {
        if (!swept.steps[i].sendSample) continue;
        const double x = (rig::StripeColumn(swept.laserPos[i], cm) - rig::kPrincipalX) / rig::kFocalLength;
        off.push_back(swept.steps[i].xPos - model.Sheet().SampleCentroid(x));
      }
      double mean = 0;
      for (double v : off) mean += v / static_cast<double>(off.size());
      std::printf(" %d cm %+.3f;", cm, mean);
    }
    rig.SetCalibrationObject(std::nullopt);
    std::printf("\n");
  }
  const TableFit& fit = model.Fit();
  std::printf("- the fit's column less the true one, px, mean (least, greatest) over the positions:");
  for (int cm : distances) {
    std::vector<double> off;
    for (const auto& [servo, column] : table) off.push_back(fit.Column(servo, cm) - TrueColumn(intrinsics, servo, cm));
    double mean = 0;
    for (double v : off) mean += v / static_cast<double>(off.size());
    std::printf(" %d cm %+.3f (%+.3f, %+.3f);", cm, mean, *std::min_element(off.begin(), off.end()),
                *std::max_element(off.begin(), off.end()));
  }
  double lo = 0;
  double hi = 0;
  fit.SlopeBounds(lo, hi);
  std::printf("\n- B %.1f px cm (stated bounds %.1f to %.1f; the rig's %.1f), angle degree %zu, excess %.3f\n",
              fit.slope, lo, hi, rig::kBaseline * intrinsics.fx, fit.coefficients.size() - 1, fit.excess);
  std::printf("- the row points' centre less the true one, median px:");
  for (int depth : {60, 100, 140}) {
    rig.SetScene(FlatWallScene(depth));
    VirtualCamera camera(rig);
    const rigscan::Swept swept = rigscan::Sweep(camera, table, false, &intrinsics, &model);
    std::vector<double> off;
    for (const RowPoint& p : swept.result->points) {
      off.push_back(intrinsics.cx + intrinsics.fx * p.xyz.x / p.xyz.z - TrueColumn(intrinsics, p.laserPos, depth));
    }
    std::printf(" %d cm %+.3f;", depth, Median(off));
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(0);
  VirtualRig& rig = VirtualRig::Instance();
  std::uint64_t seed = 2029;
  bool againstTruth = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--fit") {
      againstTruth = true;
    } else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos && arg.size() < 19) {
      seed = std::stoull(arg);
    } else {
      std::fprintf(stderr, "usage: ranvelt_sim_points_report [SEED] [--fit]\n");
      return 2;
    }
  }
  std::printf("Rig seed %llu.\n", static_cast<unsigned long long>(seed));
  rig.Reset(seed);
  const std::vector<int> distances = {60, 80, 100, 120, 140};
  // The meshes last, so that the walls' figures come from the same frames
  // as without them.
  const CalMap pinholeTable = rigscan::Calibrate(distances);
  {
    const CalMap& table = pinholeTable;
    // What the fit assumes of the samples and the points: a recorded column
    // c holds a true stripe centre in [c + kSampleStep - 1, c + kSampleStep),
    // and a row point sits at the true centre.
    std::vector<double> past;
    for (const auto& [servo, column] : table) {
      for (const CalPoint& p : *column) past.push_back(rig::StripeColumn(servo, p.y) - p.x);
    }
    std::sort(past.begin(), past.end());
    double mean = 0;
    for (double v : past) mean += v / static_cast<double>(past.size());
    std::printf("True stripe centre less the recorded column, over the table: %.3f to %.3f px, mean %.3f,"
                " 5th and 95th percentiles %.3f and %.3f.\n",
                past.front(), past.back(), mean, past[past.size() / 20], past[past.size() * 19 / 20]);
    for (int depth : {60, 100, 140}) {
      rig.SetScene(FlatWallScene(depth));
      VirtualCamera camera(rig);
      const rigscan::Swept swept = rigscan::Sweep(camera, table, false);
      std::vector<double> off;
      for (const RowPoint& p : swept.result->points) off.push_back(p.u - rig::StripeColumn(p.laserPos, depth));
      std::printf("Row points' centre less the true centre, wall at %d cm: median %+.3f px.\n", depth, Median(off));
    }
    Report("A pinhole camera (the rig's exact intrinsics)", table, rig.Intrinsics());
  }
  rig.SetLens(RigLens::Distorting());
  CameraIntrinsics fromFile;
  if (CameraFile(rig, fromFile)) {
    const CalMap table = rigscan::Calibrate(distances);
    CompareIntrinsics(fromFile, rig.Intrinsics());
    Report("The rig's lens distorting, camera.yml from 15 checkerboard views", table, fromFile);
    Report("The rig's lens distorting, its exact intrinsics", table, rig.Intrinsics());
    if (againstTruth) {
      FitAgainstTruth("With the lens, its exact intrinsics", table, distances, rig.Intrinsics());
      rig.SetLens(RigLens());
      FitAgainstTruth("Pinhole", pinholeTable, distances, rig.Intrinsics());
      rig.SetLens(RigLens::Distorting());
    }
    std::printf("\n### Meshes of the box at 80 cm before the wall at 120 cm\n\nWith the lens:");
    MeshReport(table, fromFile);
    std::printf("\nWith the lens, its exact intrinsics:");
    MeshReport(table, rig.Intrinsics());
  }
  rig.SetLens(RigLens());
  std::printf("\nPinhole:");
  MeshReport(pinholeTable, rig.Intrinsics());
  rig.Reset();
  return 0;
}
