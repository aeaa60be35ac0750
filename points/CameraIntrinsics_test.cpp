#include "CameraIntrinsics.h"

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

namespace {

class IntrinsicsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ranvelt-intrinsics-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/camera.yml";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // camera.yml as OpenCV's calibration sample writes it.
  void WriteAsOpenCv(const cv::Mat& matrix, const cv::Mat& distortion) {
    cv::FileStorage fs(path_, cv::FileStorage::WRITE);
    fs << "calibration_time" << "Tue 22 Dec 2026 10:00:00 UTC";
    fs << "image_width" << 640 << "image_height" << 480;
    fs << "flags" << 0;
    fs << "camera_matrix" << matrix;
    fs << "distortion_coefficients" << distortion;
    fs << "avg_reprojection_error" << 0.21;
  }
  void WriteText(const std::string& text) { std::ofstream(path_) << text; }

  std::string dir_;
  std::string path_;
};

const cv::Mat kMatrix = (cv::Mat_<double>(3, 3) << 610.5, 0, 318.25, 0, 612.75, 243.5, 0, 0, 1);

TEST_F(IntrinsicsFileTest, ReadsWhatOpenCvsCalibrationWrites) {
  WriteAsOpenCv(kMatrix, cv::Mat::zeros(5, 1, CV_64F));
  CameraIntrinsics k;
  std::string problem;
  ASSERT_EQ(LoadCameraIntrinsics(path_, k, problem), IntrinsicsFile::Loaded) << problem;
  EXPECT_EQ(k.fx, 610.5);
  EXPECT_EQ(k.fy, 612.75);
  EXPECT_EQ(k.cx, 318.25);
  EXPECT_EQ(k.cy, 243.5);
  EXPECT_TRUE(k.distortion.empty()) << "all-zero coefficients are no distortion";
  EXPECT_EQ(k.source, path_);
  const std::vector<cv::Point2d> n = k.Normalise({cv::Point2f(928.75f, 243.5f)});
  EXPECT_DOUBLE_EQ(n[0].x, 1.0);
  EXPECT_DOUBLE_EQ(n[0].y, 0.0);
}

// With distortion the image points are undistorted: a 3D point projected
// through the lens model (cv::projectPoints) comes back on its own ray.
TEST_F(IntrinsicsFileTest, DistortedPointsComeBackOnTheirRays) {
  const cv::Mat distortion = (cv::Mat_<double>(1, 5) << -0.28, 0.09, 0.001, -0.0005, -0.01);
  WriteAsOpenCv(kMatrix, distortion);
  CameraIntrinsics k;
  std::string problem;
  ASSERT_EQ(LoadCameraIntrinsics(path_, k, problem), IntrinsicsFile::Loaded) << problem;
  ASSERT_EQ(k.distortion.size(), 5u);
  const std::vector<cv::Point3d> scene = {{0, 0, 1}, {0.3, -0.2, 1.1}, {-0.35, 0.25, 0.9}};
  std::vector<cv::Point2d> image;
  cv::projectPoints(scene, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), kMatrix, distortion, image);
  std::vector<cv::Point2f> uv(image.begin(), image.end());
  // The lens bends the outer points by several pixels.
  EXPECT_GT(std::abs(uv[1].x - (318.25 + 610.5 * 0.3 / 1.1)), 3.0);
  const std::vector<cv::Point2d> n = k.Normalise(uv);
  for (size_t i = 0; i < scene.size(); ++i) {
    EXPECT_NEAR(n[i].x, scene[i].x / scene[i].z, 1e-4) << i;
    EXPECT_NEAR(n[i].y, scene[i].y / scene[i].z, 1e-4) << i;
  }
}

struct BadFile {
  const char* name;
  std::string text;             // empty: no file at all
  IntrinsicsFile expected;
  const char* problemContains;  // what the log line says
};

class BadIntrinsicsFileTest : public IntrinsicsFileTest,
                              public ::testing::WithParamInterface<BadFile> {};

TEST_P(BadIntrinsicsFileTest, GivesNoIntrinsicsAndSaysWhy) {
  const BadFile& c = GetParam();
  if (!c.text.empty()) WriteText(c.text);
  CameraIntrinsics k;
  k.fx = 1234;
  std::string problem;
  EXPECT_EQ(LoadCameraIntrinsics(path_, k, problem), c.expected);
  EXPECT_EQ(k.fx, 1234) << "left untouched";
  EXPECT_NE(problem.find(c.problemContains), std::string::npos) << problem;
}

const char* kHeader = "%YAML:1.0\n---\n";
std::string Matrix(int rows, int cols, const std::string& data) {
  return "camera_matrix: !!opencv-matrix\n   rows: " + std::to_string(rows) +
         "\n   cols: " + std::to_string(cols) + "\n   dt: d\n   data: [ " + data + " ]\n";
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadIntrinsicsFileTest,
    ::testing::Values(
        BadFile{"missing", "", IntrinsicsFile::Missing, ""},
        BadFile{"does_not_parse", std::string(kHeader) + "camera_matrix: [ 600, 0, \n  : :: }",
                IntrinsicsFile::Invalid, "does not parse"},
        BadFile{"zero_focal_length",
                kHeader + Matrix(3, 3, "0., 0., 320., 0., 600., 240., 0., 0., 1."),
                IntrinsicsFile::Invalid, "focal length"},
        BadFile{"negative_focal_length",
                kHeader + Matrix(3, 3, "600., 0., 320., 0., -600., 240., 0., 0., 1."),
                IntrinsicsFile::Invalid, "focal length"},
        BadFile{"wrong_matrix_size", kHeader + Matrix(2, 3, "600., 0., 320., 0., 600., 240."),
                IntrinsicsFile::Invalid, "not 3 x 3"},
        BadFile{"no_camera_matrix", std::string(kHeader) + "image_width: 640\n",
                IntrinsicsFile::Invalid, "no camera_matrix"},
        BadFile{"not_finite",
                kHeader + Matrix(3, 3, "600., 0., .nan, 0., 600., 240., 0., 0., 1."),
                IntrinsicsFile::Invalid, "not finite"},
        BadFile{"three_distortion_coefficients",
                kHeader + Matrix(3, 3, "600., 0., 320., 0., 600., 240., 0., 0., 1.") +
                    "distortion_coefficients: !!opencv-matrix\n   rows: 3\n   cols: 1\n"
                    "   dt: d\n   data: [ 0.1, 0.01, 0.001 ]\n",
                IntrinsicsFile::Invalid, "not 4, 5, 8, 12 or 14"}),
    [](const ::testing::TestParamInfo<BadFile>& p) { return std::string(p.param.name); });

TEST(DefaultIntrinsics, SixtyDegreesAcrossCentred) {
  const CameraIntrinsics k = DefaultIntrinsics(640, 480);
  EXPECT_NEAR(2 * std::atan(320 / k.fx) * 180 / M_PI, 60.0, 1e-9);
  EXPECT_EQ(k.fx, k.fy);
  EXPECT_EQ(k.cx, 320);
  EXPECT_EQ(k.cy, 240);
  EXPECT_TRUE(k.distortion.empty());
}

}  // namespace
