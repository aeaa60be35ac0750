/*
 * Merges the points of two sweeps, kept by laser position, into one coloured cloud with its range
 * and bounds. AddStep() and CompleteSweep() change the stored points and end in Update(), which
 * must run after a change because Vertices() colours by the range it leaves. ForDrawn() decides
 * which points count as drawn, so the bounds, the vertices and the count agree. Line() reads just
 * one of the two sweeps, so its count can be lower than DrawnCount().
 */
#include "LiveCloud.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Runs over the drawn points: the running sweep's steps, and the complete
// sweep's at the laser positions the running one has not reached.
template <typename F>
void ForDrawn(const std::map<int, std::vector<RowPoint>>& complete,
              const std::map<int, std::vector<RowPoint>>& running, F&& f) {
  for (const auto& [laser, points] : running) {
    for (const RowPoint& p : points) f(p);
  }
  for (const auto& [laser, points] : complete) {
    // A running step without points also hides the complete sweep's points at its position,
    // because its key is there.
    if (running.count(laser) != 0) continue;
    for (const RowPoint& p : points) f(p);
  }
}

}  // namespace

void DistanceColour(double cm, double nearCm, double farCm, std::uint8_t rgb[3]) {
  // Hue from red (0) through yellow, green and cyan to blue (240 degrees).
  const double span = farCm - nearCm;
  // When all points are equally far, the middle of the scale is used, which gives green. Otherwise
  // 90 cm on a scale of 80 to 120 gives t = 0.25, h = 1 and so yellow.
  double t = span > 0 ? (cm - nearCm) / span : 0.5;
  t = std::clamp(t, 0.0, 1.0);
  const double h = t * 4;  // sixths of the hue circle, 0..4
  // At the far end h is 4; held to sector 3, f becomes 1 and the result is pure blue.
  const int sector = std::min(static_cast<int>(h), 3);
  const double f = h - sector;
  double r = 0, g = 0, b = 0;
  switch (sector) {
    case 0: r = 1; g = f; break;
    case 1: r = 1 - f; g = 1; break;
    case 2: g = 1; b = f; break;
    default: g = 1 - f; b = 1; break;
  }
  rgb[0] = static_cast<std::uint8_t>(std::lround(r * 255));
  rgb[1] = static_cast<std::uint8_t>(std::lround(g * 255));
  rgb[2] = static_cast<std::uint8_t>(std::lround(b * 255));
}

void LiveCloud::AddStep(int sweep, int step, int steps, int laserPos,
                        const std::vector<RowPoint>& points) {
  if (sweep < runningSweep_) return;  // a worker's late step: not drawn
  if (sweep != runningSweep_) {
    // Drops what an unfinished older sweep left behind; the complete sweep stays and fills the
    // positions not yet reached.
    running_.clear();
    runningSweep_ = sweep;
  }
  runningStep_ = step;
  runningSteps_ = steps;
  // Assigned, not appended, so a position sent twice does not double its points.
  running_[laserPos] = points;
  Update();
}

void LiveCloud::CompleteSweep(int sweep, const std::vector<RowPoint>& points) {
  complete_.clear();
  for (const RowPoint& p : points) complete_[p.laserPos].push_back(p);
  completeSweep_ = sweep;
  // If steps of sweep 4 are already in when sweep 3 completes, they stay and are drawn over it.
  // Otherwise the running points are dropped, and the raised number makes AddStep() turn away
  // steps of earlier sweeps.
  if (runningSweep_ <= sweep) {
    running_.clear();
    runningSweep_ = sweep;
    runningStep_ = 0;
  }
  Update();
}

void LiveCloud::Update() {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  cv::Vec3d blo(lo, lo, lo), bhi(hi, hi, hi);
  bool any = false;
  ForDrawn(complete_, running_, [&](const RowPoint& p) {
    any = true;
    lo = std::min(lo, static_cast<double>(p.distance));
    hi = std::max(hi, static_cast<double>(p.distance));
    const cv::Vec3d v(p.xyz.x, p.xyz.y, p.xyz.z);
    for (int i = 0; i < 3; ++i) {
      blo[i] = std::min(blo[i], v[i]);
      bhi[i] = std::max(bhi[i], v[i]);
    }
  });
  // Without points lo and hi are still infinite, so zeros are stored instead.
  drawnNear_ = any ? lo : 0;
  drawnFar_ = any ? hi : 0;
  bounds_ = any ? CloudBounds{blo, bhi} : CloudBounds{};
}

LiveCloud::Summary LiveCloud::Line() const {
  Summary line;
  const bool running = runningSweep_ > completeSweep_ && !running_.empty();
  const Steps& shown = running ? running_ : complete_;
  line.sweep = running ? runningSweep_ : completeSweep_;
  line.running = running;
  line.step = running ? runningStep_ : 0;
  line.steps = runningSteps_;
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const auto& [laser, points] : shown) {
    line.points += points.size();
    for (const RowPoint& p : points) {
      lo = std::min(lo, static_cast<double>(p.distance));
      hi = std::max(hi, static_cast<double>(p.distance));
    }
  }
  if (line.points > 0) {
    line.nearestCm = lo;
    line.farthestCm = hi;
  }
  return line;
}

void LiveCloud::Vertices(CloudColour colour, std::vector<CloudVertex>& out) const {
  out.clear();
  // Counts the points in a pass of its own, so that the vector grows at most once.
  out.reserve(DrawnCount());
  ForDrawn(complete_, running_, [&](const RowPoint& p) {
    CloudVertex v{p.xyz.x, p.xyz.y, p.xyz.z, 0, 0, 0, 255};
    if (colour == CloudColour::Scene) {
      // The point's colour is in OpenCV's order, blue first; the vertex has red first.
      v.r = p.colour[2];
      v.g = p.colour[1];
      v.b = p.colour[0];
    } else {
      std::uint8_t rgb[3];
      DistanceColour(p.distance, drawnNear_, drawnFar_, rgb);
      v.r = rgb[0];
      v.g = rgb[1];
      v.b = rgb[2];
    }
    out.push_back(v);
  });
}

std::size_t LiveCloud::DrawnCount() const {
  std::size_t n = 0;
  ForDrawn(complete_, running_, [&](const RowPoint&) { ++n; });
  return n;
}

CloudBounds LiveCloud::Bounds() const { return bounds_; }
