// A saved scan's two depth files against each other, on the virtual rig:
// NAME-depth.png (the metric depth of every stripe pixel) and NAME.ply (one
// point per row and step) are written by SaveScan for the same sweep and
// read back; every point's pixel in the PNG holds the point's depth, and
// per surface the two agree on the median, after a calibration at 60 to
// 140 cm and after one at 70 and 130 cm only. A box standing at the nearest
// calibrated distance keeps its rows' points.

#include <algorithm>
#include <cmath>
#include <map>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "RigScan.h"
#include "ScanWriter.h"

namespace {

double Median(std::vector<double> v) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct PlyPoint {
  float x, y, z;  // m
};

// The vertices of a binary little-endian PLY as SaveScan writes it.
std::vector<PlyPoint> ReadPly(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string data = bytes.str();
  const size_t end = data.find("end_header\n");
  const size_t count = data.find("element vertex ");
  std::vector<PlyPoint> points;
  if (end == std::string::npos || count == std::string::npos) return points;
  const size_t n = std::stoul(data.substr(count + 15));
  const size_t start = end + 11;
  constexpr size_t kVertex = 3 * sizeof(float) + 3;
  if (data.size() < start + n * kVertex) return points;
  for (size_t i = 0; i < n; ++i) {
    PlyPoint p;
    std::memcpy(&p, data.data() + start + i * kVertex, 3 * sizeof(float));
    points.push_back(p);
  }
  return points;
}

struct Calibration {
  const char* name;
  std::vector<int> distances;
};

class DepthAgreement : public testing::TestWithParam<std::tuple<Calibration, Scene>> {
 protected:
  static void SetUpTestSuite() {
    cv::setNumThreads(0);
    VirtualRig::Instance().Reset(2122);
    tables_ = new std::map<std::string, CalMap>;
  }
  static void TearDownTestSuite() {
    delete tables_;
    tables_ = nullptr;
  }
  static const CalMap& Table(const Calibration& c) {
    auto found = tables_->find(c.name);
    if (found == tables_->end()) found = tables_->emplace(c.name, rigscan::Calibrate(c.distances)).first;
    return found->second;
  }
  static std::map<std::string, CalMap>* tables_;
};

std::map<std::string, CalMap>* DepthAgreement::tables_ = nullptr;

TEST_P(DepthAgreement, TheDepthPngHoldsThePointsDepths) {
  const Calibration& calibration = std::get<0>(GetParam());
  const Scene& scene = std::get<1>(GetParam());
  VirtualRig& rig = VirtualRig::Instance();
  rig.SetScene(scene);
  VirtualCamera camera(rig);
  const rigscan::Swept swept = rigscan::Sweep(camera, Table(calibration), false);

  const auto dir = std::filesystem::temp_directory_path() /
                   ("ranvelt_depth_agreement_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string base = (dir / "scan").string();
  std::string error;
  ASSERT_TRUE(SaveScan(*swept.result, base, error)) << error;
  const cv::Mat png = cv::imread(base + "-depth.png", cv::IMREAD_UNCHANGED);
  const std::vector<PlyPoint> ply = ReadPly(base + ".ply");
  std::filesystem::remove_all(dir);
  ASSERT_EQ(png.type(), CV_16UC1);
  ASSERT_EQ(ply.size(), swept.result->points.size());
  ASSERT_GT(ply.size(), 1000u);

  // Every point's pixel (the row, the column of its centre) holds its depth.
  int agree = 0;
  std::vector<std::vector<double>> pngErrors(scene.surfaces.size()), plyErrors(scene.surfaces.size());
  for (const PlyPoint& p : ply) {
    const double u = rig::kPrincipalX + rig::kFocalLength * p.x / p.z;
    const double v = rig::kPrincipalY + rig::kFocalLength * p.y / p.z;
    const int row = static_cast<int>(std::lround(v));
    const int column = static_cast<int>(std::lround(u));
    if (row >= 0 && row < png.rows && column >= 0 && column < png.cols &&
        std::abs(png.at<uint16_t>(row, column) - p.z * 1000.0) <= 1.0) {
      ++agree;
    }
    double z = 0;
    const int s = rigscan::SurfaceAt(scene, u, v, z);
    if (s >= 0) plyErrors[static_cast<size_t>(s)].push_back(p.z * 100.0 - z);
  }
  EXPECT_GE(agree, static_cast<int>(ply.size()) * 99 / 100) << agree << " of " << ply.size();

  // Surface by surface, the PNG's pixels and the PLY's points agree on the
  // median (depth less the truth, cm).
  for (int y = 0; y < png.rows; ++y) {
    for (int x = 0; x < png.cols; ++x) {
      const int mm = png.at<uint16_t>(y, x);
      double z = 0;
      const int s = rigscan::SurfaceAt(scene, x, y, z);
      if (mm > 0 && s >= 0) pngErrors[static_cast<size_t>(s)].push_back(mm / 10.0 - z);
    }
  }
  for (size_t s = 0; s < scene.surfaces.size(); ++s) {
    if (plyErrors[s].size() < 100) continue;  // a surface hardly seen
    EXPECT_NEAR(Median(pngErrors[s]), Median(plyErrors[s]), 0.5)
        << calibration.name << ", " << scene.name << ", surface " << s;
  }
}

const Calibration kCalibrations[] = {{"60_to_140", {60, 80, 100, 120, 140}},
                                     {"70_and_130", {70, 130}}};

INSTANTIATE_TEST_SUITE_P(
    Scenes, DepthAgreement,
    testing::Combine(testing::ValuesIn(kCalibrations), testing::ValuesIn(ScenePresets())),
    [](const testing::TestParamInfo<std::tuple<Calibration, Scene>>& param) {
      return std::string(std::get<0>(param.param).name) + "_scene" +
             std::to_string(param.index % ScenePresets().size());
    });

// The box at 70 cm of the steps scene after a calibration at 70 and 130 cm:
// its rows' centres lie around the calibrated column for 70 cm, half of them
// a fraction of a column beyond it, and keep their points.
TEST(CalibratedEnds, ABoxAtTheNearestCalibratedDistanceKeepsItsRows) {
  cv::setNumThreads(0);
  VirtualRig& rig = VirtualRig::Instance();
  rig.Reset(2123);
  const CalMap table = rigscan::Calibrate({70, 130});
  const Scene scene = StepsScene();
  rig.SetScene(scene);
  VirtualCamera camera(rig);
  const rigscan::Swept swept = rigscan::Sweep(camera, table, false);
  int box = -1;
  for (size_t s = 0; s < scene.surfaces.size(); ++s) {
    if (scene.surfaces[s].kind == Surface::Kind::Rectangle && scene.surfaces[s].depth == 70) {
      box = static_cast<int>(s);
    }
  }
  ASSERT_GE(box, 0);
  // A row is lit on the box where the stripe's true column at 70 cm falls
  // on it.
  int lit = 0, kept = 0;
  std::vector<double> errors;
  for (size_t i = 0; i < swept.laserPos.size(); ++i) {
    const double u = rig::StripeColumn(swept.laserPos[i], 70);
    for (int y = 0; y < rig::kFrameHeight; ++y) {
      double z = 0;
      if (rigscan::SurfaceAt(scene, u, y, z) != box) continue;
      ++lit;
      for (const RowPoint& p : swept.result->points) {
        if (p.laserPos == swept.laserPos[i] && p.v == y &&
            rigscan::SurfaceAt(scene, p.u, p.v, z) == box) {
          ++kept;
          errors.push_back(std::abs(p.distance - 70));
          break;
        }
      }
    }
  }
  ASSERT_GT(lit, 1000);
  EXPECT_GE(kept, lit * 95 / 100) << kept << " of " << lit;
  // Beyond the end by a fraction of a column, one column is worth 0.54 cm.
  EXPECT_LT(Median(errors), 0.5);
}

}  // namespace
