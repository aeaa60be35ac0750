#ifndef RANVELT_POINTS_CAMERAINTRINSICS_H
#define RANVELT_POINTS_CAMERAINTRINSICS_H

// The camera's focal lengths, principal point and lens distortion, which turn
// an image point and its depth into a 3D point in the camera frame (x right,
// y down, z forward, as OpenCV has it).

#include <string>
#include <vector>

#include <opencv2/core.hpp>

struct CameraIntrinsics {
  double fx = 0;  ///< focal length along x, px
  double fy = 0;  ///< focal length along y, px
  double cx = 0;  ///< principal point, column, px
  double cy = 0;  ///< principal point, row, px
  // OpenCV's distortion coefficients (k1 k2 p1 p2 [k3 [k4 k5 k6 [s1..s4 [tx ty]]]]);
  // empty for none.
  std::vector<double> distortion;
  // Where they came from, for the saved scan's description.
  std::string source;

  cv::Matx33d CameraMatrix() const { return {fx, 0, cx, 0, fy, cy, 0, 0, 1}; }
  // The image points `uv` (px) undistorted into normalised coordinates
  // ((u - cx) / fx, (v - cy) / fy when there is no distortion).
  std::vector<cv::Point2d> Normalise(const std::vector<cv::Point2f>& uv) const;
  void Normalise(const std::vector<cv::Point2f>& uv, std::vector<cv::Point2d>& out) const;
};

// A 60 degree horizontal field of view for frames `width` px wide, square
// pixels, the principal point at the image centre, no distortion.
CameraIntrinsics DefaultIntrinsics(int width, int height);

// What reading a camera file gave.
enum class IntrinsicsFile {
  Loaded,   ///< `out` holds the file's intrinsics
  Missing,  ///< there is no such file
  Invalid,  ///< it does not parse or holds nonsense; `problem` says why
};

// Reads `path` in the format of OpenCV's camera calibration (the 3 x 3
// `camera_matrix` and, optionally, `distortion_coefficients` with 4, 5, 8,
// 12 or 14 elements), through cv::FileStorage. A matrix of another size, a
// focal length that is not positive, or a value that is not finite is
// nonsense.
IntrinsicsFile LoadCameraIntrinsics(const std::string& path, CameraIntrinsics& out,
                                    std::string& problem);

#endif
