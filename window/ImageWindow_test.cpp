/*
 * Checks named image windows through real frames: one window per name, reopening after a close,
 * colour order, size and the private copy. The tests share the window name "Test", find the frame
 * by it and read pixels back from its static bitmap. The fixture destroys the window after each
 * test so that the next starts without it.
 */
#include "ImageWindow.h"

#include <gtest/gtest.h>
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
  // A missing window or bitmap gives a default, invalid colour.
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
  // The window must be open, as the lookup's result is used directly.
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
  // Close leaves the deletion of the frame pending; the pump carries it out, and the pointer must
  // not be used afterwards.
  PumpEvents();
  EXPECT_FALSE(IsImageWindowOpen("Test"));
  ShowImage("Test", cv::Mat(3, 3, CV_8UC1, cv::Scalar(9)));
  EXPECT_TRUE(IsImageWindowOpen("Test"));
}

TEST_F(ImageWindowTest, ShowsBgrAsRgbAndGreyAsGreyAtTheImageSize) {
  cv::Mat colour(48, 64, CV_8UC3, cv::Scalar(255, 0, 0));  // blue in BGR
  // at() takes the row first, ShownPixel takes x first: this pixel is read back as (20, 10).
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

TEST_F(ImageWindowTest, KeepsItsOwnCopy) {
  cv::Mat image(8, 8, CV_8UC1, cv::Scalar(42));
  ShowImage("Test", image);
  // A plain cv::Mat copy would share these pixels and turn to 0 with them.
  image.setTo(cv::Scalar(0));
  image.release();
  cv::Mat shown = ShownImage("Test");
  ASSERT_EQ(shown.size(), cv::Size(8, 8));
  EXPECT_EQ(cv::countNonZero(shown != 42), 0);
  EXPECT_EQ(ShownPixel("Test", 7, 7), wxColour(42, 42, 42));
}

}  // namespace
