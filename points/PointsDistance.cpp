#include "PointsDistance.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <opencv2/calib3d.hpp>

double SheetColumns::Column(double x) const {
  if (Empty() || !std::isfinite(x)) return NAN;
  const double at = (x - lo) / dx;
  const int last = static_cast<int>(columns.size()) - 2;
  const int g = std::clamp(static_cast<int>(std::floor(at)), 0, last);
  const double t = at - g;
  return columns[static_cast<size_t>(g)] + t * (columns[static_cast<size_t>(g) + 1] - columns[static_cast<size_t>(g)]);
}

double SheetColumns::Span(double x) const {
  if (Empty() || !std::isfinite(x)) return NAN;
  const int g = std::clamp(static_cast<int>(std::lround((x - lo) / dx)), 0, static_cast<int>(spans.size()) - 1);
  return spans[static_cast<size_t>(g)];
}

double SheetColumns::NormalisedX(double column) const {
  if (Empty() || !(column >= columns.front() && column <= columns.back())) return NAN;
  const auto above = std::upper_bound(columns.begin(), columns.end(), column);
  const size_t g = std::min(static_cast<size_t>(above - columns.begin()), columns.size() - 1) - 1;
  const double span = columns[g + 1] - columns[g];
  const double t = span > 0 ? (column - columns[g]) / span : 0;
  return lo + (static_cast<double>(g) + t) * dx;
}

namespace {

// The stripe mask's half-width about the stripe's centre over the rows, as
// kSampleStep has it: from 3 - kSampleStep (the narrowest rows, whose runs
// are 4 columns when the centre is near a half column) to this much more
// (the rig's stripe: 2.3 to 2.45 px, every run 5 columns elsewhere).
constexpr double kNarrowestHalfWidth = 3 - kSampleStep;
constexpr double kHalfWidthSpread = 0.15;

}  // namespace

double SheetColumns::SampleCentroid(double x) const {
  const size_t rows = Rows();
  if (Empty() || rows == 0 || !std::isfinite(x)) return NAN;
  const double at = (x - lo) / dx;
  const int last = static_cast<int>(columns.size()) - 2;
  const int g = std::clamp(static_cast<int>(std::floor(at)), 0, last);
  const double t = at - g;
  const float* here = rowColumns.data() + static_cast<size_t>(g) * rows;
  const float* next = here + rows;
  double pixels = 0;
  double moment = 0;
  for (size_t r = 0; r < rows; ++r) {
    const double centre = here[r] + t * (next[r] - here[r]);
    // The rows' widths spread evenly, in an order that does not follow the
    // rows (the lens bends the top and bottom rows most).
    const double share = std::fmod(static_cast<double>(r) * 0.6180339887498949, 1.0);
    const double w = kNarrowestHalfWidth + kHalfWidthSpread * share;
    const double first = std::ceil(centre - w);
    const double lastColumn = std::floor(centre + w);
    const double n = lastColumn - first + 1;
    pixels += n;
    moment += n * (first + lastColumn) / 2;
  }
  return pixels > 0 ? moment / pixels : NAN;
}

bool SheetColumns::SampleRange(int column, double& xLo, double& xHi) const {
  if (Empty()) return false;
  // The x at which the centroid reaches `edge`, between the lines whose
  // mean columns are a column and a half either side (a run's middle is
  // within half a column of its centre), or the grid's ends.
  const double first = lo;
  const double lastX = lo + dx * static_cast<double>(columns.size() - 1);
  const auto reach = [&](double edge, double& x) {
    double a = NormalisedX(edge - 1.5);
    double b = NormalisedX(edge + 1.5);
    if (!std::isfinite(a)) a = first;
    if (!std::isfinite(b)) b = lastX;
    if (!(SampleCentroid(a) < edge) || !(SampleCentroid(b) >= edge)) return false;
    for (int i = 0; i < 40; ++i) {
      const double m = (a + b) / 2;
      (SampleCentroid(m) < edge ? a : b) = m;
    }
    x = b;
    return true;
  };
  return reach(column, xLo) && reach(column + 1.0, xHi) && xHi > xLo;
}

SheetColumns SheetColumnsOf(const CameraIntrinsics& intrinsics, cv::Size size, double lo, double hi) {
  SheetColumns sheet;
  const bool distorting = std::any_of(intrinsics.distortion.begin(), intrinsics.distortion.end(),
                                      [](double c) { return c != 0; });
  if (!distorting || size.width <= 0 || size.height <= 0 || !std::isfinite(lo) ||
      !std::isfinite(hi) || !(hi > lo)) {
    return sheet;
  }
  // The rows a calibration sample's centroid averages over: every fourth.
  // The line of normalised x crosses image row v where the lens images
  // (x, y) at v: y is found for each x on its own (away from the principal
  // point's column a barrel lens images a y nearer the middle row, so the
  // y of the principal point's column would leave the line's ends out).
  constexpr int kRowStep = 4;
  std::vector<cv::Point2f> uv;
  for (int v = 0; v < size.height; v += kRowStep) {
    uv.emplace_back(static_cast<float>(intrinsics.cx), static_cast<float>(v));
  }
  std::vector<cv::Point2d> rowsXy;
  intrinsics.Normalise(uv, rowsXy);
  const int samples = 2 * size.width + 1;
  const double dx = (hi - lo) / (samples - 1);
  std::vector<cv::Point3d> rays;
  rays.reserve(static_cast<size_t>(samples) * rowsXy.size());
  for (int g = 0; g < samples; ++g) {
    for (const cv::Point2d& row : rowsXy) rays.emplace_back(lo + g * dx, row.y, 1.0);
  }
  std::vector<cv::Point2d> image;
  constexpr int kRowSteps = 3;  // each takes the image row about ten times nearer
  for (int step = 0; step <= kRowSteps; ++step) {
    try {
      cv::projectPoints(rays, cv::Vec3d(), cv::Vec3d(), intrinsics.CameraMatrix(),
                        intrinsics.distortion, image);
    } catch (const cv::Exception&) {
      return sheet;  // coefficients the reader let through do not fail: none
    }
    if (step == kRowSteps) break;
    for (size_t i = 0; i < rays.size(); ++i) {
      const double want = static_cast<double>(uv[i % uv.size()].y);
      rays[i].y += (want - image[i].y) / intrinsics.fy;
    }
  }
  const size_t rows = rowsXy.size();
  std::vector<double> columns(static_cast<size_t>(samples), 0.0);
  std::vector<double> spans(columns.size(), 0.0);
  std::vector<float> rowColumns(image.size());
  for (size_t g = 0; g < columns.size(); ++g) {
    double sum = 0;
    double least = image[g * rows].x;
    double most = least;
    for (size_t r = 0; r < rows; ++r) {
      const double u = image[g * rows + r].x;
      rowColumns[g * rows + r] = static_cast<float>(u);
      sum += u;
      least = std::min(least, u);
      most = std::max(most, u);
    }
    columns[g] = sum / static_cast<double>(rows);
    spans[g] = most - least;
    if (!std::isfinite(columns[g]) || (g > 0 && !(columns[g] > columns[g - 1]))) return sheet;
  }
  sheet.lo = lo;
  sheet.dx = dx;
  sheet.columns = std::move(columns);
  sheet.spans = std::move(spans);
  sheet.rowColumns = std::move(rowColumns);
  return sheet;
}

void PointsDistance::Prepare(const CalMap& table, const CameraIntrinsics& intrinsics, cv::Size size) {
  table_ = &table;
  cx_ = intrinsics.cx;
  fx_ = intrinsics.fx;
  // The normalised x the image spans: its border's, undistorted.
  std::vector<cv::Point2f> border;
  for (int v = 0; v < size.height; ++v) {
    border.emplace_back(0.0f, static_cast<float>(v));
    border.emplace_back(static_cast<float>(size.width - 1), static_cast<float>(v));
  }
  for (int u = 0; u < size.width; ++u) {
    border.emplace_back(static_cast<float>(u), 0.0f);
    border.emplace_back(static_cast<float>(u), static_cast<float>(size.height - 1));
  }
  double lo = NAN;
  double hi = NAN;
  if (!border.empty()) {
    std::vector<cv::Point2d> xy;
    intrinsics.Normalise(border, xy);
    lo = hi = xy.front().x;
    for (const cv::Point2d& p : xy) {
      lo = std::min(lo, p.x);
      hi = std::max(hi, p.x);
    }
  }
  sheet_ = SheetColumnsOf(intrinsics, size, lo, hi);
  std::vector<FitSample> samples = FitSamplesOfTable(table);
  if (!sheet_.Empty()) {
    // A calibration sample is the centroid of the whole stripe's mask,
    // truncated: the lines whose centroid the finder would truncate to the
    // sample's column, taken back to the pinhole's columns.
    for (FitSample& s : samples) {
      double xLo = NAN;
      double xHi = NAN;
      const bool in = sheet_.SampleRange(static_cast<int>(std::lround(s.hi - kSampleStep)), xLo, xHi);
      s.lo = in ? cx_ + fx_ * xLo : NAN;
      s.hi = in ? cx_ + fx_ * xHi : NAN;
    }
    samples.erase(std::remove_if(samples.begin(), samples.end(),
                                 [](const FitSample& s) { return !(std::isfinite(s.lo) && std::isfinite(s.hi) && s.hi > s.lo); }),
                  samples.end());
  }
  fit_ = FitTable(samples, FitCamera{cx_, fx_});
  at_ = FittedPosition();
}

std::string PointsDistance::LogLine() const {
  char text[512];
  switch (fit_.status) {
    case TableFit::Status::Fitted: {
      std::string left;
      if (fit_.droppedCm > 0) {
        left += "; the sweep typed as " + std::to_string(fit_.droppedCm) +
                " cm is left out (its points fit another distance)";
      }
      if (fit_.strays > 0) left += "; " + std::to_string(fit_.strays) + " stray points are left out";
      std::snprintf(text, sizeof text,
                    "\nThe 3D points use a model fitted to the whole calibration table (%zu of its %zu "
                    "points, focal length x baseline %.1f px cm): they lie within %.2f px of it, as "
                    "truncation to whole columns allows (0.5)%s.",
                    fit_.used, fit_.samples, fit_.slope, fit_.excess * 0.5, left.c_str());
      return text;
    }
    case TableFit::Status::TooFew:
      return "\nThe calibration table " + fit_.problem +
             ", too few for a fitted model: the 3D points use its own inverse-distance lookup.";
    case TableFit::Status::TooMany:
      return "\nThe calibration table " + fit_.problem + ": the 3D points use its own inverse-distance lookup.";
    case TableFit::Status::NotOneRig:
      break;
  }
  return "\nThe calibration table does not fit one rig (it " + fit_.problem +
         "): the 3D points use its own inverse-distance lookup.";
}

void PointsDistance::Begin(int laserPos, int width) {
  if (UsesFit()) {
    at_ = fit_.At(laserPos);
    return;
  }
  const ArrayOfPoints* column = nullptr;
  if (table_ != nullptr) {
    const auto found = table_->find(laserPos);
    if (found != table_->end()) column = found->second.get();
  }
  fallback_.Begin(column, width);
}

double PointsDistance::Distance(double u, int /*v*/) {
  if (!UsesFit()) return fallback_.Distance(u);
  if (sheet_.Empty()) return at_.Distance(u);
  return at_.Distance(cx_ + fx_ * sheet_.NormalisedX(u));
}
