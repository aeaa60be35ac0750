#include "SweepResult.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "PointsDistance.h"

namespace {

// Columns of the laser-off and laser-on difference taken beyond the mask's
// run on each side for the row's centre, px: the stripe's tails reach past
// the smoothed threshold.
constexpr int kCentreMargin = 2;
static_assert(kCentreMargin <= kStripeDiffMargin, "the finder keeps the margin's difference");

// Paints `n` distances into row `row` from column x0, keeping the pixels of
// those that are -1.
void PaintRow(float* row, int x0, const float* cm, int n) {
  float* out = row + x0;
  for (int i = 0; i < n; ++i) out[i] = cm[i] != -1.0f ? cm[i] : out[i];
}

bool Inside(cv::Size size, int y, int x0, int n) {
  return y >= 0 && y < size.height && x0 >= 0 && n >= 0 && x0 + n <= size.width;
}

}  // namespace

void SweepResult::PaintDepth(int y, int x0, const float* cm, int n) {
  if (!Inside(size, y, x0, n)) return;
  if (!dense_.empty()) {
    PaintRow(dense_.ptr<float>(y), x0, cm, n);
    return;
  }
  runs_.push_back({y, x0, x0 + n, values_.size()});
  values_.insert(values_.end(), cm, cm + n);
  if (values_.size() > static_cast<size_t>(size.area())) {
    dense_ = DepthMapCm();
    runs_ = std::vector<DepthRun>();
    values_ = std::vector<float>();
  }
}

cv::Mat SweepResult::DepthMapCm() const {
  cv::Mat map = dense_.empty() ? cv::Mat::zeros(size, CV_32F) : dense_.clone();
  for (const DepthRun& run : runs_) {
    PaintRow(map.ptr<float>(run.y), run.x0, values_.data() + run.first, run.x1 - run.x0);
  }
  return map;
}

// Results that their last holder let go of, for the next sweeps: a sweep's
// vectors are megabytes, and fresh memory costs a page fault per 4 KB.
struct SweepRecorder::Pool {
  static constexpr size_t kKept = 2;
  std::mutex mutex;
  std::vector<std::unique_ptr<SweepResult>> results;
};

SweepRecorder::SweepRecorder() : pool_(std::make_shared<Pool>()) {}

std::shared_ptr<SweepResult> SweepRecorder::Take() {
  std::unique_ptr<SweepResult> result;
  {
    std::lock_guard<std::mutex> lock(pool_->mutex);
    if (!pool_->results.empty()) {
      result = std::move(pool_->results.back());
      pool_->results.pop_back();
    }
  }
  if (result) {
    // Empty, keeping what its vectors and images hold room for.
    result->points.clear();
    result->runs_.clear();
    result->values_.clear();
    result->dense_.release();
    result->intrinsicsNote.clear();
    result->modelNote.clear();
  } else {
    result = std::make_unique<SweepResult>();
  }
  // Whichever thread lets go of it last hands it back.
  return std::shared_ptr<SweepResult>(result.release(), [pool = pool_](SweepResult* done) {
    std::unique_ptr<SweepResult> owned(done);
    std::lock_guard<std::mutex> lock(pool->mutex);
    if (pool->results.size() < Pool::kKept) pool->results.push_back(std::move(owned));
  });
}

void SweepRecorder::UseIntrinsics(const CameraIntrinsics& intrinsics) {
  intrinsics_ = intrinsics;
  lensStale_ = true;
}

void SweepRecorder::BuildLensColumns(cv::Size size) {
  lensStale_ = false;
  lensColumns_.release();
  const bool distorting = std::any_of(intrinsics_.distortion.begin(), intrinsics_.distortion.end(),
                                      [](double c) { return c != 0; });
  if (!distorting || size.width <= 0 || size.height <= 0) return;
  std::vector<cv::Point2f> uv;
  uv.reserve(static_cast<size_t>(size.area()));
  for (int v = 0; v < size.height; ++v) {
    for (int u = 0; u < size.width; ++u) uv.emplace_back(static_cast<float>(u), static_cast<float>(v));
  }
  std::vector<cv::Point2d> xy;
  intrinsics_.Normalise(uv, xy);
  double lo = xy[0].x;
  double hi = xy[0].x;
  for (const cv::Point2d& p : xy) {
    lo = std::min(lo, p.x);
    hi = std::max(hi, p.x);
  }
  // The mean column of the line of each normalised x over the rows a
  // calibration sample's centroid averages over, as the fitted model takes
  // its samples (SheetColumns).
  const SheetColumns sheet = SheetColumnsOf(intrinsics_, size, lo, hi);
  if (sheet.Empty()) return;
  cv::Mat map(size, CV_32F);
  for (int v = 0; v < size.height; ++v) {
    float* out = map.ptr<float>(v);
    for (int u = 0; u < size.width; ++u) {
      out[u] = static_cast<float>(sheet.Column(xy[static_cast<size_t>(v) * size.width + u].x));
    }
  }
  lensColumns_ = map;
}

double SweepRecorder::LensColumn(double u, int v) const {
  if (lensColumns_.cols < 2 || v < 0 || v >= lensColumns_.rows || !(u >= 0) ||
      u > lensColumns_.cols - 1) {
    return u;
  }
  const float* row = lensColumns_.ptr<float>(v);
  const int k = std::min(static_cast<int>(u), lensColumns_.cols - 2);
  const double t = u - k;
  return row[k] + t * (row[k + 1] - row[k]);
}

void SweepRecorder::Begin(cv::Size size) {
  if (lensStale_ || (!lensColumns_.empty() && lensColumns_.size() != size)) BuildLensColumns(size);
  const bool fresh = building_ && building_->points.empty() && building_->runs_.empty() &&
                     building_->dense_.empty();
  if (!fresh) building_ = Take();
  building_->size = size;
}

void SweepRecorder::AddStep(const StripeMeasurement& step, const cv::Mat& noLaser, int laserPos,
                            CentreDistance& distance) {
  laserPos_ = laserPos;
  noLaser_ = noLaser.depth() == CV_8U && !noLaser.empty() ? &noLaser : nullptr;
  distance_ = &distance;
  for (const StripeRow& row : step.rows) AddRow(row);
  noLaser_ = nullptr;
  distance_ = nullptr;
}

void SweepRecorder::AddStep(const StripeMeasurement& step, const cv::Mat& noLaser, int laserPos,
                            const CalMap& table) {
  tableDistance_.Begin(table, laserPos, step.size.width);
  AddStep(step, noLaser, laserPos, tableDistance_);
}

double SweepRecorder::RunCentre(const StripeRow& row, int a, int b, double& light) {
  // The mean column of the difference above an eighth of its peak, over the
  // run and a margin. Subtracting a share of the peak keeps a symmetric
  // profile symmetric and leaves out the noise; the larger the share, the
  // more the few pixels left pull the centre toward the half column nearest
  // it (a quarter: up to 0.03 px on the rig's stripe, 0.06 cm at 140 cm; an
  // eighth: 0.015 px).
  const int c0 = std::max(row.diffLo, a - kCentreMargin);
  const int c1 = std::min(row.diffHi, b + kCentreMargin);
  int peak = 0;
  for (int c = c0; c < c1; ++c) peak = std::max(peak, static_cast<int>(row.diff[c - row.diffLo]));
  const int base = peak / 8;
  int64_t weight = 0;
  int64_t moment = 0;
  // In chunks whose sums fit 32 bits (a thin stripe's run is one).
  constexpr int kChunk = 1024;
  for (int start = c0; start < c1; start += kChunk) {
    const int end = std::min(c1, start + kChunk);
    int32_t chunkWeight = 0;
    int32_t chunkMoment = 0;
    const uint8_t* d = row.diff + (start - row.diffLo);
    const int n = end - start;
    for (int i = 0; i < n; ++i) {
      const int32_t w = std::max(static_cast<int32_t>(d[i]) - base, 0);
      chunkWeight += w;
      chunkMoment += w * i;
    }
    weight += chunkWeight;
    moment += chunkMoment + static_cast<int64_t>(start) * chunkWeight;
  }
  light = static_cast<double>(weight);
  return weight > 0 ? static_cast<double>(moment) / static_cast<double>(weight) : 0.0;
}

void SweepRecorder::AddRow(const StripeRow& row) {
  const int width = row.width;
  const int y = row.y;
  if (!building_ || noLaser_ == nullptr || distance_ == nullptr || width != building_->size.width ||
      y >= building_->size.height || y >= noLaser_->rows || width > noLaser_->cols) {
    return;
  }
  const uint8_t* mask = row.mask;
  // Every stripe pixel of a run takes the depth of the run's centre by the
  // points' model: the row's point is the centre of its brightest run, so
  // the depth map holds the point's depth at the point's run.
  const auto paint = [&](int a, int b, double centre, double light) {
    const double cm = light > 0 ? distance_->Distance(LensColumn(centre, y), y) : -1.0;
    runDepth_.assign(static_cast<size_t>(b - a), cm > 0 ? static_cast<float>(cm) : -1.0f);
    building_->PaintDepth(y, a, runDepth_.data(), b - a);
    return cm;
  };
  double bestLight = 0;
  double bestCentre = 0;
  double distance = -1;
  // Most rows hold one run, which the count and the sum of columns give.
  const int64_t n = row.count;
  const int64_t firstTimesN = row.sumX - n * (n - 1) / 2;
  const int64_t a = n > 0 ? firstTimesN / n : -1;
  bool oneRun = n > 0 && firstTimesN % n == 0 && a >= row.lo && a + n <= row.hi;
  for (int64_t x = a; oneRun && x < a + n; ++x) oneRun = mask[x] != 0;
  if (oneRun) {
    bestCentre = RunCentre(row, static_cast<int>(a), static_cast<int>(a + n), bestLight);
    distance = paint(static_cast<int>(a), static_cast<int>(a + n), bestCentre, bestLight);
  } else {
    // The run with the most light gives the row's point and paints its
    // centre's depth; every other run (spill, noise) paints the depth of
    // its middle by the same model.
    rowRuns_.clear();
    int64_t mostLight = 0;
    size_t best = 0;
    for (int x = row.lo; x < row.hi;) {
      if (mask[x] == 0) {
        ++x;
        continue;
      }
      const int start = x;
      int64_t light = 0;
      for (; x < row.hi && mask[x] != 0; ++x) light += row.diff[x - row.diffLo];
      if (light > mostLight) {
        mostLight = light;
        best = rowRuns_.size();
      }
      rowRuns_.push_back({start, x});
    }
    for (size_t i = 0; i < rowRuns_.size(); ++i) {
      const auto [start, end] = rowRuns_[i];
      if (i == best && mostLight > 0) {
        bestCentre = RunCentre(row, start, end, bestLight);
        distance = paint(start, end, bestCentre, bestLight);
      } else {
        paint(start, end, (start + end - 1) / 2.0, 1.0);
      }
    }
  }
  if (bestLight <= 0 || !(distance > 0)) return;

  RowPoint point;
  point.u = static_cast<float>(bestCentre);
  point.v = y;
  point.laserPos = laserPos_;
  point.distance = static_cast<float>(distance);
  const int cn = noLaser_->channels();
  const uint8_t* no = noLaser_->ptr<uint8_t>(y) +
                      std::clamp(static_cast<int>(std::lround(bestCentre)), 0, width - 1) * cn;
  point.colour = cn >= 3 ? cv::Vec3b(no[0], no[1], no[2]) : cv::Vec3b(no[0], no[0], no[0]);
  building_->points.push_back(point);
}

std::shared_ptr<const SweepResult> SweepRecorder::Finish(const cv::Mat& grey,
                                                         const CameraIntrinsics& intrinsics,
                                                         int sweepNumber,
                                                         const std::string& calibrationPath,
                                                         const std::string& intrinsicsNote,
                                                         const std::string& modelNote) {
  if (!building_) Begin(grey.size());
  std::shared_ptr<SweepResult> result = std::move(building_);
  Begin(result->size);
  result->sweepNumber = sweepNumber;
  result->time = std::chrono::system_clock::now();
  result->calibrationPath = calibrationPath;
  result->intrinsics = intrinsics;
  result->intrinsicsNote = intrinsicsNote;
  result->modelNote = modelNote;
  grey.copyTo(result->grey);

  uv_.clear();
  for (const RowPoint& p : result->points) uv_.emplace_back(p.u, static_cast<float>(p.v));
  intrinsics.Normalise(uv_, normalised_);
  for (size_t i = 0; i < result->points.size(); ++i) {
    RowPoint& p = result->points[i];
    const double z = p.distance / 100.0;  // cm to m
    p.xyz = cv::Point3f(static_cast<float>(normalised_[i].x * z),
                        static_cast<float>(normalised_[i].y * z), static_cast<float>(z));
  }
  return result;
}
