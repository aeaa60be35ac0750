/*
 * Builds the scenes and checkerboards as lists of surfaces in camera coordinates, in cm, with
 * angles given in degrees. A surface's plane is stored as a unit normal and an offset, so that
 * normal . P = offset for its points; rectangles and boards add their extent. The Add methods
 * append to the scene and return it, so calls chain. A checkerboard derives its corner points and
 * its drawable surface from the same rotation, which keeps the two in step.
 */
#include "Scene.h"

#include <cmath>
#include <cstdio>

namespace {

Surface PlaneSurface(const cv::Vec3d& normal, double offset, const cv::Vec3b& colour) {
  Surface s;
  s.kind = Surface::Kind::Plane;
  s.normal = cv::normalize(normal);
  // Divided by the same length as the normal, so the plane stays where it was: a yaw of 25 deg
  // turns offset 100 into about 90.6.
  s.offset = offset / cv::norm(normal);
  s.colour = colour;
  return s;
}

// The bounds are X and Y in cm on the plane at depthCm, not pixels.
Surface RectangleSurface(double depthCm, double left, double right, double top, double bottom,
                         const cv::Vec3b& colour) {
  Surface s;
  s.kind = Surface::Kind::Rectangle;
  s.normal = cv::Vec3d(0, 0, 1);
  s.offset = depthCm;
  s.depth = depthCm;
  s.left = left;
  s.right = right;
  s.top = top;
  s.bottom = bottom;
  s.colour = colour;
  return s;
}

const cv::Vec3b kWallColour{150, 160, 95};
const cv::Vec3b kPlaneColour{90, 150, 100};
const cv::Vec3b kBoxColour{60, 120, 90};
const cv::Vec3b kBoardColour{170, 170, 100};

}  // namespace

Scene& Scene::AddWall(double depthCm) {
  surfaces.push_back(PlaneSurface({0, 0, 1}, depthCm, kWallColour));
  return *this;
}

// depthCm holds on the optical axis; positive yaw makes the right side deeper, positive pitch the
// bottom.
Scene& Scene::AddTiltedPlane(double depthCm, double yawDeg, double pitchDeg) {
  // Z = depth + X tan(yaw) + Y tan(pitch)  <=>  (-tan yaw, -tan pitch, 1) . P = depth
  const double ty = std::tan(yawDeg * M_PI / 180.0);
  const double tp = std::tan(pitchDeg * M_PI / 180.0);
  surfaces.push_back(PlaneSurface({-ty, -tp, 1}, depthCm, kPlaneColour));
  return *this;
}

// Adds a front face without sides.
Scene& Scene::AddBox(double depthCm, double left, double right, double top, double bottom) {
  surfaces.push_back(RectangleSurface(depthCm, left, right, top, bottom, kBoxColour));
  return *this;
}

Scene FlatWallScene(double depthCm) {
  Scene s;
  char name[64];
  std::snprintf(name, sizeof name, "Flat wall at %g cm", depthCm);
  s.name = name;
  s.AddWall(depthCm);
  return s;
}

Scene BoxOnWallScene() {
  Scene s;
  s.name = "Box at 80 cm before a wall at 120 cm";
  s.AddWall(120).AddBox(80, -20, 15, -15, 25);
  return s;
}

Scene TiltedPlaneScene() {
  Scene s;
  s.name = "Wall turned 25°: 80 cm left, 133 cm right";
  // At the frame's left edge X / Z = -320 / 600, so Z = 100 / (1 + 0.533 tan 25°), about 80 cm; at
  // the right edge the sign flips and gives 133 cm.
  s.AddTiltedPlane(100, 25);
  return s;
}

Scene StepsScene() {
  Scene s;
  s.name = "Boxes at 70, 95, 115 cm before a wall at 130 cm";
  // The faces leave gaps in the image: the first ends near column 149, the second spans about 244
  // to 415 and the third starts near 450, with the wall seen between them.
  s.AddWall(130).AddBox(70, -45, -20, -20, 30).AddBox(95, -12, 15, -25, 35).AddBox(115, 25, 60, -30, 40);
  return s;
}

std::vector<Scene> ScenePresets() {
  return {FlatWallScene(100), BoxOnWallScene(), TiltedPlaneScene(), StepsScene()};
}

namespace {

// The board's turn: roll in its own plane, then pitch, then yaw.
cv::Matx33d BoardRotation(const Checkerboard& b) {
  const double y = b.yawDeg * M_PI / 180.0;
  const double p = b.pitchDeg * M_PI / 180.0;
  const double r = b.rollDeg * M_PI / 180.0;
  // The signs match AddTiltedPlane: positive yaw moves the board's right side away from the
  // camera, positive pitch its lower side.
  const cv::Matx33d yaw(std::cos(y), 0, -std::sin(y), 0, 1, 0, std::sin(y), 0, std::cos(y));
  const cv::Matx33d pitch(1, 0, 0, 0, std::cos(p), -std::sin(p), 0, std::sin(p), std::cos(p));
  const cv::Matx33d roll(std::cos(r), -std::sin(r), 0, std::sin(r), std::cos(r), 0, 0, 0, 1);
  return yaw * pitch * roll;
}

}  // namespace

std::vector<cv::Vec3d> Checkerboard::InnerCorners() const {
  const cv::Matx33d rotation = BoardRotation(*this);
  const double square = squareMm / 10.0;
  // One more square than inner corners, margin left out. With 9 corners across and 2.5 cm squares,
  // w is 25 and the corners run from -10 to +10 cm about the centre.
  const double w = (innerAcross + 1) * square;
  const double h = (innerDown + 1) * square;
  std::vector<cv::Vec3d> corners;
  for (int r = 0; r < innerDown; ++r) {
    for (int c = 0; c < innerAcross; ++c) {
      // Stored row by row, left to right in the board's own frame; a reader pairing them with
      // detected corners depends on this order.
      corners.push_back(centre + rotation * cv::Vec3d((c + 1) * square - w / 2, (r + 1) * square - h / 2, 0));
    }
  }
  return corners;
}

Surface Checkerboard::AsSurface() const {
  const cv::Matx33d rotation = BoardRotation(*this);
  Surface s;
  s.kind = Surface::Kind::Board;
  s.square = squareMm / 10.0;
  s.margin = s.square;
  s.squaresAcross = innerAcross + 1;
  s.squaresDown = innerDown + 1;
  s.width = s.squaresAcross * s.square + 2 * s.margin;
  s.height = s.squaresDown * s.square + 2 * s.margin;
  s.across = rotation * cv::Vec3d(1, 0, 0);
  s.down = rotation * cv::Vec3d(0, 1, 0);
  // Already of unit length, since across and down are perpendicular unit vectors; an unturned
  // board gets (0, 0, 1), pointing away from the camera.
  s.normal = s.across.cross(s.down);
  // The outer corner of the margin, so the first square starts one margin further along both
  // directions.
  s.origin = centre - (s.width / 2) * s.across - (s.height / 2) * s.down;
  s.offset = s.normal.dot(centre);
  s.depth = centre[2];
  s.colour = cv::Vec3b(200, 200, 200);
  return s;
}

std::vector<Checkerboard> CheckerboardPoses() {
  // centre x, y, z (cm), yaw, pitch, roll (deg)
  const double poses[][6] = {
      {0, 0, 60, 0, 0, 0},          {0, 0, 55, 30, 0, 0},        {0, 0, 55, -30, 0, 0},
      {0, 0, 55, 0, 30, 0},         {0, 0, 55, 0, -30, 0},       {-16, -11, 62, 20, 20, 5},
      {16, -11, 62, -20, 20, -5},   {-16, 11, 62, 20, -20, -5},  {16, 11, 62, -20, -20, 5},
      {0, 0, 80, 0, 0, 15},         {-20, 0, 70, 35, 0, 0},      {20, 0, 70, -35, 0, 0},
      {0, -14, 65, 0, 35, 0},       {0, 14, 65, 0, -35, 0},      {5, 3, 50, 15, -15, 30},
      {-24, -16, 85, 10, 10, -10},  {24, 16, 85, -10, -10, 10},
  };
  std::vector<Checkerboard> boards;
  for (const auto& p : poses) {
    // The corner counts and square size keep their defaults, so the poses differ just in place and
    // turn.
    Checkerboard b;
    b.centre = cv::Vec3d(p[0], p[1], p[2]);
    b.yawDeg = p[3];
    b.pitchDeg = p[4];
    b.rollDeg = p[5];
    boards.push_back(b);
  }
  return boards;
}

Surface CalibrationBoard(double depthCm) {
  // Wide enough to fill the 640 x 480 view up to 375 cm, where half the view measures 200 by 150
  // cm.
  return RectangleSurface(depthCm, -200, 200, -150, 150, kBoardColour);
}
