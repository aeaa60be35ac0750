// Scans merged into a model on the virtual rig's turntable: a scan turned
// by known angles is found turned by them, a scan of another scene is
// refused with the reason, and the export's files read back in Open3D and
// MeshLab with the counts the model has.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <open3d/geometry/PointCloud.h>
#include <open3d/geometry/TriangleMesh.h>
#include <open3d/io/PointCloudIO.h>
#include <open3d/io/TriangleMeshIO.h>

#include "RigScan.h"
#include "ScanModel.h"

namespace {

// What MeshLab's command-line program prints as it reads `mesh` and measures
// its topology (it draws through OpenGL, so it needs the X display the
// tests run on).
std::string MeshLabTopology(const std::filesystem::path& mesh, const std::filesystem::path& dir) {
  const std::filesystem::path script = dir / "topology.mlx";
  std::ofstream(script) << "<!DOCTYPE FilterScript>\n<FilterScript>\n"
                           " <filter name=\"Compute Topological Measures\"/>\n</FilterScript>\n";
  const std::string command =
      "timeout 300 meshlabserver -i '" + mesh.string() + "' -s '" + script.string() + "' 2>&1";
  std::string said;
  if (std::FILE* out = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) said.append(buffer, n);
    ::pclose(out);
  }
  return said;
}

class ModelOnTheRig : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    cv::setNumThreads(0);
    VirtualRig::Instance().Reset(29);
    table_ = new CalMap(rigscan::Calibrate({60, 80, 100, 120, 140}));
    // The points' depths from the model fitted to the table, as the scan
    // worker takes them.
    fitted_ = new PointsDistance();
    fitted_->Prepare(*table_, VirtualRig::Instance().Intrinsics(), cv::Size(rig::kFrameWidth, rig::kFrameHeight));
  }
  static void TearDownTestSuite() {
    delete table_;
    table_ = nullptr;
    delete fitted_;
    fitted_ = nullptr;
  }
  static ModelScan ScanOf(const Scene& scene, const CalMap* table = nullptr, PointsDistance* fitted = nullptr) {
    VirtualRig& rig = VirtualRig::Instance();
    rig.SetScene(scene);
    VirtualCamera camera(rig);
    const rigscan::Swept swept =
        rigscan::Sweep(camera, table ? *table : *table_, false, nullptr, fitted ? fitted : fitted_);
    return ScanForModel(swept.result->points, 1);
  }
  static CalMap* table_;
  static PointsDistance* fitted_;
};

CalMap* ModelOnTheRig::table_ = nullptr;
PointsDistance* ModelOnTheRig::fitted_ = nullptr;

// `scan` as the turntable turned by `deg` would show it: about the vertical
// axis through the turntable's centre.
ModelScan Turned(const ModelScan& scan, double deg) {
  const double a = deg * M_PI / 180;
  const cv::Matx33d r(std::cos(a), 0, -std::sin(a), 0, 1, 0, std::sin(a), 0, std::cos(a));
  const cv::Vec3d centre(0, 0, kTurntableDepthCm / 100);
  ModelScan out = scan;
  for (size_t i = 0; i < out.points.size(); ++i) {
    const cv::Point3f& p = scan.points[i];
    const cv::Point3f& n = scan.normals[i];
    const cv::Vec3d q = r * (cv::Vec3d(p.x, p.y, p.z) - centre) + centre;
    const cv::Vec3d m = r * cv::Vec3d(n.x, n.y, n.z);
    out.points[i] = cv::Point3f(static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2]));
    out.normals[i] = cv::Point3f(static_cast<float>(m[0]), static_cast<float>(m[1]), static_cast<float>(m[2]));
  }
  return out;
}

class TurnedScan : public ModelOnTheRig, public testing::WithParamInterface<double> {};

TEST_P(TurnedScan, IsFoundTurnedByItsAngle) {
  static const ModelScan box = ScanOf(TurntableScene(TurntableObject::BoxAndCan, 0));
  Model model;
  model.scans.push_back(box);
  const double deg = GetParam();
  const Alignment a = Align(model, Turned(box, deg));
  ASSERT_TRUE(a.fits) << a.reason;
  // The scan's frame into the model's turns back by the angle.
  const double found = -std::atan2(a.transform(2, 0), a.transform(0, 0)) * 180 / M_PI;
  EXPECT_NEAR(found, deg, 0.2);
  EXPECT_NEAR(a.turnDeg, deg, 0.2);
  EXPECT_GT(a.fitness, 0.95);
  EXPECT_LT(a.rmseCm, 0.05);
  // The turntable's centre stays where it was.
  const cv::Vec4d centre = a.transform * cv::Vec4d(0, 0, kTurntableDepthCm / 100, 1);
  EXPECT_NEAR(cv::norm(cv::Vec3d(centre[0], centre[1], centre[2] - kTurntableDepthCm / 100)), 0, 0.002);
}

INSTANTIATE_TEST_SUITE_P(Angles, TurnedScan, testing::Values(30.0, 45.0, 90.0, 120.0),
                         [](const testing::TestParamInfo<double>& p) {
                           return "by_" + std::to_string(static_cast<int>(p.param)) + "_deg";
                         });

// Scans 90 degrees apart share one face of the box: the shape alone fits
// better corner onto corner, the print on the faces tells the right turn.
// Once a scan is aligned freely, the later ones are turns about the
// turntable's axis, which all of them together then pin. On the noise of
// several rigs (each calibrated anew): every scan merged, the points on the
// true box. A scan of the object moved on the table is still aligned,
// freely.
TEST_F(ModelOnTheRig, TheBoxScannedFromFourSidesIsFoundTurnedByEachQuarter) {
  std::shared_ptr<const Model> first;
  ModelScan half;
  for (const unsigned seed : {29u, 2u, 5u}) {
    VirtualRig& rig = VirtualRig::Instance();
    rig.Reset(seed);
    CalMap own;
    if (seed != 29) own = rigscan::Calibrate({60, 80, 100, 120, 140});
    const CalMap& table = seed == 29 ? *table_ : own;
    PointsDistance fitted;
    fitted.Prepare(table, rig.Intrinsics(), cv::Size(rig::kFrameWidth, rig::kFrameHeight));
    std::shared_ptr<const Model> model;
    for (const double deg : {0.0, 90.0, 180.0, 270.0}) {
      const ModelScan scan = ScanOf(TurntableScene(TurntableObject::Box, deg), &table, &fitted);
      if (deg == 180) half = scan;
      const Added added = AddScan(model, scan);
      ASSERT_TRUE(added.model) << seed << ", " << deg << ": " << added.alignment.reason;
      model = added.model;
      const cv::Matx44d& t = added.alignment.transform;
      const double found = -std::atan2(t(2, 0), t(0, 0)) * 180 / M_PI;
      EXPECT_NEAR(std::remainder(found - deg, 360.0), 0, 1.0) << seed << ", " << deg;
      if (deg == 0) continue;
      EXPECT_LT(added.alignment.rmseCm, 0.2) << seed << ", " << deg;
      EXPECT_EQ(added.alignment.onAxis, deg > 90) << seed << ", " << deg;
    }
    double sum = 0;
    for (const ModelScan& scan : model->scans) {
      for (const cv::Point3f& p : scan.points) {
        const double d = DistanceToTurntableObject({TurntableObject::Box, 0}, cv::Vec3d(p.x, p.y, p.z) * 100.0);
        sum += d * d;
      }
    }
    EXPECT_LT(std::sqrt(sum / static_cast<double>(model->PointCount())), 0.3) << seed;
    if (seed == 29) first = model;
  }
  VirtualRig::Instance().Reset(29);

  // The box slid 6 cm to the side on the table before the half turn (seed
  // 5's sweep, against seed 29's model).
  for (cv::Point3f& p : half.points) p.x += 0.06f;
  Model two;
  two.scans.assign(first->scans.begin(), first->scans.begin() + 2);
  const Alignment moved = Align(two, half);
  ASSERT_TRUE(moved.fits) << moved.reason;
  EXPECT_FALSE(moved.onAxis);
  EXPECT_NEAR(std::abs(-std::atan2(moved.transform(2, 0), moved.transform(0, 0)) * 180 / M_PI), 180, 1.0);
  EXPECT_NEAR(moved.transform(0, 3) + 0.06 * moved.transform(0, 0), first->scans[2].pose(0, 3), 0.005);
}

// Another scene, and the box turned so far that it shows none of the
// faces the first scan saw (its shape fits a face that looks alike; the
// print tells it does not): refused, not merged wrongly.
TEST_F(ModelOnTheRig, AScanOfAnotherSceneIsRefusedWithTheReason) {
  const std::shared_ptr<const Model> first =
      AddScan(nullptr, ScanOf(TurntableScene(TurntableObject::Box, 0))).model;
  ASSERT_TRUE(first);
  for (const Scene& other : {FlatWallScene(100), StepsScene(), TurntableScene(TurntableObject::Box, 120)}) {
    const Added added = AddScan(first, ScanOf(other));
    EXPECT_FALSE(added.model) << other.name;
    EXPECT_FALSE(added.alignment.fits) << other.name;
    EXPECT_FALSE(added.alignment.reason.empty()) << other.name;
  }
}

TEST_F(ModelOnTheRig, TheExportReadsBackInOpen3dWithTheModelsCounts) {
  std::shared_ptr<const Model> model =
      AddScan(nullptr, ScanOf(TurntableScene(TurntableObject::Box, 0))).model;
  const Added second = AddScan(model, ScanOf(TurntableScene(TurntableObject::Box, 30)));
  ASSERT_TRUE(second.model) << second.alignment.reason;
  model = second.model;
  ASSERT_EQ(model->scans.size(), 2u);

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ranvelt_model_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string base = (dir / "box").string();
  ModelExport written;
  std::string error;
  ASSERT_TRUE(ExportModel(*model, base, written, error)) << error;
  EXPECT_EQ(written.points, model->PointCount());
  EXPECT_GT(written.triangles, 10000u);
  EXPECT_TRUE(written.closed) << "a watertight surface";

  const std::vector<std::string> names = ModelFileNames(base);
  open3d::geometry::PointCloud cloud;
  ASSERT_TRUE(open3d::io::ReadPointCloud(names[0], cloud));
  EXPECT_EQ(cloud.points_.size(), model->PointCount());
  EXPECT_TRUE(cloud.HasNormals());
  EXPECT_TRUE(cloud.HasColors());
  for (size_t i = 1; i < names.size(); ++i) {
    open3d::geometry::TriangleMesh mesh;
    ASSERT_TRUE(open3d::io::ReadTriangleMesh(names[i], mesh)) << names[i];
    EXPECT_EQ(mesh.triangles_.size(), written.triangles) << names[i];
    // The surface lies about the box (the turntable's centre at 80 cm; the
    // front the views saw weighs more than the back the surface closes).
    const Eigen::Vector3d centre = mesh.GetCenter();
    EXPECT_NEAR(centre.z(), kTurntableDepthCm / 100, 0.1) << names[i];
  }
  // MeshLab finds the surface closed. (The MeshLab of Debian 12 cannot read
  // any OBJ file, its own included: its reader fails an assertion; the OBJ
  // is read back by Open3D above.)
  for (size_t i : {1, 2}) {
    const std::string said = MeshLabTopology(names[i], dir);
    EXPECT_NE(said.find("loaded has "), std::string::npos) << names[i] << ":\n" << said;
    EXPECT_NE(said.find(" vn " + std::to_string(written.triangles) + " fn"), std::string::npos) << said;
    EXPECT_NE(said.find("Boundary Edges 0"), std::string::npos) << said;
    EXPECT_NE(said.find("Mesh is two-manifold"), std::string::npos) << said;
    EXPECT_NE(said.find("Mesh has 0 holes"), std::string::npos) << said;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
