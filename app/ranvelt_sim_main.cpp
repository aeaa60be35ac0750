// ranvelt-sim: the scanner on the virtual rig. The same application, window,
// worker and servo code as ranvelt; the camera and the servo board are the
// rig's, and a "Virtual rig" window beside the main window sets the scene.
// The program adds a "Rig" menu to the main window, to bring the rig window
// back once it was closed.

#include "ImageWindow.h"
#include "RanveltApp.h"
#include "RanveltMain.h"
#include "RigWindow.h"
#include "VirtualRig.h"

#include <memory>

#include <wx/build.h>

namespace {

class RanveltSimApp : public RanveltApp {
 public:
  bool OnInit() override {
    // A servo that needs time to travel and a camera that hands out frames
    // from its buffers at 30 fps, pictures older than their timestamps, as
    // a USB webcam on the real rig.
    VirtualRig::Instance().SetTiming(RigTiming::Webcam());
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
      if (auto* main = dynamic_cast<RanveltFrame*>(frame)) {
        main->SetShowBoardHint(
            _("tick \"Held up before the camera\" in the \"Virtual rig\" window and choose poses"));
      }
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
