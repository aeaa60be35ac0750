#ifndef RANVELT_VIEW3D_CLOUDCAMERA_H
#define RANVELT_VIEW3D_CLOUDCAMERA_H

// Where the 3D view looks from, as point-cloud viewers do it: it orbits
// around a focus point (the cloud's centre), pans in the picture's plane and
// zooms towards the point under the mouse. Plain C++ over OpenCV's small
// matrices; the view and projection matrices are OpenGL's, and
// ForProjectPoints() gives the same camera in cv::projectPoints' terms.
//
// The cloud is in the scanner camera's frame, metres: x right, y down, z
// forward. The front view looks along +z from behind the scanner, as the
// scanner camera sees the scene.

#include <opencv2/core.hpp>

struct CloudBounds {
  cv::Vec3d lo{0, 0, 0};  ///< m
  cv::Vec3d hi{0, 0, 0};  ///< m
};

class CloudCamera {
 public:
  static constexpr double kFovYDegrees = 45;
  // Degrees the view turns per pixel of a drag.
  static constexpr double kDegreesPerPixel = 0.5;
  // The distance changes by this factor per wheel notch (towards: 1 / it).
  static constexpr double kZoomPerNotch = 1.2;

  // Frames `bounds` from the front; the orbit turns around their centre.
  void Fit(const CloudBounds& bounds);
  // The views of the fitted cloud, each framing all of it: from the front
  // (along +z, from the scanner's camera, or straight behind it when the
  // cloud does not fit the picture from there), from the top (looking down,
  // along +y) and from the side (from the right, along -x).
  void Front();
  void Top();
  void Side();

  // A drag of (dx, dy) px: right turns the cloud to the right, down tips its
  // top towards the viewer.
  void Orbit(double dxPx, double dyPx);
  // A drag that moves the picture by (dx, dy) px in a viewport `height` px
  // high.
  void Pan(double dxPx, double dyPx, int height);
  // Wheel notches at pixel (x, y) of a viewport of `size`: positive zooms
  // in, towards the point under the pointer, which stays under it.
  void Zoom(double notches, double xPx, double yPx, cv::Size size);

  // World (m) to OpenGL eye coordinates, and eye to clip coordinates for a
  // viewport of `size`; column vectors.
  cv::Matx44d View() const;
  cv::Matx44d Projection(cv::Size size) const;

  // The same camera for cv::projectPoints: rotation and translation from
  // world to an OpenCV camera (x right, y down, z forward) and its camera
  // matrix, for image coordinates whose integer values are pixel centres,
  // row 0 at the top.
  void ForProjectPoints(cv::Size size, cv::Vec3d& rvec, cv::Vec3d& tvec, cv::Matx33d& K) const;

  // Where the eye is, m.
  cv::Vec3d Eye() const;

  double YawDegrees() const { return yaw_; }
  double PitchDegrees() const { return pitch_; }
  double Distance() const { return distance_; }
  cv::Vec3d Focus() const { return focus_; }

 private:
  cv::Matx33d Rotation() const;  ///< world to eye

  cv::Vec3d focus_{0, 0, 1};  ///< the orbit's centre, m
  double radius_ = 0.5;       ///< of the fitted cloud, m
  double distance_ = 1.5;     ///< from the eye to the focus plane, m
  CloudBounds bounds_;        ///< of the fitted cloud
  double yaw_ = 0;            ///< degrees
  double pitch_ = 0;          ///< degrees, -90..90
  cv::Vec2d pan_{0, 0};       ///< the focus's offset in the eye's x and y, m
};

#endif
