#include "CloudCamera.h"

#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>

namespace {

constexpr double kPi = 3.14159265358979323846;
double Radians(double degrees) { return degrees * kPi / 180; }

cv::Matx33d AboutX(double degrees) {
  const double c = std::cos(Radians(degrees)), s = std::sin(Radians(degrees));
  return cv::Matx33d(1, 0, 0, 0, c, -s, 0, s, c);
}
cv::Matx33d AboutY(double degrees) {
  const double c = std::cos(Radians(degrees)), s = std::sin(Radians(degrees));
  return cv::Matx33d(c, 0, s, 0, 1, 0, -s, 0, c);
}
// The scanner camera's axes (y down, z forward) to OpenGL's eye (y up,
// looking along -z).
const cv::Matx33d kFlip(1, 0, 0, 0, -1, 0, 0, 0, -1);

}  // namespace

void CloudCamera::Fit(const CloudBounds& bounds) {
  bounds_ = bounds;
  focus_ = (bounds.lo + bounds.hi) * 0.5;
  const cv::Vec3d half = (bounds.hi - bounds.lo) * 0.5;
  radius_ = std::max(cv::norm(half), 0.05);
  Front();
}

// The distance from which a box of half extents `across` (the picture's
// width) and `up` (its height) fits a picture of 4:3 or wider, with its
// near face `deep` before the focus.
static double FramingDistance(double across, double up, double deep) {
  const double t = std::tan(Radians(CloudCamera::kFovYDegrees / 2));
  return std::max({up / t, across / (t * 4 / 3), 0.05}) * 1.1 + std::max(deep, 0.0);
}

void CloudCamera::Front() {
  yaw_ = 0;
  pitch_ = 0;
  // As the scanner's camera sees it: the eye on the optical axis, at the
  // camera itself when the whole cloud fits the picture from there, and
  // behind it as far as it must be otherwise.
  const double t = std::tan(Radians(kFovYDegrees / 2));
  const double maxX = std::max(std::abs(bounds_.lo[0]), std::abs(bounds_.hi[0]));
  const double maxY = std::max(std::abs(bounds_.lo[1]), std::abs(bounds_.hi[1]));
  const double eyeZ = std::min(0.0, bounds_.lo[2] - 1.1 * std::max(maxX / (t * 4 / 3), maxY / t));
  // The eye at (0, 0, eyeZ): the focus lies straight ahead of it, offset
  // in the picture by the focus's own x and y.
  pan_ = cv::Vec2d(focus_[0], -focus_[1]);
  distance_ = std::max(focus_[2] - eyeZ, 0.05);
}

void CloudCamera::Top() {
  Front();
  pitch_ = 90;
  pan_ = cv::Vec2d(0, 0);
  const cv::Vec3d half = (bounds_.hi - bounds_.lo) * 0.5;
  // The picture's width is x, its height z; y runs towards the eye.
  distance_ = FramingDistance(half[0], half[2], half[1]);
}

void CloudCamera::Side() {
  Front();
  yaw_ = -90;
  pan_ = cv::Vec2d(0, 0);
  const cv::Vec3d half = (bounds_.hi - bounds_.lo) * 0.5;
  // The picture's width is z, its height y; x runs towards the eye.
  distance_ = FramingDistance(half[2], half[1], half[0]);
}

void CloudCamera::Orbit(double dxPx, double dyPx) {
  yaw_ += dxPx * kDegreesPerPixel;
  yaw_ = std::remainder(yaw_, 360.0);
  pitch_ = std::clamp(pitch_ + dyPx * kDegreesPerPixel, -90.0, 90.0);
}

void CloudCamera::Pan(double dxPx, double dyPx, int height) {
  // One pixel is this wide on the focus plane.
  const double metresPerPx =
      2 * distance_ * std::tan(Radians(kFovYDegrees / 2)) / std::max(height, 1);
  pan_[0] += dxPx * metresPerPx;
  pan_[1] -= dyPx * metresPerPx;
}

void CloudCamera::Zoom(double notches, double xPx, double yPx, cv::Size size) {
  const double scale = std::pow(kZoomPerNotch, -notches);
  const double newDistance = std::clamp(distance_ * scale, radius_ * 1e-3, radius_ * 1e3);
  const double s = newDistance / distance_;
  // The point under the pointer on the focus plane, in eye coordinates,
  // stays where it is on the screen: its x and y scale with the distance.
  const double t = std::tan(Radians(kFovYDegrees / 2));
  const double ndcX = 2 * (xPx + 0.5) / std::max(size.width, 1) - 1;
  const double ndcY = 1 - 2 * (yPx + 0.5) / std::max(size.height, 1);
  const double aspect = static_cast<double>(size.width) / std::max(size.height, 1);
  const double ex = ndcX * t * aspect * distance_;
  const double ey = ndcY * t * distance_;
  // Its eye coordinates are (ex, ey) = R (W - focus) + pan on the plane;
  // after the zoom they must be s (ex, ey): pan' = pan + (s - 1) (ex, ey).
  pan_[0] += (s - 1) * ex;
  pan_[1] += (s - 1) * ey;
  distance_ = newDistance;
}

cv::Matx33d CloudCamera::Rotation() const { return AboutX(pitch_) * AboutY(yaw_) * kFlip; }

cv::Matx44d CloudCamera::View() const {
  const cv::Matx33d r = Rotation();
  const cv::Vec3d t = -(r * focus_) + cv::Vec3d(pan_[0], pan_[1], -distance_);
  return cv::Matx44d(r(0, 0), r(0, 1), r(0, 2), t[0],  //
                     r(1, 0), r(1, 1), r(1, 2), t[1],  //
                     r(2, 0), r(2, 1), r(2, 2), t[2],  //
                     0, 0, 0, 1);
}

cv::Vec3d CloudCamera::Eye() const {
  const cv::Matx33d r = Rotation();
  const cv::Vec3d t = -(r * focus_) + cv::Vec3d(pan_[0], pan_[1], -distance_);
  return -(r.t() * t);
}

cv::Matx44d CloudCamera::Projection(cv::Size size) const {
  const double f = 1 / std::tan(Radians(kFovYDegrees / 2));
  const double aspect = static_cast<double>(size.width) / std::max(size.height, 1);
  const double n = std::max(distance_ - 4 * radius_, distance_ * 1e-3);
  const double fa = distance_ + 4 * radius_;
  return cv::Matx44d(f / aspect, 0, 0, 0,  //
                     0, f, 0, 0,           //
                     0, 0, (fa + n) / (n - fa), 2 * fa * n / (n - fa),  //
                     0, 0, -1, 0);
}

void CloudCamera::ForProjectPoints(cv::Size size, cv::Vec3d& rvec, cv::Vec3d& tvec,
                                   cv::Matx33d& K) const {
  const cv::Matx44d v = View();
  cv::Matx33d r;
  cv::Vec3d t;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r(i, j) = v(i, j);
    t[i] = v(i, 3);
  }
  // Back from OpenGL's eye to OpenCV's camera axes.
  const cv::Matx33d rc = kFlip * r;
  const cv::Vec3d tc = kFlip * t;
  cv::Rodrigues(rc, rvec);
  tvec = tc;
  const double f = size.height / 2.0 / std::tan(Radians(kFovYDegrees / 2));
  K = cv::Matx33d(f, 0, size.width / 2.0 - 0.5, 0, f, size.height / 2.0 - 0.5, 0, 0, 1);
}
