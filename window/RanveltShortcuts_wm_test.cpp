// The menu shortcuts from every window of the program, as a person uses
// them under a window manager (openbox, on a display of the test's own):
// "Configure Laser" and "Start Scan" clicked with the mouse leave the
// keyboard focus with the main window while the image windows open, so
// Ctrl+T stops the scan at once; then each window in turn is activated
// through the window manager and each shortcut pressed there does what its
// menu item does.

#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <wx/uiaction.h>

#include "DialogAnswers.h"
#include "ImageWindow.h"
#include "RanveltSimFixture.h"
#include "RigWindow.h"
#include "WindowManagerDisplay.h"
#include "View3DWindow.h"

namespace {

class ShortcutsEverywhere : public RanveltSimTest {
 protected:
  void SetUp() override {
    RanveltSimTest::SetUp();
    rigWindow = new RigWindow(Rig());
    ShowWithoutFocus(rigWindow);
    KeepBesideAnchor(rigWindow, true);
    AddRigMenu(frame, rigWindow);
    MoveToTopLeft(frame);
    dialogs.SetFallback(wxID_CANCEL);
    PumpEvents();
  }
  void TearDown() override {
    if (rigWindow) rigWindow->Destroy();
    RanveltSimTest::TearDown();
  }

  void ClickAt(const wxPoint& at) {
    input.MouseMove(at);
    input.MouseClick();
  }
  void ClickButtonOf(const char* name) {
    ClickAt(wxWindow::FindWindowByName(name, frame)->GetScreenRect().GetPosition() +
            wxWindow::FindWindowByName(name, frame)->GetSize() / 2);
  }
  // Activates `window` through the window manager, as its task list or
  // Alt+Tab does.
  // The window that has the X input focus is the one the keys go to.
  static bool HasInputFocus(wxTopLevelWindow* window) {
    const std::string xid =
        std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(window->GetHandle())));
    std::string focus;
    RunProgram({"xdotool", "getwindowfocus"}, &focus);
    return window->IsActive() && focus == xid + "\n";
  }
  bool Activate(wxTopLevelWindow* window) {
    const std::string xid =
        std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(window->GetHandle())));
    EXPECT_EQ(RunProgram({"wmctrl", "-i", "-a", xid}), 0);
    const bool active =
        PumpUntil([window] { return HasInputFocus(window); }, std::chrono::seconds(5));
    if (!active && getenv("SHOT")) RunProgram({"import", "-window", "root", getenv("SHOT")});
    return active;
  }
  size_t Count(const wxString& text) {
    const wxString log = LogText();
    size_t n = 0;
    for (size_t at = log.find(text); at != wxString::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  bool Scanning() {
    return frame->GetStatusBar()->GetStatusText().StartsWith(wxT("Scanning: sweep"));
  }

  DialogAnswers dialogs;
  wxUIActionSimulator input;
  wxWeakRef<RigWindow> rigWindow;
};

TEST_F(ShortcutsEverywhere, WorkFromEveryWindowAfterAScanStarts) {
  WriteRigCalibrationTable();
  ASSERT_TRUE(PumpUntil([this] { return frame->IsShownOnScreen() && HasInputFocus(frame); }))
      << "the main window has the focus at the start";

  // Configure Laser and Start Scan with the mouse; the image windows open
  // and show the scan, and the main window keeps the focus.
  ClickButtonOf("ID_BUTTON2");
  ASSERT_TRUE(PumpUntil([this] { return wxWindow::FindWindowByName("ID_BUTTON3", frame)->IsEnabled(); }));
  ClickButtonOf("ID_BUTTON3");
  ASSERT_TRUE(PumpUntil([this] { return Summaries() >= 1; }, std::chrono::seconds(120)));
  ASSERT_TRUE(IsImageWindowOpen("Output2"));
  EXPECT_TRUE(HasInputFocus(frame)) << "an image window took the focus";
  input.Char('T', wxMOD_CONTROL);
  ASSERT_TRUE(PumpUntil([this] { return Count(wxT("\nStopped.")) == 1; }))
      << "Ctrl+T right after Start Scan";

  // Each window in turn, and in each every shortcut.
  frame->ProcessCommand(frame->GetMenuBar()->FindMenuItem(wxT("View"), wxT("3D View")));
  ASSERT_TRUE(PumpUntil([] { return TopWindowTitled(wxT("3D View")) != nullptr; }))
      << "this display needs OpenGL";
  PumpUntil([] { return IsImageWindowOpen("My Camera"); }, std::chrono::seconds(5));
  std::vector<wxString> titles = {wxT("Ranvelt"), wxT("Output1"), wxT("Output2"),
                                  wxT("3D View"), wxT("Virtual rig")};
  if (IsImageWindowOpen("My Camera")) titles.emplace_back(wxT("My Camera"));

  for (const wxString& title : titles) {
    SCOPED_TRACE(title.ToStdString());
    wxTopLevelWindow* window = TopWindowTitled(title);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(ClickButton(frame, "ID_BUTTON3"));
    ASSERT_TRUE(PumpUntil([this] { return Scanning(); }));
    ASSERT_TRUE(Activate(window)) << "a click on its title bar";

    struct Key {
      const char* what;
      int code;
      int modifiers;
      std::function<bool()> done;
    };
    const size_t checks = Count(wxT("\nCalibration check:"));
    const size_t previews = Count(wxT("reads the camera: \"My Camera\" shows its frames."));
    const size_t seen = dialogs.Seen().size();
    auto DialogSeen = [this, seen](const wxString& caption) {
      return [this, seen, caption] {
        return dialogs.Seen().size() > seen && dialogs.Seen().back().title == caption;
      };
    };
    const std::vector<Key> keys = {
        {"Ctrl+K", 'K', wxMOD_CONTROL, [=] { return Count(wxT("\nCalibration check:")) > checks; }},
        {"Ctrl+S", 'S', wxMOD_CONTROL, DialogSeen(wxT("Save Scan"))},
        {"F1", WXK_F1, wxMOD_NONE, DialogSeen(wxT("Welcome to..."))},
        {"Ctrl+R", 'R', wxMOD_CONTROL, [this] { return rigWindow->IsShown(); }},
        {"Ctrl+3", '3', wxMOD_CONTROL, [] { return TopWindowTitled(wxT("3D View")) != nullptr; }},
        {"Ctrl+P", 'P', wxMOD_CONTROL,
         [=] { return Count(wxT("reads the camera: \"My Camera\" shows its frames.")) > previews; }},
        {"Ctrl+I", 'I', wxMOD_CONTROL,
         [] { return TopWindowTitled(wxT("Camera Intrinsics")) != nullptr; }},
        {"Ctrl+T", 'T', wxMOD_CONTROL, [this] { return !Scanning(); }},
    };
    for (const Key& key : keys) {
      SCOPED_TRACE(key.what);
      if (key.code == 'R' && window == rigWindow) continue;  // it hides itself first
      // The windows the previous key opened took the focus: back to this one.
      ASSERT_TRUE(Activate(window));
      if (key.code == 'R') rigWindow->Hide();
      int chosen = 0;
      auto count = [&chosen](wxCommandEvent& event) {
        ++chosen;
        event.Skip();
      };
      frame->Bind(wxEVT_MENU, count);
      input.Char(key.code, key.modifiers);
      EXPECT_TRUE(PumpUntil([&] { return chosen == 1 && key.done(); }, std::chrono::seconds(10)))
          << "chosen " << chosen << " times, done " << key.done();
      frame->Unbind(wxEVT_MENU, count);
      // The windows the key opened besides these (the plot, the intrinsics
      // window) are closed again.
      for (wxWindow* other : wxTopLevelWindows) {
        auto* top = dynamic_cast<wxTopLevelWindow*>(other);
        if (top != nullptr && top->IsShown() &&
            std::find(titles.begin(), titles.end(), top->GetTitle()) == titles.end()) {
          top->Close(true);
        }
      }
      PumpEvents();
      if (key.code == 'R') {
        // The window under test again.
        window = TopWindowTitled(title);
        ASSERT_NE(window, nullptr);
      }
    }
  }
}

}  // namespace
