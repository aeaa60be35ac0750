// Sweep times on the virtual rig with real-world timing, with the 3D view
// shown and hidden in turn (one run, interleaved sweep by sweep): what the
// view costs a scan; and the cycle of ranvelt-sim as it starts (a webcam's
// timing, 30 fps) on a flat wall, sweep summary to sweep summary. Not a
// test: it prints the figures.
//
//   xvfb-run -a -s '-screen 0 1920x1080x24' build/window/ranvelt_view3d_sweep_times
//
// With --gtest_filter=*Screenshot and a window manager on the display, it
// takes the README's picture of the 3D view beside the main window
// (ImageMagick's import, into the file RANVELT_SCREENSHOT names).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <wx/uiaction.h>

#include "RanveltSimFixture.h"
#include "Scene.h"
#include "View3DWindow.h"

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

class SweepTimes : public RanveltSimTest {
 protected:
  // Scans the box before a wall with real-world timing until the first
  // sweep is done; the window's 3D view.
  void ScanUntilTheFirstSweep() {
    WriteRigCalibrationTable();
    Rig().SetScene(BoxOnWallScene());
    Rig().SetTiming(RigTiming::RealWorld());
    Click("ID_BUTTON2");
    Click("ID_BUTTON3");
    ASSERT_TRUE(PumpUntil([this] { return Summaries() >= 1; }, std::chrono::seconds(60)));
    for (wxWindow* w : frame->GetChildren()) {
      if (auto* v = dynamic_cast<View3DWindow*>(w)) view = v;
    }
    ASSERT_NE(view, nullptr);
  }
  View3DWindow* view = nullptr;
};

TEST_F(SweepTimes, WithTheViewShownAndHidden) {
  ScanUntilTheFirstSweep();
  if (HasFatalFailure()) return;
  std::vector<double> shown, hidden;
  constexpr int kSweeps = 12;
  for (int i = 0; i < kSweeps; ++i) {
    const bool show = i % 2 == 0;
    if (show) {
      view->ShowAgain();
    } else {
      view->Hide();
    }
    const int before = Summaries();
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(PumpUntil([&] { return Summaries() > before; }, std::chrono::seconds(60)));
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    (show ? shown : hidden).push_back(s);
  }
  std::printf("sweeps with the view shown: %zu, median %.3f s (min %.3f, max %.3f)\n",
              shown.size(), Median(shown), *std::min_element(shown.begin(), shown.end()),
              *std::max_element(shown.begin(), shown.end()));
  std::printf("sweeps with the view hidden: %zu, median %.3f s (min %.3f, max %.3f)\n",
              hidden.size(), Median(hidden), *std::min_element(hidden.begin(), hidden.end()),
              *std::max_element(hidden.begin(), hidden.end()));
  std::printf("last redraw: %.2f ms; line: %s\n", view->Canvas()->LastDrawMs(),
              view->Line().utf8_str().data());
}

// ranvelt-sim as it starts (RigTiming::Webcam), the flat wall at 100 cm:
// from one sweep summary to the next, and whether every step of each sweep
// read a distance.
TEST_F(SweepTimes, RanveltSimCycleOnAFlatWall) {
  WriteRigCalibrationTable();
  Rig().SetScene(FlatWallScene(100));
  Rig().SetTiming(RigTiming::Webcam());
  Click("ID_BUTTON2");
  Click("ID_BUTTON3");
  ASSERT_TRUE(PumpUntil([this] { return Summaries() >= 1; }, std::chrono::seconds(60)));
  constexpr int kSweeps = 5;
  std::vector<double> cycles;
  for (int i = 0; i < kSweeps; ++i) {
    const int before = Summaries();
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(PumpUntil([&] { return Summaries() > before; }, std::chrono::seconds(60)));
    cycles.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  }
  // The step lines after the first summary: each with its distance.
  const wxString log = LogText();
  const size_t first = log.find(wxT("Summary --"));
  int steps = 0;
  int withDistance = 0;
  for (size_t at = log.find(wxT("Center: ("), first); at != wxString::npos;
       at = log.find(wxT("Center: ("), at + 1)) {
    ++steps;
    const size_t line = log.find(wxT("Distance = "), at);
    if (line != wxString::npos && log.compare(line + 11, 3, wxT("-1c")) != 0) ++withDistance;
  }
  std::printf("ranvelt-sim cycle, flat wall at 100 cm, %d sweeps: median %.3f s (min %.3f, max "
              "%.3f); %d of %d steps read a distance\n",
              kSweeps, Median(cycles), *std::min_element(cycles.begin(), cycles.end()),
              *std::max_element(cycles.begin(), cycles.end()), withDistance, steps);
  const size_t latency = log.find(wxT("Camera latency: "));
  if (latency != wxString::npos) {
    std::printf("%s\n", log.Mid(latency, log.find(wxT("\n"), latency) - latency).utf8_str().data());
  }
}

TEST_F(SweepTimes, DISABLED_Screenshot) {
  const char* file = std::getenv("RANVELT_SCREENSHOT");
  ASSERT_NE(file, nullptr);
  frame->Move(0, 0);
  ScanUntilTheFirstSweep();
  if (HasFatalFailure()) return;
  view->ShowAgain();
  view->Move(frame->GetRect().GetRight() + 8, 0);
  view->SetColouring(CloudColour::Distance);
  view->Canvas()->Camera().Orbit(-100, 40);
  view->Canvas()->KeepView();
  view->Canvas()->SetPointSize(2);
  // Halfway through the next sweep, as a person watches it.
  ASSERT_TRUE(PumpUntil([&] { return view->Line().Contains(wxT("step 24 of 40")); },
                        std::chrono::seconds(60)));
  PumpUntil([] { return false; }, std::chrono::milliseconds(300));
  const std::string command = std::string("import -window root ") + file;
  ASSERT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
