// Runs the tests with the toolkit started on the process's display.

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "GuiTest.h"

class GuiTestApp : public wxApp {
 public:
  bool OnInit() override { return true; }
};

wxIMPLEMENT_APP_NO_MAIN(GuiTestApp);

int RunToolkitTests(int argc, char** argv) {
  FailTestsOnToolkitAsserts();
  wxApp::SetInstance(new GuiTestApp);
  if (!wxEntryStart(argc, argv)) {
    fprintf(stderr, "Cannot start the toolkit: is there a display (DISPLAY)?\n");
    return 1;
  }
  wxTheApp->CallOnInit();
  wxInitAllImageHandlers();
  wxLog::SetLogLevel(wxLOG_Warning);

  // An event loop must be active for queued events to be dispatched.
  wxEventLoopBase* loop = wxTheApp->GetTraits()->CreateEventLoop();
  wxEventLoopBase::SetActive(loop);
  const int result = RUN_ALL_TESTS();
  wxEventLoopBase::SetActive(nullptr);
  delete loop;

  wxTheApp->OnExit();
  wxEntryCleanup();
  return result;
}
