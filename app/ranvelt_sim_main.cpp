// ranvelt-sim: the scanner on the virtual rig. The same application, window,
// worker and servo code as ranvelt; the camera and the servo board are the
// rig's, and a "Virtual rig" window beside the main window sets the scene.
// The program adds a "Rig" menu to the main window, to bring the rig window
// back once it was closed.

#include "ImageWindow.h"
#include "RanveltApp.h"
#include "RigWindow.h"
#include "VirtualRig.h"

#include <memory>

#include <wx/build.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/menu.h>
#include <wx/modalhook.h>
#include <wx/numdlg.h>
#include <wx/weakref.h>

namespace {

// The distance prompt and a laser prompt ask the user to act on the rig:
// the rig window, if the user had closed it, comes back before they open.
class RigWindowForPrompts : public wxModalDialogHook {
 public:
  explicit RigWindowForPrompts(RigWindow* window) : rigWindow(window) {}

 protected:
  int Enter(wxDialog* dialog) override {
    const bool asksForTheRig = dynamic_cast<wxNumberEntryDialog*>(dialog) != nullptr ||
                               dynamic_cast<wxGenericMessageDialog*>(dialog) != nullptr;
    if (asksForTheRig && rigWindow && !rigWindow->IsShown()) rigWindow->Show();
    return wxID_NONE;
  }
  void Exit(wxDialog*) override {}

 private:
  wxWeakRef<RigWindow> rigWindow;
};

class RanveltSimApp : public RanveltApp {
 public:
  bool OnInit() override {
    // A servo that needs time to travel and a camera that hands out frames
    // from its buffers at 30 fps, as on the real rig.
    VirtualRig::Instance().SetTiming(RigTiming::RealWorld());
    if (!RanveltApp::OnInit()) return false;
    auto* rigWindow = new RigWindow(VirtualRig::Instance());
    // Beside the main window, after its image windows.
    KeepBesideAnchor(rigWindow);
    rigWindow->Show();

    if (auto* frame = dynamic_cast<wxFrame*>(GetTopWindow())) {
      // The main window starts at the top left of the screen, so that the
      // image windows and the rig window find room beside and below it.
      MoveToTopLeft(frame);
      AddRigMenu(frame, rigWindow);
    }
    prompts = std::make_unique<RigWindowForPrompts>(rigWindow);
    prompts->Register();
    return true;
  }

  int OnExit() override {
    if (prompts) prompts->Unregister();
    prompts.reset();
    return RanveltApp::OnExit();
  }

 private:
  // "Rig" > "Show Virtual Rig" (Ctrl+R), before the Help menu.
  static void AddRigMenu(wxFrame* frame, RigWindow* rigWindow) {
    wxMenuBar* bar = frame->GetMenuBar();
    if (bar == nullptr) return;
    auto* menu = new wxMenu();
    const int showRig = wxWindow::NewControlId();
    menu->Append(showRig, _("Show Virtual Rig\tCtrl-R"),
                 _("Show the window that stands in for the camera, the scene and the servo board"));
    bar->Insert(bar->GetMenuCount() > 0 ? bar->GetMenuCount() - 1 : 0, menu, _("&Rig"));
    wxWeakRef<RigWindow> rig(rigWindow);
    frame->Bind(
        wxEVT_MENU,
        [rig](wxCommandEvent&) {
          if (rig) rig->ShowAgain();
        },
        showRig);
  }

  std::unique_ptr<RigWindowForPrompts> prompts;
};

}  // namespace

// The entry and the factory, as wxIMPLEMENT_APP gives them, for the rig's
// application class.
RanveltApp& wxGetApp() { return *static_cast<RanveltApp*>(wxApp::GetInstance()); }

wxAppConsole* wxCreateApp() {
  wxAppConsole::CheckBuildOptions(WX_BUILD_OPTIONS_SIGNATURE, "your program");
  return new RanveltSimApp;
}
wxAppInitializer wxTheAppInitializer(static_cast<wxAppInitializerFunction>(wxCreateApp));

int main(int argc, char** argv) { return wxEntry(argc, argv); }
