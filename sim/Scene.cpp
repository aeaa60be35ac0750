/*
 * Builds the scenes, checkerboards and turntable objects as lists of surfaces in the camera frame,
 * in centimetres with x right, y down and z away. Walls, tilted planes and boxes are appended
 * through chained calls, while checkerboards are turned by one rotation that serves both their
 * corner positions and their surface. Turntable objects are described once, as boxes and cans in
 * the object's own frame; TurntableScene turns those shapes into surfaces, and
 * DistanceToTurntableObject carries a point back to the same shapes, so the two agree as long as
 * both go through Shapes.
 */
#include "Scene.h"

#include <cmath>
#include <cstdio>

namespace {

// The plane is the set of points P with normal . P = offset. Scaling the normal to unit length
// must scale the offset equally: a yaw of 25 degrees gives a normal of length 1.103, so an offset
// of 100 becomes 90.6. A zero normal has no plane.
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

// The depth given is the one on the optical axis. Positive yaw makes the plane recede to the right
// and positive pitch makes it recede downwards: at 100 cm and a yaw of 25 degrees, the point at X
// = 50 lies at Z = 123.3. Both angles must stay short of 90 degrees, where the tangent runs away.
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

namespace {

// The board's turn: roll in its own plane, then pitch, then yaw.
cv::Matx33d BoardRotation(const Checkerboard& b) {
  const double y = b.yawDeg * M_PI / 180.0;
  const double p = b.pitchDeg * M_PI / 180.0;
  const double r = b.rollDeg * M_PI / 180.0;
  // The signs match AddTiltedPlane: positive yaw sends the board's right side away from the
  // camera, positive pitch its lower edge. Positive roll turns it clockwise as the camera sees it,
  // since y runs down.
  const cv::Matx33d yaw(std::cos(y), 0, -std::sin(y), 0, 1, 0, std::sin(y), 0, std::cos(y));
  const cv::Matx33d pitch(1, 0, 0, 0, std::cos(p), -std::sin(p), 0, std::sin(p), std::cos(p));
  const cv::Matx33d roll(std::cos(r), -std::sin(r), 0, std::sin(r), std::cos(r), 0, 0, 0, 1);
  return yaw * pitch * roll;
}

}  // namespace

std::vector<cv::Vec3d> Checkerboard::InnerCorners() const {
  const cv::Matx33d rotation = BoardRotation(*this);
  const double square = squareMm / 10.0;
  // Counts squares, one more than the inner corners, so that the grid is centred on the board.
  // With 3 corners across and 2 cm squares, w is 8 and the corners fall at -2, 0 and 2. They are
  // listed row by row, left to right before the turn.
  const double w = (innerAcross + 1) * square;
  const double h = (innerDown + 1) * square;
  std::vector<cv::Vec3d> corners;
  for (int r = 0; r < innerDown; ++r) {
    for (int c = 0; c < innerAcross; ++c) {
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
  // The blank margin is one square wide on both sides: 4 squares of 2 cm make a board 12 cm wide.
  // The origin below is therefore the margin's outer corner, not the first square's.
  s.width = s.squaresAcross * s.square + 2 * s.margin;
  s.height = s.squaresDown * s.square + 2 * s.margin;
  s.across = rotation * cv::Vec3d(1, 0, 0);
  s.down = rotation * cv::Vec3d(0, 1, 0);
  s.normal = s.across.cross(s.down);
  s.origin = centre - (s.width / 2) * s.across - (s.height / 2) * s.down;
  s.offset = s.normal.dot(centre);
  s.depth = centre[2];
  s.colour = cv::Vec3b(200, 200, 200);
  return s;
}

// Views of a flat board that are all parallel to the image cannot separate focal length from
// distance, so in a camera calibration the tilted rows carry that information.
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
  return RectangleSurface(depthCm, -200, 200, -150, 150, kBoardColour);
}

namespace {

const cv::Vec3b kTurntableBoxColour{70, 110, 95};
const cv::Vec3b kCanColour{120, 90, 60};

// The turntable's turn of a point of the object (cm, the object's own
// frame: x right, y down, z away, origin on the axis at the camera's
// height) into the camera frame.
cv::Vec3d Turned(const cv::Vec3d& local, double angleDeg) {
  const double a = angleDeg * M_PI / 180.0;
  const double c = std::cos(a);
  const double s = std::sin(a);
  // The axis is vertical, so y is untouched. A growing angle carries the object's right side away
  // from the camera: at 90 degrees a point 8 cm to the right ends 8 cm behind the axis.
  return {c * local[0] - s * local[2], local[1], kTurntableDepthCm + s * local[0] + c * local[2]};
}

cv::Vec3d TurnedDirection(const cv::Vec3d& local, double angleDeg) {
  // Subtracting the turned origin cancels the table's depth and leaves the rotation alone, so unit
  // vectors stay unit vectors.
  return Turned(local, angleDeg) - Turned({0, 0, 0}, angleDeg);
}

// A face of a box: centred at `centre`, facing `outward`, `width` along
// `across` and `height` down the face, all in the object's frame.
Surface Face(const cv::Vec3d& centre, const cv::Vec3d& outward, const cv::Vec3d& across, double width,
             double height, double angleDeg, const cv::Vec3b& colour) {
  Surface s;
  s.kind = Surface::Kind::Quad;
  s.across = TurnedDirection(across, angleDeg);
  s.normal = TurnedDirection(outward, angleDeg);
  // Across and outward must be perpendicular unit vectors for this to be one too, and for width
  // and height to be in cm. Their order matters: swapping them would flip the face's down
  // direction.
  s.down = s.across.cross(s.normal);
  s.width = width;
  s.height = height;
  s.origin = Turned(centre, angleDeg) - (width / 2) * s.across - (height / 2) * s.down;
  s.offset = s.normal.dot(s.origin);
  s.depth = Turned(centre, angleDeg)[2];
  s.colour = colour;
  return s;
}

// A box in the object's frame: centre, half sizes along x, y, z, turned by
// `yawDeg` on the turntable beyond the table's own angle.
struct BoxShape {
  cv::Vec3d centre;
  cv::Vec3d half;
  double yawDeg;
};
struct CanShape {
  cv::Vec3d axisTop;  ///< the axis at the can's top, cm
  double radius;
  double height;
};

// Appends to the lists, so callers pass empty ones. With y running down, a box centred at 3 with
// half height 15 spans -12 to 18.
void Shapes(TurntableObject object, std::vector<BoxShape>& boxes, std::vector<CanShape>& cans) {
  switch (object) {
    case TurntableObject::Box:
      boxes.push_back({{0, 3, 0}, {12, 15, 8}, 45});
      break;
    case TurntableObject::Can:
      cans.push_back({{3, -11, 0}, 8, 28});
      break;
    case TurntableObject::BoxAndCan:
      boxes.push_back({{-7, 3, 0}, {8, 15, 6}, 20});
      cans.push_back({{9, -9, 4}, 6, 26});
      break;
  }
}

// A point of the object's frame in the box's own (axis-aligned) frame.
cv::Vec3d InBox(const BoxShape& box, const cv::Vec3d& p) {
  const double a = -box.yawDeg * M_PI / 180.0;
  const cv::Vec3d d = p - box.centre;
  return {std::cos(a) * d[0] - std::sin(a) * d[2], d[1], std::sin(a) * d[0] + std::cos(a) * d[2]};
}

}  // namespace

Scene TurntableScene(TurntableObject object, double angleDeg) {
  Scene scene;
  char name[96];
  const char* what = object == TurntableObject::Box  ? "Box"
                     : object == TurntableObject::Can ? "Can"
                                                      : "Box and can";
  std::snprintf(name, sizeof name, "%s on a turntable at %g cm, turned %g°", what, kTurntableDepthCm,
                angleDeg);
  scene.name = name;
  scene.turntable = Turntable{object, angleDeg};
  std::vector<BoxShape> boxes;
  std::vector<CanShape> cans;
  Shapes(object, boxes, cans);
  for (const BoxShape& box : boxes) {
    const double a = box.yawDeg * M_PI / 180.0;
    const cv::Vec3d ex(std::cos(a), 0, std::sin(a));   // the box's width
    const cv::Vec3d ez(-std::sin(a), 0, std::cos(a));  // its depth
    const cv::Vec3d ey(0, 1, 0);
    const cv::Vec3d& h = box.half;
    const double angle = angleDeg;
    // The four sides, then the top and the bottom.
    scene.surfaces.push_back(Face(box.centre - h[2] * ez, -ez, ex, 2 * h[0], 2 * h[1], angle, kTurntableBoxColour));
    // Around the four sides the across vector turns together with the outward one, so that their
    // cross product in Face points down on each. The width follows the across vector: h[2] here,
    // h[0] on the front and back.
    scene.surfaces.push_back(Face(box.centre + h[0] * ex, ex, ez, 2 * h[2], 2 * h[1], angle, kTurntableBoxColour));
    scene.surfaces.push_back(Face(box.centre + h[2] * ez, ez, -ex, 2 * h[0], 2 * h[1], angle, kTurntableBoxColour));
    scene.surfaces.push_back(Face(box.centre - h[0] * ex, -ex, -ez, 2 * h[2], 2 * h[1], angle, kTurntableBoxColour));
    scene.surfaces.push_back(Face(box.centre - h[1] * ey, -ey, ex, 2 * h[0], 2 * h[2], angle, kTurntableBoxColour));
    scene.surfaces.push_back(Face(box.centre + h[1] * ey, ey, ex, 2 * h[0], 2 * h[2], angle, kTurntableBoxColour));
  }
  for (const CanShape& can : cans) {
    Surface s;
    s.kind = Surface::Kind::Cylinder;
    s.origin = Turned(can.axisTop, angleDeg);
    s.across = TurnedDirection({0, 0, -1}, angleDeg);
    s.down = cv::Vec3d(0, 1, 0);
    s.radius = can.radius;
    s.height = can.height;
    // This is the depth of the can's axis; the wall facing the camera is one radius nearer.
    s.depth = s.origin[2];
    s.colour = kCanColour;
    scene.surfaces.push_back(s);
  }
  return scene;
}

double DistanceToTurntableObject(const Turntable& turntable, const cv::Vec3d& p) {
  // Back into the object's frame.
  const double a = -turntable.angleDeg * M_PI / 180.0;
  const cv::Vec3d d = p - cv::Vec3d(0, 0, kTurntableDepthCm);
  const cv::Vec3d local(std::cos(a) * d[0] - std::sin(a) * d[2], d[1],
                        std::sin(a) * d[0] + std::cos(a) * d[2]);
  std::vector<BoxShape> boxes;
  std::vector<CanShape> cans;
  Shapes(turntable.object, boxes, cans);
  double nearest = 1e18;
  for (const BoxShape& box : boxes) {
    const cv::Vec3d q = InBox(box, local);
    // Outside: the distance to the box; inside: to its nearest face.
    cv::Vec3d out;
    // The largest signed excess over the half sizes, negative only inside. For half sizes 12, 15,
    // 8, the point (15, 19, 0) has excesses 3, 4, -8 and lies 5 cm away; (10, 0, 0) has -2, -15,
    // -8 and lies 2 cm from its nearest face.
    double inside = -1e18;
    for (int k = 0; k < 3; ++k) {
      const double e = std::abs(q[k]) - box.half[k];
      out[k] = std::max(e, 0.0);
      inside = std::max(inside, e);
    }
    nearest = std::min(nearest, inside > 0 ? cv::norm(out) : -inside);
  }
  for (const CanShape& can : cans) {
    // Negative inside the radius. Beyond either end it is clamped to 0 and combined with the
    // overshoot along the axis: 3 cm outside the wall and 4 cm above the top gives 5.
    const double r = std::hypot(local[0] - can.axisTop[0], local[2] - can.axisTop[2]) - can.radius;
    const double top = can.axisTop[1] - local[1];
    const double bottom = local[1] - (can.axisTop[1] + can.height);
    const double along = std::max(top, bottom);
    nearest = std::min(nearest, along > 0 ? std::hypot(std::max(r, 0.0), along) : std::abs(r));
  }
  return nearest;
}
