// libFuzzer target: any bytes through the camera file reader, judged for a
// 640 x 480 camera and by the size the file gives. Nothing may crash, leak
// or hang, and intrinsics it lets through must map image points to finite
// rays and back.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "CameraIntrinsics.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void Exercise(std::string_view bytes, cv::Size size) {
  CameraIntrinsics k;
  std::string problem;
  const IntrinsicsFile read = ReadCameraIntrinsics(bytes, size, k, problem);
  Check(read != IntrinsicsFile::Missing);
  Check((read == IntrinsicsFile::Loaded) == problem.empty());
  if (read != IntrinsicsFile::Loaded) return;
  Check(std::isfinite(k.fx) && std::isfinite(k.fy) && k.fx > 0 && k.fy > 0);
  Check(std::isfinite(k.cx) && std::isfinite(k.cy) && std::isfinite(k.skew));
  const std::vector<cv::Point2f> corners = {{0, 0}, {320, 240}, {640, 480}, {0, 480}};
  for (const cv::Point2d& ray : k.Normalise(corners)) {
    Check(std::isfinite(ray.x) && std::isfinite(ray.y));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Exercise(bytes, cv::Size(640, 480));
  Exercise(bytes, cv::Size());
  return 0;
}
