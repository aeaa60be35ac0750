// The "Virtual rig" window: each control changes the rig it stands for, and
// the laser's position follows what the servo code last sent to the board.

#include "RigWindow.h"

#include <gtest/gtest.h>

#include <string>

#include <wx/checkbox.h>
#include <wx/weakref.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>

#include <functional>

#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/numdlg.h>

#include "DialogAnswers.h"
#include "GuiTest.h"
#include "SetHorz.h"
#include "VirtualRig.h"

namespace {

class RigWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    FailTestsOnToolkitAsserts();
    VirtualRig::Instance().Reset();
    window = new RigWindow(VirtualRig::Instance());
    window->Show();
    PumpEvents();
  }
  void TearDown() override {
    if (window != nullptr) window->Destroy();
    PumpEvents();
    VirtualRig::Instance().Reset();
  }

  template <typename T>
  T* Find(const char* name) {
    auto* control = dynamic_cast<T*>(wxWindow::FindWindowByName(name, window));
    EXPECT_NE(control, nullptr) << name;
    return control;
  }

  // Sets a check box as the user does, with the event it sends.
  void Tick(const char* name, bool on) {
    wxCheckBox* box = Find<wxCheckBox>(name);
    box->SetValue(on);
    wxCommandEvent event(wxEVT_CHECKBOX, box->GetId());
    event.SetEventObject(box);
    event.SetInt(on ? 1 : 0);
    box->HandleWindowEvent(event);
  }

  void SetDistance(int cm) {
    wxSpinCtrl* spin = Find<wxSpinCtrl>("distance");
    spin->SetValue(cm);
    wxSpinEvent event(wxEVT_SPINCTRL, spin->GetId());
    event.SetEventObject(spin);
    event.SetPosition(cm);
    spin->HandleWindowEvent(event);
  }

  std::string PositionText() {
    return Find<wxStaticText>("position")->GetLabel().utf8_str().data();
  }

  RigWindow* window = nullptr;
};

TEST_F(RigWindowTest, ControlsChangeTheRig) {
  VirtualRig& rig = VirtualRig::Instance();

  wxChoice* scenes = Find<wxChoice>("scene");
  ASSERT_EQ(scenes->GetCount(), ScenePresets().size());
  EXPECT_EQ(scenes->GetStringSelection().utf8_str().data(), rig.GetScene().name);
  scenes->SetSelection(2);
  wxCommandEvent chosen(wxEVT_CHOICE, scenes->GetId());
  chosen.SetEventObject(scenes);
  chosen.SetInt(2);
  scenes->HandleWindowEvent(chosen);
  EXPECT_EQ(rig.GetScene().name, ScenePresets()[2].name);

  // The calibration object stands only while its box is ticked, at the
  // distance beside it, and moves with that distance.
  EXPECT_FALSE(rig.CalibrationObject().has_value());
  SetDistance(120);
  EXPECT_FALSE(rig.CalibrationObject().has_value()) << "not ticked";
  Tick("object", true);
  EXPECT_EQ(rig.CalibrationObject(), std::optional<double>(120));
  SetDistance(75);
  EXPECT_EQ(rig.CalibrationObject(), std::optional<double>(75));
  Tick("object", false);
  EXPECT_FALSE(rig.CalibrationObject().has_value());

  EXPECT_TRUE(rig.LaserOn());
  Tick("laser", false);
  EXPECT_FALSE(rig.LaserOn());

  EXPECT_TRUE(rig.Board().Attached());
  Tick("board", false);
  EXPECT_FALSE(rig.Board().Attached());
  EXPECT_EQ(SetHorz(100), -1) << "an unplugged board is not found";
  Tick("board", true);
  EXPECT_EQ(SetHorz(100), 0);
}

// The turntable: its object stands in place of the scene while ticked,
// turned by the angle typed; choosing a scene takes it off again.
TEST_F(RigWindowTest, TheTurntableTurnsItsObjectByTheAngleTyped) {
  VirtualRig& rig = VirtualRig::Instance();
  const std::string scene = rig.GetScene().name;
  EXPECT_FALSE(rig.GetScene().turntable.has_value());
  Tick("turntable", true);
  ASSERT_TRUE(rig.GetScene().turntable.has_value());
  EXPECT_EQ(rig.GetScene().turntable->object, TurntableObject::Box);
  EXPECT_EQ(rig.GetScene().turntable->angleDeg, 0);

  wxSpinCtrlDouble* angle = Find<wxSpinCtrlDouble>("turntableAngle");
  angle->SetValue(37.5);
  wxSpinDoubleEvent turned(wxEVT_SPINCTRLDOUBLE, angle->GetId(), 37.5);
  turned.SetEventObject(angle);
  angle->HandleWindowEvent(turned);
  EXPECT_EQ(rig.GetScene().turntable->angleDeg, 37.5);
  EXPECT_EQ(rig.GetScene().name, TurntableScene(TurntableObject::Box, 37.5).name);

  wxChoice* object = Find<wxChoice>("turntableObject");
  object->SetSelection(1);
  wxCommandEvent chosen(wxEVT_CHOICE, object->GetId());
  chosen.SetEventObject(object);
  chosen.SetInt(1);
  object->HandleWindowEvent(chosen);
  EXPECT_EQ(rig.GetScene().turntable->object, TurntableObject::Can);
  EXPECT_EQ(rig.GetScene().turntable->angleDeg, 37.5);
  // What the camera sees turns with it: the can's print moves.
  cv::Mat before, after;
  rig.RenderFrame(220, false, 0, before);
  angle->SetValue(90);
  wxSpinDoubleEvent again(wxEVT_SPINCTRLDOUBLE, angle->GetId(), 90);
  again.SetEventObject(angle);
  angle->HandleWindowEvent(again);
  rig.RenderFrame(220, false, 0, after);
  EXPECT_GT(cv::norm(before, after, cv::NORM_L1), 0);

  Tick("turntable", false);
  EXPECT_FALSE(rig.GetScene().turntable.has_value());
  EXPECT_EQ(rig.GetScene().name, scene);
}

TEST_F(RigWindowTest, CheckerboardAndLensControlsChangeTheRig) {
  VirtualRig& rig = VirtualRig::Instance();
  EXPECT_FALSE(rig.Lens().Distorts());
  Tick("lens", true);
  EXPECT_TRUE(rig.Lens().Distorts());
  EXPECT_EQ(rig.Intrinsics().distortion.size(), 5u);
  Tick("lens", false);
  EXPECT_FALSE(rig.Lens().Distorts());

  // A preset pose holds the board up in that pose and sets the sliders.
  EXPECT_FALSE(rig.GetCheckerboard().has_value());
  wxChoice* poses = Find<wxChoice>("pose");
  ASSERT_EQ(poses->GetCount(), CheckerboardPoses().size());
  poses->SetSelection(5);
  wxCommandEvent chosen(wxEVT_CHOICE, poses->GetId());
  chosen.SetEventObject(poses);
  chosen.SetInt(5);
  poses->HandleWindowEvent(chosen);
  const Checkerboard preset = CheckerboardPoses()[5];
  ASSERT_TRUE(rig.GetCheckerboard().has_value());
  EXPECT_EQ(rig.GetCheckerboard()->centre, preset.centre);
  EXPECT_EQ(rig.GetCheckerboard()->yawDeg, preset.yawDeg);
  EXPECT_EQ(Find<wxSlider>("yaw")->GetValue(), static_cast<int>(preset.yawDeg));
  EXPECT_TRUE(Find<wxCheckBox>("checkerboard")->GetValue());

  // A slider moves or turns it from there.
  wxSlider* distance = Find<wxSlider>("boardZ");
  distance->SetValue(90);
  wxCommandEvent moved(wxEVT_SLIDER, distance->GetId());
  moved.SetEventObject(distance);
  moved.SetInt(90);
  distance->HandleWindowEvent(moved);
  ASSERT_TRUE(rig.GetCheckerboard().has_value());
  EXPECT_EQ(rig.GetCheckerboard()->centre[2], 90);
  EXPECT_EQ(rig.GetCheckerboard()->yawDeg, preset.yawDeg);
  EXPECT_EQ(poses->GetSelection(), wxNOT_FOUND);

  Tick("checkerboard", false);
  EXPECT_FALSE(rig.GetCheckerboard().has_value());
  Tick("checkerboard", true);
  ASSERT_TRUE(rig.GetCheckerboard().has_value());
  EXPECT_EQ(rig.GetCheckerboard()->centre[2], 90);
}

TEST_F(RigWindowTest, ShowsWhereTheLaserPoints) {
  struct Case {
    int position;
    bool laserOn;
    const char* text;
  };
  const Case cases[] = {
      {120, true, "Laser position: 120"},
      {20, true, "Laser position: 20"},
      {120, false, "Laser position: 120 (switched off)"},
      {220, true, "Laser position: 220 (parked, off the scene)"},
  };
  for (const Case& c : cases) {
    VirtualRig::Instance().SetLaserOn(c.laserOn);
    ASSERT_EQ(SetHorz(c.position), 0);
    // The window looks at the board by itself, several times a second.
    EXPECT_TRUE(PumpUntil([&] { return PositionText() == c.text; }, std::chrono::seconds(2)))
        << PositionText();
    EXPECT_EQ(Find<wxGauge>("gauge")->GetValue(), c.position - 20) << c.text;
  }
}

}  // namespace

namespace {

// Closed by the user while the program goes on, the rig window only hides,
// and comes back where it was; without a main window it closes for real.
TEST_F(RigWindowTest, ClosingHidesItWhileTheProgramGoesOn) {
  auto* mainWindow = new wxFrame(nullptr, wxID_ANY, wxT("Main"));
  mainWindow->Show();
  window->Move(wxPoint(300, 200));
  PumpEvents();
  const wxPoint where = window->GetPosition();
  EXPECT_FALSE(window->Close());
  PumpEvents();
  EXPECT_FALSE(window->IsShown());
  window->ShowAgain();
  PumpEvents();
  EXPECT_TRUE(window->IsShown());
  EXPECT_EQ(window->GetPosition(), where);

  mainWindow->Destroy();
  PumpEvents();
  wxWeakRef<RigWindow> rig(window);
  EXPECT_TRUE(window->Close());
  window = nullptr;  // gone with the program
  EXPECT_TRUE(PumpUntil([&] { return !rig; }, std::chrono::seconds(2)));
}

}  // namespace

namespace {

// The rig window comes back when a prompt asks for it (not for other
// dialogs), and from the main window's "Rig" menu.
TEST_F(RigWindowTest, PromptsAndTheRigMenuBringItBack) {
  auto* mainWindow = new wxFrame(nullptr, wxID_ANY, wxT("Main"));
  auto* bar = new wxMenuBar();
  bar->Append(new wxMenu(), wxT("&File"));
  bar->Append(new wxMenu(), wxT("Help"));
  mainWindow->SetMenuBar(bar);
  mainWindow->Show();
  AddRigMenu(mainWindow, window);
  ASSERT_EQ(bar->GetMenuCount(), 3u);
  EXPECT_EQ(bar->GetMenuLabelText(1), wxT("Rig"));
  EXPECT_EQ(bar->GetMenuLabelText(2), wxT("Help"));

  DialogAnswers answers;  // registered first, asked last
  struct Case {
    const char* name;
    std::function<void()> show;
    bool bringsItBack;
  };
  const Case cases[] = {
      {"the About box", [&] { wxMessageDialog(mainWindow, wxT("About")).ShowModal(); }, false},
      {"a laser prompt",
       [&] { wxGenericMessageDialog(mainWindow, wxT("Please turn the laser on.")).ShowModal(); }, true},
      {"the distance prompt",
       [&] { wxNumberEntryDialog(mainWindow, wxT("m"), wxT("p"), wxT("c"), 100, 1, 10000).ShowModal(); },
       true},
  };
  for (const Case& c : cases) {
    auto* closed = new RigWindow(VirtualRig::Instance());  // not shown
    RigWindowForPrompts prompts(closed);
    prompts.Register();
    c.show();
    EXPECT_EQ(closed->IsShown(), c.bringsItBack) << c.name;
    prompts.Unregister();
    closed->Destroy();
    PumpEvents();
  }

  ASSERT_TRUE(PumpUntil([this] { return window->IsShownOnScreen(); }));
  window->Move(wxPoint(200, 100));
  PumpEvents();
  EXPECT_FALSE(window->Close());
  PumpEvents();
  EXPECT_FALSE(window->IsShown());
  const int item = bar->FindMenuItem(wxT("Rig"), wxT("Show Virtual Rig"));
  ASSERT_NE(item, wxNOT_FOUND);
  wxCommandEvent chosen(wxEVT_MENU, item);
  mainWindow->ProcessWindowEvent(chosen);
  EXPECT_TRUE(window->IsShown());
  mainWindow->Destroy();
  PumpEvents();
}

}  // namespace
