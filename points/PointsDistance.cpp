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

SheetColumns SheetColumnsOf(const CameraIntrinsics& intrinsics, cv::Size size, double lo, double hi) {
  SheetColumns sheet;
  const bool distorting = std::any_of(intrinsics.distortion.begin(), intrinsics.distortion.end(),
                                      [](double c) { return c != 0; });
  if (!distorting || size.width <= 0 || size.height <= 0 || !std::isfinite(lo) ||
      !std::isfinite(hi) || !(hi > lo)) {
    return sheet;
  }
  // The rows a calibration sample's centroid averages over: every fourth
  // row's normalised y at the principal point's column.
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
  try {
    cv::projectPoints(rays, cv::Vec3d(), cv::Vec3d(), intrinsics.CameraMatrix(),
                      intrinsics.distortion, image);
  } catch (const cv::Exception&) {
    return sheet;  // coefficients the reader let through do not fail: none
  }
  const size_t rows = rowsXy.size();
  std::vector<double> columns(static_cast<size_t>(samples), 0.0);
  std::vector<double> spans(columns.size(), 0.0);
  for (size_t g = 0; g < columns.size(); ++g) {
    double sum = 0;
    double least = image[g * rows].x;
    double most = least;
    for (size_t r = 0; r < rows; ++r) {
      const double u = image[g * rows + r].x;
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
    // A calibration sample is the centroid of the whole stripe, truncated.
    // A straight stripe's centroid is the whole column nearest its centre
    // but near a half column (kSampleStep); one that the lens bends over a
    // column or more averages its rows' and lies anywhere in the truncated
    // column. The interval is taken back to the pinhole's columns.
    constexpr double kStraight = kSampleStep - 0.5;
    for (FitSample& s : samples) {
      const double recorded = s.hi - kSampleStep;
      const double bend = std::clamp(2 * (sheet_.Span(sheet_.NormalisedX(recorded + 0.5)) - 0.25), 0.0, 1.0);
      // The middle of the centre's interval past the truncated column: 0.2
      // of a column for a straight stripe, the middle for a bent one.
      const double offset = kStraight + (0.5 - kStraight) * (std::isfinite(bend) ? bend : 1.0);
      s.lo = cx_ + fx_ * sheet_.NormalisedX(recorded + offset - 0.5);
      s.hi = cx_ + fx_ * sheet_.NormalisedX(recorded + offset + 0.5);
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
