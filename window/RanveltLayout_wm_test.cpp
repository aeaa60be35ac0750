// The windows the program opens by itself, as the window manager (openbox,
// on a display of the test's own, 1280 x 1024 or RANVELT_TEST_SCREEN)
// places them: after Configure Laser, Start Scan and the 3D View, no
// window's frame covers another's controls (the main window's buttons, the
// rig's check boxes, spin boxes, lists and sliders), every frame lies in the
// work area, and every control lies inside its own window; a window the
// person drags elsewhere stays there. SHOT names a screenshot of the layout
// to take.

#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/display.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>

#include "DialogAnswers.h"
#include "ImageWindow.h"
#include "RanveltSimFixture.h"
#include "RigWindow.h"
#include "WindowManagerDisplay.h"

namespace {

// The window's frame as the window manager drew it (title bar and borders
// included), in screen coordinates.
wxRect FrameRect(wxTopLevelWindow* window) {
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gtk_widget_get_window(window->GetHandle()), &frame);
  return wxRect(frame.x, frame.y, frame.width, frame.height);
}

// The controls a person works in `window`.
void Controls(wxWindow* window, std::vector<wxWindow*>& found) {
  for (wxWindow* child : window->GetChildren()) {
    if (!child->IsShown()) continue;
    if (dynamic_cast<wxButton*>(child) || dynamic_cast<wxCheckBox*>(child) ||
        dynamic_cast<wxSpinCtrl*>(child) || dynamic_cast<wxSpinCtrlDouble*>(child) ||
        dynamic_cast<wxChoice*>(child) || dynamic_cast<wxSlider*>(child)) {
      found.push_back(child);
    } else {
      Controls(child, found);
    }
  }
}

std::string Describe(const wxRect& r) {
  std::ostringstream text;
  text << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
  return text.str();
}

class Layout : public RanveltSimTest {
 protected:
  void SetUp() override {
    RanveltSimTest::SetUp();
    // As ranvelt-sim starts.
    rigWindow = new RigWindow(Rig());
    KeepBesideAnchor(rigWindow, true);
    ShowWithoutFocus(rigWindow);
    AddRigMenu(frame, rigWindow);
    MoveToTopLeft(frame);
    dialogs.SetFallback(wxID_CANCEL);
    PumpEvents();
  }
  void TearDown() override {
    if (rigWindow) rigWindow->Destroy();
    RanveltSimTest::TearDown();
  }

  void ClickButtonOf(const char* name) {
    wxWindow* button = wxWindow::FindWindowByName(name, frame);
    input.MouseMove(button->GetScreenRect().GetPosition() + button->GetSize() / 2);
    input.MouseClick();
  }

  // What is wrong with the layout of the windows titled `titles`; empty
  // when nothing is.
  std::string Faults(const std::vector<wxString>& titles) {
    const wxRect area = wxDisplay(0u).GetClientArea();
    std::string faults;
    std::vector<wxTopLevelWindow*> windows;
    for (const wxString& title : titles) {
      wxTopLevelWindow* window = TopWindowTitled(title);
      if (window == nullptr) {
        faults += title.ToStdString() + " is not shown; ";
        continue;
      }
      windows.push_back(window);
      const wxRect frameRect = FrameRect(window);
      if (!area.Contains(frameRect)) {
        faults += title.ToStdString() + " " + Describe(frameRect) + " leaves the work area " +
                  Describe(area) + "; ";
      }
    }
    for (wxTopLevelWindow* owner : windows) {
      std::vector<wxWindow*> controls;
      Controls(owner, controls);
      const wxRect inside = wxRect(owner->GetClientAreaOrigin(), owner->GetClientSize());
      const wxRect client(owner->ClientToScreen(inside.GetTopLeft()), inside.GetSize());
      for (wxWindow* control : controls) {
        const wxRect rect = control->GetScreenRect();
        const std::string what = owner->GetTitle().ToStdString() + "'s " +
                                 control->GetName().ToStdString() + " " + Describe(rect);
        if (!client.Contains(rect)) faults += what + " is cut off; ";
        for (wxTopLevelWindow* other : windows) {
          if (other != owner && FrameRect(other).Intersects(rect)) {
            faults += other->GetTitle().ToStdString() + " " + Describe(FrameRect(other)) +
                      " covers " + what + "; ";
          }
        }
      }
    }
    return faults;
  }

  DialogAnswers dialogs;
  wxUIActionSimulator input;
  wxWeakRef<RigWindow> rigWindow;
};

TEST_F(Layout, NoWindowCoversAnothersControlsAndAllLieOnTheScreen) {
  WriteRigCalibrationTable();
  // The main window is at the top left, as ranvelt-sim puts it.
  ASSERT_TRUE(PumpUntil([this] {
    return frame->IsShownOnScreen() && rigWindow->IsShownOnScreen() &&
           FrameRect(frame).GetTopLeft() == wxDisplay(0u).GetClientArea().GetTopLeft() &&
           frame->IsActive();
  }));
  ClickButtonOf("ID_BUTTON2");
  ASSERT_TRUE(
      PumpUntil([this] { return wxWindow::FindWindowByName("ID_BUTTON3", frame)->IsEnabled(); }));
  ClickButtonOf("ID_BUTTON3");
  ASSERT_TRUE(PumpUntil([this] { return Summaries() >= 1; }, std::chrono::seconds(120)));
  input.Char('3', wxMOD_CONTROL);  // View > 3D View
  ASSERT_TRUE(PumpUntil([] { return TopWindowTitled(wxT("3D View")) != nullptr; }))
      << "this display needs OpenGL";
  const std::vector<wxString> titles = {wxT("Ranvelt"), wxT("Output1"), wxT("Output2"),
                                        wxT("My Camera"), wxT("3D View"), wxT("Virtual rig")};
  // The window manager frames and moves the windows in its own time.
  std::string faults;
  const bool settled = PumpUntil(
      [&] { return CompanionsInPlace() && (faults = Faults(titles)).empty(); },
      std::chrono::seconds(20));
  if (const char* shot = getenv("SHOT")) {
    for (const wxString& title : titles) {
      if (wxTopLevelWindow* window = TopWindowTitled(title)) window->Refresh();
    }
    PumpEvents();
    RunProgram({"import", "-window", "root", shot});
    for (const wxString& title : titles) {
      if (wxTopLevelWindow* window = TopWindowTitled(title)) {
        std::printf("%s %s\n", title.utf8_str().data(), Describe(FrameRect(window)).c_str());
      }
    }
  }
  EXPECT_TRUE(settled || !faults.empty()) << "the windows are not where they were put";
  EXPECT_EQ(faults, "");

  // Output1 dragged by its title bar elsewhere stays there when the others
  // are placed again (the 3D View closed and opened again).
  wxTopLevelWindow* output1 = TopWindowTitled(wxT("Output1"));
  ASSERT_NE(output1, nullptr);
  const wxRect before = FrameRect(output1);
  const wxPoint grab(before.x + before.width / 2, before.y + 8);
  const wxPoint drop = grab + wxPoint(-120, 40);
  input.MouseMove(grab);
  input.MouseDown();
  for (int i = 1; i <= 10; ++i) input.MouseMove(grab + (drop - grab) * i / 10);
  input.MouseUp();
  const wxPoint moved = before.GetTopLeft() + (drop - grab);
  ASSERT_TRUE(PumpUntil([&] { return FrameRect(output1).GetTopLeft() == moved; }))
      << Describe(FrameRect(output1));
  TopWindowTitled(wxT("3D View"))->Close();
  ASSERT_TRUE(PumpUntil([] { return TopWindowTitled(wxT("3D View")) == nullptr; }));
  frame->ProcessCommand(frame->GetMenuBar()->FindMenuItem(wxT("View"), wxT("3D View")));
  ASSERT_TRUE(PumpUntil([] { return TopWindowTitled(wxT("3D View")) != nullptr && CompanionsInPlace(); }));
  EXPECT_EQ(FrameRect(output1).GetTopLeft(), moved) << Describe(FrameRect(output1));
}

// Camera Intrinsics, opened with Ctrl+I, lies on the screen and clear of the
// rig's checkerboard and lens controls, which a person works between its
// Captures (a click in the window raises it); its texts are inside it.
TEST_F(Layout, CameraIntrinsicsLeavesTheRigsBoardControlsInView) {
  ASSERT_TRUE(PumpUntil([this] {
    return frame->IsShownOnScreen() && rigWindow->IsShownOnScreen() &&
           FrameRect(frame).GetTopLeft() == wxDisplay(0u).GetClientArea().GetTopLeft() &&
           frame->IsActive() && CompanionsInPlace();
  }));
  input.Char('I', wxMOD_CONTROL);
  ASSERT_TRUE(PumpUntil([] {
    wxTopLevelWindow* window = TopWindowTitled(wxT("Camera Intrinsics"));
    return window != nullptr && window->IsShownOnScreen() && window->IsActive();
  }));
  wxTopLevelWindow* intrinsics = TopWindowTitled(wxT("Camera Intrinsics"));
  const wxRect area = wxDisplay(0u).GetClientArea();
  std::string faults;
  const auto check = [&] {
    faults.clear();
    const wxRect placed = FrameRect(intrinsics);
    if (!area.Contains(placed)) faults += "it leaves the work area " + Describe(placed) + "; ";
    for (const char* name : {"checkerboard", "pose", "boardX", "boardY", "boardZ", "yaw", "pitch",
                             "roll", "lens"}) {
      wxWindow* control = wxWindow::FindWindowByName(name, rigWindow);
      if (control == nullptr || control->GetScreenRect().Intersects(placed)) {
        faults += std::string("it covers the rig's ") + name + "; ";
      }
    }
    return faults.empty();
  };
  // The long hint of how to show the camera a board, on lines of its own.
  wxString shownText;
  EXPECT_TRUE(PumpUntil([&] {
    auto* text = dynamic_cast<wxStaticText*>(wxWindow::FindWindowByName(wxT("pictureText"), intrinsics));
    shownText = text != nullptr ? text->GetLabel() : wxString();
    return shownText.StartsWith(wxT("No board")) && check();
  })) << shownText;
  if (const char* shot = getenv("SHOT")) {
    intrinsics->Refresh();
    intrinsics->Update();
    PumpEvents();
    RunProgram({"import", "-window", "root", shot});
  }
  EXPECT_EQ(faults, "");
  std::vector<wxWindow*> texts = {wxWindow::FindWindowByName(wxT("pictureText"), intrinsics),
                                  wxWindow::FindWindowByName(wxT("capture"), intrinsics)};
  const wxRect client(intrinsics->ClientToScreen(wxPoint(0, 0)), intrinsics->GetClientSize());
  for (wxWindow* text : texts) {
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(client.Contains(text->GetScreenRect()))
        << text->GetName() << " " << Describe(text->GetScreenRect()) << " in " << Describe(client);
  }
  intrinsics->Close();
}

}  // namespace
