#ifndef RANVELT_TESTING_FRAMETEST_H
#define RANVELT_TESTING_FRAMETEST_H

// For the main window's tests: a window made and shown before each test and
// destroyed after it (unless the test closed it), and its log and buttons.

#include <gtest/gtest.h>

#include <wx/textctrl.h>
#include <wx/weakref.h>

#include "GuiTest.h"
#include "RanveltMain.h"

class FrameTest : public testing::Test {
 protected:
  void SetUp() override {
    frame = new RanveltFrame(nullptr, wxID_ANY);
    frame->Show();
    PumpEvents();
  }
  void TearDown() override {
    if (frame) frame->Destroy();
    PumpEvents();
  }

  wxTextCtrl* Log() {
    return dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName(wxT("ID_TEXTCTRL1"), frame));
  }
  wxString LogText() { return Log()->GetValue(); }
  // Clicks the button with the window name `name`, as the user does.
  void Click(const char* name) { ASSERT_TRUE(ClickButton(frame, name)) << name; }

  wxWeakRef<RanveltFrame> frame;
};

#endif
