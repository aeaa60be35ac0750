// The 3D view under Xvfb with Mesa, worked with synthesized mouse and
// keyboard input: the picture read back against cv::projectPoints through
// the same view, a drag that turns it, the wheel that zooms towards the
// pointer, and a reset that gives the first picture again.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <wx/uiaction.h>

#include "GuiTest.h"
#include "View3DWindow.h"

namespace {

// A plane of green points 1 m in front of the scanner, away from the
// picture's centre (where the scanner is drawn).
SweepResult KnownCloud() {
  SweepResult result;
  result.sweepNumber = 1;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 4; ++j) {
      if ((i == 2 || i == 3) && (j == 1 || j == 2)) continue;
      RowPoint p;
      p.xyz = cv::Point3f(-0.25f + 0.1f * i, -0.15f + 0.1f * j, 1.0f);
      p.distance = 100;
      p.colour = cv::Vec3b(0, 255, 0);
      p.laserPos = 200 - 5 * i;
      result.points.push_back(p);
    }
  }
  return result;
}

// The centres of the green blobs of a picture, px.
std::vector<cv::Point2d> GreenBlobs(const cv::Mat& bgr) {
  cv::Mat green;
  cv::inRange(bgr, cv::Scalar(0, 200, 0), cv::Scalar(60, 255, 60), green);
  cv::Mat labels, stats, centroids;
  const int n = cv::connectedComponentsWithStats(green, labels, stats, centroids);
  std::vector<cv::Point2d> blobs;
  for (int i = 1; i < n; ++i) blobs.emplace_back(centroids.at<double>(i, 0), centroids.at<double>(i, 1));
  return blobs;
}

class View3DTest : public testing::Test {
 protected:
  void SetUp() override {
    view = View3DWindow::Create(nullptr);
    ASSERT_NE(view, nullptr) << "Xvfb with GLX and Mesa";
    view->ShowAgain();
    view->CompleteSweep(KnownCloud());
    ASSERT_TRUE(PumpUntil([this] { return view->Canvas()->IsShownOnScreen(); }));
    PumpEvents();
    view->Canvas()->SetPointSize(3);
  }
  void TearDown() override {
    if (view != nullptr) view->Destroy();
    PumpEvents();
  }
  CloudCanvas* Canvas() { return view->Canvas(); }
  cv::Size Size() {
    const wxSize s = Canvas()->GetClientSize();
    return cv::Size(s.x, s.y);
  }
  // Every point of the known cloud lands within a pixel of where
  // cv::projectPoints puts it through the view's own camera.
  void ExpectPointsWhereProjected() {
    const cv::Mat picture = Canvas()->RenderAndRead();
    ASSERT_FALSE(picture.empty());
    cv::Vec3d rvec, tvec;
    cv::Matx33d K;
    Canvas()->Camera().ForProjectPoints(Size(), rvec, tvec, K);
    std::vector<cv::Point3d> world;
    for (const RowPoint& p : KnownCloud().points) world.emplace_back(p.xyz.x, p.xyz.y, p.xyz.z);
    std::vector<cv::Point2d> expected;
    cv::projectPoints(world, rvec, tvec, K, cv::noArray(), expected);
    const std::vector<cv::Point2d> blobs = GreenBlobs(picture);
    int inside = 0;
    for (const cv::Point2d& e : expected) {
      if (e.x < 2 || e.y < 2 || e.x > picture.cols - 3 || e.y > picture.rows - 3) continue;
      ++inside;
      double nearest = 1e9;
      for (const cv::Point2d& b : blobs) nearest = std::min(nearest, cv::norm(b - e));
      EXPECT_LE(nearest, 1.0) << "point projected at " << e;
    }
    EXPECT_GE(inside, 10);
    EXPECT_EQ(static_cast<int>(blobs.size()), inside);
  }
  // The screen position of a pixel of the canvas.
  wxPoint OnScreen(int x, int y) { return Canvas()->ClientToScreen(wxPoint(x, y)); }

  View3DWindow* view = nullptr;
};

TEST_F(View3DTest, PointsLandWhereProjectPointsPutsThem) {
  EXPECT_EQ(view->GetTitle(), wxT("3D View"));
  EXPECT_EQ(view->Line(), wxT("Sweep 1: 20 points, nearest 100.0 cm, farthest 100.0 cm"));
  ExpectPointsWhereProjected();
  Canvas()->Camera().Top();
  ExpectPointsWhereProjected();
  Canvas()->Camera().Side();
  Canvas()->Camera().Orbit(30, -20);
  ExpectPointsWhereProjected();
}

TEST_F(View3DTest, ADragTurnsTheViewAndResetGivesTheFirstPicture) {
  const cv::Mat first = Canvas()->RenderAndRead();
  const CloudCamera firstView = Canvas()->Camera();
  const auto isFirstView = [&] {
    return Canvas()->Camera().YawDegrees() == firstView.YawDegrees() &&
           Canvas()->Camera().PitchDegrees() == firstView.PitchDegrees() &&
           Canvas()->Camera().Distance() == firstView.Distance();
  };
  const cv::Size size = Size();
  wxUIActionSimulator mouse;
  mouse.MouseMove(OnScreen(size.width / 2, size.height / 2));
  PumpEvents();
  mouse.MouseDown();
  PumpEvents();
  for (int i = 1; i <= 6; ++i) {
    mouse.MouseMove(OnScreen(size.width / 2 + 10 * i, size.height / 2 + 4 * i));
    PumpEvents();
  }
  mouse.MouseUp();
  // 60 px right and 24 px down at half a degree per pixel, measured from the
  // press: the view waited for, however the display delivers the moves.
  ASSERT_TRUE(PumpUntil([this] {
    return std::abs(Canvas()->Camera().YawDegrees() - 30) < 1e-9 &&
           std::abs(Canvas()->Camera().PitchDegrees() - 12) < 1e-9;
  })) << "yaw " << Canvas()->Camera().YawDegrees() << ", pitch " << Canvas()->Camera().PitchDegrees();
  ExpectPointsWhereProjected();
  const cv::Mat turned = Canvas()->RenderAndRead();
  EXPECT_GT(cv::norm(turned, first, cv::NORM_L1), 0);

  // A double click resets; so does R.
  mouse.MouseDblClick();
  ASSERT_TRUE(PumpUntil(isFirstView));
  EXPECT_EQ(cv::norm(Canvas()->RenderAndRead(), first, cv::NORM_INF), 0);
  Canvas()->Camera().Orbit(40, 40);
  Canvas()->SetFocus();
  ASSERT_TRUE(PumpUntil([this] { return wxWindow::FindFocus() == Canvas(); }));
  wxUIActionSimulator keyboard;
  keyboard.Char('r');
  ASSERT_TRUE(PumpUntil(isFirstView));
  EXPECT_EQ(cv::norm(Canvas()->RenderAndRead(), first, cv::NORM_INF), 0);
}

// The display may drop or merge motions: the view follows the pointer's
// travel since the press, up to where the button came up.
TEST_F(View3DTest, ADragCountsFromThePressToTheRelease) {
  const auto send = [this](wxEventType type, int x, int y, bool down) {
    wxMouseEvent event(type);
    event.SetPosition(wxPoint(x, y));
    event.SetLeftDown(down);
    event.SetEventObject(Canvas());
    Canvas()->HandleWindowEvent(event);
  };
  send(wxEVT_LEFT_DOWN, 100, 100, true);
  send(wxEVT_MOTION, 150, 120, true);  // the first motion after the press
  EXPECT_NEAR(Canvas()->Camera().YawDegrees(), 25, 1e-9);
  EXPECT_NEAR(Canvas()->Camera().PitchDegrees(), 10, 1e-9);
  send(wxEVT_LEFT_UP, 160, 124, false);  // the last motion never came
  EXPECT_NEAR(Canvas()->Camera().YawDegrees(), 30, 1e-9);
  EXPECT_NEAR(Canvas()->Camera().PitchDegrees(), 12, 1e-9);
}

TEST_F(View3DTest, TheWheelZoomsTowardsThePointer) {
  // The pointer on a point of the cloud (all of it lies in the plane the
  // view is focused on): the point stays under it, the others move away.
  cv::Vec3d rvec, tvec;
  cv::Matx33d K;
  Canvas()->Camera().ForProjectPoints(Size(), rvec, tvec, K);
  const cv::Point3f xyz = KnownCloud().points.front().xyz;
  const cv::Point3d target(xyz.x, xyz.y, xyz.z);
  std::vector<cv::Point2d> at;
  cv::projectPoints(std::vector<cv::Point3d>{target}, rvec, tvec, K, cv::noArray(), at);
  const double before = Canvas()->Camera().Distance();
  const wxPoint pointer = OnScreen(static_cast<int>(std::lround(at[0].x)),
                                   static_cast<int>(std::lround(at[0].y)));
  const std::string command = "xdotool mousemove " + std::to_string(pointer.x) + " " +
                              std::to_string(pointer.y) + " click 4";
  ASSERT_EQ(std::system(command.c_str()), 0);
  ASSERT_TRUE(PumpUntil([&] { return Canvas()->Camera().Distance() < before; }));
  EXPECT_NEAR(Canvas()->Camera().Distance(), before / CloudCamera::kZoomPerNotch, 1e-9);
  Canvas()->Camera().ForProjectPoints(Size(), rvec, tvec, K);
  std::vector<cv::Point2d> after;
  cv::projectPoints(std::vector<cv::Point3d>{target}, rvec, tvec, K, cv::noArray(), after);
  EXPECT_LE(cv::norm(after[0] - at[0]), 1.0) << at[0] << " " << after[0];
  ExpectPointsWhereProjected();
}

TEST_F(View3DTest, ColoursByDistanceWithALegendThatFollowsTheCloud) {
  SweepResult cloud = KnownCloud();
  for (size_t i = 0; i < cloud.points.size(); ++i) cloud.points[i].distance = 80 + static_cast<float>(i);
  view->CompleteSweep(cloud);
  Canvas()->SetFocus();
  ASSERT_TRUE(PumpUntil([this] { return wxWindow::FindFocus() == Canvas(); }));
  wxUIActionSimulator keyboard;
  keyboard.Char('c');
  ASSERT_TRUE(PumpUntil([this] { return view->Colouring() == CloudColour::Distance; }));
  std::uint8_t nearRgb[3], farRgb[3];
  DistanceColour(80, 80, 99, nearRgb);
  DistanceColour(99, 80, 99, farRgb);
  EXPECT_EQ(nearRgb[0], 255);
  EXPECT_EQ(farRgb[2], 255);
  EXPECT_EQ(view->Line(), wxT("Sweep 1: 20 points, nearest 80.0 cm, farthest 99.0 cm"));
}

TEST_F(View3DTest, ASweepUnderWayGrowsStepByStepOverTheLastComplete) {
  const SweepResult last = KnownCloud();
  std::vector<RowPoint> step(last.points.begin(), last.points.begin() + 4);
  view->AddStep(2, 1, 40, step.front().laserPos, std::make_shared<const std::vector<RowPoint>>(step));
  EXPECT_EQ(view->Line(), wxT("Sweep 2, step 1 of 40: 4 points, nearest 100.0 cm, farthest 100.0 cm"));
  view->AddStep(2, 2, 40, 150, nullptr);
  EXPECT_EQ(view->Line(), wxT("Sweep 2, step 2 of 40: 4 points, nearest 100.0 cm, farthest 100.0 cm"));
}

}  // namespace
