// The calibration check in the window, on the virtual rig: a calibration
// through the window's controls and the distance dialog in which one
// distance is typed wrong, the log line after that sweep naming it,
// Calibration > Check Calibration opening the plot, and a scan on the
// flagged table saying so once.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <wx/menu.h>

#include "CalibrationPlot.h"
#include "DialogAnswers.h"
#include "RanveltSimFixture.h"

namespace {

class CalibrationCheckWindow : public RanveltSimTest {
 protected:
  int CountOf(const wxString& text) {
    const wxString log = LogText();
    int count = 0;
    for (size_t at = log.find(text); at != wxString::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
  DialogAnswers dialogs;
};

TEST_F(CalibrationCheckWindow, AMistypedDistanceIsNamedAfterItsSweepAndPlotted) {
  // The menus: File, Calibration, Model, Help.
  wxMenuBar* bar = frame->GetMenuBar();
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->FindMenu(wxT("Calibration")) + 1, bar->FindMenu(wxT("Model")));
  EXPECT_EQ(bar->FindMenu(wxT("Model")) + 1, bar->FindMenu(wxT("Help")));
  EXPECT_NE(bar->FindMenuItem(wxT("Calibration"), wxT("Check Calibration")), wxNOT_FOUND);

  // 60, 80 and 100 cm; then the object stands at 120 cm and 140 is typed.
  Click("ID_BUTTON2");
  Rig().SetCalibrationObject(60);
  dialogs.Then(DialogAnswers::EnterNumber(60));
  dialogs.Then(DialogAnswers::EnterNumber(80, [this] { Rig().SetCalibrationObject(80); }));
  wxString afterThird;
  dialogs.Then(DialogAnswers::EnterNumber(100, [this, &afterThird] {
    afterThird = LogText();
    Rig().SetCalibrationObject(100);
  }));
  dialogs.Then(DialogAnswers::EnterNumber(140, [this] { Rig().SetCalibrationObject(120); }));
  wxString afterMistyped;
  dialogs.Then(DialogAnswers::WhileOpen([this, &afterMistyped] {
    afterMistyped = LogText();
    frame->Close();
  }));
  Click("ID_BUTTON4");
  ASSERT_TRUE(PumpUntil([this] { return !frame; }, std::chrono::seconds(120)));
  PumpEvents();

  // Each sweep's lines: its coverage, then the table's state.
  EXPECT_NE(afterThird.find(wxT("\nCalibration check: the sweep at 60 cm is recorded; the table "
                                "cannot be checked yet: calibrate at least 3 distances (points at "
                                "40 of 40 laser positions; the table holds 1 distance).")),
            wxString::npos)
      << afterThird;
  EXPECT_NE(afterThird.find(wxT("\nCalibration check: the sweep at 80 cm is recorded; the table "
                                "cannot be checked yet: calibrate at least 3 distances (points at "
                                "40 of 40 laser positions; the table holds 2 distances")),
            wxString::npos)
      << afterThird;
  // The one typed wrong is named by the line after its sweep.
  const wxString named = wxT(
      "\nCalibration check: the sweep typed as 140 cm fits 120 cm (+- 1 cm): was the object "
      "there? If not, calibrate that distance again.");
  EXPECT_EQ(afterThird.find(named), wxString::npos);
  const size_t line = afterMistyped.find(wxT("\nCalibration check: the sweep at 140 cm is flagged, "
                                             "see below (points at 40 of 40 laser positions"));
  ASSERT_NE(line, wxString::npos) << afterMistyped;
  EXPECT_EQ(afterMistyped.find(named), afterMistyped.find(wxT('\n'), line + 1)) << afterMistyped;

  // The table as it stands, checked and plotted.
  OpenFrame();
  Choose(wxT("Calibration"), wxT("Check Calibration"));
  EXPECT_NE(LogText().find(named), wxString::npos) << LogText();
  EXPECT_NE(LogText().find(wxT("\nCoverage: calibrated from 60 to 100 cm; to scan nearer or farther, "
                               "calibrate more distances (laser positions at each: 60 cm: 40, 80 "
                               "cm: 40, 100 cm: 40, 140 cm: 40).")),
            wxString::npos)
      << LogText();
  auto* plot = dynamic_cast<CalibrationPlotFrame*>(
      wxWindow::FindWindowByName(wxString::FromAscii(CalibrationPlotFrame::kName)));
  ASSERT_NE(plot, nullptr);
  EXPECT_TRUE(plot->IsShown());
  EXPECT_TRUE(PumpUntil([plot] { return plot->Drawn(); }, std::chrono::seconds(10)));
  PumpEvents();
  if (const char* shot = std::getenv("RANVELT_CALCHECK_SCREENSHOT")) {
    PumpUntil([] { return false; }, std::chrono::milliseconds(500));
    // The plot window alone, for the README.
    const wxRect r = plot->GetScreenRect();
    const std::string crop = std::to_string(r.width) + "x" + std::to_string(r.height) + "+" +
                             std::to_string(r.x) + "+" + std::to_string(r.y);
    EXPECT_EQ(std::system(("import -window root -crop " + crop + " +repage " + shot).c_str()), 0);
  }
  // Chosen again: the same window, checked anew.
  Choose(wxT("Calibration"), wxT("Check Calibration"));
  EXPECT_EQ(plot, wxWindow::FindWindowByName(wxString::FromAscii(CalibrationPlotFrame::kName)));

  // A scan on the flagged table says so once.
  Rig().SetCalibrationObject(std::nullopt);
  Click("ID_BUTTON2");
  Click("ID_BUTTON3");
  ASSERT_TRUE(PumpUntil([this] { return Summaries() >= 2; }, std::chrono::seconds(60)));
  EXPECT_EQ(CountOf(wxT("\nThe calibration table has 1 flag (the sweep typed as 140 cm fits "
                        "120 cm (+- 1 cm): was the object there? If not, calibrate that "
                        "distance again): Calibration > Check "
                        "Calibration shows them.")),
            1)
      << LogText();
}

}  // namespace
