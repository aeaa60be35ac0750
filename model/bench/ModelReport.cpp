// The turntable's box scanned from several sides and merged, against the
// rig's truth: each alignment's turn, fitness, RMSE and time; the merged
// points' distance to the true box; the surface's closure and dimensions.
//
//     ranvelt_model_report [ANGLE...]    (default: 0 90 180 270)
//
// RANVELT_MODEL_SEEDS="29 1 2 ..." runs it for each of the rig's seeds (its
// noise: a new calibration and new sweeps) and ends with a table of them
// (default: 29 alone).
// RANVELT_MODEL_OBJECT=1 or 2 scans the can or the box and can instead (the
// figures against the true box then do not apply); RANVELT_MODEL_DUMP=PREFIX
// writes each scan and the exported model under PREFIX.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <open3d/geometry/KDTreeFlann.h>
#include <open3d/geometry/PointCloud.h>
#include <opencv2/core.hpp>

#include "RigScan.h"
#include "ScanModel.h"

namespace {

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(std::min<double>(v.size() - 1, q * static_cast<double>(v.size())))];
}

// A point of the camera frame at the first scan (cm) in the box's own
// frame: the turntable's angle and the box's 45 degrees on it undone.
cv::Vec3d InBoxFrame(const cv::Vec3d& p, double angleDeg) {
  const double a = -(angleDeg + 45) * M_PI / 180.0;
  const cv::Vec3d d = p - cv::Vec3d(0, 3, kTurntableDepthCm);
  return {std::cos(a) * d[0] - std::sin(a) * d[2], d[1], std::sin(a) * d[0] + std::cos(a) * d[2]};
}

cv::Vec3d Cm(const cv::Point3f& m) { return cv::Vec3d(m.x, m.y, m.z) * 100.0; }

}  // namespace

// One seed's run, summed up for the closing table.
struct SeedRun {
  unsigned seed = 0;
  std::string scans;        // per angle: the found turn, or "refused"
  bool all = true;          // every scan merged
  double worstToOthers = 0; // the largest scan's RMSE to the other scans, cm
  double worstToTruth = 0;  // the largest scan's RMSE to the true box, cm
  bool closed = false;
  double width = 0, depth = 0;
  double slowest = 0;       // the longest add, s
};

SeedRun RunSeed(unsigned seed, const std::vector<double>& angles, bool detail);

int main(int argc, char** argv) {
  cv::setNumThreads(0);
  std::vector<double> angles;
  for (int i = 1; i < argc; ++i) angles.push_back(std::atof(argv[i]));
  if (angles.empty()) angles = {0, 90, 180, 270};
  std::vector<unsigned> seeds;
  if (const char* list = std::getenv("RANVELT_MODEL_SEEDS")) {
    for (const char* c = list; *c;) {
      char* end = nullptr;
      const unsigned long v = std::strtoul(c, &end, 10);
      if (end == c) break;
      seeds.push_back(static_cast<unsigned>(v));
      c = end;
    }
  }
  if (seeds.empty()) seeds = {29};
  std::vector<SeedRun> runs;
  for (const unsigned seed : seeds) {
    std::printf("\n## Rig seed %u\n\n", seed);
    runs.push_back(RunSeed(seed, angles, seeds.size() == 1));
  }
  std::printf("\n| Seed | Turns found (deg) | All merged | Worst scan to the others (cm) | Worst scan to the true box "
              "(cm) | Surface | Width x depth (cm) | Slowest add (s) |\n|---|---|---|---|---|---|---|---|\n");
  for (const SeedRun& r : runs) {
    std::printf("| %u | %s | %s | %.3f | %.3f | %s | %.2f x %.2f | %.2f |\n", r.seed, r.scans.c_str(),
                r.all ? "yes" : "NO", r.worstToOthers, r.worstToTruth, r.closed ? "closed" : "NOT closed", r.width,
                r.depth, r.slowest);
  }
  return 0;
}

SeedRun RunSeed(unsigned seed, const std::vector<double>& angles, bool detail) {
  SeedRun run;
  run.seed = seed;
  VirtualRig& rig = VirtualRig::Instance();
  rig.Reset(seed);
  const CalMap table = rigscan::Calibrate({60, 80, 100, 120, 140});
  VirtualCamera camera(rig);
  // The points' depths from the model fitted to the table, as the scan
  // worker takes them.
  PointsDistance fitted;
  fitted.Prepare(table, rig.Intrinsics(), cv::Size(rig::kFrameWidth, rig::kFrameHeight));
  std::printf("Points from the fitted model: %s\n\n", fitted.UsesFit() ? "yes" : "no (the table's lookup)");

  // The mesh of one sweep of the box before a wall: its vertices against
  // the true surface on their rays, and triangles joining the box to the
  // wall.
  if (detail) {
    rig.SetScene(BoxOnWallScene());
    const rigscan::Swept swept = rigscan::Sweep(camera, table, false, nullptr, &fitted);
    const ScanMesh mesh = MeshOfPoints(swept.result->points);
    std::vector<double> off;
    for (const cv::Point3f& v : mesh.vertices) {
      double z = 0;
      const double u = rig::kPrincipalX + rig::kFocalLength * v.x / v.z;
      const double row = rig::kPrincipalY + rig::kFocalLength * v.y / v.z;
      if (rigscan::SurfaceAt(BoxOnWallScene(), u, row, z) >= 0) off.push_back(std::abs(v.z * 100 - z));
    }
    int bridging = 0;
    for (const cv::Vec3i& t : mesh.triangles) {
      const int box = (mesh.vertices[t[0]].z < 1) + (mesh.vertices[t[1]].z < 1) + (mesh.vertices[t[2]].z < 1);
      bridging += box != 0 && box != 3;
    }
    std::printf("Mesh of the box before a wall: %zu vertices, %zu triangles, %d across the box's edge; "
                "vertices to the true surface (depth): median %.3f cm, 99th percentile %.3f cm, largest %.3f cm\n\n",
                mesh.vertices.size(), mesh.triangles.size(), bridging, Percentile(off, 0.5), Percentile(off, 0.99),
                Percentile(off, 1.0));
  }

  std::shared_ptr<const Model> model;
  std::printf("| Turned by | Points | Found turn (deg) | Fitness | Print agrees | RMSE to the model (cm) | Add time (s) |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (double angle : angles) {
    const char* object = std::getenv("RANVELT_MODEL_OBJECT");  // 0 box, 1 can, 2 box and can
    rig.SetScene(TurntableScene(static_cast<TurntableObject>(object ? std::atoi(object) : 0), angle));
    // RANVELT_MODEL_LOOKUP=1: the points from the table's lookup instead
    // (as where the fit is refused).
    const bool lookup = std::getenv("RANVELT_MODEL_LOOKUP") != nullptr;
    const rigscan::Swept swept = rigscan::Sweep(camera, table, false, nullptr, lookup ? nullptr : &fitted);
    const ModelScan scan = ScanForModel(swept.result->points, 1);
    if (const char* dump = std::getenv("RANVELT_MODEL_DUMP")) {
      Model one;
      one.scans.push_back(scan);
      std::FILE* f = std::fopen((std::string(dump) + std::to_string(static_cast<int>(angle)) + ".ply").c_str(), "wb");
      const std::string bytes = ModelPointsPlyBytes(one);
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    const auto start = std::chrono::steady_clock::now();
    const Added added = AddScan(model, scan);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.slowest = std::max(run.slowest, seconds);
    char turn[48];
    const cv::Matx44d& found = added.alignment.transform;
    const double yaw = std::fmod(-std::atan2(found(2, 0), found(0, 0)) * 180 / M_PI + 360, 360);
    std::snprintf(turn, sizeof turn, "%s%.1f%s", run.scans.empty() ? "" : " / ", yaw,
                  added.model ? (added.alignment.onAxis ? " (axis)" : "") : " refused");
    run.scans += turn;
    run.all = run.all && added.model;
    std::printf("| %g | %zu | %.2f%s | %.3f | %.3f | %.3f | %.2f |%s%s\n", angle, scan.points.size(),
                added.alignment.turnDeg, added.alignment.onAxis ? " (axis)" : "", added.alignment.fitness,
                added.alignment.agreement, added.alignment.rmseCm, seconds,
                added.model ? "" : " refused: ", added.alignment.reason.c_str());
    if (!added.model) continue;
    model = added.model;
    // Where the found transform takes the turntable's axis, which the true
    // one (the turn from the first angle undone about the axis) leaves in
    // place: how far the scan slid, cm.
    const cv::Vec4d axis(0, 0, kTurntableDepthCm / 100, 1);
    const double a = -(angle - angles[0]) * M_PI / 180;
    const cv::Matx33d r(std::cos(a), 0, -std::sin(a), 0, 1, 0, std::sin(a), 0, std::cos(a));
    const cv::Vec3d centre(axis[0], axis[1], axis[2]);
    const cv::Vec3d truthShift = centre - r * centre;
    const cv::Matx44d truth(r(0, 0), r(0, 1), r(0, 2), truthShift[0], r(1, 0), r(1, 1), r(1, 2), truthShift[1],
                            r(2, 0), r(2, 1), r(2, 2), truthShift[2], 0, 0, 0, 1);
    const cv::Vec4d moved = added.alignment.transform * truth.inv() * axis;
    std::printf("|   | the axis moved by (%.2f, %.2f, %.2f) cm |\n", 100 * (moved[0] - axis[0]),
                100 * (moved[1] - axis[1]), 100 * (moved[2] - axis[2]));
  }
  if (!model) return run;

  // Each scan against the others where they meet: for each of its points
  // the nearest of the others' three nearest points within 1.5 cm that
  // faces the same way (within 45 degrees), the distance along its normal.
  std::printf("\nEach scan to the others where they meet (RMSE, cm; share of its points):");
  for (size_t i = 0; i < model->scans.size(); ++i) {
    open3d::geometry::PointCloud others;
    for (size_t j = 0; j < model->scans.size(); ++j) {
      if (j == i) continue;
      for (size_t k = 0; k < model->scans[j].points.size(); ++k) {
        const cv::Point3f& p = model->scans[j].points[k];
        const cv::Point3f& n = model->scans[j].normals[k];
        others.points_.emplace_back(p.x, p.y, p.z);
        others.normals_.emplace_back(n.x, n.y, n.z);
      }
    }
    if (others.points_.empty()) continue;
    const open3d::geometry::KDTreeFlann tree(others);
    std::vector<int> index;
    std::vector<double> distance2;
    double sum = 0;
    size_t meeting = 0;
    const ModelScan& scan = model->scans[i];
    for (size_t k = 0; k < scan.points.size(); ++k) {
      const Eigen::Vector3d p(scan.points[k].x, scan.points[k].y, scan.points[k].z);
      const Eigen::Vector3d n(scan.normals[k].x, scan.normals[k].y, scan.normals[k].z);
      const int found = tree.SearchKNN(p, 3, index, distance2);
      for (int m = 0; m < found; ++m) {
        const size_t q = static_cast<size_t>(index[static_cast<size_t>(m)]);
        if (distance2[static_cast<size_t>(m)] > 0.015 * 0.015 || others.normals_[q].dot(n) < 0.7) continue;
        const double along = others.normals_[q].dot(p - others.points_[q]);
        sum += along * along;
        ++meeting;
        break;
      }
    }
    const double rmse = meeting ? 100 * std::sqrt(sum / static_cast<double>(meeting)) : 0.0;
    run.worstToOthers = std::max(run.worstToOthers, rmse);
    std::printf(" %.3f (%.0f %%)", rmse,
                100.0 * static_cast<double>(meeting) / static_cast<double>(std::max<size_t>(1, scan.points.size())));
  }
  std::printf("\n");

  // The merged points against the true box at the first angle, in all and
  // scan by scan.
  std::vector<double> off;
  std::printf("\nEach scan's points to the true box (RMSE, cm):");
  for (const ModelScan& scan : model->scans) {
    double own = 0;
    for (const cv::Point3f& p : scan.points) {
      off.push_back(DistanceToTurntableObject({TurntableObject::Box, angles[0]}, Cm(p)));
      own += off.back() * off.back();
    }
    const double rmse = std::sqrt(own / static_cast<double>(std::max<size_t>(1, scan.points.size())));
    run.worstToTruth = std::max(run.worstToTruth, rmse);
    std::printf(" %.3f", rmse);
  }
  std::printf("\n");
  double sum = 0;
  for (double d : off) sum += d * d;
  std::printf("\nMerged points: %zu, to the true box: RMSE %.3f cm, median %.3f cm, 99th percentile %.3f cm\n",
              off.size(), std::sqrt(sum / static_cast<double>(off.size())), Percentile(off, 0.5),
              Percentile(off, 0.99));

  if (const char* dump = std::getenv("RANVELT_MODEL_DUMP")) {
    ModelExport written;
    std::string error;
    if (!ExportModel(*model, std::string(dump) + "model", written, error)) std::printf("%s\n", error.c_str());
  }
  for (int depth : detail ? std::vector<int>{7, 8, 9} : std::vector<int>{8}) {
    const auto start = std::chrono::steady_clock::now();
    const ScanMesh mesh = ModelSurface(*model, depth);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The faces' positions along the box's axes, from the surface's
    // vertices in the middle of each face.
    std::vector<double> px, nx, pz, nz, toTruth;
    for (const cv::Point3f& v : mesh.vertices) {
      const cv::Vec3d q = InBoxFrame(Cm(v), angles[0]);
      toTruth.push_back(DistanceToTurntableObject({TurntableObject::Box, angles[0]}, Cm(v)));
      if (std::abs(q[1]) > 10) continue;
      if (std::abs(q[2]) < 5 && std::abs(q[0]) > 9) (q[0] > 0 ? px : nx).push_back(q[0]);
      if (std::abs(q[0]) < 9 && std::abs(q[2]) > 5) (q[2] > 0 ? pz : nz).push_back(q[2]);
    }
    std::printf("Poisson depth %d: %zu vertices, %zu triangles, %s, %.2f s; width %.2f cm (24), depth %.2f cm (16); "
                "vertices to the true box: median %.3f cm, 90th percentile %.3f cm\n",
                depth, mesh.vertices.size(), mesh.triangles.size(), Watertight(mesh) ? "closed" : "NOT closed",
                seconds, Percentile(px, 0.5) - Percentile(nx, 0.5), Percentile(pz, 0.5) - Percentile(nz, 0.5),
                Percentile(toTruth, 0.5), Percentile(toTruth, 0.9));
    if (depth == 8) {
      run.closed = Watertight(mesh);
      run.width = Percentile(px, 0.5) - Percentile(nx, 0.5);
      run.depth = Percentile(pz, 0.5) - Percentile(nz, 0.5);
    }
  }
  return run;
}
