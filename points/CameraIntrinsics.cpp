#include "CameraIntrinsics.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <new>
#include <system_error>

#include <opencv2/calib3d.hpp>

#include "FileAccess.h"
#include "YamlTree.h"

namespace {

constexpr double kDefaultFieldOfViewDeg = 60.0;
// What a real camera has (see LoadCameraIntrinsics).
constexpr double kMinFocalPerWidth = 0.1;
constexpr double kMaxFocalPerWidth = 100.0;
constexpr double kMaxSkewPerFocal = 0.1;
constexpr double kMaxRadial = 1000.0;    ///< |k1| .. |k6|
constexpr double kMaxTangential = 1.0;   ///< |p1|, |p2|, |s1| .. |s4|
constexpr double kMaxTilt = 0.5;         ///< |tx|, |ty|, radians
constexpr int kMaxImageSide = 100000;    ///< px
// The largest image a lens model is checked for (every pixel of it), px.
// A fuzzer's run of one input stays short with a smaller one.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
constexpr double kMaxLensImagePixels = 1024.0 * 1024.0;
#else
constexpr double kMaxLensImagePixels = 4096.0 * 4096.0;
#endif
// Along a radius the lens check steps by at most this far in the image, px
// (and by at least a quarter of it, where the model allows).
constexpr double kRadiusStepPx = 1.0;
// How far out of the image a radius is followed, px.
constexpr double kWalkBeyondEdgePx = 4.0;
// It walks at most this many radii, evenly spread in angle (fewer for a
// small image: one per pixel of its edge).
constexpr int kMaxRadii = 1440;
// Steps along one radius before the walk gives up, per pixel of the image's
// width and height: a lens model's radius out of the image is at most half
// of that long, taken in steps of a quarter to one pixel.
constexpr int kMaxStepsPerSidePx = 8;
// A ray this far off the axis (normalised units: 89.9 degrees) is beyond
// any lens; a radius that has not left the image by then ends there.
constexpr double kMaxRayRadius = 1000.0;

// The undistortion iterates until it moves by less than this (normalised
// units) or for this many rounds.
const cv::TermCriteria kUndistortUntil(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 1e-12);

// Six significant digits, for messages only: a value just over a limit can print the same as the
// limit.
std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

std::string SizeText(cv::Size size) {
  return std::to_string(size.width) + " x " + std::to_string(size.height);
}

// A YAML number as OpenCV writes it ("6.1050000000000000e+02", "0.", ".Nan",
// "-.Inf"). An infinite or not-a-number value is a number, judged later;
// one too small for a double (1e-400) is told apart, not taken for 0.
enum class Parsed { Number, NotANumber, TooSmall };
Parsed ParseNumber(const std::string& text, double& value) {
  std::string_view s(text);
  const bool minus = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == ".inf" || lower == "inf") {
    value = minus ? -HUGE_VAL : HUGE_VAL;
    return Parsed::Number;
  }
  if (lower == ".nan" || lower == "nan") {
    value = NAN;
    return Parsed::Number;
  }
  if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '.')) {
    return Parsed::NotANumber;
  }
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (end != s.data() + s.size()) return Parsed::NotANumber;
  if (error == std::errc::result_out_of_range) {
    // Beyond what a double holds: too small (a negative exponent, or a
    // fraction below 1), else too large (judged as not finite).
    const size_t e = s.find_first_of("eE");
    if ((e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-') || s[0] == '.' ||
        (s.size() > 1 && s[0] == '0' && s[1] == '.')) {
      return Parsed::TooSmall;
    }
    value = HUGE_VAL;
  } else if (error != std::errc()) {
    return Parsed::NotANumber;
  }
  if (minus) value = -value;
  return Parsed::Number;
}

// The tag of a scalar read as a number, when it says it is something else
// ("!!str"), or empty.
std::string OtherTag(const YamlNode& node) {
  const std::string core = "tag:yaml.org,2002:";
  if (node.tag.empty() || node.tag == core + "int" || node.tag == core + "float") return "";
  return node.tag.compare(0, core.size(), core) == 0 ? "!!" + node.tag.substr(core.size()) : node.tag;
}

bool ParseWhole(const YamlNode* node, int& value) {
  if (node == nullptr || node->kind != YamlNode::Scalar || !OtherTag(*node).empty()) return false;
  const std::string& t = node->text;
  const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), value);
  return error == std::errc() && end == t.data() + t.size();
}

struct Matrix {
  int rows = 0;
  int cols = 0;
  std::vector<double> values;  ///< row by row
  // There is no bounds check: the index is good only once ReadMatrix has succeeded and the caller
  // has checked the shape. In a 3 x 3 matrix (1, 2) is values[5].
  double at(int r, int c) const { return values[static_cast<size_t>(r * cols + c)]; }
};

// Reads the matrix `name` (rows, cols, dt and data, as cv::FileStorage
// writes it): empty, or why it is not a matrix of real numbers.
std::string ReadMatrix(const YamlNode& node, const std::string& name, Matrix& out) {
  if (node.kind != YamlNode::Mapping) return "has a " + name + " that is not a matrix";
  const YamlNode* dt = node.Find("dt");
  const YamlNode* data = node.Find("data");
  if (!ParseWhole(node.Find("rows"), out.rows) || !ParseWhole(node.Find("cols"), out.cols) ||
      dt == nullptr || dt->kind != YamlNode::Scalar || data == nullptr) {
    return "has a " + name + " without whole rows, cols, its dt and its data";
  }
  std::string type = dt->text;
  if (type.size() == 2 && type[0] == '1') type.erase(0, 1);
  if (type.size() > 1 && std::isdigit(static_cast<unsigned char>(type[0]))) {
    return "has a " + name + " of more than one channel";
  }
  if (type == "u" || type == "c" || type == "w" || type == "s" || type == "i") {
    return "has a " + name + " of whole numbers (dt " + type + "), not of real ones (dt f or d)";
  }
  if (type != "f" && type != "d") return "has a " + name + " of no type it can hold (dt f or d)";
  if (out.rows < 1 || out.cols < 1 || out.rows > 64 || out.cols > 64) {
    return "has a " + name + " of " + std::to_string(out.rows) + " x " +
           std::to_string(out.cols) + " elements";
  }
  if (data->kind != YamlNode::Sequence) return "has a " + name + " whose data is not a list";
  const size_t count = static_cast<size_t>(out.rows) * static_cast<size_t>(out.cols);
  if (data->items.size() != count) {
    return "has a " + name + " of " + std::to_string(out.rows) + " x " +
           std::to_string(out.cols) + " elements with " + std::to_string(data->items.size()) +
           " values";
  }
  for (const YamlNode& item : data->items) {
    double v = 0;
    const std::string line = " (line " + std::to_string(item.line) + ")";
    if (item.kind == YamlNode::Scalar && !OtherTag(item).empty()) {
      return "has a " + name + " with a value tagged " + OtherTag(item) + ", not a number" + line;
    }
    const Parsed parsed = item.kind == YamlNode::Scalar ? ParseNumber(item.text, v) : Parsed::NotANumber;
    if (parsed == Parsed::NotANumber) {
      return "has a " + name + " with a value that is not a number" + line;
    }
    if (parsed == Parsed::TooSmall) {
      return "has a " + name + " with a value too small to be represented (" + item.text + ", line " +
             std::to_string(item.line) + ")";
    }
    if (!std::isfinite(v)) {
      return "has a " + name + " with a value that is not finite (line " +
             std::to_string(item.line) + ")";
    }
    out.values.push_back(v);
  }
  return std::string();
}

std::string PixelText(cv::Point2d p) {
  return "(" + Number(std::round(p.x)) + ", " + Number(std::round(p.y)) + ")";
}

// Whether `p` lies in the image or within `margin` px of its edge pixels.
bool NearImage(cv::Point2d p, cv::Size size, double margin) {
  return p.x >= -margin && p.y >= -margin && p.x <= size.width - 1 + margin &&
         p.y <= size.height - 1 + margin;
}

// Walks the lens model outwards along radii from the principal point (rays
// at a growing angle off the axis, each projected into the image) until
// each leaves the image by a few pixels (so that the radii between two
// walked ones, the corners' among them, are covered too): every step must
// carry the image point farther from the principal point. Why not, or
// empty; `reach` is the largest ray radius (normalised) at which a radius
// left the image.
std::string FoldProblem(const CameraIntrinsics& k, cv::Size size, double& reach) {
  const int count = std::min(kMaxRadii, 2 * (size.width + size.height));
  struct Radius {
    double angle, r = 0, step, far = 0;
    cv::Point2d at;
    int steps = 0;
  };
  const int maxSteps = kMaxStepsPerSidePx * (size.width + size.height) + 1000;
  std::vector<Radius> radii(static_cast<size_t>(count));
  const cv::Point2d centre(k.cx, k.cy);
  for (int i = 0; i < count; ++i) {
    Radius& radius = radii[static_cast<size_t>(i)];
    radius.angle = 2 * M_PI * i / count;
    radius.step = kRadiusStepPx / std::max(k.fx, k.fy);
    radius.at = centre;
  }
  std::vector<Radius*> walking;
  for (Radius& radius : radii) walking.push_back(&radius);
  std::vector<cv::Point2d> rays, image;
  reach = 0;
  while (!walking.empty()) {
    rays.resize(walking.size());
    for (size_t i = 0; i < walking.size(); ++i) {
      const Radius& radius = *walking[i];
      const double r = radius.r + radius.step;
      rays[i] = cv::Point2d(r * std::cos(radius.angle), r * std::sin(radius.angle));
    }
    k.Project(rays, image);
    size_t kept = 0;
    for (size_t i = 0; i < walking.size(); ++i) {
      Radius& radius = *walking[i];
      if (++radius.steps > maxSteps) {
        return "has distortion_coefficients whose lens model cannot be followed out to the "
               "image's edge: it wanders about near the image point " + PixelText(radius.at);
      }
      const cv::Point2d p = image[i];
      const double moved = std::hypot(p.x - radius.at.x, p.y - radius.at.y);
      if (!(moved <= kRadiusStepPx) && radius.step > 1e-12) {
        radius.step /= 2;  // again, a shorter step
        walking[kept++] = &radius;
        continue;
      }
      const double far = std::hypot(p.x - centre.x, p.y - centre.y);
      if (!(far > radius.far)) {
        return "has distortion_coefficients that fold the image back on itself: going out from "
               "the principal point, the lens model turns back at the image point " +
               PixelText(radius.at);
      }
      radius.r += radius.step;
      radius.at = p;
      radius.far = far;
      if (!NearImage(p, size, kWalkBeyondEdgePx) || radius.r > kMaxRayRadius) {
        reach = std::max(reach, radius.r);
        continue;
      }
      if (moved < kRadiusStepPx / 4) radius.step *= 2;
      walking[kept++] = &radius;
    }
    walking.resize(kept);
  }
  return std::string();
}

// Why the lens model of `k` is not one of a lens over images of `size`
// (every pixel to a ray and back, no fold), or empty.
std::string LensProblem(const CameraIntrinsics& k, cv::Size size) {
  if (static_cast<double>(size.width) * size.height > kMaxLensImagePixels) {
    return "has distortion_coefficients for images of " + SizeText(size) +
           " px, larger than the " + Number(kMaxLensImagePixels / (1024.0 * 1024.0)) +
           " Mpx a lens model is checked for";
  }
  double reach = 0;
  std::string problem = FoldProblem(k, size, reach);
  if (!problem.empty()) return problem;
  // Every pixel, a row at a time.
  std::vector<cv::Point2f> row(static_cast<size_t>(size.width));
  std::vector<cv::Point2d> rays, back;
  for (int v = 0; v < size.height; ++v) {
    for (int u = 0; u < size.width; ++u) row[static_cast<size_t>(u)] = cv::Point2f(u, v);
    k.Normalise(row, rays);
    k.Project(rays, back);
    for (int u = 0; u < size.width; ++u) {
      const cv::Point2d ray = rays[static_cast<size_t>(u)];
      const cv::Point2d p = back[static_cast<size_t>(u)];
      const double off = std::hypot(p.x - u, p.y - v);
      if (!(off <= kLensRoundTripPx)) {
        return "has distortion_coefficients that do not describe a lens: the image point " +
               PixelText(cv::Point2d(u, v)) + " does not come back to itself from its ray (" +
               (std::isfinite(off) ? "off by " + Number(off) + " px" : "no point") + ")";
      }
      if (!(std::hypot(ray.x, ray.y) <= reach)) {
        return "has distortion_coefficients that fold the image back on itself: the image "
               "point " + PixelText(cv::Point2d(u, v)) + " comes from a ray beyond where the lens model leaves the "
               "image";
      }
    }
  }
  return std::string();
}

// Why `k` (judged for images of `size`) is not a real camera's, or empty.
std::string Judge(const CameraIntrinsics& k, cv::Size size) {
  const double w = size.width;
  for (const auto& [name, f] : {std::pair<const char*, double>{"fx", k.fx}, {"fy", k.fy}}) {
    if (!(f >= kMinFocalPerWidth * w && f <= kMaxFocalPerWidth * w)) {
      return std::string("has a focal length ") + name + " of " + Number(f) +
             " px, outside 0.1 to 100 times the image width (" + Number(kMinFocalPerWidth * w) +
             " to " + Number(kMaxFocalPerWidth * w) + " px)";
    }
  }
  if (!(k.cx >= 0 && k.cx <= size.width && k.cy >= 0 && k.cy <= size.height)) {
    return "has its principal point (" + Number(k.cx) + ", " + Number(k.cy) + ") outside the " +
           SizeText(size) + " image";
  }
  if (!(std::abs(k.skew) <= kMaxSkewPerFocal * k.fx)) {
    return "has a skew of " + Number(k.skew) + " px, more than a tenth of fx (" +
           Number(kMaxSkewPerFocal * k.fx) + " px): no real camera's pixels slant so";
  }
  const std::vector<double>& d = k.distortion;
  for (size_t i = 0; i < d.size(); ++i) {
    // k1 k2 p1 p2 k3 k4 k5 k6 s1 s2 s3 s4 tx ty
    const bool tangential = i == 2 || i == 3 || (i >= 8 && i < 12);
    const double limit = i >= 12 ? kMaxTilt : tangential ? kMaxTangential : kMaxRadial;
    if (!(std::abs(d[i]) <= limit)) {
      return "has distortion coefficient " + std::to_string(i + 1) + " of " + Number(d[i]) +
             ", beyond what a real lens has (" + Number(limit) + ")";
    }
  }
  if (d.empty()) return std::string();
  return LensProblem(k, size);
}

// The reading itself; may throw std::bad_alloc.
IntrinsicsFile Read(std::string_view bytes, cv::Size imageSize, CameraIntrinsics& out,
                    std::string& problem, cv::Size* judged) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  std::string text(bytes);
  // OpenCV's first line, "%YAML:1.0", is not a YAML directive: it is read
  // as the comment it stands for.
  if (text.compare(0, 5, "%YAML") == 0) text[0] = '#';
  YamlLimits limits;
  limits.keep = {"camera_matrix", "distortion_coefficients", "image_width", "image_height"};
  YamlNode root;
  if (!ReadYaml(text, limits, root, problem)) return IntrinsicsFile::Invalid;
  if (root.kind != YamlNode::Mapping) {
    problem = root.kind == YamlNode::Sequence ? "holds a list, not named entries"
                                              : "holds a single value, not named entries";
    return IntrinsicsFile::Invalid;
  }

  cv::Size fileSize;
  const YamlNode* width = root.Find("image_width");
  const YamlNode* height = root.Find("image_height");
  if (width != nullptr || height != nullptr) {
    if (!ParseWhole(width, fileSize.width) || !ParseWhole(height, fileSize.height) ||
        fileSize.width < 1 || fileSize.height < 1 || fileSize.width > kMaxImageSide ||
        fileSize.height > kMaxImageSide) {
      problem = "has an image_width and image_height that are not an image's size";
      return IntrinsicsFile::Invalid;
    }
    if (!imageSize.empty() && fileSize != imageSize) {
      problem = "is for images of " + SizeText(fileSize) + " px, not the camera's " +
                SizeText(imageSize);
      return IntrinsicsFile::Invalid;
    }
  }
  const cv::Size size = imageSize.empty() ? fileSize : imageSize;
  if (size.empty()) {
    problem = "gives no image_width and image_height to judge it by";
    return IntrinsicsFile::Invalid;
  }

  const YamlNode* cameraMatrix = root.Find("camera_matrix");
  if (cameraMatrix == nullptr) {
    problem = "has no camera_matrix";
    return IntrinsicsFile::Invalid;
  }
  Matrix m;
  problem = ReadMatrix(*cameraMatrix, "camera_matrix", m);
  if (!problem.empty()) return IntrinsicsFile::Invalid;
  if (m.rows != 3 || m.cols != 3) {
    problem = "has a camera_matrix of " + std::to_string(m.rows) + " x " + std::to_string(m.cols) +
              ", not 3 x 3";
    return IntrinsicsFile::Invalid;
  }
  if (m.at(1, 0) != 0 || m.at(2, 0) != 0 || m.at(2, 1) != 0 || m.at(2, 2) != 1) {
    problem = "has a camera_matrix that is not of the form [fx s cx; 0 fy cy; 0 0 1]";
    return IntrinsicsFile::Invalid;
  }
  CameraIntrinsics k;
  k.fx = m.at(0, 0);
  k.skew = m.at(0, 1);
  k.cx = m.at(0, 2);
  k.fy = m.at(1, 1);
  k.cy = m.at(1, 2);

  if (const YamlNode* dist = root.Find("distortion_coefficients")) {
    Matrix d;
    problem = ReadMatrix(*dist, "distortion_coefficients", d);
    if (!problem.empty()) return IntrinsicsFile::Invalid;
    const size_t n = d.values.size();
    if ((d.rows != 1 && d.cols != 1) || (n != 4 && n != 5 && n != 8 && n != 12 && n != 14)) {
      problem = "has distortion_coefficients of " + std::to_string(n) +
                " elements, not 4, 5, 8, 12 or 14";
      return IntrinsicsFile::Invalid;
    }
    if (std::any_of(d.values.begin(), d.values.end(), [](double v) { return v != 0; })) {
      k.distortion = d.values;
    }
  }
  problem = Judge(k, size);
  if (!problem.empty()) return IntrinsicsFile::Invalid;
  if (judged != nullptr) *judged = size;
  out = k;
  return IntrinsicsFile::Loaded;
}

// What the path names, when it cannot be read, as a predicate.
std::string CannotRead(const std::string& path, const FileCheck& check) {
  switch (check.kind) {
    case FileCheck::Dangling: {
      std::error_code ec;
      const std::string target = std::filesystem::read_symlink(path, ec).string();
      return "is a symbolic link to " + (ec ? std::string("a file") : "\"" + target + "\"") +
             ", which does not exist";
    }
    case FileCheck::Looping:
      return "is a symbolic link through too many links (a loop, or a chain longer than the "
             "system follows)";
    case FileCheck::NotRegular:
      return std::string("is not a regular file (") + FileKindText(check.mode) + ")";
    case FileCheck::TooLarge:
      return "is larger than 1 MiB (" + std::to_string(check.size) + " bytes)";
    default:
      return "cannot be read: " + ErrnoText(check.error);
  }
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
  // Through the whole camera matrix, skew included.
  for (size_t i = 0; i < uv.size(); ++i) {
    // y comes first because x needs it to take the skew out. With fx = fy = 600, skew 6 and centre
    // (320, 240), pixel (620, 540) gives y = 0.5 and x = (300 - 3) / 600 = 0.495.
    const double y = (uv[i].y - cy) / fy;
    out[i] = cv::Point2d((uv[i].x - cx - skew * y) / fx, y);
  }
  if (distortion.empty() || uv.empty()) return;
  // Those are the distorted rays; the lens model undone on them.
  try {
    std::vector<cv::Point2d> undistorted;
    // The points are already normalised, so the camera matrix is the identity; with no rotation
    // and no new matrix given, the result stays in normalised units.
    cv::undistortPoints(out, undistorted, cv::Matx33d::eye(), distortion, cv::noArray(),
                        cv::noArray(), kUndistortUntil);
    out = std::move(undistorted);
  } catch (const cv::Exception&) {
    // Coefficients the reader let through do not fail; the rays stay distorted.
  }
}

cv::Point2d CameraIntrinsics::Project(cv::Point2d xy) const {
  std::vector<cv::Point2d> image;
  Project(std::vector<cv::Point2d>{xy}, image);
  return image[0];
}

void CameraIntrinsics::Project(const std::vector<cv::Point2d>& xy,
                               std::vector<cv::Point2d>& out) const {
  out = xy;
  if (!distortion.empty() && !xy.empty()) {
    try {
      std::vector<cv::Point3d> rays(xy.size());
      for (size_t i = 0; i < xy.size(); ++i) rays[i] = cv::Point3d(xy[i].x, xy[i].y, 1.0);
      cv::projectPoints(rays, cv::Vec3d(), cv::Vec3d(), cv::Matx33d::eye(), distortion, out);
    } catch (const cv::Exception&) {
      out.assign(xy.size(), cv::Point2d(NAN, NAN));
    }
  }
  for (cv::Point2d& p : out) p = cv::Point2d(fx * p.x + skew * p.y + cx, fy * p.y + cy);
}

CameraIntrinsics DefaultIntrinsics(int width, int height) {
  CameraIntrinsics k;
  // Half the width over the tangent of half the angle: a width of 640 gives 320 / tan(30 degrees),
  // about 554.3 px. Pixels are taken as square, so the height affects only cy.
  k.fx = k.fy = 0.5 * width / std::tan(0.5 * kDefaultFieldOfViewDeg * M_PI / 180.0);
  k.cx = 0.5 * width;
  k.cy = 0.5 * height;
  k.source = "assumed: 60 degree horizontal field of view, principal point at the image centre";
  return k;
}

IntrinsicsFile ReadCameraIntrinsics(std::string_view bytes, cv::Size imageSize,
                                    CameraIntrinsics& out, std::string& problem,
                                    cv::Size* judged) {
  problem.clear();
  try {
    if (bytes.size() > kMaxIntrinsicsFileBytes) {
      problem = "is larger than 1 MiB (" + std::to_string(bytes.size()) + " bytes)";
      return IntrinsicsFile::Invalid;
    }
    return Read(bytes, imageSize, out, problem, judged);
  } catch (const std::bad_alloc&) {
    problem = "cannot be read (out of memory)";
  } catch (...) {
    problem = "cannot be read";
  }
  return IntrinsicsFile::Invalid;
}

IntrinsicsFile LoadCameraIntrinsics(const std::string& path, cv::Size imageSize,
                                    CameraIntrinsics& out, std::string& problem) {
  problem.clear();
  try {
    FileCheck check;
    const int fd = OpenRegularFile(path, O_RDONLY, kMaxIntrinsicsFileBytes, check);
    if (fd < 0) {
      // An absent file is its own result and leaves `problem` empty. A link whose target does not
      // exist is not Missing but Invalid, with a message.
      if (check.kind == FileCheck::Missing) return IntrinsicsFile::Missing;
      problem = CannotRead(path, check);
      return IntrinsicsFile::Invalid;
    }
    std::string bytes;
    // The descriptor is closed before the error is looked at, so the returns below need not do it.
    const int error = ReadCapped(fd, kMaxIntrinsicsFileBytes, bytes);
    ::close(fd);
    // Too much data found while reading is reported in the same words as a file found too large on
    // opening; the size given is the number of bytes held.
    if (error == EFBIG) {
      check.kind = FileCheck::TooLarge;
      check.size = static_cast<int64_t>(bytes.size());
    } else if (error != 0) {
      check.kind = FileCheck::NotRead;
      check.error = error;
    }
    if (error != 0) {
      problem = CannotRead(path, check);
      return IntrinsicsFile::Invalid;
    }
    // A local copy, so that the caller's object is assigned only once the source has been filled
    // in too.
    CameraIntrinsics k;
    const IntrinsicsFile read = ReadCameraIntrinsics(bytes, imageSize, k, problem);
    if (read != IntrinsicsFile::Loaded) return read;
    // ReadCameraIntrinsics sees only bytes and sets no source, so the path is recorded here.
    k.source = path;
    out = k;
    return read;
  } catch (...) {
    problem = "cannot be read (out of memory)";
    return IntrinsicsFile::Invalid;
  }
}
