// The mesh of a sweep's row points: a flat wall makes the full grid, a box
// before a wall (on the virtual rig) makes two surfaces with nothing
// bridging its edge or its shadow, and the three file formats hold what
// the mesh holds.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "RigScan.h"
#include "ScanMesh.h"

namespace {

// A sweep's points on a wall at `depthM`: `steps` laser positions (in sweep
// order, 219 down in fives) of `rows` rows each, a step's line 1 degree
// from the next, minus the (step, row) pairs `missing` says.
std::vector<RowPoint> WallPoints(int steps, int rows, double depthM,
                                 const std::set<std::pair<int, int>>& missing = {}) {
  std::vector<RowPoint> points;
  for (int s = 0; s < steps; ++s) {
    for (int r = 0; r < rows; ++r) {
      if (missing.count({s, r})) continue;
      RowPoint p;
      p.laserPos = 219 - 5 * s;
      p.v = 100 + r;
      p.u = static_cast<float>(400 - 10 * s);
      p.xyz = cv::Point3f(static_cast<float>(depthM * std::tan((10.0 - s) * M_PI / 180)),
                          static_cast<float>(depthM * r / 600.0), static_cast<float>(depthM));
      p.distance = static_cast<float>(depthM * 100);
      points.push_back(p);
    }
  }
  return points;
}

// The groups of vertices that triangles join.
std::vector<int> Components(const ScanMesh& mesh) {
  std::vector<int> parent(mesh.vertices.size());
  std::iota(parent.begin(), parent.end(), 0);
  const auto find = [&](int v) {
    while (parent[static_cast<size_t>(v)] != v) v = parent[static_cast<size_t>(v)] = parent[static_cast<size_t>(parent[static_cast<size_t>(v)])];
    return v;
  };
  for (const cv::Vec3i& t : mesh.triangles) {
    parent[static_cast<size_t>(find(t[1]))] = find(t[0]);
    parent[static_cast<size_t>(find(t[2]))] = find(t[0]);
  }
  std::vector<int> roots;
  for (size_t v = 0; v < parent.size(); ++v) roots.push_back(find(static_cast<int>(v)));
  return roots;
}

TEST(ScanMesh, AFlatWallIsOneGridOfTwoTrianglesPerCell) {
  const int steps = 40, rows = 30;
  const ScanMesh mesh = MeshOfPoints(WallPoints(steps, rows, 1.0));
  ASSERT_EQ(mesh.vertices.size(), static_cast<size_t>(steps * rows));
  EXPECT_EQ(mesh.triangles.size(), static_cast<size_t>(2 * (steps - 1) * (rows - 1)));
  const std::vector<int> roots = Components(mesh);
  EXPECT_EQ(std::set<int>(roots.begin(), roots.end()).size(), 1u) << "one connected surface";
  for (const cv::Point3f& n : mesh.normals) {
    EXPECT_NEAR(n.z, -1.0, 1e-4) << "facing the camera";
  }
  for (const cv::Vec3i& t : mesh.triangles) {
    const cv::Point3f n = (mesh.vertices[t[1]] - mesh.vertices[t[0]]).cross(mesh.vertices[t[2]] - mesh.vertices[t[0]]);
    EXPECT_LT(n.z, 0) << "counter-clockwise as the camera sees it";
  }
}

// A step or a row without a point (a shadow, a missed row) leaves a hole:
// its cells lose their triangles, no triangle reaches across it.
TEST(ScanMesh, NoTriangleCrossesAMissingStepOrRow) {
  const int steps = 6, rows = 8;
  std::set<std::pair<int, int>> missing;
  for (int r = 0; r < rows; ++r) missing.insert({2, r});  // step 2: all in shadow
  missing.insert({4, 3});                                  // one row of step 4
  const std::vector<RowPoint> points = WallPoints(steps, rows, 1.0, missing);
  const ScanMesh mesh = MeshOfPoints(points);
  // Cells between steps 0-1 and 3-4, 4-5 with one corner gone: two cells
  // keep one triangle each.
  const size_t full = 2 * (rows - 1);
  EXPECT_EQ(mesh.triangles.size(), full + (full - 4 + 2) * 2);
  for (const cv::Vec3i& t : mesh.triangles) {
    std::set<int> positions;
    for (int k = 0; k < 3; ++k) positions.insert(points[static_cast<size_t>(t[k])].laserPos);
    EXPECT_LE(*positions.rbegin() - *positions.begin(), 5) << "neighbouring steps only";
    EXPECT_EQ(positions.count(219 - 5 * 2), 0u);
  }
}

// A vertex takes the mean depth of its line's rows about it, as many on
// each side, on its own ray: a row's noise is shared out along the line,
// a depth that changes evenly is kept, and nothing is taken across a depth
// jump or a missing row (the vertices there keep their points' depths).
TEST(ScanMesh, AVertexTakesTheMeanDepthOfItsLinesRowsAboutIt) {
  const int rows = 12;
  std::vector<RowPoint> points = WallPoints(1, rows, 1.0);
  // Noise of +-1 mm row by row; rows 8 and on are a box 20 cm nearer.
  for (int r = 0; r < rows; ++r) {
    const double z = (r < 8 ? 1.0 + (r % 2 ? 0.001 : -0.001) : 0.8);
    points[static_cast<size_t>(r)].xyz *= static_cast<float>(z / points[static_cast<size_t>(r)].xyz.z);
  }
  // And a second line, one missing row apart, whose depth grows evenly.
  std::vector<RowPoint> line = WallPoints(1, rows, 1.0, {{0, 5}});
  for (RowPoint& p : line) {
    p.laserPos = 214;
    p.xyz *= static_cast<float>((1.0 + 0.002 * (p.v - 100)) / p.xyz.z);
  }
  points.insert(points.end(), line.begin(), line.end());
  const ScanMesh mesh = MeshOfPoints(points, kMaxEdgePerDepth, kSmoothingRows);
  EXPECT_EQ(MeshOfPoints(points).vertices[1], points[1].xyz) << "unsmoothed: at the point";
  ASSERT_EQ(mesh.vertices.size(), points.size());
  struct Case {
    size_t vertex;
    double depth;  // m
  };
  const double noisy = 0.0002;  // the mean of 5 rows of +-1 mm
  for (const Case& c : {Case{0, 0.999}, Case{1, 1.0 - 0.001 / 3}, Case{2, 1.0 - noisy}, Case{3, 1.0 + noisy},
                        Case{5, 1.0 + noisy}, Case{6, 1.0 + 0.001 / 3}, Case{7, 1.001}, Case{8, 0.8}, Case{10, 0.8},
                        Case{11, 0.8}, Case{rows + 2, 1.004}, Case{rows + 4, 1.008}, Case{rows + 5, 1.012},
                        Case{rows + 7, 1.016}, Case{rows + 8, 1.018}}) {
    const cv::Point3f& v = mesh.vertices[c.vertex];
    const cv::Point3f& p = points[c.vertex].xyz;
    EXPECT_NEAR(v.z, c.depth, 1e-5) << c.vertex;
    EXPECT_NEAR(v.x / v.z, p.x / p.z, 1e-6) << c.vertex << ": on the point's ray";
    EXPECT_NEAR(v.y / v.z, p.y / p.z, 1e-6) << c.vertex;
  }
}

TEST(ScanMesh, TheFilesHoldTheMesh) {
  const ScanMesh mesh = MeshOfPoints(WallPoints(5, 4, 1.0));
  const size_t v = mesh.vertices.size(), f = mesh.triangles.size();
  const std::string ply = MeshPlyBytes(mesh, "test");
  EXPECT_NE(ply.find("element vertex " + std::to_string(v) + "\n"), std::string::npos);
  EXPECT_NE(ply.find("element face " + std::to_string(f) + "\n"), std::string::npos);
  EXPECT_EQ(ply.size(), ply.find("end_header\n") + 11 + 27 * v + 13 * f);
  const std::string stl = MeshStlBytes(mesh, "solid test");
  ASSERT_EQ(stl.size(), 84 + 50 * f);
  EXPECT_NE(stl.compare(0, 5, "solid"), 0) << "a binary STL that readers do not take for text";
  std::uint32_t count = 0;
  std::memcpy(&count, stl.data() + 80, 4);
  EXPECT_EQ(count, f);
  const std::string obj = MeshObjBytes(mesh, "test");
  size_t vs = 0, vns = 0, fs = 0;
  for (size_t at = 0; at < obj.size();) {
    const size_t end = obj.find('\n', at);
    const std::string line = obj.substr(at, end - at);
    vs += line.rfind("v ", 0) == 0;
    vns += line.rfind("vn ", 0) == 0;
    fs += line.rfind("f ", 0) == 0;
    at = end + 1;
  }
  EXPECT_EQ(vs, v);
  EXPECT_EQ(vns, v);
  EXPECT_EQ(fs, f);
  EXPECT_NE(obj.find("\nf 1//1 "), std::string::npos) << "indices count from 1";
}

// The rig's box at 80 cm before its wall at 120 cm: every triangle lies on
// one of the two (none bridges the box's edge or the wall's shadow), both
// are meshed, and the wall beside the box stays one surface.
TEST(ScanMeshOnTheRig, ABoxBeforeAWallGivesTwoSurfacesAndNoBridge) {
  cv::setNumThreads(0);
  VirtualRig& rig = VirtualRig::Instance();
  rig.Reset(41);
  const CalMap table = rigscan::Calibrate({60, 80, 100, 120, 140});
  rig.SetScene(BoxOnWallScene());
  VirtualCamera camera(rig);
  const rigscan::Swept swept = rigscan::Sweep(camera, table, false);
  const std::vector<RowPoint>& points = swept.result->points;
  const ScanMesh mesh = MeshOfPoints(points);
  ASSERT_GT(mesh.triangles.size(), 1000u);
  const auto onBox = [&](int v) { return mesh.vertices[static_cast<size_t>(v)].z < 1.0f; };
  size_t boxTriangles = 0, wallTriangles = 0;
  for (const cv::Vec3i& t : mesh.triangles) {
    const int box = onBox(t[0]) + onBox(t[1]) + onBox(t[2]);
    EXPECT_TRUE(box == 0 || box == 3) << "a triangle across the box's edge";
    (box == 3 ? boxTriangles : wallTriangles)++;
  }
  EXPECT_GT(boxTriangles, 500u);
  EXPECT_GT(wallTriangles, 500u);
  // Vertices of the box and of the wall are never in one component.
  const std::vector<int> roots = Components(mesh);
  std::set<int> boxRoots, wallRoots;
  for (const cv::Vec3i& t : mesh.triangles) {
    (onBox(t[0]) ? boxRoots : wallRoots).insert(roots[static_cast<size_t>(t[0])]);
  }
  for (int r : boxRoots) EXPECT_EQ(wallRoots.count(r), 0u);
}

}  // namespace
