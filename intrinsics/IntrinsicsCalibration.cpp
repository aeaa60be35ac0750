/*
 * Collects checkerboard views that differ enough from one another, computes a camera's intrinsics
 * from them and writes the result as YAML. Add() reduces a candidate's corners to a Placement and
 * compares it with those of the views kept, while the coverage methods sort the same corners into
 * grid cells. ComputeIntrinsics() reads the kept views and sets `ok` only as its last step; until
 * then a failure is told in `problem`. SaveCameraFile() refuses a result without `ok`. The image
 * size must be set before views are added, since likeness, coverage and calibration are all
 * measured against it.
 */
#include "IntrinsicsCalibration.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "FileSet.h"

namespace {

constexpr int kGridColumns = 8;
constexpr int kGridRows = 6;

// Where a board stands in a view and how it is turned, from its four
// outer corners, in terms of the picture (so that the two orders in which a
// detector may give the corners describe the same view).
struct Placement {
  cv::Point2d centre;  ///< px
  double size = 0;     ///< square root of the outline's area, px
  double rowsRatio = 1;     ///< upper row's length / lower row's
  double columnsRatio = 1;  ///< left column's length / right column's
  double angle = 0;    ///< direction of the rows, degrees, 0..180
};

// Needs one corner for each place of `pattern`, row by row: q0 and q1 end the first row, q2 and q3
// the last. TooLike() checks the count before it calls this.
Placement Place(const std::vector<cv::Point2f>& corners, cv::Size pattern) {
  const cv::Point2d q0 = corners[0];
  const cv::Point2d q1 = corners[static_cast<size_t>(pattern.width - 1)];
  const cv::Point2d q2 = corners[static_cast<size_t>(pattern.width * (pattern.height - 1))];
  const cv::Point2d q3 = corners.back();
  Placement p;
  p.centre = (q0 + q1 + q2 + q3) / 4;
  // The corners go round the outline, q3 before q2; in row order the outline would cross itself
  // and its area come out wrong.
  const std::vector<cv::Point2f> outline{q0, q1, q3, q2};
  p.size = std::sqrt(std::abs(cv::contourArea(outline)));
  const double first = cv::norm(q1 - q0);
  const double last = cv::norm(q3 - q2);
  // The upper row is chosen by its height in the picture. If the corners come in reverse, `first`
  // and `last` swap, but so does the comparison, and the ratio stays the same.
  p.rowsRatio = (q0.y + q1.y <= q2.y + q3.y) ? first / last : last / first;
  const double left = cv::norm(q2 - q0);
  const double right = cv::norm(q3 - q1);
  p.columnsRatio = (q0.x + q2.x <= q1.x + q3.x) ? left / right : right / left;
  // Folds opposite directions together: -170 degrees becomes 190 and then 10, the same as a row
  // running at 10 degrees.
  p.angle = std::fmod(std::atan2(q1.y - q0.y, q1.x - q0.x) * 180.0 / M_PI + 360.0, 180.0);
  return p;
}

// All limits must be met at once. For 640 x 480 the diagonal is 800 px, so centres must be less
// than 32 px apart. Logarithms make the size and ratio tests the same whichever view comes first:
// sizes 100 and 108 differ by 0.077 and are alike, 100 and 109 by 0.086 and are not.
bool Alike(const Placement& a, const Placement& b, double diagonal) {
  constexpr double kShare = 0.04;
  constexpr double kSize = 0.08;
  constexpr double kTurn = 0.05;
  constexpr double kAngleDeg = 8;
  const double angle = std::abs(a.angle - b.angle);
  const double rows = std::log(a.rowsRatio / b.rowsRatio);
  const double columns = std::log(a.columnsRatio / b.columnsRatio);
  // Row directions wrap at 180 degrees: 179 and 2 differ by 177, taken here as 3.
  return cv::norm(a.centre - b.centre) < kShare * diagonal && std::abs(std::log(a.size / b.size)) < kSize &&
         std::hypot(rows, columns) < kTurn && std::min(angle, 180 - angle) < kAngleDeg;
}

// The grid cell of `p` in a picture of `size`, or -1 outside it.
int Cell(const cv::Point2f& p, cv::Size size) {
  if (p.x < 0 || p.y < 0 || p.x >= size.width || p.y >= size.height) return -1;
  // In a 640 x 480 picture the point (330, 100) falls in column 4 and row 1, cell 12. The min
  // keeps a point at the far edge in the last cell should the product round up.
  const int c = std::min(kGridColumns - 1, static_cast<int>(p.x * kGridColumns / size.width));
  const int r = std::min(kGridRows - 1, static_cast<int>(p.y * kGridRows / size.height));
  return r * kGridColumns + c;
}

}  // namespace

// `pattern_` keeps its old value, which does no harm: Add() replaces it with the first new view.
void CalibrationViews::Reset(cv::Size imageSize) {
  imageSize_ = imageSize;
  views_.clear();
}

// -1 also stands for corners that cannot be compared, so it does not by itself mean that the view
// may be kept; Add() makes those checks first.
int CalibrationViews::TooLike(const std::vector<cv::Point2f>& corners, cv::Size pattern) const {
  if (pattern != pattern_ || corners.size() != static_cast<size_t>(pattern.area())) return -1;
  const Placement view = Place(corners, pattern);
  const double diagonal = std::hypot(imageSize_.width, imageSize_.height);
  for (size_t i = 0; i < views_.size(); ++i) {
    if (Alike(view, Place(views_[i], pattern), diagonal)) return static_cast<int>(i);
  }
  return -1;
}

bool CalibrationViews::Add(const std::vector<cv::Point2f>& corners, cv::Size pattern, std::string& whyNot) {
  whyNot.clear();
  if (corners.empty()) {
    whyNot = "No board in view.";
    return false;
  }
  if (pattern.width < 2 || pattern.height < 2 || corners.size() != static_cast<size_t>(pattern.area())) {
    whyNot = "The view does not hold the corners of the board set.";
    return false;
  }
  if (!views_.empty() && pattern != pattern_) {
    whyNot = "The views kept are of a board of " + std::to_string(pattern_.width) + " x " +
             std::to_string(pattern_.height) + " inner corners: clear them first.";
    return false;
  }
  // The first view sets the board for those that follow and replaces what views since removed had
  // set. With nothing to compare it with, it is kept.
  if (views_.empty()) pattern_ = pattern;
  const int alike = TooLike(corners, pattern);
  if (alike >= 0) {
    whyNot = "Too like view " + std::to_string(alike + 1) + ": move or turn the board.";
    return false;
  }
  views_.push_back(corners);
  return true;
}

bool CalibrationViews::Remove(int index) {
  if (index < 0 || index >= Count()) return false;
  views_.erase(views_.begin() + index);
  return true;
}

// A cell counts once however many corners fall in it: 12 of the 48 cells hit give 0.25.
double CalibrationViews::Coverage() const {
  std::vector<bool> covered(kGridColumns * kGridRows, false);
  for (const auto& view : views_) {
    for (const cv::Point2f& p : view) {
      const int cell = Cell(p, imageSize_);
      if (cell >= 0) covered[static_cast<size_t>(cell)] = true;
    }
  }
  return static_cast<double>(std::count(covered.begin(), covered.end(), true)) / covered.size();
}

cv::Mat CalibrationViews::CoveragePicture(cv::Size size) const {
  cv::Mat picture(size, CV_8UC3, cv::Scalar(40, 40, 40));
  // A side of 0 in the image size would make the scales below divide by zero; the plain background
  // is returned instead.
  if (size.width <= 0 || size.height <= 0 || imageSize_.width <= 0 || imageSize_.height <= 0) return picture;
  const double sx = static_cast<double>(size.width) / imageSize_.width;
  const double sy = static_cast<double>(size.height) / imageSize_.height;
  std::vector<int> hits(kGridColumns * kGridRows, 0);
  for (const auto& view : views_) {
    for (const cv::Point2f& p : view) {
      const int cell = Cell(p, imageSize_);
      if (cell >= 0) ++hits[static_cast<size_t>(cell)];
    }
  }
  for (int r = 0; r < kGridRows; ++r) {
    for (int c = 0; c < kGridColumns; ++c) {
      // Each width is the difference of two rounded edges, so cells meet without gaps: 100 px
      // across gives edges at 0, 12, 25, 37 and so on, with widths of 12 or 13.
      const cv::Rect cell(c * size.width / kGridColumns, r * size.height / kGridRows,
                          (c + 1) * size.width / kGridColumns - c * size.width / kGridColumns,
                          (r + 1) * size.height / kGridRows - r * size.height / kGridRows);
      if (hits[static_cast<size_t>(r * kGridColumns + c)] > 0) {
        cv::rectangle(picture, cell, cv::Scalar(60, 110, 60), cv::FILLED);
      }
      cv::rectangle(picture, cell, cv::Scalar(80, 80, 80), 1);
    }
  }
  // Drawn after the grid so that the filled cells do not hide the boards.
  for (const auto& view : views_) {
    std::vector<cv::Point> scaled;
    for (const cv::Point2f& p : view) {
      scaled.emplace_back(static_cast<int>(std::lround(p.x * sx)), static_cast<int>(std::lround(p.y * sy)));
    }
    for (const cv::Point& p : scaled) cv::circle(picture, p, 1, cv::Scalar(0, 220, 255), cv::FILLED);
    std::vector<cv::Point> hull;
    cv::convexHull(scaled, hull);
    cv::polylines(picture, hull, true, cv::Scalar(255, 200, 80), 1, cv::LINE_AA);
  }
  return picture;
}

std::vector<int> IntrinsicsResult::FarWorseViews() const {
  std::vector<int> worse;
  // With two views the value taken as median below would be the larger error, which nothing can
  // exceed twice over.
  if (viewErrors.size() < 3) return worse;
  // Sorted in a copy, because positions in `viewErrors` are the view indexes returned. For an even
  // count the upper middle value is taken, the fourth smallest of six.
  std::vector<double> sorted = viewErrors;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
  const double median = sorted[sorted.size() / 2];
  for (size_t i = 0; i < viewErrors.size(); ++i) {
    // Both limits are needed: with a median of 0.1 px an error of 0.4 is four times as large but
    // still small enough to pass.
    if (viewErrors[i] > 2 * median && viewErrors[i] > 0.5) worse.push_back(static_cast<int>(i));
  }
  std::sort(worse.begin(), worse.end(), [&](int a, int b) {
    return viewErrors[static_cast<size_t>(a)] > viewErrors[static_cast<size_t>(b)];
  });
  return worse;
}

IntrinsicsResult ComputeIntrinsics(const CalibrationViews& views, const BoardSettings& board) {
  IntrinsicsResult result;
  result.imageSize = views.ImageSize();
  result.board = board;
  result.viewCount = views.Count();
  result.problem = BoardProblem(board);
  if (!result.problem.empty()) return result;
  if (views.Count() < kMinCalibrationViews) {
    result.problem = "Compute needs at least " + std::to_string(kMinCalibrationViews) +
                     " views (15 or more are better); " + std::to_string(views.Count()) + " kept.";
    return result;
  }
  const std::vector<cv::Point3f> object = board.ObjectPoints();
  // calibrateCamera needs as many board points as image points in every view.
  for (const auto& view : views.Views()) {
    if (view.size() != object.size()) {
      result.problem = "The views kept are of a board of another size than set: clear them, or set the board they show.";
      return result;
    }
  }
  std::vector<std::vector<cv::Point3f>> objectPoints(views.Views().size(), object);
  cv::Mat cameraMatrix = cv::Mat::eye(3, 3, CV_64F);
  cv::Mat distortion = cv::Mat::zeros(1, 5, CV_64F);
  std::vector<cv::Mat> rvecs;
  std::vector<cv::Mat> tvecs;
  try {
    result.rms = cv::calibrateCamera(objectPoints, views.Views(), views.ImageSize(), cameraMatrix,
                                     distortion, rvecs, tvecs, cv::CALIB_FIX_K3,
                                     cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100,
                                                      DBL_EPSILON));
  } catch (const cv::Exception& e) {
    result.problem = std::string("The calibration failed: ") + e.err;
    return result;
  }
  // Written as "not above 0" so that a NaN focal length is refused too.
  if (!cv::checkRange(cameraMatrix) || !cv::checkRange(distortion) || !std::isfinite(result.rms) ||
      !(cameraMatrix.at<double>(0, 0) > 0) || !(cameraMatrix.at<double>(1, 1) > 0)) {
    result.problem = "The calibration gave no usable result: take views with the board turned in different ways.";
    return result;
  }
  result.cameraMatrix = cv::Matx33d(cameraMatrix);
  result.cameraMatrix(0, 1) = 0;
  for (int i = 0; i < 5; ++i) result.distortion.push_back(distortion.at<double>(i));
  for (size_t i = 0; i < objectPoints.size(); ++i) {
    std::vector<cv::Point2f> projected;
    cv::projectPoints(objectPoints[i], rvecs[i], tvecs[i], cameraMatrix, distortion, projected);
    const double error = cv::norm(views.Views()[i], projected, cv::NORM_L2);
    // Divided by the number of corners, not of coordinates, as in calibrateCamera's own error: 54
    // corners each 0.5 px off give a squared norm of 13.5, and the root of 13.5 / 54 is 0.5.
    result.viewErrors.push_back(std::sqrt(error * error / static_cast<double>(projected.size())));
  }
  double focalLength = 0;
  double aspect = 0;
  cv::Point2d principal;
  // The sensor's size is passed as 0 because only the fields of view are kept, and these follow
  // from the matrix and the image size alone.
  cv::calibrationMatrixValues(cameraMatrix, views.ImageSize(), 0, 0, result.fovX, result.fovY,
                              focalLength, principal, aspect);
  result.ok = true;
  return result;
}

bool SaveCameraFile(const std::string& path, const IntrinsicsResult& result, std::string& whyNot) {
  whyNot.clear();
  if (!result.ok) {
    whyNot = "There is no result to save: press Compute first.";
    return false;
  }
  std::string text;
  try {
    // Composed in memory, so that a failure here leaves the file at `path` untouched; the name
    // ".yml" only selects the format.
    cv::FileStorage fs(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    char when[64] = "";
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (localtime_r(&now, &tm) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    fs << "calibration_time" << when;
    fs << "nframes" << result.viewCount;
    fs << "image_width" << result.imageSize.width;
    fs << "image_height" << result.imageSize.height;
    fs << "board_width" << result.board.across;
    fs << "board_height" << result.board.down;
    fs << "square_size" << result.board.squareMm;
    fs << "flags" << cv::CALIB_FIX_K3;
    fs << "camera_matrix" << cv::Mat(result.cameraMatrix);
    // A vector becomes a 5 x 1 column; reshape turns it into the 1 x 5 row that is written.
    fs << "distortion_coefficients" << cv::Mat(result.distortion).reshape(1, 1);
    fs << "avg_reprojection_error" << result.rms;
    fs << "per_view_reprojection_errors" << cv::Mat(result.viewErrors);
    text = fs.releaseAndGetString();
  } catch (const cv::Exception& e) {
    whyNot = std::string("The file could not be composed: ") + e.err;
    return false;
  }

  // Written whole or not at all, as every file the program replaces.
  std::string error;
  if (ReplaceFiles({path}, {text}, error)) return true;
  const std::string prefix = "Could not write ";
  // Swaps the opening words so that they do not appear twice: "Could not write X: reason" becomes
  // "Cannot write X: reason". An error that begins otherwise is appended whole.
  whyNot = "Cannot write " + (error.compare(0, prefix.size(), prefix) == 0 ? error.substr(prefix.size()) : error);
  return false;
}
