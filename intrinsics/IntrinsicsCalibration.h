#ifndef RANVELT_INTRINSICS_INTRINSICSCALIBRATION_H
#define RANVELT_INTRINSICS_INTRINSICSCALIBRATION_H

// The camera's intrinsics from views of a printed checkerboard: the views
// kept (each the board's inner corners in one frame), how well they cover
// the picture, cv::calibrateCamera over them, and camera.yml written as
// OpenCV's own calibration sample writes it.

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "Checkerboard.h"

// The fewest views Compute accepts; 15 or more give a good result.
constexpr int kMinCalibrationViews = 5;

class CalibrationViews {
 public:
  // Views of frames of `imageSize` px.
  explicit CalibrationViews(cv::Size imageSize = {640, 480}) : imageSize_(imageSize) {}

  cv::Size ImageSize() const { return imageSize_; }
  // Forgets every view, for frames of another size.
  void Reset(cv::Size imageSize);

  // Keeps `corners`, the inner corners of a board of `pattern` (across x
  // down) row by row, as a view, unless it is too like one already kept or
  // is of another board than the views kept. Two views are alike when the
  // board stands at about the same place (centres within 4 % of the
  // picture's diagonal), at about the same size (within 8 %), and is
  // turned about the same way (the logarithms of its opposite edges' length
  // ratios within 0.05 together, and its rows' direction within 8 degrees).
  // False, with the reason, when it is not kept.
  bool Add(const std::vector<cv::Point2f>& corners, cv::Size pattern, std::string& whyNot);
  // The first kept view that `corners` is too like, or -1.
  int TooLike(const std::vector<cv::Point2f>& corners, cv::Size pattern) const;
  // Drops view `index` (0-based); false when there is none.
  bool Remove(int index);
  void Clear() { views_.clear(); }

  int Count() const { return static_cast<int>(views_.size()); }
  const std::vector<std::vector<cv::Point2f>>& Views() const { return views_; }

  // The share of a 8 x 6 grid over the picture whose cells hold a corner of
  // some view, 0..1.
  double Coverage() const;
  // A picture of `size` (CV_8UC3) of where the views' boards lie: each
  // view's outline and corners, the grid's cells filled where covered.
  cv::Mat CoveragePicture(cv::Size size) const;

 private:
  cv::Size imageSize_;
  cv::Size pattern_;
  std::vector<std::vector<cv::Point2f>> views_;
};

struct IntrinsicsResult {
  bool ok = false;
  std::string problem;             ///< why there is no result, when !ok
  cv::Size imageSize;              ///< px
  cv::Matx33d cameraMatrix;        ///< [fx s cx; 0 fy cy; 0 0 1], s = 0
  std::vector<double> distortion;  ///< k1 k2 p1 p2 k3 (k3 held at 0)
  double rms = 0;                  ///< reprojection error over all corners, px
  std::vector<double> viewErrors;  ///< RMS reprojection error of each view, px
  double fovX = 0;                 ///< horizontal field of view, degrees
  double fovY = 0;                 ///< vertical field of view, degrees
  int viewCount = 0;
  BoardSettings board;

  double Fx() const { return cameraMatrix(0, 0); }
  double Fy() const { return cameraMatrix(1, 1); }
  double Cx() const { return cameraMatrix(0, 2); }
  double Cy() const { return cameraMatrix(1, 2); }
  // Views whose error is far worse than the others' (more than twice the
  // median and above 0.5 px), worst first.
  std::vector<int> FarWorseViews() const;
};

// cv::calibrateCamera over `views` of `board`: focal lengths, principal
// point, radial k1 k2 and tangential p1 p2 (k3 held at 0: a webcam's lens
// needs no more, and 15 views do not pin a third radial term down).
IntrinsicsResult ComputeIntrinsics(const CalibrationViews& views, const BoardSettings& board);

// Writes `result` to `path` with cv::FileStorage under OpenCV's sample keys
// (camera_matrix, distortion_coefficients, image_width, image_height,
// avg_reprojection_error, with the board, view count and per-view errors
// beside them). The file is written under a temporary name in the same
// directory and renamed into place once complete, so `path` is either the
// old file or the whole new one. False, with the reason, on failure.
bool SaveCameraFile(const std::string& path, const IntrinsicsResult& result, std::string& whyNot);

#endif
