#ifndef RANVELT_SIM_RIGGEOMETRY_H
#define RANVELT_SIM_RIGGEOMETRY_H

// The virtual rig's fixed geometry. Everything the rig renders follows from
// these numbers, and the tests derive their expectations from them.
//
// Camera: a pinhole at the origin looking along +Z (the optical axis); +X to
// the right, +Y down, as in the image. Frames are 640 x 480 px, focal length
// 600 px, principal point (320, 240). The scene point (X, Y, Z) in cm images
// at column u = 320 + 600 X / Z and row v = 240 + 600 Y / Z. "Distance"
// everywhere in the rig is the depth Z along the optical axis, which is what
// a calibration measures.
//
// Laser: a vertical sheet of light from (15, 0, 0) cm, 15 cm to the right
// of the camera. At servo value s the sheet is turned by
//     theta(s) = 0.2 deg * (168 - s)
// about the vertical axis, positive toward the camera (-X): the sheet holds
// the points with X = 15 - Z tan(theta). On a surface at depth Z it shows at
//     u = 320 + 600 * 15 / Z - 600 tan(theta)     (px)
// so near objects appear further right, and the stripe moves right as the
// servo value grows. Over the sweep (219 down to 24):
//     s = 219: theta = -10.2 deg, u = 578.0 at 60 cm, 492.2 at 140 cm
//     s =  24: theta = +28.8 deg, u = 140.1 at 60 cm,  54.4 at 140 cm
// so from 60 to 140 cm the stripe stays between columns 54 and 578, at least
// 54 px inside the frame. One column is worth Z^2 / (600 * 15) cm of depth:
// 0.40 cm at 60 cm, 1.11 cm at 100 cm, 2.18 cm at 140 cm.
//
// Park: at servo value 220 (the sweep's parking position) the laser sits
// against the rig's stop, off the scene: no stripe is seen, which gives the
// reference frame. The laser can also be switched off by hand.

#include <cmath>

namespace rig {

constexpr int kFrameWidth = 640;            ///< px
constexpr int kFrameHeight = 480;           ///< px
constexpr double kFocalLength = 600.0;      ///< px
constexpr double kPrincipalX = 320.0;       ///< px
constexpr double kPrincipalY = 240.0;       ///< px
constexpr double kBaseline = 15.0;          ///< cm, laser to the right of the camera (+X)
constexpr double kDegreesPerServoStep = 0.2;  ///< deg per servo value
constexpr int kZeroAngleServo = 168;        ///< servo value at which the sheet is parallel to the axis
constexpr int kParkServo = 220;             ///< servo value at which no stripe is seen
constexpr double kNominalFrameRate = 30.0;  ///< frames per second reported by the camera

// The sheet's angle from the optical axis toward the camera, radians (a
// travelling servo stands between whole values).
inline double LaserAngle(double servo) {
  return (kDegreesPerServoStep * (kZeroAngleServo - servo)) * M_PI / 180.0;
}

// Column at which the stripe falls on a surface at depth `depthCm` (any
// surface: the column depends only on the depth of the lit point), px.
inline double StripeColumn(int servo, double depthCm) {
  return kPrincipalX + kFocalLength * kBaseline / depthCm - kFocalLength * std::tan(LaserAngle(servo));
}

// Depth of the lit point seen at column `column` for servo value `servo`, cm
// (the inverse of StripeColumn).
inline double DepthAtColumn(int servo, double column) {
  return kFocalLength * kBaseline / (column - kPrincipalX + kFocalLength * std::tan(LaserAngle(servo)));
}

// Depth change per column at depth `depthCm`, cm/px.
inline double DepthPerColumn(double depthCm) {
  return depthCm * depthCm / (kFocalLength * kBaseline);
}

}  // namespace rig

#endif
