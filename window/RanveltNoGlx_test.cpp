// On a display without GLX (Xvfb -extension GLX): the program starts, says
// that the 3D view is not available, and scans.

#include <gtest/gtest.h>

#include <wx/menu.h>

#include "RanveltSimFixture.h"

namespace {

using NoGlxTest = RanveltSimTest;

TEST_F(NoGlxTest, StartsSaysTheViewIsNotAvailableAndScans) {
  WriteRigCalibrationTable();
  Click("ID_BUTTON2");
  Click("ID_BUTTON3");
  ASSERT_TRUE(PumpUntil([this] { return Summaries() >= 1; }, std::chrono::seconds(60)))
      << LogText();
  const wxString said = wxT(
      "\nThe 3D view is not available: this display gives no OpenGL (GLX). Scanning works "
      "without it.");
  EXPECT_TRUE(LogText().Contains(said)) << LogText();
  // View > 3D View then says so again, and nothing else happens.
  wxCommandEvent choose(wxEVT_MENU,
                        frame->GetMenuBar()->FindMenuItem(wxT("View"), wxT("3D View")));
  frame->ProcessWindowEvent(choose);
  EXPECT_TRUE(LogText().Contains(wxT("\nThe 3D view is not available on this display.")));
  EXPECT_EQ(LogText().Find(said), LogText().rfind(said)) << "said once";
}

}  // namespace
