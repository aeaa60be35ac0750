#include "CameraIntrinsics.h"

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <regex>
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
  void WriteAsOpenCv(const cv::Mat& matrix, const cv::Mat& distortion,
                     cv::Size size = cv::Size(640, 480)) {
    cv::FileStorage fs(path_, cv::FileStorage::WRITE);
    fs << "calibration_time" << "Tue 22 Dec 2026 10:00:00 UTC";
    fs << "image_width" << size.width << "image_height" << size.height;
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

// A camera and lens model as a calibration may give them.
struct Lens {
  cv::Size size;
  double fx, fy, cx, cy;
  std::vector<double> distortion;
};

void PrintTo(const Lens& lens, std::ostream* out) {
  *out << lens.size << " fx " << lens.fx << " fy " << lens.fy << " cx " << lens.cx << " cy "
       << lens.cy << " [";
  for (double d : lens.distortion) *out << " " << d;
  *out << " ]";
}

// Models that fold the image back on itself between the points of a 9 x 9
// grid, which came back to themselves on that grid alone: the first as a
// calibration gave it, the others as a random search over cameras and
// coefficients found them (also in points/fuzz/corpus, fold_01 ... fold_26).
const Lens kFoldingLenses[] = {
    {{640, 480}, 610, 611, 321, 241, {0.01, 0, 0, 0, 0, 5, 0, 0}},
    {{160, 120}, 155.107, 151.35, 83.5759, 52.0718, {0.001, 0, 0, 0.259}},
    {{640, 480}, 1220.99, 1276.24, 312.569, 248.533, {-0.037, 0.44, -0.626, 0.127}},
    {{320, 240}, 526.555, 502.923, 156.906, 117.928, {0, 0.201, -0.572, 0.002}},
    {{540, 204}, 434.079, 443.917, 272.004, 109.624, {0, 0.044, -0.002, 0.274}},
    {{640, 480}, 762.056, 747.441, 323.416, 235.15, {0.011, 0, 0.546, 0, 0}},
    {{320, 240}, 448.068, 440.637, 163.716, 124.46, {0.004, 0.77, -0.608, 0, 0}},
    {{640, 360}, 511.04, 515.13, 327.196, 181.562, {2.083, 0, 0.101, 0, 11.558, 1.012, 657.108, 0, 0, 0.00012146, 0, 0}},
    {{640, 480}, 1218.69, 1162.74, 316.731, 237.547, {0.286, 0.066, -0.413, -0.000177965, 0, 0, 0, 0, 0, 0, 0, -0.105}},
    {{62, 443}, 61.9604, 59.7896, 38.7314, 217.107, {0.003, 0, 0, 0, 0, 0, 0, 0, 0.908, 0, 0, 0}},
    {{352, 288}, 241.019, 234.653, 175.495, 141.402, {0, 0, 0.006, -0.07, 0.017, 830.358, 0, 0, -0.009, 0, -0.209, 0.01}},
    {{352, 288}, 218.397, 221.327, 184.189, 145.315, {0, -0.003, 0, 0, 0.002, 183.975, 0.481, 9.802, 0, 0, 0, 0}},
    {{602, 213}, 909.723, 947.578, 296.01, 98.1255, {0, 0.042, 0, -0.566, 0, 0, 0, 0, 0, -0.116, 0, 0, 0, 0}},
    {{580, 170}, 728.814, 731.799, 294.284, 89.6174, {0, 0, 0, 0, 5.833, 0, 0, 362.649, 0, 0, 0, 0, 0, -0.165}},
    {{123, 480}, 219.748, 222.235, 54.3868, 237.565, {0.004, 0, 0, 0, 0, 1.614, 0, 0, 0, 0, 0, 0, -0.35, -0.29}},
    {{173, 165}, 253.148, 245.331, 94.4204, 84.0694, {0, -0.039, 0, 0, 174.409, 0, 790.647, 0, -0.485, 0, 0, 0.000210636, -0.069, 0.317}},
    {{160, 120}, 123.085, 124.892, 87.5388, 69.928, {0, 0, 0, 0, 0, 0, 0, 0, -0.611, 0.057, 0, 0, 0, 0}},
    {{386, 251}, 434.983, 417.59, 184.493, 135.121, {0, 0.095, 0.346, 0.031, 0.01, 0, 773.289, 0}},
    {{800, 600}, 1358.48, 1323.51, 406.06, 301.233, {0, 10.648, 0.263, 0, 0.005, 0, 80.479, 0}},
    {{800, 600}, 1550.29, 1515.78, 395.411, 304.566, {0, 0.002, 0.051, 0, 0, 276.738, 0, 0}},
    {{160, 120}, 157.718, 159.469, 73.7518, 53.9645, {0, 0, -0.683, -0.02, 0.001, 0.025, 18.951, 0}},
    {{163, 398}, 163.284, 158.122, 73.4608, 202.244, {-0.005, 0.001, 0.328, 0.078, 0, 7.572, 0, 0}},
    {{640, 480}, 754.407, 789.471, 311.075, 239.811, {0.004, 0.002, 0, -0.022, 0, 581.832, 0, 0}},
    {{559, 518}, 556.549, 573.746, 271.814, 268.742, {0, 0.002, 0.002, 0, 0.001, 0, 257.74, 0}},
    {{160, 120}, 234.815, 231.315, 83.7575, 69.2817, {0.008, 0, 0, -0.301, 0, 0, 0, 0}},
    {{123, 480}, 166.77, 173.11, 70.3286, 243.892, {0.007, -0.004, 0, -0.408, 19.917, 0, 386.654, 0}},
};

// Lenses of real cameras: barrel, pincushion, the rational model, a strong
// wide-angle barrel, a tilted sensor.
const Lens kRealLenses[] = {
    {{640, 480}, 610.5, 612.75, 318.25, 243.5, {-0.28, 0.09, 0.001, -0.0005, -0.01}},
    {{640, 480}, 610.5, 612.75, 318.25, 243.5, {0.25, 0.1, 0, 0, 0.02}},
    {{640, 480}, 610.5, 612.75, 318.25, 243.5, {-0.3, 0.1, 0.0005, 0.0002, 0, 0.1, 0.02, 0.01}},
    {{1280, 720}, 700, 700, 640, 360, {-0.35, 0.12, 0, 0, 0}},
    {{640, 480}, 610.5, 612.75, 318.25, 243.5,
     {-0.28, 0.09, 0.001, -0.0005, -0.01, 0, 0, 0, 0.001, 0, 0.001, 0, 0.01, -0.01}},
};

void WriteLens(const std::string& path, const Lens& lens) {
  cv::FileStorage fs(path, cv::FileStorage::WRITE);
  fs << "image_width" << lens.size.width << "image_height" << lens.size.height;
  fs << "camera_matrix" << (cv::Mat_<double>(3, 3) << lens.fx, 0, lens.cx, 0, lens.fy, lens.cy, 0, 0, 1);
  fs << "distortion_coefficients" << cv::Mat(lens.distortion).reshape(1, 1);
}

// Judged on every pixel of the image the file names: a model that folds is
// refused, and the line says where.
TEST_F(IntrinsicsFileTest, LensModelsThatFoldAreRefusedAtAPixel) {
  const std::regex atAPixel(
      "has distortion_coefficients that (fold the image back on itself|do not describe a lens): "
      ".* the image point \\(\\d+, \\d+\\).*");
  for (const Lens& lens : kFoldingLenses) {
    WriteLens(path_, lens);
    CameraIntrinsics k;
    std::string problem;
    EXPECT_EQ(LoadCameraIntrinsics(path_, cv::Size(), k, problem), IntrinsicsFile::Invalid)
        << testing::PrintToString(lens);
    EXPECT_TRUE(std::regex_match(problem, atAPixel)) << problem;
  }
  WriteLens(path_, kFoldingLenses[0]);
  CameraIntrinsics k;
  std::string problem;
  ASSERT_EQ(LoadCameraIntrinsics(path_, kSize, k, problem), IntrinsicsFile::Invalid);
  EXPECT_EQ(problem,
            "has distortion_coefficients that fold the image back on itself: going out from the "
            "principal point, the lens model turns back at the image point (458, 241)");
  // One that does not fold but that the undistortion cannot undo everywhere
  // (a decentring far beyond a lens's): the first pixel that does not come
  // back is named.
  WriteLens(path_, {{640, 480}, 1171.41, 1181.64, 313.69, 239.346,
                    {0, 0.678, -0.048, 0.395, 0, -0.003, 0, 0}});
  ASSERT_EQ(LoadCameraIntrinsics(path_, kSize, k, problem), IntrinsicsFile::Invalid);
  EXPECT_EQ(problem,
            "has distortion_coefficients that do not describe a lens: the image point (42, 115) "
            "does not come back to itself from its ray (off by 0.101661 px)");
}

TEST_F(IntrinsicsFileTest, RealLensesAreAcceptedAndComeBackEverywhere) {
  for (const Lens& lens : kRealLenses) {
    WriteLens(path_, lens);
    CameraIntrinsics k;
    std::string problem;
    ASSERT_EQ(LoadCameraIntrinsics(path_, cv::Size(), k, problem), IntrinsicsFile::Loaded)
        << problem << " " << testing::PrintToString(lens);
    EXPECT_EQ(k.distortion, lens.distortion);
  }
}

// The check covers the image the file names, and no larger one than it can
// afford.
TEST_F(IntrinsicsFileTest, TheLensIsJudgedOnTheImageTheFileNames) {
  // Folds 137 px out from the centre: outside a 180 x 180 image, inside a
  // 640 x 480 one.
  Lens lens = kFoldingLenses[0];
  lens.size = cv::Size(180, 180);
  lens.cx = 90;
  lens.cy = 90;
  lens.fx = lens.fy = 610;
  WriteLens(path_, lens);
  CameraIntrinsics k;
  std::string problem;
  EXPECT_EQ(LoadCameraIntrinsics(path_, cv::Size(), k, problem), IntrinsicsFile::Loaded) << problem;
  lens.size = cv::Size(8000, 6000);
  lens.cx = 4000;
  lens.cy = 3000;
  lens.fx = lens.fy = 7000;
  lens.distortion = kRealLenses[0].distortion;
  WriteLens(path_, lens);
  EXPECT_EQ(LoadCameraIntrinsics(path_, cv::Size(), k, problem), IntrinsicsFile::Invalid);
  EXPECT_EQ(problem, "has distortion_coefficients for images of 8000 x 6000 px, larger than the "
                     "16 Mpx a lens model is checked for");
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
