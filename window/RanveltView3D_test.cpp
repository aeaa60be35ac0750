// The 3D view in the window on the virtual rig, through the keyboard and
// the real worker: the box at 80 cm before the wall at 120 cm after one
// sweep, the next sweep's points growing step by step, and View > 3D View
// bringing the window back after it was closed.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <wx/uiaction.h>

#include "RanveltSimFixture.h"
#include "Scene.h"
#include "View3DWindow.h"

namespace {

class View3DInWindowTest : public RanveltSimTest {
 protected:
  View3DWindow* View() {
    for (wxWindow* w : frame->GetChildren()) {
      if (auto* view = dynamic_cast<View3DWindow*>(w)) return view;
    }
    return nullptr;
  }
  void PressCtrl3() {
    frame->Raise();
    frame->SetFocus();
    PumpEvents();
    wxUIActionSimulator keyboard;
    keyboard.Char('3', wxMOD_CONTROL);
    PumpEvents();
  }
};

TEST_F(View3DInWindowTest, BoxBeforeAWallStepByStep) {
  WriteRigCalibrationTable();
  Rig().SetScene(BoxOnWallScene());
  Rig().SetTiming(RigTiming::RealWorld());
  Click("ID_BUTTON2");
  PressCtrl3();
  ASSERT_NE(View(), nullptr);
  ASSERT_TRUE(PumpUntil([this] { return View()->IsShown(); }));
  EXPECT_EQ(View()->Line(), wxT("No scan yet."));
  Click("ID_BUTTON3");

  const std::regex complete(R"(Sweep 1: (\d+) points, nearest ([\d.]+) cm, farthest ([\d.]+) cm)");
  std::smatch m;
  std::string line;
  ASSERT_TRUE(PumpUntil(
      [&] {
        line = View()->Line().ToStdString();
        return std::regex_match(line, m, complete);
      },
      std::chrono::seconds(60)))
      << line;
  EXPECT_GT(std::stoi(m[1]), 40 * 300);
  EXPECT_NEAR(std::stod(m[2]), 80, 2) << line;
  EXPECT_NEAR(std::stod(m[3]), 120, 2) << line;

  // The next sweep: its point count grows with its steps.
  const std::regex running(R"(Sweep 2, step (\d+) of 40: (\d+) points.*)");
  std::vector<std::pair<int, int>> seen;  // step, points
  ASSERT_TRUE(PumpUntil(
      [&] {
        line = View()->Line().ToStdString();
        if (std::regex_match(line, m, running)) {
          const std::pair<int, int> now(std::stoi(m[1]), std::stoi(m[2]));
          if (seen.empty() || seen.back() != now) seen.push_back(now);
        }
        return line.rfind("Sweep 2:", 0) == 0;
      },
      std::chrono::seconds(60)))
      << line;
  ASSERT_GE(seen.size(), 20u);
  int grew = 0;
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GT(seen[i].first, seen[i - 1].first);
    EXPECT_GE(seen[i].second, seen[i - 1].second);
    grew += seen[i].second > seen[i - 1].second;
  }
  EXPECT_GE(grew, 15);

  // Closing hides it; View > 3D View brings it back.
  View()->Close();
  ASSERT_TRUE(PumpUntil([this] { return !View()->IsShown(); }));
  PressCtrl3();
  EXPECT_TRUE(PumpUntil([this] { return View()->IsShown(); }));
}

// Stop, then a new scan of another scene: the line counts the new worker's
// sweeps from 1 and the legend spans its own points (a flat wall at 100 cm
// after the box before the wall at 120 cm); during its second sweep the
// drawn points never fall below its first sweep's.
TEST_F(View3DInWindowTest, ANewScanAfterStopHasItsOwnLineAndLegend) {
  WriteRigCalibrationTable();
  Rig().SetScene(BoxOnWallScene());
  Click("ID_BUTTON2");
  PressCtrl3();
  ASSERT_NE(View(), nullptr);
  Click("ID_BUTTON3");
  ASSERT_TRUE(PumpUntil([this] { return View()->Line().StartsWith(wxT("Sweep 2, step ")); },
                        std::chrono::seconds(60)))
      << View()->Line();
  Choose(wxT("Scan"), wxT("Stop"));
  Rig().SetScene(FlatWallScene(100));
  Click("ID_BUTTON3");

  std::vector<std::string> lines;
  ASSERT_TRUE(PumpUntil(
      [&] {
        const std::string line = View()->Line().ToStdString();
        if (lines.empty() || lines.back() != line) lines.push_back(line);
        return line.rfind("Sweep 1:", 0) == 0;
      },
      std::chrono::seconds(60)))
      << lines.back();
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.rfind("Sweep 1", 0) == 0 || line.rfind("No scan yet.", 0) == 0) << line;
  }
  EXPECT_NEAR(View()->Cloud().DrawnNearestCm(), 100, 3);
  EXPECT_NEAR(View()->Cloud().DrawnFarthestCm(), 100, 3);
  const size_t firstSweep = View()->Cloud().DrawnCount();
  EXPECT_GT(firstSweep, 40u * 300u);

  size_t fewest = firstSweep;
  ASSERT_TRUE(PumpUntil(
      [&] {
        fewest = std::min(fewest, View()->Cloud().DrawnCount());
        return View()->Line().StartsWith(wxT("Sweep 2:"));
      },
      std::chrono::seconds(60)));
  EXPECT_GE(fewest, firstSweep * 98 / 100) << "of " << firstSweep;
}

}  // namespace
