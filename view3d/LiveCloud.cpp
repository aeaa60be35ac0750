/*
 * Keeps the points in one vertex buffer and tells which stretches of it are on show. AddStep()
 * appends a step's points behind the complete sweep's, and CompleteSweep() rebuilds the buffer
 * from a finished sweep and raises the generation. Both file points under their laser position
 * through Append(), which also notes a part's extent. The queries for drawn ranges, counts,
 * distances and bounds go through ForDrawn(), which decides what shows. Sweep numbers must not
 * fall until NewWorker() starts them again.
 */
#include "LiveCloud.h"

#include <algorithm>
#include <cmath>
#include <limits>


void DistanceColour(double cm, double nearCm, double farCm, std::uint8_t rgb[3]) {
  // Hue from red (0) through yellow, green and cyan to blue (240 degrees).
  const double span = farCm - nearCm;
  // With no span, as with a single point, 0.5 gives h = 2 and so green. On a scale from 20 to 60,
  // 30 cm gives t = 0.25 and h = 1: sector 1 with f = 0, which is yellow.
  double t = span > 0 ? (cm - nearCm) / span : 0.5;
  t = std::clamp(t, 0.0, 1.0);
  const double h = t * 4;  // sixths of the hue circle, 0..4
  // t = 1 gives h = 4, past the last sector; held at 3 it leaves f = 1 and so pure blue.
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

LiveCloud::Part LiveCloud::Append(std::vector<CloudVertex>& buffer,
                                  const std::vector<RowPoint>& points) {
  Part part;
  part.range.first = buffer.size();
  part.range.count = points.size();
  // The extent starts inverted, so the first point sets both ends. Without points it stays that
  // way, which is why readers skip parts with a count of 0.
  const float inf = std::numeric_limits<float>::infinity();
  part.nearCm = inf;
  part.farCm = -inf;
  part.lo = cv::Vec3f(inf, inf, inf);
  part.hi = cv::Vec3f(-inf, -inf, -inf);
  for (const RowPoint& p : points) {
    buffer.push_back(CloudVertex{p.xyz.x, p.xyz.y, p.xyz.z, p.colour[2], p.colour[1], p.colour[0],
                                 255, p.distance});
    part.nearCm = std::min(part.nearCm, p.distance);
    part.farCm = std::max(part.farCm, p.distance);
    const cv::Vec3f v(p.xyz.x, p.xyz.y, p.xyz.z);
    for (int i = 0; i < 3; ++i) {
      part.lo[i] = std::min(part.lo[i], v[i]);
      part.hi[i] = std::max(part.hi[i], v[i]);
    }
  }
  return part;
}

template <typename F>
void LiveCloud::ForDrawn(F&& f) const {
  for (const auto& [laser, part] : complete_) {
    // A position the running sweep has reached hides the complete sweep's part even when the step
    // brought no points, so old points do not linger there.
    if (part.range.count > 0 && running_.count(laser) == 0) f(part);
  }
  for (const auto& [laser, part] : running_) {
    if (part.range.count > 0) f(part);
  }
}

void LiveCloud::NewWorker() {
  buffer_.clear();
  ++generation_;
  completeCount_ = 0;
  complete_.clear();
  running_.clear();
  // Back at 0, so the new worker's sweep 1 passes the test in AddStep().
  completeSweep_ = runningSweep_ = runningStep_ = runningSteps_ = 0;
}

void LiveCloud::AddStep(int sweep, int step, int steps, int laserPos,
                        const std::vector<RowPoint>& points) {
  if (sweep < runningSweep_ || sweep <= completeSweep_) return;  // a late step: not drawn
  if (sweep != runningSweep_) {
    // The steps of an unfinished sweep go from the buffer's end.
    running_.clear();
    // Cutting here keeps the complete sweep's points where they are, so its ranges stay valid and
    // the generation need not change.
    buffer_.resize(completeCount_);
    runningSweep_ = sweep;
  }
  runningStep_ = step;
  runningSteps_ = steps;
  // A position reached again: its earlier points stay in the buffer, undrawn.
  running_[laserPos] = Append(buffer_, points);
}

void LiveCloud::CompleteSweep(int sweep, const std::vector<RowPoint>& points) {
  // The same number again is taken and rebuilds the buffer; only lower numbers are refused.
  if (sweep < completeSweep_) return;
  // Grouped by laser position, in the order the positions come.
  std::map<int, std::vector<RowPoint>> byLaser;
  for (const RowPoint& p : points) byLaser[p.laserPos].push_back(p);
  buffer_.clear();
  buffer_.reserve(points.size() * 2);  // room for the next sweep's steps
  complete_.clear();
  for (const auto& [laser, group] : byLaser) complete_[laser] = Append(buffer_, group);
  completeCount_ = buffer_.size();
  ++generation_;
  completeSweep_ = sweep;
  running_.clear();
  if (runningSweep_ <= sweep) {
    runningSweep_ = sweep;
    runningStep_ = 0;
  }
}

LiveCloud::Summary LiveCloud::Line() const {
  Summary line;
  const bool running = runningSweep_ > completeSweep_ && !running_.empty();
  const Parts& shown = running ? running_ : complete_;
  line.sweep = running ? runningSweep_ : completeSweep_;
  line.running = running;
  line.step = running ? runningStep_ : 0;
  line.steps = runningSteps_;
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const auto& [laser, part] : shown) {
    if (part.range.count == 0) continue;
    line.points += part.range.count;
    lo = std::min(lo, static_cast<double>(part.nearCm));
    hi = std::max(hi, static_cast<double>(part.farCm));
  }
  // Without points lo and hi are still infinite; the summary keeps its zeros.
  if (line.points > 0) {
    line.nearestCm = lo;
    line.farthestCm = hi;
  }
  return line;
}

std::vector<LiveCloud::Range> LiveCloud::Drawn() const {
  std::vector<Range> ranges;
  ForDrawn([&](const Part& part) {
    // Neighbours in the buffer make one range.
    if (!ranges.empty() && ranges.back().first + ranges.back().count == part.range.first) {
      // Ranges {0, 100} and {100, 50} become {0, 150}; a hidden part with points between two drawn
      // ones keeps them apart.
      ranges.back().count += part.range.count;
    } else {
      ranges.push_back(part.range);
    }
  });
  return ranges;
}

std::size_t LiveCloud::DrawnCount() const {
  std::size_t n = 0;
  ForDrawn([&](const Part& part) { n += part.range.count; });
  return n;
}

double LiveCloud::DrawnNearestCm() const {
  double lo = std::numeric_limits<double>::infinity();
  ForDrawn([&](const Part& part) { lo = std::min(lo, static_cast<double>(part.nearCm)); });
  return std::isfinite(lo) ? lo : 0;
}

double LiveCloud::DrawnFarthestCm() const {
  double hi = -std::numeric_limits<double>::infinity();
  ForDrawn([&](const Part& part) { hi = std::max(hi, static_cast<double>(part.farCm)); });
  return std::isfinite(hi) ? hi : 0;
}

CloudBounds LiveCloud::Bounds() const {
  const double inf = std::numeric_limits<double>::infinity();
  cv::Vec3d lo(inf, inf, inf), hi(-inf, -inf, -inf);
  bool any = false;
  ForDrawn([&](const Part& part) {
    any = true;
    for (int i = 0; i < 3; ++i) {
      lo[i] = std::min(lo[i], static_cast<double>(part.lo[i]));
      hi[i] = std::max(hi[i], static_cast<double>(part.hi[i]));
    }
  });
  // With nothing drawn, a box at the origin and not one with infinite, inverted corners.
  return any ? CloudBounds{lo, hi} : CloudBounds{};
}
