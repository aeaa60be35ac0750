// The README's flow on the virtual rig, worked through the real widgets with
// synthesized mouse and keyboard input (XTEST), under a window manager that
// gives the focus to the window clicked, as on a desktop: "Configure
// Laser", "Calibrate", the calibration object placed in the "Virtual rig"
// window while the distance dialog is open, the distance typed and OK
// pressed, at three distances; File > Quit during the next sweep; then the
// program again, the scene chosen in the rig window, "Configure Laser",
// "Start Scan". Each step waits for what the previous one did to show. The
// rig's timing is off (frames as fast as they are made), so that the checks
// against its truth are exact.

#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/menu.h>
#include <wx/numdlg.h>
#include <wx/spinctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include "ImageWindow.h"
#include "RanveltSimFixture.h"
#include "RigGeometry.h"
#include "RigWindow.h"

extern char** environ;

namespace {

// A window manager of the test's own on the test's display, ended after it.
class WindowManager {
 public:
  WindowManager() {
    char name[] = "openbox";
    char* argv[] = {name, nullptr};
    if (posix_spawnp(&pid_, "openbox", nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  }
  ~WindowManager() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Running() const {
    return std::string(gdk_x11_screen_get_window_manager_name(gdk_screen_get_default())) != "unknown";
  }
  bool Spawned() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

// Steps done one after another from a timer (which also runs inside the
// dialogs' modal loops): each waits until `ready`, then acts.
struct Step {
  std::string what;
  std::function<bool()> ready;
  std::function<void()> act;
};

class Script {
 public:
  // `giveUp` ends what a stuck step may wait in (a modal dialog's loop).
  Script(std::vector<Step> steps, std::function<void()> giveUp)
      : steps_(std::move(steps)), giveUp_(std::move(giveUp)) {
    timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Tick(); });
  }
  // Runs the steps; false (with the step that did not become ready) when
  // one waits longer than `patience`.
  bool Run(std::chrono::seconds patience, std::string& stuckAt) {
    patience_ = patience;
    stepStarted_ = std::chrono::steady_clock::now();
    timer_.Start(20);
    const bool done = PumpUntil([this] { return next_ >= steps_.size() || stuck_; },
                                patience * static_cast<int>(steps_.size() + 1));
    timer_.Stop();
    stuckAt = stuck_ ? stuckAt_ : (next_ < steps_.size() ? steps_[next_].what : "");
    return done && !stuck_;
  }

 private:
  void Tick() {
    if (busy_ || next_ >= steps_.size() || stuck_) return;
    busy_ = true;  // an action may run a nested event loop
    Step& step = steps_[next_];
    if (step.ready()) {
      ++next_;
      stepStarted_ = std::chrono::steady_clock::now();
      if (step.act) step.act();
    } else if (std::chrono::steady_clock::now() - stepStarted_ > patience_) {
      stuck_ = true;
      stuckAt_ = step.what;
      if (giveUp_) giveUp_();
    }
    busy_ = false;
  }

  std::vector<Step> steps_;
  std::function<void()> giveUp_;
  std::string stuckAt_;
  std::size_t next_ = 0;
  bool busy_ = false;
  bool stuck_ = false;
  std::chrono::seconds patience_{30};
  std::chrono::steady_clock::time_point stepStarted_;
  wxTimer timer_;
};

wxNumberEntryDialog* OpenDistanceDialog() {
  for (wxWindow* window : wxTopLevelWindows) {
    auto* dialog = dynamic_cast<wxNumberEntryDialog*>(window);
    if (dialog != nullptr && dialog->IsModal() && dialog->IsShown()) return dialog;
  }
  return nullptr;
}

template <typename T>
T* Child(wxWindow* parent) {
  for (wxWindow* child : parent->GetChildren()) {
    if (auto* found = dynamic_cast<T*>(child)) return found;
    if (T* inner = Child<T>(child)) return inner;
  }
  return nullptr;
}

bool HasFocus(wxWindow* window) {
  wxWindow* focus = wxWindow::FindFocus();
  for (; focus != nullptr; focus = focus->GetParent()) {
    if (focus == window) return true;
  }
  return false;
}

class InputFlow : public RanveltSimTest {
 protected:
  void SetUp() override {
    RanveltSimTest::SetUp();
    rigWindow = new RigWindow(Rig());
    rigWindow->Show();
    ASSERT_TRUE(wm.Spawned()) << "openbox is needed (scripts/install-deps.sh)";
    ASSERT_TRUE(PumpUntil([this] { return wm.Running(); }, std::chrono::seconds(20)));
    // Windows shown before the window manager ran are framed by it now.
    PumpEvents();
  }
  void TearDown() override {
    if (rigWindow) rigWindow->Destroy();
    RanveltSimTest::TearDown();
  }

  // The mouse, at a window's centre or at `dx` px from its left edge.
  void ClickOn(wxWindow* window, int dx = -1) {
    const wxRect rect = window->GetScreenRect();
    const wxPoint at = dx < 0 ? rect.GetPosition() + rect.GetSize() / 2
                              : wxPoint(rect.x + dx, rect.y + rect.height / 2);
    input.MouseMove(at);
    input.MouseClick();
  }
  // Replaces what a focused text field holds with `text`.
  void Type(const std::string& text) {
    input.Char('a', wxMOD_CONTROL);
    input.Text(text.c_str());
  }
  wxWindow* Named(const char* name, wxWindow* parent) { return wxWindow::FindWindowByName(name, parent); }

  // Places the object at `cm` in the rig window, then answers the open
  // distance dialog with `cm`.
  void AnswerDialog(std::vector<Step>& steps, int cm, bool tickObject) {
    const std::string text = std::to_string(cm);
    wxSpinCtrl* rigDistance = dynamic_cast<wxSpinCtrl*>(Named("distance", rigWindow));
    steps.push_back({"the distance dialog has the focus",
                     [] { return OpenDistanceDialog() != nullptr && HasFocus(OpenDistanceDialog()); },
                     [=] {
                       if (tickObject) ClickOn(Named("object", rigWindow), 8);
                     }});
    if (tickObject) {
      steps.push_back({"the calibration object stands", [this] { return Rig().CalibrationObject().has_value(); },
                       nullptr});
    }
    steps.push_back({"the dialog is still open", [] { return OpenDistanceDialog() != nullptr; },
                     [=] { ClickOn(rigDistance, 12); }});
    steps.push_back({"the rig's distance has the focus", [=] { return HasFocus(rigDistance); },
                     [=] {
                       Type(text);
                       input.Char(WXK_RETURN);
                     }});
    steps.push_back({"the object stands at " + text,
                     [=] { return Rig().CalibrationObject() == std::optional<double>(cm); },
                     [] { /* back to the dialog */ }});
    steps.push_back({"the dialog's field is there", [] { return OpenDistanceDialog() != nullptr; },
                     [=] { ClickOn(Child<wxSpinCtrl>(OpenDistanceDialog()), 12); }});
    steps.push_back({"the dialog's field has the focus",
                     [] { return HasFocus(Child<wxSpinCtrl>(OpenDistanceDialog())); },
                     [=] { Type(text); }});
    steps.push_back({"the dialog's field reads " + text,
                     [=] { return Child<wxSpinCtrl>(OpenDistanceDialog())->GetValue() == cm; },
                     [=] { ClickOn(OpenDistanceDialog()->FindWindow(wxID_OK)); }});
    steps.push_back({"the dialog has closed", [] { return OpenDistanceDialog() == nullptr; }, nullptr});
  }

  WindowManager wm;
  wxUIActionSimulator input;
  wxWeakRef<RigWindow> rigWindow;
};

TEST_F(InputFlow, CalibrateAtThreeDistancesThenScanTheBoxBeforeTheWall) {
  // 70, 100 and 130 cm: the box's front (80 cm) lies between them.
  const std::vector<int> distances = {70, 100, 130};
  bool menuOpened = false;
  std::vector<Step> steps;
  steps.push_back({"the main window is on the screen", [this] { return frame->IsShownOnScreen(); },
                   [this] { ClickOn(Named("ID_BUTTON2", frame)); }});
  steps.push_back({"Configure Laser enables Calibrate",
                   [this] { return Named("ID_BUTTON4", frame)->IsEnabled(); },
                   [this] { ClickOn(Named("ID_BUTTON4", frame)); }});
  for (std::size_t i = 0; i < distances.size(); ++i) AnswerDialog(steps, distances[i], i == 0);
  // After the third sweep: any distance, then File > Quit while the next
  // sweep runs.
  steps.push_back({"the fourth dialog has the focus",
                   [] { return OpenDistanceDialog() != nullptr && HasFocus(OpenDistanceDialog()); },
                   [] { /* OK with the distance offered */ }});
  steps.push_back({"its OK button", [] { return OpenDistanceDialog() != nullptr; },
                   [this] { ClickOn(OpenDistanceDialog()->FindWindow(wxID_OK)); }});
  steps.push_back({"the dialog has closed and the main window takes input again",
                   [this] { return OpenDistanceDialog() == nullptr && frame->IsEnabled(); },
                   [this, &menuOpened] {
                     frame->Bind(wxEVT_MENU_OPEN, [&menuOpened](wxMenuEvent& event) {
                       menuOpened = true;
                       event.Skip();
                     });
                     ClickOn(frame->GetMenuBar(), 20);  // "File"
                   }});
  steps.push_back({"the File menu is open", [&menuOpened] { return menuOpened; },
                   [this] {
                     input.Char(WXK_DOWN);
                     input.Char(WXK_RETURN);
                   }});
  steps.push_back({"the program has ended", [this] { return !frame; },
                   [this] {
                     OpenFrame();  // started again
                   }});
  // The scene: the box before the wall, chosen from the rig window's list.
  steps.push_back({"the new main window is on the screen",
                   [this] { return frame && frame->IsShownOnScreen(); },
                   [this] { ClickOn(Named("scene", rigWindow)); }});
  steps.push_back({"the scene list is open",
                   [this] {
                     gboolean shown = FALSE;
                     g_object_get(G_OBJECT(Named("scene", rigWindow)->GetHandle()), "popup-shown", &shown,
                                  nullptr);
                     return shown == TRUE;
                   },
                   [this] {
                     input.Char(WXK_DOWN);
                     input.Char(WXK_RETURN);
                   }});
  steps.push_back({"the box before the wall stands",
                   [this] { return Rig().GetScene().name == BoxOnWallScene().name; },
                   [this] { ClickOn(Named("object", rigWindow), 8); }});
  steps.push_back({"the calibration object is taken away",
                   [this] { return !Rig().CalibrationObject().has_value(); },
                   [this] { ClickOn(Named("ID_BUTTON2", frame)); }});
  steps.push_back({"Configure Laser enables Start Scan",
                   [this] { return Named("ID_BUTTON3", frame)->IsEnabled(); },
                   [this] { ClickOn(Named("ID_BUTTON3", frame)); }});
  steps.push_back({"two sweeps of the scan", [this] { return Summaries() >= 2; }, nullptr});

  std::string stuckAt;
  Script script(std::move(steps), [this] {
    if (frame) frame->Close();  // ends a dialog that is open, and the program
  });
  ASSERT_TRUE(script.Run(std::chrono::seconds(30), stuckAt)) << "waited in vain for: " << stuckAt;

  // calibration.dat: one line per distance, every sample where the rig's
  // geometry puts the stripe for that distance.
  const std::string table = ReadFile("calibration.dat");
  std::vector<std::string> lines;
  std::istringstream in(table);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), distances.size()) << table;
  const std::regex entry(R"((\d+),(\d+)\|)");
  for (std::size_t l = 0; l < lines.size(); ++l) {
    const int distance = distances[l];
    ASSERT_EQ(lines[l].rfind(std::to_string(distance) + ">", 0), 0u) << lines[l];
    int samples = 0;
    for (std::sregex_iterator it(lines[l].begin(), lines[l].end(), entry), end; it != end; ++it) {
      EXPECT_NEAR(std::stoi((*it)[2]), rig::StripeColumn(std::stoi((*it)[1]), distance), 1.5)
          << distance << " cm, laser " << (*it)[1];
      ++samples;
    }
    EXPECT_EQ(samples, 40) << distance << " cm";
  }

  // The depth image of the scan against the grey levels of the truth (the
  // wall at 120 cm is black; the box's front is painted). Interpolating
  // between distances 30 cm apart errs by up to 2.5 cm.
  const DepthAgreement agreement = CompareDepthImage(ShownImage("Output2"), 2.5);
  EXPECT_GT(agreement.painted, 1000);
  EXPECT_GE(agreement.within, agreement.painted * 95 / 100)
      << agreement.within << " of " << agreement.painted;
}

}  // namespace
