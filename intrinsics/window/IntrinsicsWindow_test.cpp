// The "Camera Intrinsics" window through its real widgets, on the virtual
// rig's camera with the lens distorting: views captured at the rig's
// checkerboard poses, Compute, Save, and camera.yml read back; the views
// and settings it refuses; and the camera taken only while nothing else
// reads it.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <opencv2/core.hpp>
#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "CameraIntrinsics.h"
#include "GuiTest.h"
#include "IntrinsicsWindow.h"
#include "VirtualCamera.h"
#include "VirtualRig.h"
#include "WorkDir.h"

namespace {

class IntrinsicsWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    FailTestsOnToolkitAsserts();
    // The corner finder runs on OpenCV's thread pool, which the race checks
    // cannot see into.
    cv::setNumThreads(0);
    workDir_ = std::make_unique<WorkDir>("ranvelt-intrinsics-window");
    rig().Reset(11);
    rig().SetLens(RigLens::Distorting());
    CameraLender lender;
    lender.borrow = [this](wxString& whyNot) -> std::shared_ptr<FrameSource> {
      if (busy_) {
        whyNot = wxT("A scan is reading the camera.");
        return nullptr;
      }
      ++lent_;
      return std::make_shared<VirtualCamera>(rig());
    };
    lender.giveBack = [this] { ++givenBack_; };
    window_ = new IntrinsicsWindow(nullptr, lender);
    window_->Show();
    PumpEvents();
  }
  void TearDown() override {
    if (window_ != nullptr) window_->Destroy();
    PumpEvents();
    EXPECT_EQ(lent_, givenBack_) << "the camera was given back";
    rig().Reset();
    workDir_.reset();
  }

  static VirtualRig& rig() { return VirtualRig::Instance(); }

  template <typename T>
  T* Find(const char* name) {
    auto* control = dynamic_cast<T*>(wxWindow::FindWindowByName(name, window_));
    EXPECT_NE(control, nullptr) << name;
    return control;
  }
  std::string Label(const char* name) { return Find<wxStaticText>(name)->GetLabel().utf8_str().data(); }
  std::string Message() { return Label("message"); }

  // Holds the board up in `board` (or takes it away) and waits until the
  // live picture shows a frame asked for after that.
  void Hold(const std::optional<Checkerboard>& board) {
    rig().SetCheckerboard(board);
    const auto changed = std::chrono::steady_clock::now();
    ASSERT_TRUE(PumpUntil([&] { return window_->ShownAskedAt() > changed; }, std::chrono::seconds(30)));
  }
  void Click(const char* name) { ASSERT_TRUE(ClickButton(window_, name)) << name; }

  void SetSquare(double mm) {
    wxSpinCtrlDouble* spin = Find<wxSpinCtrlDouble>("square");
    spin->SetValue(mm);
    wxSpinDoubleEvent event(wxEVT_SPINCTRLDOUBLE, spin->GetId(), mm);
    event.SetEventObject(spin);
    spin->HandleWindowEvent(event);
  }

  std::unique_ptr<WorkDir> workDir_;
  IntrinsicsWindow* window_ = nullptr;
  bool busy_ = false;
  int lent_ = 0;
  int givenBack_ = 0;
};

TEST_F(IntrinsicsWindowTest, CaptureComputeSaveAtTheRigsPoses) {
  const std::vector<Checkerboard> poses = CheckerboardPoses();
  for (int i = 0; i < 15; ++i) {
    Hold(poses[static_cast<size_t>(i)]);
    EXPECT_EQ(Label("pictureText"), "Board found: 9 x 6 inner corners. Capture keeps this view.") << i;
    Click("capture");
    EXPECT_EQ(Message(), "View " + std::to_string(i + 1) + " kept.");
    if (i == 0) {
      // The same view again is refused, with the reason.
      Click("capture");
      EXPECT_EQ(Message(), "Too like view 1: move or turn the board.");
    }
  }
  EXPECT_EQ(Label("count").rfind("Views kept: 15 (15 or more are best)\nCovering ", 0), 0u) << Label("count");
  Click("compute");
  EXPECT_EQ(Message(), "Computed from 15 views: Save writes camera.yml.");
  const std::string result = Find<wxTextCtrl>("result")->GetValue().utf8_str().data();
  EXPECT_EQ(result.rfind("RMS reprojection error: 0.", 0), 0u) << result;
  EXPECT_NE(result.find("Field of view: "), std::string::npos) << result;
  // Every line of the result is shown whole, and all of them at once.
  {
    wxTextCtrl* text = Find<wxTextCtrl>("result");
    const wxArrayString lines = wxSplit(text->GetValue(), '\n');
    int height = 0;
    for (const wxString& line : lines) {
      const wxSize extent = text->GetTextExtent(line);
      EXPECT_LT(extent.x, text->GetClientSize().x) << line;
      height += extent.y;
    }
    EXPECT_LT(height, text->GetClientSize().y);
  }
  ASSERT_EQ(Find<wxListBox>("views")->GetCount(), 15u);
  EXPECT_EQ(Find<wxListBox>("views")->GetString(0).rfind("View 1: 0.", 0), 0u);

  Click("save");
  EXPECT_EQ(Message(), "Saved " + workDir_->Path() + "/camera.yml: scans use it from the next Start Scan on.");
  cv::FileStorage fs("camera.yml", cv::FileStorage::READ);
  ASSERT_TRUE(fs.isOpened());
  cv::Mat k;
  fs["camera_matrix"] >> k;
  EXPECT_NEAR(k.at<double>(0, 0), rig::kFocalLength, 0.005 * rig::kFocalLength);
  EXPECT_NEAR(k.at<double>(1, 2), rig::kPrincipalY, 2.0);
  EXPECT_LT(static_cast<double>(fs["avg_reprojection_error"]), 0.3);
  CameraIntrinsics read;
  std::string problem;
  ASSERT_EQ(LoadCameraIntrinsics("camera.yml", read, problem), IntrinsicsFile::Loaded) << problem;
  EXPECT_NEAR(read.fx, rig::kFocalLength, 0.005 * rig::kFocalLength);
  EXPECT_NEAR(read.cx, rig::kPrincipalX, 2.0);
  EXPECT_EQ(read.distortion.size(), 5u);

  // A view dropped: the result is gone until Compute runs again.
  Find<wxListBox>("views")->SetSelection(3);
  Click("drop");
  EXPECT_EQ(Message(), "View 4 dropped: press Compute again.");
  EXPECT_EQ(Find<wxTextCtrl>("result")->GetValue(), wxEmptyString);
  EXPECT_EQ(Find<wxListBox>("views")->GetCount(), 14u);
}

TEST_F(IntrinsicsWindowTest, BadViewsAndSettingsSayWhyAndSaveNothing) {
  // No board in view.
  Hold(std::nullopt);
  EXPECT_EQ(Label("pictureText"), "No board of 9 x 6 inner corners in view.");
  Click("capture");
  EXPECT_EQ(Message(), "No board of 9 x 6 inner corners in view: nothing kept.");
  // A board of another size than set.
  Checkerboard small = CheckerboardPoses()[0];
  small.innerAcross = 7;
  small.innerDown = 5;
  Hold(small);
  Click("capture");
  EXPECT_EQ(Message(), "No board of 9 x 6 inner corners in view: nothing kept.");
  // Fewer views than needed.
  const std::vector<Checkerboard> poses = CheckerboardPoses();
  for (int i = 0; i < 3; ++i) {
    Hold(poses[static_cast<size_t>(i)]);
    Click("capture");
  }
  Click("compute");
  EXPECT_EQ(Message(), "Compute needs at least 5 views (15 or more are better); 3 kept.");
  Click("save");
  EXPECT_EQ(Message(), "There is no result to save: press Compute first.");
  // A square size of 0.
  for (int i = 3; i < 6; ++i) {
    Hold(poses[static_cast<size_t>(i)]);
    Click("capture");
  }
  SetSquare(0);
  Hold(poses[6]);
  EXPECT_EQ(Label("pictureText"), "The square size must be between 1 and 1000 mm.");
  Click("capture");
  EXPECT_EQ(Message(), "The square size must be between 1 and 1000 mm.");
  Click("compute");
  EXPECT_EQ(Message(), "The square size must be between 1 and 1000 mm.");
  Click("save");
  EXPECT_EQ(Message(), "There is no result to save: press Compute first.");
  EXPECT_FALSE(std::filesystem::exists("camera.yml"));
}

TEST_F(IntrinsicsWindowTest, DisabledWhileAnotherReaderHasTheCamera) {
  window_->ReleaseCamera();
  busy_ = true;
  ASSERT_TRUE(PumpUntil([&] { return !Find<wxButton>("capture")->IsEnabled(); }));
  EXPECT_EQ(Label("pictureText"), "A scan is reading the camera.");
  EXPECT_FALSE(Find<wxButton>("compute")->IsEnabled());
  EXPECT_FALSE(Find<wxButton>("save")->IsEnabled());
  // Once the camera is free the window takes it and works again.
  busy_ = false;
  ASSERT_TRUE(PumpUntil([&] { return Find<wxButton>("capture")->IsEnabled(); }));
  Hold(CheckerboardPoses()[0]);
  Click("capture");
  EXPECT_EQ(Message(), "View 1 kept.");
  // Closing the window gives the camera back.
  window_->Close(true);
  window_ = nullptr;
  PumpEvents();
  EXPECT_EQ(lent_, givenBack_);
}

}  // namespace
