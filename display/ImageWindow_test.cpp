#include "ImageWindow.h"

#include <gtest/gtest.h>
#include <wx/display.h>
#include <wx/frame.h>
#include <wx/statbmp.h>
#include <wx/window.h>

#include "GuiTest.h"

namespace {

wxFrame* FrameNamed(const std::string& name) {
  return dynamic_cast<wxFrame*>(wxWindow::FindWindowByName(name));
}

// The pixel the window's bitmap shows at (x, y).
wxColour ShownPixel(const std::string& name, int x, int y) {
  wxFrame* frame = FrameNamed(name);
  if (frame == nullptr) return wxColour();
  for (wxWindow* child : frame->GetChildren()) {
    if (auto* bitmap = dynamic_cast<wxStaticBitmap*>(child)) {
      wxImage image = bitmap->GetBitmap().ConvertToImage();
      return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
    }
  }
  return wxColour();
}

// The window manager and the toolkit resize a shown window asynchronously.
bool ClientSizeBecomes(const std::string& name, wxSize size) {
  return PumpUntil([&] { return FrameNamed(name)->GetClientSize() == size; },
                   std::chrono::seconds(2));
}

class ImageWindowTest : public testing::Test {
 protected:
  void TearDown() override {
    DestroyImageWindow("Test");
    PumpEvents();
  }
};

TEST_F(ImageWindowTest, OpensEmptyOnceAndReopensAfterClosing) {
  EXPECT_FALSE(IsImageWindowOpen("Test"));
  NamedImageWindow("Test");
  NamedImageWindow("Test");
  ASSERT_TRUE(IsImageWindowOpen("Test"));
  wxFrame* frame = FrameNamed("Test");
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->GetTitle(), wxT("Test"));
  EXPECT_TRUE(frame->IsShown());
  EXPECT_TRUE(ShownImage("Test").empty());

  // Closed by the user: showing an image opens it again.
  frame->Close(true);
  PumpEvents();
  EXPECT_FALSE(IsImageWindowOpen("Test"));
  ShowImage("Test", cv::Mat(3, 3, CV_8UC1, cv::Scalar(9)));
  EXPECT_TRUE(IsImageWindowOpen("Test"));
}

TEST_F(ImageWindowTest, ClosedByTheUserWhileTheProgramGoesOnItReopensWhereItWas) {
  auto* mainWindow = new wxFrame(nullptr, wxID_ANY, wxT("Main"));
  mainWindow->Show();
  ShowImage("Test", cv::Mat(30, 40, CV_8UC1, cv::Scalar(7)));
  wxFrame* frame = FrameNamed("Test");
  ASSERT_NE(frame, nullptr);
  frame->Move(wxPoint(400, 300));
  PumpEvents();
  const wxPoint where = frame->GetPosition();
  EXPECT_FALSE(frame->Close());
  PumpEvents();
  EXPECT_FALSE(IsImageWindowOpen("Test"));
  ShowImage("Test", cv::Mat(30, 40, CV_8UC1, cv::Scalar(8)));
  EXPECT_TRUE(IsImageWindowOpen("Test"));
  EXPECT_EQ(FrameNamed("Test"), frame);
  EXPECT_EQ(frame->GetPosition(), where);
  mainWindow->Destroy();
  PumpEvents();
}

TEST_F(ImageWindowTest, ShowsBgrAsRgbAndGreyAsGreyAtTheImageSize) {
  cv::Mat colour(48, 64, CV_8UC3, cv::Scalar(255, 0, 0));  // blue in BGR
  colour.at<cv::Vec3b>(10, 20) = cv::Vec3b(0, 0, 200);   // one red pixel
  ShowImage("Test", colour);
  PumpEvents();
  EXPECT_TRUE(ClientSizeBecomes("Test", wxSize(64, 48)));
  EXPECT_EQ(ShownPixel("Test", 0, 0), wxColour(0, 0, 255));
  EXPECT_EQ(ShownPixel("Test", 20, 10), wxColour(200, 0, 0));

  cv::Mat grey(30, 40, CV_8UC1, cv::Scalar(77));
  ShowImage("Test", grey);
  PumpEvents();
  EXPECT_TRUE(ClientSizeBecomes("Test", wxSize(40, 30)));
  EXPECT_EQ(ShownPixel("Test", 5, 5), wxColour(77, 77, 77));
}

// A window whose image grows (a camera that changes its size) and shrinks
// follows it; the toolkit's check of the size limits would fail the test.
TEST_F(ImageWindowTest, FollowsAnImageThatGrowsAndShrinks) {
  for (const cv::Size size : {cv::Size(64, 48), cv::Size(128, 72), cv::Size(32, 24)}) {
    ShowImage("Test", cv::Mat(size, CV_8UC3, cv::Scalar(1, 2, 3)));
    PumpEvents();
    EXPECT_TRUE(ClientSizeBecomes("Test", wxSize(size.width, size.height))) << size;
    EXPECT_EQ(FrameNamed("Test")->GetMaxClientSize(), wxSize(size.width, size.height));
  }
}

TEST_F(ImageWindowTest, KeepsItsOwnCopy) {
  cv::Mat image(8, 8, CV_8UC1, cv::Scalar(42));
  ShowImage("Test", image);
  image.setTo(cv::Scalar(0));
  image.release();
  cv::Mat shown = ShownImage("Test");
  ASSERT_EQ(shown.size(), cv::Size(8, 8));
  EXPECT_EQ(cv::countNonZero(shown != 42), 0);
  EXPECT_EQ(ShownPixel("Test", 7, 7), wxColour(42, 42, 42));
}

// Main window (outer size 660 x 390) and three image windows of 650 x 510
// on desktops of two sizes: every window inside the client area; where
// there is room, none covers the main window or another one (with the main
// window at the top left of 1920 x 1080 there is room for all; in the middle
// of it, or on 1366 x 768, only beside the main window).
struct Desktop {
  const char* name;
  wxRect area;
  wxPoint mainAt;
  bool roomForAll;
};

class PlaceBesideTest : public testing::TestWithParam<Desktop> {};

TEST_P(PlaceBesideTest, InsideTheClientAreaAndClearOfOneAnother) {
  const Desktop& d = GetParam();
  const wxRect main(d.mainAt, wxSize(660, 390));
  std::vector<wxRect> placed;
  for (int i = 0; i < 3; ++i) {
    const wxSize size(650, 510);
    const wxRect window(PlaceBeside(d.area, main, placed, size), size);
    EXPECT_TRUE(d.area.Contains(window)) << i;
    // The main window stays clear (there is room beside it on all three).
    EXPECT_FALSE(window.Intersects(main)) << i;
    if (d.roomForAll) {
      for (const wxRect& other : placed) EXPECT_FALSE(window.Intersects(other)) << i;
    }
    placed.push_back(window);
  }
  // The first goes right beside the main window, level with its top.
  EXPECT_EQ(placed[0].GetTopLeft(), wxPoint(main.GetRight() + 1 + 8, main.y));
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, PlaceBesideTest,
    testing::Values(Desktop{"Hd1920x1080", wxRect(0, 0, 1920, 1080), wxPoint(0, 0), true},
                    Desktop{"Hd1920x1080PanelMainCentred", wxRect(0, 30, 1920, 1050),
                            wxPoint(100, 345), false},
                    Desktop{"Wxga1366x768", wxRect(0, 0, 1366, 768), wxPoint(0, 0), false}),
    [](const testing::TestParamInfo<Desktop>& param) { return std::string(param.param.name); });

TEST(PlaceBeside, AWindowLargerThanTheAreaStartsAtItsTopLeft) {
  const wxRect area(0, 0, 800, 600);
  EXPECT_EQ(PlaceBeside(area, wxRect(0, 0, 660, 390), {}, wxSize(1000, 700)), wxPoint(0, 0));
}

TEST_F(ImageWindowTest, OpensBesideItsAnchorWithinTheDisplay) {
  wxFrame* anchor = new wxFrame(nullptr, wxID_ANY, wxT("Anchor"), wxPoint(0, 0), wxSize(300, 200));
  anchor->Show();
  SetImageWindowAnchor(anchor);
  ShowImage("Test", cv::Mat(100, 120, CV_8UC1, cv::Scalar(5)));
  PumpEvents();
  wxFrame* frame = FrameNamed("Test");
  ASSERT_NE(frame, nullptr);
  const wxRect area = wxDisplay(0u).GetClientArea();
  EXPECT_TRUE(PumpUntil([&] { return !frame->GetRect().Intersects(anchor->GetRect()); },
                        std::chrono::seconds(2)))
      << frame->GetRect().x << "," << frame->GetRect().y;
  EXPECT_TRUE(area.Contains(frame->GetRect()));
  SetImageWindowAnchor(nullptr);
  anchor->Destroy();
  PumpEvents();
}

// Where the display has no room for the image at its size beside the
// anchor, the window shows the whole image smaller (the same proportions,
// its far corner still in view) and keeps clear of the anchor; the image it
// holds is the whole one.
TEST_F(ImageWindowTest, ShowsTheWholeImageSmallerWhereThereIsNoRoom) {
  const wxRect area = wxDisplay(0u).GetClientArea();
  wxFrame* anchor = new wxFrame(nullptr, wxID_ANY, wxT("Anchor"), area.GetTopLeft(),
                                wxSize(area.width, area.height - 300));
  anchor->Show();
  SetImageWindowAnchor(anchor);
  PumpEvents();
  cv::Mat image(480, 640, CV_8UC3, cv::Scalar(255, 0, 0));
  image(cv::Rect(600, 440, 40, 40)).setTo(cv::Scalar(0, 0, 255));  // red far corner
  ShowImage("Test", image);
  wxFrame* frame = FrameNamed("Test");
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(PumpUntil([&] {
    return area.Contains(frame->GetRect()) && !frame->GetRect().Intersects(anchor->GetRect()) &&
           frame->GetClientSize().y < 300;
  })) << frame->GetRect().x << "," << frame->GetRect().y << " " << frame->GetSize().x << "x"
      << frame->GetSize().y;
  const wxSize shown = frame->GetClientSize();
  EXPECT_NEAR(shown.x * 480.0 / 640.0, shown.y, 1.0) << shown.x << "x" << shown.y;
  EXPECT_EQ(ShownPixel("Test", shown.x - 1, shown.y - 1), wxColour(255, 0, 0));
  EXPECT_EQ(ShownPixel("Test", 0, 0), wxColour(0, 0, 255));
  EXPECT_EQ(ShownImage("Test").size(), cv::Size(640, 480));
  SetImageWindowAnchor(nullptr);
  anchor->Destroy();
  PumpEvents();
}

}  // namespace
