#include "Scene.h"

#include <cmath>
#include <cstdio>

namespace {

Surface PlaneSurface(const cv::Vec3d& normal, double offset, const cv::Vec3b& colour) {
  Surface s;
  s.kind = Surface::Kind::Plane;
  s.normal = cv::normalize(normal);
  s.offset = offset / cv::norm(normal);
  s.colour = colour;
  return s;
}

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

Scene& Scene::AddTiltedPlane(double depthCm, double yawDeg, double pitchDeg) {
  // Z = depth + X tan(yaw) + Y tan(pitch)  <=>  (-tan yaw, -tan pitch, 1) . P = depth
  const double ty = std::tan(yawDeg * M_PI / 180.0);
  const double tp = std::tan(pitchDeg * M_PI / 180.0);
  surfaces.push_back(PlaneSurface({-ty, -tp, 1}, depthCm, kPlaneColour));
  return *this;
}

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
  s.AddTiltedPlane(100, 25);
  return s;
}

Scene StepsScene() {
  Scene s;
  s.name = "Boxes at 70, 95, 115 cm before a wall at 130 cm";
  s.AddWall(130).AddBox(70, -45, -20, -20, 30).AddBox(95, -12, 15, -25, 35).AddBox(115, 25, 60, -30, 40);
  return s;
}

std::vector<Scene> ScenePresets() {
  return {FlatWallScene(100), BoxOnWallScene(), TiltedPlaneScene(), StepsScene()};
}

Surface CalibrationBoard(double depthCm) {
  return RectangleSurface(depthCm, -200, 200, -150, 150, kBoardColour);
}
