#include "CameraIntrinsics.h"

#include <cmath>

#include <opencv2/calib3d.hpp>

#include "FileAccess.h"

namespace {

constexpr double kDefaultFieldOfViewDeg = 60.0;

bool AllFinite(const cv::Mat& m) { return cv::checkRange(m, true, nullptr, -1e300, 1e300); }

// Why `node` is not a usable matrix of `rows` x `cols` (any when 0), or empty.
std::string ReadMatrix(const cv::FileNode& node, const char* name, cv::Mat& out) {
  if (node.empty() || node.isNone()) return std::string("no ") + name;
  cv::Mat m;
  try {
    node >> m;
  } catch (const cv::Exception&) {
    m.release();
  }
  if (m.empty()) return std::string(name) + " is not a matrix";
  if (m.channels() != 1) return std::string(name) + " has more than one channel";
  m.convertTo(out, CV_64F);
  if (!AllFinite(out)) return std::string(name) + " holds a value that is not finite";
  return std::string();
}

}  // namespace

std::vector<cv::Point2d> CameraIntrinsics::Normalise(const std::vector<cv::Point2f>& uv) const {
  std::vector<cv::Point2d> out;
  Normalise(uv, out);
  return out;
}

void CameraIntrinsics::Normalise(const std::vector<cv::Point2f>& uv,
                                 std::vector<cv::Point2d>& out) const {
  out.resize(uv.size());
  if (distortion.empty()) {
    for (size_t i = 0; i < uv.size(); ++i) {
      out[i] = cv::Point2d((uv[i].x - cx) / fx, (uv[i].y - cy) / fy);
    }
    return;
  }
  if (uv.empty()) return;
  std::vector<cv::Point2f> undistorted;
  cv::undistortPoints(uv, undistorted, cv::Mat(CameraMatrix()), cv::Mat(distortion));
  for (size_t i = 0; i < uv.size(); ++i) out[i] = undistorted[i];
}

CameraIntrinsics DefaultIntrinsics(int width, int height) {
  CameraIntrinsics k;
  k.fx = k.fy = 0.5 * width / std::tan(0.5 * kDefaultFieldOfViewDeg * M_PI / 180.0);
  k.cx = 0.5 * width;
  k.cy = 0.5 * height;
  k.source = "assumed: 60 degree horizontal field of view, principal point at the image centre";
  return k;
}

IntrinsicsFile LoadCameraIntrinsics(const std::string& path, CameraIntrinsics& out,
                                    std::string& problem) {
  problem.clear();
  const FileCheck check = CheckPath(path, -1);
  if (check.kind != FileCheck::Regular && check.kind != FileCheck::NotRegular) {
    return IntrinsicsFile::Missing;
  }
  if (!check.Ok()) {
    problem = "not a regular file";
    return IntrinsicsFile::Invalid;
  }
  cv::FileStorage fs;
  try {
    // Parse errors are OpenCV exceptions; nothing of ours throws.
    if (!fs.open(path, cv::FileStorage::READ)) problem = "cannot be read";
  } catch (const cv::Exception&) {
    problem = "does not parse";
  }
  if (!problem.empty()) return IntrinsicsFile::Invalid;

  cv::Mat matrix;
  cv::Mat distortion;
  problem = ReadMatrix(fs["camera_matrix"], "camera_matrix", matrix);
  if (!problem.empty()) return IntrinsicsFile::Invalid;
  if (matrix.rows != 3 || matrix.cols != 3) {
    problem = "camera_matrix is " + std::to_string(matrix.rows) + " x " +
              std::to_string(matrix.cols) + ", not 3 x 3";
    return IntrinsicsFile::Invalid;
  }
  const auto at = [&](int r, int c) { return matrix.at<double>(r, c); };
  if (!(at(0, 0) > 0) || !(at(1, 1) > 0)) {
    problem = "camera_matrix has a focal length that is not positive";
    return IntrinsicsFile::Invalid;
  }
  if (at(1, 0) != 0 || at(2, 0) != 0 || at(2, 1) != 0 || at(2, 2) != 1) {
    problem = "camera_matrix is not of the form [fx s cx; 0 fy cy; 0 0 1]";
    return IntrinsicsFile::Invalid;
  }
  const cv::FileNode dist = fs["distortion_coefficients"];
  if (!dist.empty() && !dist.isNone()) {
    problem = ReadMatrix(dist, "distortion_coefficients", distortion);
    if (!problem.empty()) return IntrinsicsFile::Invalid;
    const int n = static_cast<int>(distortion.total());
    if ((distortion.rows != 1 && distortion.cols != 1) ||
        (n != 4 && n != 5 && n != 8 && n != 12 && n != 14)) {
      problem = "distortion_coefficients has " + std::to_string(n) +
                " elements, not 4, 5, 8, 12 or 14";
      return IntrinsicsFile::Invalid;
    }
  }

  CameraIntrinsics k;
  k.fx = at(0, 0);
  k.fy = at(1, 1);
  k.cx = at(0, 2);
  k.cy = at(1, 2);
  bool anyDistortion = false;
  for (int i = 0; i < static_cast<int>(distortion.total()); ++i) {
    k.distortion.push_back(distortion.at<double>(i));
    anyDistortion = anyDistortion || distortion.at<double>(i) != 0;
  }
  if (!anyDistortion) k.distortion.clear();
  k.source = path;
  out = k;
  return IntrinsicsFile::Loaded;
}
