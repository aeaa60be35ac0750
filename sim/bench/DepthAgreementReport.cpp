// How well a saved scan's two depth files agree, on the virtual rig:
// NAME-depth.png (the sweep's metric depth map) against NAME.ply (its row
// points), surface by surface, for a calibration at 60, 80, ..., 140 cm and
// one at 70 and 130 cm only, on every scene the rig offers; and how many of
// the lit rows of the box at 70 cm keep their point after the 70/130 one.
// Sweeps run the worker's sequence directly; the figures are medians of
// depth less the rig's truth (cm), per surface.
//
//   ranvelt_sim_depth_report

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "RigScan.h"

namespace {

using rigscan::SurfaceAt;

double Median(std::vector<double> v) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string SurfaceName(const Surface& s) {
  char name[64];
  if (s.kind == Surface::Kind::Rectangle) {
    std::snprintf(name, sizeof name, "box at %.0f cm", s.depth);
  } else if (std::abs(s.normal[2] - 1) < 1e-9) {
    std::snprintf(name, sizeof name, "wall at %.0f cm", s.offset);
  } else {
    std::snprintf(name, sizeof name, "tilted plane");
  }
  return name;
}

}  // namespace

int main() {
  cv::setNumThreads(0);
  VirtualRig& rig = VirtualRig::Instance();
  rig.Reset(2121);
  struct Calibration {
    const char* name;
    std::vector<int> distances;
  };
  const Calibration calibrations[] = {{"60 to 140 cm in 20s", {60, 80, 100, 120, 140}},
                                      {"70 and 130 cm", {70, 130}}};
  std::printf("| Calibration | Scene | Surface | depth PNG: median error | PLY: median error | "
              "difference |\n|---|---|---|---|---|---|\n");
  for (const Calibration& c : calibrations) {
    const CalMap table = rigscan::Calibrate(c.distances);
    for (const Scene& scene : ScenePresets()) {
      rig.SetScene(scene);
      VirtualCamera camera(rig);
      const rigscan::Swept swept = rigscan::Sweep(camera, table, false);
      const SweepResult& r = *swept.result;
      std::vector<std::vector<double>> png(scene.surfaces.size()), ply(scene.surfaces.size());
      const cv::Mat depth = r.DepthMapCm();
      for (int y = 0; y < depth.rows; ++y) {
        for (int x = 0; x < depth.cols; ++x) {
          const float d = depth.at<float>(y, x);
          double z = 0;
          const int s = SurfaceAt(scene, x, y, z);
          // Millimetres, as the PNG holds them.
          if (d > 0 && s >= 0) png[static_cast<size_t>(s)].push_back(std::round(d * 10) / 10 - z);
        }
      }
      for (const RowPoint& p : r.points) {
        double z = 0;
        const int s = SurfaceAt(scene, p.u, p.v, z);
        if (s >= 0) ply[static_cast<size_t>(s)].push_back(p.distance - z);
      }
      for (size_t s = 0; s < scene.surfaces.size(); ++s) {
        const double a = Median(png[s]), b = Median(ply[s]);
        std::printf("| %s | %s | %s | %+.2f cm (%zu px) | %+.2f cm (%zu points) | %.2f cm |\n",
                    c.name, scene.name.c_str(), SurfaceName(scene.surfaces[s]).c_str(), a,
                    png[s].size(), b, ply[s].size(), std::abs(a - b));
      }
      // The box at 70 cm: its lit rows, and those that kept a point.
      for (size_t s = 0; s < scene.surfaces.size(); ++s) {
        const Surface& box = scene.surfaces[s];
        if (box.kind != Surface::Kind::Rectangle || box.depth != 70) continue;
        // A row is lit on the box where the stripe's true column at the box's
        // depth falls on the box.
        int lit = 0, kept = 0;
        for (size_t i = 0; i < swept.laserPos.size(); ++i) {
          const double u = rig::StripeColumn(swept.laserPos[i], box.depth);
          for (int y = 0; y < depth.rows; ++y) {
            double z = 0;
            if (SurfaceAt(scene, u, y, z) != static_cast<int>(s)) continue;
            ++lit;
            for (const RowPoint& p : r.points) {
              if (p.laserPos == swept.laserPos[i] && p.v == y &&
                  SurfaceAt(scene, p.u, p.v, z) == static_cast<int>(s)) {
                ++kept;
                break;
              }
            }
          }
        }
        std::printf("| %s | %s | box at 70 cm: lit rows with a point | %d of %d (%.1f %%) | | |\n",
                    c.name, scene.name.c_str(), kept, lit, 100.0 * kept / std::max(lit, 1));
      }
    }
  }
  return 0;
}
