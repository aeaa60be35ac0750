/*
 * Turns each sweep step's frames into metric depth and at most one point per image row. A sweep
 * runs Begin, then AddStep once per step, then Finish, which hands the collected depth and points
 * to the result and computes their 3D positions. Finish leaves the depth map empty, so AddStep
 * drops its frames until the next Begin sizes the map again.
 */
#include "SweepResult.h"

#include <algorithm>
#include <cmath>

namespace {

// Columns of the laser-off and laser-on difference taken beyond the mask's
// run on each side for the row's centre, px: the stripe's tails reach past
// the smoothed threshold.
constexpr int kCentreMargin = 2;

// Channel compared for a frame with `cn` channels, as the finder does.
int CompareChannel(int cn) { return cn >= 3 ? 2 : 0; }

// Needs lower.x < higher.x. Halfway between 60 and 80 cm, the inverse form gives 1 / ((1/60 +
// 1/80) / 2) = 68.6 cm, where the linear one would give 70. The linear form serves distances of
// zero or below, which have no usable inverse.
double Interpolate(const CalPoint& lower, const CalPoint& higher, double x) {
  const double t = (x - lower.x) / static_cast<double>(higher.x - lower.x);
  if (lower.y > 0 && higher.y > 0) {
    return 1.0 / (1.0 / lower.y + t * (1.0 / higher.y - 1.0 / lower.y));
  }
  return lower.y + t * (higher.y - lower.y);
}

}  // namespace

double RowPointDistance(const ArrayOfPoints* column, double u) {
  if (column == nullptr || !std::isfinite(u)) return -1.0;
  const double x = u - kCalibratedColumnShift;
  if (x < -1.0 || x > 10000.0) return -1.0;
  // Floor, not a cast: u = 0.1 gives x = -0.15 and column -1, while a cast would give 0 and take
  // column 0 as lying left of x.
  const double below = std::floor(x);
  const CalNeighbours around = FindNeighbours(*column, static_cast<int>(below));
  const CalPoint* lower = around.lower;
  // For u = 412.25, x is exactly 412 and a point there answers directly. For u = 412.75, x is
  // 412.5, so a point at 412 becomes the lower neighbour.
  if (below == x) {
    if (around.exact != nullptr) return around.exact->y;
  } else if (around.exact != nullptr) {
    lower = around.exact;  // the nearest column strictly left of x
  }
  if (lower == nullptr || around.higher == nullptr) return -1.0;
  return Interpolate(*lower, *around.higher, x);
}

void SweepRecorder::Begin(cv::Size size) {
  depth_ = cv::Mat::zeros(size, CV_32F);
  points_.clear();
  columnDistance_.assign(static_cast<size_t>(size.width), -1.0f);
  columnStamp_.assign(static_cast<size_t>(size.width), 0);
  // AddStep increments the stamp before using it, so the zeroed column stamps match no step.
  stamp_ = 0;
}

// Looks a column up at most once per step, however many rows the stripe crosses in it. A missing
// distance is cached too, as -1.
float SweepRecorder::ColumnDistance(const ArrayOfPoints* column, int x) {
  const auto at = static_cast<size_t>(x);
  if (columnStamp_[at] != stamp_) {
    columnStamp_[at] = stamp_;
    columnDistance_[at] = static_cast<float>(PixelToDistance(column, x));
  }
  return columnDistance_[at];
}

void SweepRecorder::AddStep(const StripeFinder& finder, const cv::Mat& noLaser,
                            const cv::Mat& withLaser, int laserPos, const CalMap& table) {
  const cv::Mat& mask = finder.Mask();
  if (mask.empty() || mask.size() != depth_.size() || noLaser.depth() != CV_8U ||
      withLaser.depth() != CV_8U) {
    return;
  }
  // When the counter wraps to 0, stamps left from long ago could match again, so all are cleared
  // and counting restarts at 1.
  if (++stamp_ == 0) {
    std::fill(columnStamp_.begin(), columnStamp_.end(), 0);
    stamp_ = 1;
  }
  const auto found = table.find(laserPos);
  // With no calibration for this laser position the column is null, RowPointDistance returns -1
  // and the step adds no points.
  const ArrayOfPoints* column = found == table.end() ? nullptr : found->second.get();
  const int cnNo = noLaser.channels();
  const int cnWith = withLaser.channels();
  const int chNo = CompareChannel(cnNo);
  const int chWith = CompareChannel(cnWith);
  const int width = mask.cols;

  for (int y = 0; y < mask.rows; ++y) {
    const auto [lo, hi] = finder.MaskSpan(y);
    if (lo >= hi) continue;
    const uint8_t* m = mask.ptr<uint8_t>(y);
    float* depth = depth_.ptr<float>(y);
    const uint8_t* no = noLaser.ptr<uint8_t>(y);
    const uint8_t* with = withLaser.ptr<uint8_t>(y);
    const auto diff = [&](int x) {
      return std::max(0, with[x * cnWith + chWith] - no[x * cnNo + chNo]);
    };

    // Every run of the mask paints its metric depth; the run with the most
    // light gives the row's centre.
    double bestLight = 0;
    double bestCentre = 0;
    for (int x = lo; x < hi;) {
      if (m[x] == 0) {
        ++x;
        continue;
      }
      const int a = x;
      for (; x < hi && m[x] != 0; ++x) {
        const float d = ColumnDistance(column, x);
        if (d != -1.0f) depth[x] = d;
      }
      const int b = x;
      // The centre: the mean column of the difference above a quarter of
      // its peak, over the run and a margin. Subtracting a share of the
      // peak keeps a symmetric profile symmetric and leaves out the noise.
      const int c0 = std::max(0, a - kCentreMargin);
      const int c1 = std::min(width, b + kCentreMargin);
      int peak = 0;
      for (int c = c0; c < c1; ++c) peak = std::max(peak, diff(c));
      // Differences of 20, 60, 100, 40 at columns 10 to 13 give base 25 and weights 0, 35, 75, 15,
      // so the centre is 1480 / 125 = 11.84.
      const int base = peak / 4;
      double light = 0;
      double moment = 0;
      for (int c = c0; c < c1; ++c) {
        const int w = diff(c) - base;
        if (w <= 0) continue;
        light += w;
        moment += static_cast<double>(w) * c;
      }
      // Strictly greater: of equally bright runs the leftmost wins, and a run without light never
      // reaches the division.
      if (light > bestLight) {
        bestLight = light;
        bestCentre = moment / light;
      }
    }
    if (bestLight <= 0) continue;

    RowPoint point;
    point.u = static_cast<float>(bestCentre);
    point.v = y;
    point.laserPos = laserPos;
    const double distance = RowPointDistance(column, bestCentre);
    // Written as a negation so that NaN is rejected along with -1 and 0. Depth already painted in
    // this row stays.
    if (!(distance > 0)) continue;
    point.distance = static_cast<float>(distance);
    const int cu = std::clamp(static_cast<int>(std::lround(bestCentre)), 0, width - 1);
    if (cnNo >= 3) {
      point.colour = cv::Vec3b(no[cu * cnNo], no[cu * cnNo + 1], no[cu * cnNo + 2]);
    } else {
      point.colour = cv::Vec3b(no[cu * cnNo], no[cu * cnNo], no[cu * cnNo]);
    }
    points_.push_back(point);
  }
}

std::shared_ptr<const SweepResult> SweepRecorder::Finish(const cv::Mat& grey,
                                                         const CameraIntrinsics& intrinsics,
                                                         int sweepNumber,
                                                         const std::string& calibrationPath,
                                                         const std::string& intrinsicsNote) {
  auto result = std::make_shared<SweepResult>();
  result->sweepNumber = sweepNumber;
  result->time = std::chrono::system_clock::now();
  result->calibrationPath = calibrationPath;
  result->intrinsics = intrinsics;
  result->intrinsicsNote = intrinsicsNote;
  // The assignment shares the pixel buffer; releasing depth_ next leaves the result as its only
  // holder here. The grey image is cloned because it belongs to the caller.
  result->depthCm = depth_;
  depth_ = cv::Mat();
  result->grey = grey.clone();
  result->points = std::move(points_);
  points_.clear();

  std::vector<cv::Point2f> uv;
  uv.reserve(result->points.size());
  for (const RowPoint& p : result->points) uv.emplace_back(p.u, static_cast<float>(p.v));
  const std::vector<cv::Point2d> normalised = intrinsics.Normalise(uv);
  for (size_t i = 0; i < result->points.size(); ++i) {
    RowPoint& p = result->points[i];
    // Normalised coordinates are scaled by the depth: x = 0.1 at 80 cm gives z = 0.8 m and x =
    // 0.08 m.
    const double z = p.distance / 100.0;  // cm to m
    p.xyz = cv::Point3f(static_cast<float>(normalised[i].x * z),
                        static_cast<float>(normalised[i].y * z), static_cast<float>(z));
  }
  return result;
}
