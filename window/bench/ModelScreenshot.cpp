// The README's picture of a merged model: the turntable's box scanned from
// four sides (0, 90, 180 and 270 degrees), each sweep added with Model >
// Add Scan, the model in the 3D view beside the main window. Not a test:
//
//   RANVELT_SCREENSHOT=model.png xvfb-run -a -s '-screen 0 1600x1000x24'
//     build/window/ranvelt_model_screenshot --gtest_also_run_disabled_tests
//
// (with a window manager on the display: ImageMagick's import takes the
// whole screen).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "RanveltSimFixture.h"
#include "View3DWindow.h"

namespace {

class ModelScreenshot : public RanveltSimTest {};

TEST_F(ModelScreenshot, DISABLED_FourSidesMerged) {
  const char* file = std::getenv("RANVELT_SCREENSHOT");
  ASSERT_NE(file, nullptr);
  frame->Move(0, 0);
  WriteRigCalibrationTable();
  Click("ID_BUTTON2");
  Rig().SetScene(TurntableScene(TurntableObject::Box, 0));
  Click("ID_BUTTON3");
  for (const double angle : {0.0, 90.0, 180.0, 270.0}) {
    Rig().SetScene(TurntableScene(TurntableObject::Box, angle));
    const int sweeps = Summaries();
    ASSERT_TRUE(PumpUntil([&] { return Summaries() >= sweeps + 2; }, std::chrono::seconds(60)));
    Choose(wxT("Model"), wxT("Add Scan"));
    ASSERT_TRUE(PumpUntil([&] {
      const wxString log = LogText();
      return log.Contains(wxString::Format(wxT("(%d scans, "), static_cast<int>(angle / 90) + 1)) ||
             (angle == 0 && log.Contains(wxT("is its first ("))) || log.Contains(wxT("was not added"));
    }, std::chrono::seconds(30))) << LogText();
  }
  Choose(wxT("Scan"), wxT("Stop"));
  View3DWindow* view = nullptr;
  for (wxWindow* w : frame->GetChildren()) {
    if (auto* v = dynamic_cast<View3DWindow*>(w)) view = v;
  }
  ASSERT_NE(view, nullptr);
  view->ShowAgain();
  view->SetSize(frame->GetRect().GetRight() + 8, 0, 930, 960);
  view->Move(frame->GetRect().GetRight() + 8, 0);
  PumpEvents();
  view->Canvas()->ResetView();
  // From the front, a little to the right and well above: the four scans'
  // lines in their four colours round the box's four faces.
  view->Canvas()->Camera().Orbit(30, 110);
  view->Canvas()->Camera().Zoom(1, 465, 430, cv::Size(930, 860));
  view->Canvas()->KeepView();
  view->Canvas()->SetPointSize(3);
  PumpUntil([] { return false; }, std::chrono::milliseconds(500));
  const std::string command = std::string("import -window root ") + file;
  ASSERT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
