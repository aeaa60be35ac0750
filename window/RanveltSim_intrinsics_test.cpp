// Calibration > Camera Intrinsics... on the virtual rig with its lens
// distorting, through the real widgets: views captured at the rig's
// checkerboard poses, Compute, Save, camera.yml read back by OpenCV and by
// the program's reader, and a scan that then says it uses it; the window
// disabled while a scan reads the camera, until Scan > Stop.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <opencv2/core.hpp>
#include <wx/button.h>
#include <wx/menu.h>
#include <wx/stattext.h>

#include "CameraIntrinsics.h"
#include "ImageWindow.h"
#include "IntrinsicsWindow.h"
#include "RanveltSimFixture.h"

namespace {

class IntrinsicsOnTheRig : public RanveltSimTest {
 protected:
  IntrinsicsWindow* Window() {
    return dynamic_cast<IntrinsicsWindow*>(wxWindow::FindWindowByName(wxT("CameraIntrinsics")));
  }
  std::string Label(const char* name) {
    auto* text = dynamic_cast<wxStaticText*>(wxWindow::FindWindowByName(name, Window()));
    return text == nullptr ? std::string("(no ") + name + ")" : text->GetLabel().utf8_str().data();
  }
  bool Enabled(const char* name) {
    wxWindow* control = wxWindow::FindWindowByName(name, Window());
    return control != nullptr && control->IsEnabled();
  }
  // Holds the board up in `board` and waits until the window shows a frame
  // asked for after that.
  void Hold(const Checkerboard& board) {
    Rig().SetCheckerboard(board);
    const auto changed = std::chrono::steady_clock::now();
    ASSERT_TRUE(PumpUntil([&] { return Window()->ShownAskedAt() > changed; },
                          std::chrono::seconds(30)));
  }
};

TEST_F(IntrinsicsOnTheRig, CaptureComputeSaveThenAScanUsesCameraYml) {
  Rig().SetLens(RigLens::Distorting());
  Choose(wxT("Calibration"), wxT("Camera Intrinsics..."));
  ASSERT_NE(Window(), nullptr);
  EXPECT_TRUE(Window()->IsShown());
  ASSERT_TRUE(PumpUntil([this] { return Enabled("capture"); }));
  // No board yet: the window says how to show it one.
  EXPECT_TRUE(PumpUntil([this] {
    return Label("pictureText") ==
           "No board of 9 x 6 inner corners in view: hold the printed checkerboard, flat on card, in "
           "full view of the camera (the README's \"The camera's intrinsics\" says how to print it).";
  })) << Label("pictureText");
  const std::vector<Checkerboard> poses = CheckerboardPoses();
  for (int i = 0; i < 15; ++i) {
    Hold(poses[static_cast<size_t>(i)]);
    ASSERT_TRUE(ClickButton(Window(), "capture"));
    EXPECT_EQ(Label("message"), "View " + std::to_string(i + 1) + " kept.") << Label("pictureText");
  }
  ASSERT_TRUE(ClickButton(Window(), "compute"));
  EXPECT_EQ(Label("message"), "Computed from 15 views: Save writes camera.yml.");
  if (const char* shot = std::getenv("RANVELT_INTRINSICS_SCREENSHOT")) {
    // The window alone, with the board held up again, for the README.
    Hold(poses[5]);
    Window()->Raise();
    PumpUntil([] { return false; }, std::chrono::milliseconds(500));
    const wxRect r = Window()->GetScreenRect();
    const std::string crop = std::to_string(r.width) + "x" + std::to_string(r.height) + "+" +
                             std::to_string(r.x) + "+" + std::to_string(r.y);
    EXPECT_EQ(std::system(("import -window root -crop " + crop + " +repage " + shot).c_str()), 0);
  }
  ASSERT_TRUE(ClickButton(Window(), "save"));
  EXPECT_EQ(Label("message"), "Saved " + workDir->Path() + "/camera.yml: scans use it from the next Start Scan on.");

  cv::FileStorage fs("camera.yml", cv::FileStorage::READ);
  ASSERT_TRUE(fs.isOpened());
  cv::Mat matrix;
  cv::Mat distortion;
  fs["camera_matrix"] >> matrix;
  fs["distortion_coefficients"] >> distortion;
  EXPECT_EQ(static_cast<int>(fs["image_width"]), rig::kFrameWidth);
  EXPECT_EQ(static_cast<int>(fs["image_height"]), rig::kFrameHeight);
  EXPECT_LT(static_cast<double>(fs["avg_reprojection_error"]), 0.3);
  ASSERT_EQ(matrix.rows, 3);
  EXPECT_NEAR(matrix.at<double>(0, 0), rig::kFocalLength, 0.005 * rig::kFocalLength);
  EXPECT_NEAR(matrix.at<double>(1, 1), rig::kFocalLength, 0.005 * rig::kFocalLength);
  EXPECT_NEAR(matrix.at<double>(0, 2), rig::kPrincipalX, 2.0);
  EXPECT_NEAR(matrix.at<double>(1, 2), rig::kPrincipalY, 2.0);
  EXPECT_NEAR(distortion.at<double>(0), RigLens::Distorting().k1, 0.01);
  CameraIntrinsics read;
  std::string problem;
  ASSERT_EQ(LoadCameraIntrinsics("camera.yml", cv::Size(rig::kFrameWidth, rig::kFrameHeight), read, problem), IntrinsicsFile::Loaded) << problem;
  EXPECT_NEAR(read.fx, matrix.at<double>(0, 0), 1e-9);

  // The window closed, the board put away: a scan says it uses the file.
  Window()->Close();
  ASSERT_TRUE(PumpUntil([this] { return Window() == nullptr; }));
  Rig().SetCheckerboard(std::nullopt);
  WriteRigCalibrationTable();
  Click("ID_BUTTON2");
  Click("ID_BUTTON3");
  ASSERT_TRUE(PumpUntil([this] { return Summaries() >= 1; }, std::chrono::seconds(60)));
  char expected[200];
  std::snprintf(expected, sizeof expected, "\nCamera intrinsics from camera.yml: fx %g, fy %g, cx %g, cy %g, lens distortion.",
                read.fx, read.fy, read.cx, read.cy);
  EXPECT_NE(LogText().find(wxString::FromUTF8(expected)), wxString::npos) << LogText();
  EXPECT_EQ(LogText().find(wxT("the virtual rig camera")), wxString::npos) << LogText();
}

TEST_F(IntrinsicsOnTheRig, DisabledWhileAScanReadsTheCameraUntilStop) {
  WriteRigCalibrationTable();
  Click("ID_BUTTON2");
  Click("ID_BUTTON3");
  ASSERT_TRUE(PumpUntil([this] { return LogText().find(wxT("Camera intrinsics from")) != wxString::npos; },
                        std::chrono::seconds(30)));
  Choose(wxT("Calibration"), wxT("Camera Intrinsics..."));
  ASSERT_NE(Window(), nullptr);
  PumpEvents();
  EXPECT_FALSE(Enabled("capture"));
  EXPECT_FALSE(Enabled("compute"));
  EXPECT_FALSE(Enabled("save"));
  EXPECT_EQ(Label("pictureText"), "A scan is reading the camera: Scan > Stop frees it.");

  Choose(wxT("Scan"), wxT("Stop"));
  ASSERT_TRUE(PumpUntil([this] { return Enabled("capture"); }, std::chrono::seconds(10)));
  Hold(CheckerboardPoses()[0]);
  ASSERT_TRUE(ClickButton(Window(), "capture"));
  EXPECT_EQ(Label("message"), "View 1 kept.");

  // While the window has the camera nothing else starts on it.
  Click("ID_BUTTON3");
  EXPECT_NE(LogText().find(wxT("\nThe camera is in use by the \"Camera Intrinsics\" window: "
                              "nothing started (close it to free the camera).")),
            wxString::npos)
      << LogText();
  // Closed, it gives the camera back: a scan starts again.
  Window()->Close();
  ASSERT_TRUE(PumpUntil([this] { return Window() == nullptr; }));
  const int summaries = Summaries();
  Click("ID_BUTTON3");
  ASSERT_TRUE(PumpUntil([&] { return Summaries() > summaries; }, std::chrono::seconds(60)));
}

// View > Camera Preview shows what the camera sees before the servo board is
// configured (the rig's board unplugged); while Camera Intrinsics has the
// camera it says so, and once that window is closed the preview runs again.
TEST_F(IntrinsicsOnTheRig, CameraPreviewWithoutTheBoard) {
  Rig().Board().SetAttached(false);
  Choose(wxT("View"), wxT("Camera Preview"));
  ASSERT_TRUE(IsImageWindowOpen("My Camera"));
  Rig().SetCheckerboard(CheckerboardPoses()[0]);
  const cv::Mat before = ShownImage("My Camera");
  ASSERT_TRUE(PumpUntil([&] {
    const cv::Mat shown = ShownImage("My Camera");
    return !shown.empty() && (before.empty() || cv::norm(shown, before, cv::NORM_INF) > 0);
  })) << "the live picture follows the camera";

  Choose(wxT("Calibration"), wxT("Camera Intrinsics..."));
  ASSERT_NE(Window(), nullptr);
  Choose(wxT("View"), wxT("Camera Preview"));
  EXPECT_NE(LogText().find(wxT("\nThe camera is in use by the \"Camera Intrinsics\" window: its "
                              "picture shows there (close it, then View > Camera Preview).")),
            wxString::npos)
      << LogText();
  Window()->Close();
  ASSERT_TRUE(PumpUntil([this] { return Window() == nullptr; }));
  Rig().SetCheckerboard(std::nullopt);
  Choose(wxT("View"), wxT("Camera Preview"));
  const cv::Mat held = ShownImage("My Camera");
  EXPECT_TRUE(PumpUntil([&] {
    const cv::Mat shown = ShownImage("My Camera");
    return !shown.empty() && cv::norm(shown, held, cv::NORM_INF) > 0;
  })) << "the board taken away shows";
}

}  // namespace
