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

const cv::Size kSize(640, 480);
const cv::Mat kMatrix = (cv::Mat_<double>(3, 3) << 610.5, 0, 318.25, 0, 612.75, 243.5, 0, 0, 1);

TEST_F(IntrinsicsFileTest, ReadsWhatOpenCvsCalibrationWrites) {
  WriteAsOpenCv(kMatrix, cv::Mat::zeros(5, 1, CV_64F));
  CameraIntrinsics k;
  std::string problem;
  ASSERT_EQ(LoadCameraIntrinsics(path_, kSize, k, problem), IntrinsicsFile::Loaded) << problem;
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
  ASSERT_EQ(LoadCameraIntrinsics(path_, kSize, k, problem), IntrinsicsFile::Loaded) << problem;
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

// Files as other tools write them, and what a person may write by hand.
TEST_F(IntrinsicsFileTest, ReadsOtherLayoutsOfTheSameValues) {
  const std::string matrix =
      "camera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n"
      "   data: [ 6.1050000000000000e+02, 0., 3.1825000000000000e+02, 0.,\n"
      "       6.1275000000000000e+02, 2.4350000000000000e+02, 0., 0., 1. ]\n";
  const std::string texts[] = {
      // A byte-order mark, OpenCV's header, and entries it does not need.
      "\xEF\xBB\xBF%YAML:1.0\n---\nimage_width: 640\nimage_height: 480\n" + matrix +
          "extrinsic_parameters: !!opencv-matrix\n   rows: 1\n   cols: 6\n   dt: d\n"
          "   data: [ 1, 2, 3, 4, 5, 6 ]\nnotes: { a: [ 1, { b: 2 } ] }\n",
      // Plain YAML without OpenCV's header, floats, no tag.
      "camera_matrix:\n  rows: 3\n  cols: 3\n  dt: f\n"
      "  data: [610.5, 0, 318.25, 0, 612.75, 243.5, 0, 0, 1]\n",
      // OpenCV's JSON.
      "{\n  \"camera_matrix\": {\"type_id\": \"opencv-matrix\", \"rows\": 3, \"cols\": 3,"
      " \"dt\": \"d\", \"data\": [610.5, 0.0, 318.25, 0.0, 612.75, 243.5, 0.0, 0.0, 1.0]}\n}\n"};
  for (const std::string& text : texts) {
    WriteText(text);
    CameraIntrinsics k;
    std::string problem;
    ASSERT_EQ(LoadCameraIntrinsics(path_, kSize, k, problem), IntrinsicsFile::Loaded)
        << problem << "\n" << text;
    EXPECT_EQ(k.fx, 610.5);
    EXPECT_EQ(k.fy, 612.75);
    EXPECT_EQ(k.cx, 318.25);
    EXPECT_EQ(k.cy, 243.5);
  }
}

// A skew is used: a point projected through the whole camera matrix comes
// back on its own ray, with and without distortion.
TEST_F(IntrinsicsFileTest, ASkewIsUsed) {
  const cv::Mat skewed = (cv::Mat_<double>(3, 3) << 610.5, 3.5, 318.25, 0, 612.75, 243.5, 0, 0, 1);
  for (const cv::Mat& distortion :
       {cv::Mat(cv::Mat::zeros(1, 5, CV_64F)),
        cv::Mat((cv::Mat_<double>(1, 5) << -0.28, 0.09, 0.001, -0.0005, -0.01))}) {
    WriteAsOpenCv(skewed, distortion);
    CameraIntrinsics k;
    std::string problem;
    ASSERT_EQ(LoadCameraIntrinsics(path_, kSize, k, problem), IntrinsicsFile::Loaded) << problem;
    EXPECT_EQ(k.skew, 3.5);
    EXPECT_EQ(cv::Mat(k.CameraMatrix()).at<double>(0, 1), 3.5) << "the saved scan has it too";
    const std::vector<cv::Point3d> scene = {{0.3, -0.2, 1.1}, {-0.35, 0.25, 0.9}};
    // OpenCV's projection leaves the skew out: the lens bends the ray in
    // normalised coordinates, and the whole matrix takes it to pixels.
    std::vector<cv::Point2d> image;
    cv::projectPoints(scene, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), cv::Matx33d::eye(),
                      distortion, image);
    for (cv::Point2d& p : image) {
      p = cv::Point2d(610.5 * p.x + 3.5 * p.y + 318.25, 612.75 * p.y + 243.5);
    }
    const std::vector<cv::Point2d> n = k.Normalise(std::vector<cv::Point2f>(image.begin(), image.end()));
    for (size_t i = 0; i < scene.size(); ++i) {
      EXPECT_NEAR(n[i].x, scene[i].x / scene[i].z, 1e-5) << i;
      EXPECT_NEAR(n[i].y, scene[i].y / scene[i].z, 1e-5) << i;
      const cv::Point2d back = k.Project(n[i]);
      EXPECT_NEAR(back.x, image[i].x, 1e-3);
      EXPECT_NEAR(back.y, image[i].y, 1e-3);
    }
  }
}

// Without an image size of its own, a file is judged by the one it gives.
TEST_F(IntrinsicsFileTest, IsJudgedByItsOwnImageSizeWhenGivenNone) {
  WriteAsOpenCv(kMatrix, cv::Mat::zeros(5, 1, CV_64F));
  CameraIntrinsics k;
  std::string problem;
  EXPECT_EQ(LoadCameraIntrinsics(path_, cv::Size(), k, problem), IntrinsicsFile::Loaded) << problem;
  EXPECT_EQ(LoadCameraIntrinsics(path_, cv::Size(1280, 720), k, problem), IntrinsicsFile::Invalid);
  EXPECT_EQ(problem, "is for images of 640 x 480 px, not the camera's 1280 x 720");
  WriteText("camera_matrix: {rows: 3, cols: 3, dt: d, data: [600, 0, 320, 0, 600, 240, 0, 0, 1]}");
  EXPECT_EQ(LoadCameraIntrinsics(path_, cv::Size(), k, problem), IntrinsicsFile::Invalid);
  EXPECT_EQ(problem, "gives no image_width and image_height to judge it by");
  EXPECT_EQ(LoadCameraIntrinsics(dir_ + "/none.yml", kSize, k, problem), IntrinsicsFile::Missing);
}

TEST(DefaultIntrinsics, SixtyDegreesAcrossCentred) {
  const CameraIntrinsics k = DefaultIntrinsics(640, 480);
  EXPECT_NEAR(2 * std::atan(320 / k.fx) * 180 / M_PI, 60.0, 1e-9);
  EXPECT_EQ(k.fx, k.fy);
  EXPECT_EQ(k.cx, 320);
  EXPECT_EQ(k.cy, 240);
  EXPECT_TRUE(k.distortion.empty());
}

}  // namespace

namespace {

// What a camera.yml that cannot be used is said to be: the case itself, not
// a neighbour of it.
TEST_F(IntrinsicsFileTest, EachFaultIsSaidAsWhatItIs) {
  const std::string head = "%YAML:1.0\n---\nimage_width: 640\nimage_height: 480\n";
  const std::string matrix =
      "camera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n"
      "   data: [ 610., 0., 320., 0., 611., 240., 0., 0., 1. ]\n";
  struct Case {
    const char* label;
    std::string text;
    std::string problem;
  };
  const Case cases[] = {
      {"a NUL on line 5", head + "flags: 0" + std::string(1, '\0') + "\n", "does not parse (line 5, column 9: control characters are not allowed)"},
      {"a value too small", head +
           "camera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n"
           "   data: [ 610., 0., 320., 0., 611., 240., 0., 1e-400, 1. ]\n",
       "has a camera_matrix with a value too small to be represented (1e-400, line 9)"},
      {"a value tagged as text", head +
           "camera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n"
           "   data: [ !!str 610, 0., 320., 0., 611., 240., 0., 0., 1. ]\n",
       "has a camera_matrix with a value tagged !!str, not a number (line 9)"},
      {"a nested key twice",
       head + "camera_matrix: !!opencv-matrix\n   rows: 3\n   rows: 2\n   cols: 3\n   dt: d\n"
              "   data: [ 610., 0., 320., 0., 611., 240., 0., 0., 1. ]\n",
       "names rows twice (line 7)"},
      {"a second document", head + matrix + "---\ncamera_matrix: 1\n",
       "holds a second document (line 10), which is not read"},
  };
  for (const Case& c : cases) {
    WriteText(c.text);
    CameraIntrinsics k;
    std::string problem;
    EXPECT_EQ(LoadCameraIntrinsics(path_, kSize, k, problem), IntrinsicsFile::Invalid) << c.label;
    EXPECT_EQ(problem, c.problem) << c.label;
  }
  // The text without its fault is read.
  WriteText(head + matrix);
  CameraIntrinsics k;
  std::string problem;
  EXPECT_EQ(LoadCameraIntrinsics(path_, kSize, k, problem), IntrinsicsFile::Loaded) << problem;

  // 45 links in a chain, none of them a loop: too many, not a circle.
  std::filesystem::remove(path_);
  std::ofstream(dir_ + "/target.yml") << head + matrix;
  std::string previous = dir_ + "/target.yml";
  for (int i = 0; i < 45; ++i) {
    const std::string link = dir_ + "/link" + std::to_string(i);
    std::filesystem::create_symlink(previous, link);
    previous = link;
  }
  std::filesystem::create_symlink(previous, path_);
  EXPECT_EQ(LoadCameraIntrinsics(path_, kSize, k, problem), IntrinsicsFile::Invalid);
  EXPECT_EQ(problem, "is a symbolic link through too many links (a loop, or a chain longer than "
                     "the system follows)");
}

}  // namespace
