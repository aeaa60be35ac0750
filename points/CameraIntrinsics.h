#ifndef RANVELT_POINTS_CAMERAINTRINSICS_H
#define RANVELT_POINTS_CAMERAINTRINSICS_H

// The camera's focal lengths, principal point and lens distortion, which turn
// an image point and its depth into a 3D point in the camera frame (x right,
// y down, z forward, as OpenCV has it).

#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

struct CameraIntrinsics {
  double fx = 0;    ///< focal length along x, px
  double fy = 0;    ///< focal length along y, px
  double cx = 0;    ///< principal point, column, px
  double cy = 0;    ///< principal point, row, px
  double skew = 0;  ///< the camera matrix's element (0, 1), px: u = fx x + skew y + cx
  // OpenCV's distortion coefficients (k1 k2 p1 p2 [k3 [k4 k5 k6 [s1..s4 [tx ty]]]]);
  // empty for none.
  std::vector<double> distortion;
  // Where they came from, for the saved scan's description.
  std::string source;

  cv::Matx33d CameraMatrix() const { return {fx, skew, cx, 0, fy, cy, 0, 0, 1}; }
  // The image points `uv` (px) undistorted into normalised coordinates
  // (((u - cx) - skew y) / fx, y = (v - cy) / fy when there is no distortion).
  std::vector<cv::Point2d> Normalise(const std::vector<cv::Point2f>& uv) const;
  void Normalise(const std::vector<cv::Point2f>& uv, std::vector<cv::Point2d>& out) const;
  // The image point (px) of the normalised coordinates `xy`: Normalise undone.
  cv::Point2d Project(cv::Point2d xy) const;
  void Project(const std::vector<cv::Point2d>& xy, std::vector<cv::Point2d>& out) const;
};

// How far a lens model the reader accepts may take any pixel of its image
// from itself on the way to its ray and back, px.
constexpr double kLensRoundTripPx = 0.1;

// A 60 degree horizontal field of view for frames `width` px wide, square
// pixels, the principal point at the image centre, no distortion.
CameraIntrinsics DefaultIntrinsics(int width, int height);

// What reading a camera file gave.
enum class IntrinsicsFile {
  Loaded,   ///< `out` holds the file's intrinsics
  Missing,  ///< there is no such file (a link to nothing is Invalid, and says so)
  Invalid,  ///< it cannot be read, does not parse or holds nonsense; `problem` says why
};

constexpr size_t kMaxIntrinsicsFileBytes = size_t{1} << 20;  ///< 1 MiB

// Reads `path` in the layout of OpenCV's camera calibration (the 3 x 3
// `camera_matrix` and, optionally, `distortion_coefficients` with 4, 5, 8,
// 12 or 14 elements, each a matrix of rows, cols, dt and data; optionally
// `image_width` and `image_height`) for frames of `imageSize` (empty: the
// size the file gives). Before anything is parsed the file must be a
// regular file (a link by its target, judged without blocking) of at most
// 1 MiB. The values must be those of a real camera: finite, focal lengths
// from 0.1 to 100 times the image width, the principal point in the image,
// a skew of at most a tenth of fx, a matrix of a real type, a file made for
// frames of this size, and a lens model judged on the whole image: it turns
// every pixel into a ray and back within kLensRoundTripPx, and along every
// radius from the principal point out to the image's edge it carries the
// image outwards, never folding back (a model that folds gives some pixels
// two rays). That is a dense check, a fraction of a second for 640 x 480
// (points/bench/), so it is made for images of at most 16 Mpx. `problem` is
// a predicate of the file for a log line ("does not parse (line 2, column
// 1: ...)", "... the image point (458, 241) ..."). Never throws.
IntrinsicsFile LoadCameraIntrinsics(const std::string& path, cv::Size imageSize,
                                    CameraIntrinsics& out, std::string& problem);
// The same judged by the image size the file gives.
inline IntrinsicsFile LoadCameraIntrinsics(const std::string& path, CameraIntrinsics& out,
                                           std::string& problem) {
  return LoadCameraIntrinsics(path, cv::Size(), out, problem);
}
// The same on the file's bytes; `out.source` is left empty. `judged`, when
// given, receives the image size the values were judged for (the camera's,
// else the file's) once they are loaded.
IntrinsicsFile ReadCameraIntrinsics(std::string_view bytes, cv::Size imageSize,
                                    CameraIntrinsics& out, std::string& problem,
                                    cv::Size* judged = nullptr);

#endif
