#ifndef RANVELT_POINTS_SCANMESH_H
#define RANVELT_POINTS_SCANMESH_H

// A surface through one sweep's row points: triangles between neighbouring
// rows of neighbouring laser steps, none across a depth jump (an occluding
// edge) or across a shadow (a step or row without a point), with a normal
// at every vertex. Plain C++.

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "SweepResult.h"

struct ScanMesh {
  // One vertex per row point of the sweep, in the same order as the saved
  // point cloud: m, camera frame (x right, y down, z forward), on the
  // point's ray; smoothed, at the mean depth of the points of up to
  // `smoothingRows` rows on each side on its laser line (as many on each
  // side, over joined neighbours only).
  std::vector<cv::Point3f> vertices;
  std::vector<cv::Vec3b> colours;    ///< red, green, blue
  std::vector<cv::Point3f> normals;  ///< unit, on the side the camera sees
  // Vertex indices, counter-clockwise as the camera sees the triangle.
  std::vector<cv::Vec3i> triangles;
};

// The longest edge a triangle may have, as a fraction of the depth of its
// nearer end. Neighbouring laser steps are a fixed angle apart, so on one
// surface their lines lie apart by a length that grows with the depth (on
// the rig 1 degree: 1.7 % of the depth on a surface square to the laser,
// 10 % on one seen at 80 degrees). A fixed length in cm would join the
// lines of a near object to the wall behind it or tear a far wall apart;
// relative to the depth it cuts every jump of more than a tenth of the
// distance (a box at 80 cm before a wall at 120 cm: 50 %) and keeps
// surfaces up to about 80 degrees from the laser.
constexpr double kMaxEdgePerDepth = 0.1;

// The rows on each side of a vertex whose points' depths it takes the mean
// of. A row point's centre carries its one row's noise; five rows share it
// out over 5 px of the line, well under the 1.7 % of the depth between
// laser steps (the rig's box before its wall, ranvelt_sim_points_report:
// the row points within 0.23 cm of the true surface, 0.14 cm at the 99th
// percentile; the vertices within 0.14 cm, 0.09 cm).
constexpr int kSmoothingRows = 2;

// The mesh of `points` (a sweep's row points: at most one per image row and
// laser position, the steps in sweep order). Steps are neighbours when they
// follow each other in the sweep a step apart (the least gap between the
// laser positions of steps that follow each other); rows when their numbers
// do. The mesh files and the 3D View's surface take kSmoothingRows; 0
// leaves the vertices at the points (as the model's registration takes
// them).
ScanMesh MeshOfPoints(const std::vector<RowPoint>& points,
                      double maxEdgePerDepth = kMaxEdgePerDepth, int smoothingRows = 0);

// The mesh as binary little-endian PLY (float x, y, z, nx, ny, nz, uchar
// red, green, blue; faces as a uchar count and int indices), binary STL
// (one facet normal per triangle; no colours), and OBJ (v with colours as
// three more numbers 0..1, vn, f v//vn).
std::string MeshPlyBytes(const ScanMesh& mesh, const std::string& comment);
std::string MeshStlBytes(const ScanMesh& mesh, const std::string& comment);
std::string MeshObjBytes(const ScanMesh& mesh, const std::string& comment);

#endif
