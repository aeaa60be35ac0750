#ifndef RANVELT_SIM_SCENE_H
#define RANVELT_SIM_SCENE_H

// What stands in front of the virtual rig: planes and boxes at known
// distances, in the camera's frame (cm; see RigGeometry.h).

#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

struct Surface {
  enum class Kind {
    Plane,      ///< the infinite plane normal . P = offset
    Rectangle,  ///< a fronto-parallel rectangle at `depth` (a box's front)
    Board,      ///< a printed checkerboard (see Checkerboard below)
    Quad,       ///< a rectangle in any pose (origin, across, down, width, height)
    Cylinder,   ///< a vertical cylinder's side (origin: its axis at the top; radius, height)
  };
  Kind kind = Kind::Plane;
  cv::Vec3d normal{0, 0, 1};  ///< Plane: unit normal
  double offset = 100;        ///< Plane: normal . P, cm
  double depth = 100;         ///< Rectangle: Z, cm
  double left = 0;            ///< Rectangle: smallest X, cm
  double right = 0;           ///< Rectangle: largest X, cm
  double top = 0;             ///< Rectangle: smallest Y (Y grows downward), cm
  double bottom = 0;          ///< Rectangle: largest Y, cm
  cv::Vec3b colour{120, 130, 80};  ///< base colour, blue green red (red kept <= 100)
  // Board: the printed sheet's top left corner, its unit axes along the rows
  // (across) and down the columns (normal = across x down, toward the
  // sheet's back), its size and the pattern on it.
  cv::Vec3d origin{0, 0, 0};   ///< cm
  cv::Vec3d across{1, 0, 0};
  cv::Vec3d down{0, 1, 0};
  double width = 0;            ///< cm, along `across`
  double height = 0;           ///< cm, along `down`
  double square = 2.5;         ///< cm, side of a printed square
  double margin = 2.5;         ///< cm, white paper around the squares
  int squaresAcross = 10;
  int squaresDown = 7;
  // Quad: `normal` is down x across (outward, toward where the face is
  // seen from). Cylinder: `across` is its texture's zero direction (it turns
  // with the object).
  double radius = 0;           ///< Cylinder: cm
};

// An object on the rig's turntable: its axis is vertical, through (0, y,
// kTurntableDepthCm); a turn by a positive angle takes the object's right
// side away from the camera (seen from above: clockwise, y pointing down).
enum class TurntableObject {
  Box,         ///< 24 cm wide, 16 cm deep, 30 cm high, a corner toward the camera at 0 deg
  Can,         ///< a cylinder of 8 cm radius, 28 cm high, off the axis by 3 cm
  BoxAndCan,   ///< a 16 x 12 x 30 cm box and a can of 6 cm radius beside it
};
constexpr double kTurntableDepthCm = 80;  ///< the turntable's axis from the camera, cm

struct Turntable {
  TurntableObject object = TurntableObject::Box;
  double angleDeg = 0;  ///< how far it is turned, deg
};

// A printed checkerboard held before the rig's camera: black and white
// squares (inner corners = squares - 1 each way) on white paper with a
// margin of one square, posed by its centre and three turns.
struct Checkerboard {
  int innerAcross = 9;     ///< inner corners along a row
  int innerDown = 6;       ///< inner corners along a column
  double squareMm = 25;    ///< side of a square, mm
  cv::Vec3d centre{0, 0, 60};  ///< the pattern's centre, cm (camera frame)
  double yawDeg = 0;       ///< about the vertical axis, positive: the right side further away
  double pitchDeg = 0;     ///< about the horizontal axis, positive: the bottom further away
  double rollDeg = 0;      ///< about the optical axis, positive: clockwise in the picture

  // The board's inner corners in the camera frame, row by row, cm.
  std::vector<cv::Vec3d> InnerCorners() const;
  Surface AsSurface() const;
};

// Poses of the default board that together calibrate the camera well:
// frontal and turned up to 35 degrees, near and far, over the whole picture.
std::vector<Checkerboard> CheckerboardPoses();

struct Scene {
  std::string name;  ///< says what stands where ("Box at 80 cm before a wall at 120 cm")
  std::vector<Surface> surfaces;
  // When the scene is an object on the turntable (its surfaces then follow
  // from the object and the angle: TurntableScene).
  std::optional<Turntable> turntable;

  // A fronto-parallel wall at `depthCm`.
  Scene& AddWall(double depthCm);
  // A plane through (0, 0, depthCm) turned by `yawDeg` about the vertical
  // axis (positive: the right side further away) and by `pitchDeg` about the
  // horizontal axis (positive: the bottom further away).
  Scene& AddTiltedPlane(double depthCm, double yawDeg, double pitchDeg = 0);
  // A box whose front face is the rectangle [left, right] x [top, bottom]
  // (cm) at `depthCm`.
  Scene& AddBox(double depthCm, double left, double right, double top, double bottom);
};

// A wall at one depth filling the view ("Flat wall at 100 cm").
Scene FlatWallScene(double depthCm);
// A box (front at 80 cm, X -20..15 cm, Y -15..25 cm) before a wall at 120 cm.
Scene BoxOnWallScene();
// A plane at 100 cm on the axis, turned 25 deg (80 cm at the left edge of the
// view, 133 cm at the right edge).
Scene TiltedPlaneScene();
// Three boxes at 70, 95 and 115 cm side by side before a wall at 130 cm.
Scene StepsScene();

// `object` on the turntable turned by `angleDeg`, nothing behind it (a far
// dark backdrop, as a turntable is used), named for the object.
Scene TurntableScene(TurntableObject object, double angleDeg);
// How far P (cm, camera frame) lies from the surface of the object on the
// turntable, cm.
double DistanceToTurntableObject(const Turntable& turntable, const cv::Vec3d& p);

// The scenes offered to a user, in menu order, each with its name.
std::vector<Scene> ScenePresets();

// The calibration object: a flat board (400 x 300 cm, so it fills the view
// at any distance the rig calibrates) at `depthCm`.
Surface CalibrationBoard(double depthCm);

#endif
