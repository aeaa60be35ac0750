// Views, their likeness and coverage, the board's settings, Compute and
// camera.yml, on corners projected through a known camera.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "CameraIntrinsics.h"
#include "Checkerboard.h"
#include "IntrinsicsCalibration.h"
#include "WorkDir.h"

namespace {

// The focal lengths differ and the principal point lies off the middle (320, 240), so swapped axes
// or an assumed centre would show in the results.
const cv::Matx33d kCamera(610, 0, 317, 0, 605, 244, 0, 0, 1);
const std::vector<double> kDistortion{-0.1, 0.04, 0.001, -0.0005, 0};

// The board's corners as the camera above sees it with the board's middle
// at `centre` (mm), turned by `rvec`.
std::vector<cv::Point2f> Project(const BoardSettings& board, cv::Vec3d rvec, cv::Vec3d centre) {
  cv::Matx33d r;
  cv::Rodrigues(rvec, r);
  const cv::Vec3d middle((board.across - 1) * board.squareMm / 2, (board.down - 1) * board.squareMm / 2, 0);
  std::vector<cv::Point2f> corners;
  // projectPoints turns a board point about the board's first corner and then shifts it. Taking
  // the turned middle off the shift puts the middle itself at `centre`; for the default board that
  // middle is (100, 62.5, 0) mm.
  cv::projectPoints(board.ObjectPoints(), rvec, centre - r * middle, kCamera, kDistortion, corners);
  return corners;
}

// Views of the board turned in seven ways at three places.
std::vector<std::vector<cv::Point2f>> ManyViews(const BoardSettings& board) {
  std::vector<std::vector<cv::Point2f>> views;
  // Radians about the x and y axes, 0.5 being about 29 degrees. Tilted views are needed because
  // boards all seen flat on do not pin the focal lengths down.
  const double turns[][2] = {{0, 0}, {0.5, 0}, {-0.5, 0}, {0, 0.5}, {0, -0.5}, {0.35, 0.35}, {-0.35, 0.35}};
  const double shifts[][2] = {{0, 0}, {-120, -80}, {120, 80}};
  // The order matters to tests that pick a view by index: all seven turns at the first place come
  // first, so view 4 is the one turned by -0.5 about y. There are 21 views in all.
  for (const auto& s : shifts) {
    for (const auto& t : turns) {
      views.push_back(Project(board, {t[0], t[1], 0.1}, {s[0], s[1], 600}));
    }
  }
  return views;
}

// The calibration from all of ManyViews of the default board.
IntrinsicsResult FromManyViews() {
  const BoardSettings board;
  CalibrationViews views;
  std::string why;
  for (const auto& v : ManyViews(board)) views.Add(v, board.PatternSize(), why);
  return ComputeIntrinsics(views, board);
}

TEST(BoardSettings, ProblemsAreNamed) {
  struct Case {
    const char* name;
    BoardSettings board;
    const char* problem;  // empty: usable
  };
  // NaN fails every comparison, so that case checks that BoardProblem() asks for a size inside the
  // range and does not merely look for one outside it.
  const Case cases[] = {
      {"default", {}, ""},
      {"square_size_0", {9, 6, 0}, "The square size must be between 1 and 1000 mm."},
      {"square_size_nan", {9, 6, std::nan("")}, "The square size must be between 1 and 1000 mm."},
      {"too_few_corners", {2, 6, 25}, "The board needs 3 to 50 inner corners across and down."},
      {"too_many_corners", {9, 51, 25}, "The board needs 3 to 50 inner corners across and down."},
  };
  for (const Case& c : cases) EXPECT_EQ(BoardProblem(c.board), c.problem) << c.name;
}

TEST(CalibrationViews, RefusesViewsTooLikeOneKept) {
  const BoardSettings board;
  CalibrationViews views;
  std::string why;
  const auto first = Project(board, {0, 0, 0}, {0, 0, 600});
  ASSERT_TRUE(views.Add(first, board.PatternSize(), why)) << why;
  // Moved a little, in the detector's other order, or turned a little: alike.
  std::vector<cv::Point2f> reversed(first.rbegin(), first.rend());
  // The shift of 5 mm at 605 mm moves the centre about 5 px, well under the limit of 32 px for 640
  // x 480. The reversed corners give the same placement, and a turn of 0.02 in the plane is about
  // 1 degree, under the limit of 8.
  for (const auto& alike : {Project(board, {0, 0, 0}, {5, 3, 605}), reversed,
                            Project(board, {0.03, 0.03, 0.02}, {0, 0, 600})}) {
    EXPECT_FALSE(views.Add(alike, board.PatternSize(), why));
    EXPECT_EQ(why, "Too like view 1: move or turn the board.");
  }
  // Moved aside, nearer, turned about either axis or in its plane: kept.
  int index = 0;
  // Each view breaks at least one limit: 90 mm aside is about 92 px, 480 mm instead of 600 makes
  // the board a quarter larger, a tilt of 0.4 changes the edge ratios by more than 0.05, and 0.3
  // in the plane is about 17 degrees. They must differ from one another as well, since every view
  // kept is compared with the next.
  for (const auto& other : {Project(board, {0, 0, 0}, {90, 0, 600}), Project(board, {0, 0, 0}, {0, 0, 480}),
                            Project(board, {0.4, 0, 0}, {0, 0, 600}), Project(board, {0, 0.4, 0}, {0, 0, 600}),
                            Project(board, {0, 0, 0.3}, {0, 0, 600})}) {
    EXPECT_TRUE(views.Add(other, board.PatternSize(), why)) << index << ": " << why;
    ++index;
  }
  EXPECT_EQ(views.Count(), 6);
  EXPECT_FALSE(views.Add({}, board.PatternSize(), why));
  EXPECT_EQ(why, "No board in view.");
  // Another board than the views kept.
  const BoardSettings small{7, 5, 25};
  // These corners fit their own pattern of 7 x 5, so it is the mix of boards that is refused, not
  // the count.
  EXPECT_FALSE(views.Add(Project(small, {0, 0, 0}, {0, 0, 500}), small.PatternSize(), why));
  EXPECT_EQ(why, "The views kept are of a board of 9 x 6 inner corners: clear them first.");
  EXPECT_TRUE(views.Remove(0));
  // Five views are left, with indexes 0 to 4, so 5 is just past the end.
  EXPECT_FALSE(views.Remove(5));
  EXPECT_EQ(views.Count(), 5);
}

TEST(CalibrationViews, CoverageGrowsWithTheViews) {
  const BoardSettings board;
  CalibrationViews views;
  EXPECT_EQ(views.Coverage(), 0);
  std::string why;
  ASSERT_TRUE(views.Add(Project(board, {0, 0, 0}, {0, 0, 600}), board.PatternSize(), why));
  const double one = views.Coverage();
  // Add()'s answer is ignored on purpose: the first of these views stands where the one already
  // kept does and is turned only 0.1, about 6 degrees, so it is refused as too like.
  for (const auto& v : ManyViews(board)) views.Add(v, board.PatternSize(), why);
  // More than a tenth of 48 cells means at least five of them.
  EXPECT_GT(one, 0.1);
  EXPECT_GT(views.Coverage(), 2 * one);
  const cv::Mat picture = views.CoveragePicture({320, 240});
  EXPECT_EQ(picture.size(), cv::Size(320, 240));
  EXPECT_EQ(picture.type(), CV_8UC3);
}

TEST(ComputeIntrinsics, FindsTheCameraThatMadeTheCorners) {
  const BoardSettings board;
  CalibrationViews views;
  std::string why;
  // Asserted for each view, so this also shows that the 21 views differ enough from one another to
  // be kept.
  for (const auto& v : ManyViews(board)) ASSERT_TRUE(views.Add(v, board.PatternSize(), why)) << why;
  const IntrinsicsResult r = ComputeIntrinsics(views, board);
  ASSERT_TRUE(r.ok) << r.problem;
  EXPECT_NEAR(r.Fx(), kCamera(0, 0), 0.01);
  EXPECT_NEAR(r.Fy(), kCamera(1, 1), 0.01);
  EXPECT_NEAR(r.Cx(), kCamera(0, 2), 0.01);
  EXPECT_NEAR(r.Cy(), kCamera(1, 2), 0.01);
  // Only k1, k2, p1 and p2 are compared; k3 is not fitted.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(r.distortion[static_cast<size_t>(i)], kDistortion[static_cast<size_t>(i)], 1e-5);
  // The corners carry no noise beyond float rounding, so almost no error may remain.
  EXPECT_LT(r.rms, 1e-3);
  EXPECT_EQ(r.viewErrors.size(), static_cast<size_t>(views.Count()));
  // About 55.4 degrees. The formula takes the principal point to be in the middle, while the
  // camera's is 3 px off, hence the wide tolerance.
  EXPECT_NEAR(r.fovX, 2 * std::atan(320.0 / 610) * 180 / M_PI, 0.5);
  EXPECT_TRUE(r.FarWorseViews().empty());
}

TEST(ComputeIntrinsics, AFarWorseViewIsPointedOut) {
  const BoardSettings board;
  CalibrationViews views;
  std::string why;
  auto all = ManyViews(board);
  // A fixed seed gives the same noise on each run.
  cv::RNG rng(5);
  for (auto& view : all) {
    // A little noise everywhere gives the other views a median error to be measured against.
    for (auto& p : view) p += cv::Point2f(static_cast<float>(rng.gaussian(0.1)), static_cast<float>(rng.gaussian(0.1)));
  }
  // Noise of 3 px lifts this view above both limits of FarWorseViews(), twice the median and 0.5
  // px.
  for (auto& p : all[4]) p += cv::Point2f(static_cast<float>(rng.gaussian(3)), static_cast<float>(rng.gaussian(3)));
  for (const auto& v : all) ASSERT_TRUE(views.Add(v, board.PatternSize(), why)) << why;
  const IntrinsicsResult r = ComputeIntrinsics(views, board);
  ASSERT_TRUE(r.ok) << r.problem;
  ASSERT_FALSE(r.FarWorseViews().empty());
  EXPECT_EQ(r.FarWorseViews().front(), 4);
  ASSERT_TRUE(views.Remove(4));
  const IntrinsicsResult better = ComputeIntrinsics(views, board);
  // One bad view out of 21 dominates the overall error, so leaving it out must bring the error
  // down sharply.
  EXPECT_LT(better.rms, r.rms / 3);
}

TEST(ComputeIntrinsics, RefusesTooFewViewsAndBadSettings) {
  const BoardSettings board;
  CalibrationViews views;
  std::string why;
  const auto all = ManyViews(board);
  // Stops one short of the minimum; the view added further down is the fifth and makes the count
  // sufficient, so that the later refusals have other causes.
  for (int i = 0; i < kMinCalibrationViews - 1; ++i) {
    ASSERT_TRUE(views.Add(all[static_cast<size_t>(i)], board.PatternSize(), why)) << why;
  }
  IntrinsicsResult r = ComputeIntrinsics(views, board);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.problem, "Compute needs at least 5 views (15 or more are better); 4 kept.");
  ASSERT_TRUE(views.Add(all[static_cast<size_t>(kMinCalibrationViews)], board.PatternSize(), why)) << why;
  r = ComputeIntrinsics(views, {9, 6, 0});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.problem, "The square size must be between 1 and 1000 mm.");
  // A usable board, but with 35 corners where each kept view has 54.
  r = ComputeIntrinsics(views, {7, 5, 25});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.problem, "The views kept are of a board of another size than set: clear them, or set the board they show.");
  std::string whyNot;
  WorkDir dir("ranvelt-intrinsics");
  // `r` is a failed result, so the save must stop before it creates a file.
  EXPECT_FALSE(SaveCameraFile("camera.yml", r, whyNot));
  EXPECT_EQ(whyNot, "There is no result to save: press Compute first.");
  EXPECT_FALSE(std::filesystem::exists("camera.yml"));
}

TEST(SaveCameraFile, WritesOpenCvsKeysThatTheProgramReads) {
  const IntrinsicsResult r = FromManyViews();
  std::string why;
  ASSERT_TRUE(r.ok) << r.problem;
  WorkDir dir("ranvelt-intrinsics");
  {
    // An earlier file is put in place so that the save has to replace one, not just create it.
    std::ofstream old("camera.yml");
    old << "old";
  }
  ASSERT_TRUE(SaveCameraFile("camera.yml", r, why)) << why;
  cv::FileStorage fs("camera.yml", cv::FileStorage::READ);
  ASSERT_TRUE(fs.isOpened());
  cv::Mat k;
  cv::Mat d;
  fs["camera_matrix"] >> k;
  fs["distortion_coefficients"] >> d;
  EXPECT_EQ(static_cast<int>(fs["image_width"]), 640);
  EXPECT_EQ(static_cast<int>(fs["image_height"]), 480);
  EXPECT_NEAR(static_cast<double>(fs["avg_reprojection_error"]), r.rms, 1e-12);
  EXPECT_NEAR(k.at<double>(0, 0), r.Fx(), 1e-9);
  EXPECT_EQ(d.total(), 5u);
  CameraIntrinsics read;
  std::string problem;
  // Read back through the program's own loader too, since keys that only OpenCV understood would
  // pass the checks above.
  ASSERT_EQ(LoadCameraIntrinsics("camera.yml", read, problem), IntrinsicsFile::Loaded) << problem;
  EXPECT_NEAR(read.fx, r.Fx(), 1e-9);
  EXPECT_NEAR(read.cy, r.Cy(), 1e-9);
  ASSERT_EQ(read.distortion.size(), 5u);
  EXPECT_NEAR(read.distortion[0], r.distortion[0], 1e-12);
  // Only the file itself is left: the temporary was renamed.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST(SaveCameraFile, AFailedSaveLeavesWhatWasThere) {
  const IntrinsicsResult r = FromManyViews();
  std::string why;
  WorkDir dir("ranvelt-intrinsics");
  // camera.yml is a directory: the rename fails, and nothing else is left.
  std::filesystem::create_directory("camera.yml");
  { std::ofstream("camera.yml/kept") << "old"; }
  EXPECT_FALSE(SaveCameraFile("camera.yml", r, why));
  EXPECT_EQ(why, "Cannot write camera.yml: it is a directory, not a file");
  // What the directory held must outlast the failed save.
  EXPECT_TRUE(std::filesystem::exists("camera.yml/kept"));
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(SaveCameraFile, AMissingDirectoryIsNamed) {
  const IntrinsicsResult r = FromManyViews();
  std::string why;
  EXPECT_FALSE(SaveCameraFile("/nonexistent-dir/camera.yml", r, why));
  // The reason given has to name the path asked for, not a temporary one beside it.
  EXPECT_EQ(why, "Cannot write /nonexistent-dir/camera.yml: No such file or directory");
}

}  // namespace
