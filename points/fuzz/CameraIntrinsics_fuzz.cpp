// libFuzzer target: any bytes through the camera file reader, judged by the
// image size the file gives and for a 640 x 480 camera. Nothing may crash,
// leak or hang, and intrinsics it lets through must turn every pixel of the
// image they were judged for into a finite ray and back within
// kLensRoundTripPx.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "CameraIntrinsics.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void Exercise(std::string_view bytes, cv::Size size) {
  CameraIntrinsics k;
  std::string problem;
  cv::Size judged;
  const IntrinsicsFile read = ReadCameraIntrinsics(bytes, size, k, problem, &judged);
  Check(read != IntrinsicsFile::Missing);
  Check((read == IntrinsicsFile::Loaded) == problem.empty());
  if (read != IntrinsicsFile::Loaded) return;
  Check(std::isfinite(k.fx) && std::isfinite(k.fy) && k.fx > 0 && k.fy > 0);
  Check(std::isfinite(k.cx) && std::isfinite(k.cy) && std::isfinite(k.skew));
  // The image judged: the camera's, else the one the file names.
  Check(size.empty() ? !judged.empty() : judged == size);
  std::vector<cv::Point2f> row(static_cast<size_t>(judged.width));
  std::vector<cv::Point2d> rays, back;
  for (int v = 0; v < judged.height; ++v) {
    for (int u = 0; u < judged.width; ++u) row[static_cast<size_t>(u)] = cv::Point2f(u, v);
    k.Normalise(row, rays);
    k.Project(rays, back);
    for (int u = 0; u < judged.width; ++u) {
      const cv::Point2d ray = rays[static_cast<size_t>(u)];
      const cv::Point2d p = back[static_cast<size_t>(u)];
      Check(std::isfinite(ray.x) && std::isfinite(ray.y));
      Check(std::hypot(p.x - u, p.y - v) <= kLensRoundTripPx);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Exercise(bytes, cv::Size());
  Exercise(bytes, cv::Size(640, 480));
  return 0;
}
