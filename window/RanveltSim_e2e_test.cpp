// End to end on the virtual rig: calibration through the window into the
// two files, then a scan from that file checked against the scene's truth.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>
#include <vector>

#include "DialogAnswers.h"
#include "ImageWindow.h"
#include "RanveltSimFixture.h"
#include "RigGeometry.h"

namespace {

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// Calibrates through the window at each of `distances` (cm), standing the
// calibration object there while the distance dialog is open, as a user
// would; `beforeLast` is done with the dialog for the last distance. Ends by
// closing the window in the dialog after the last sweep.
class Calibration : public RanveltSimTest {
 protected:
  void Calibrate(const std::vector<int>& distances, const std::function<void()>& beforeLast = {}) {
    Click("ID_BUTTON2");
    Rig().SetCalibrationObject(distances[0]);
    dialogs.ThenReturn(wxID_CANCEL);
    dialogs.Then(DialogAnswers::EnterNumber(distances[0]));
    for (size_t i = 1; i < distances.size(); ++i) {
      const int next = distances[i];
      const bool last = i + 1 == distances.size();
      dialogs.Then(DialogAnswers::EnterNumber(next, [this, next, last, beforeLast] {
        Rig().SetCalibrationObject(next);
        if (last && beforeLast) beforeLast();
      }));
    }
    dialogs.Then(DialogAnswers::WhileOpen([this] { frame->Close(); }));
    Click("ID_BUTTON4");
    ASSERT_TRUE(PumpUntil([this] { return !frame; }, std::chrono::seconds(120)));
    PumpEvents();
  }
  DialogAnswers dialogs;
};

TEST_F(Calibration, ThreeDistancesTheLastWithoutStripe) {
  Calibrate({100, 120, 140}, [this] { Rig().SetLaserOn(false); });

  // The dialog offers 100 first (again after Cancel), then the last entry.
  std::vector<long> offered;
  for (const SeenDialog& seen : dialogs.Seen()) offered.push_back(seen.number);
  EXPECT_EQ(offered, (std::vector<long>{100, 100, 100, 120, 140}));

  const std::string table = ReadFile("calibration.dat");
  ASSERT_FALSE(table.empty());
  EXPECT_NE(table.front(), '\n');
  EXPECT_NE(table.back(), '\n');
  const std::vector<std::string> lines = Split(table, '\n');
  ASSERT_EQ(lines.size(), 3u) << table;
  EXPECT_EQ(lines[2], "140>");

  // Each sample is where the rig's geometry puts the stripe, and the
  // listing holds the same samples.
  const std::regex entry(R"((\d+),(\d+)\|)");
  std::map<int, std::string> sweepListing;  // distance -> its calibrationMat lines
  for (int l = 0; l < 2; ++l) {
    const int distance = l == 0 ? 100 : 120;
    ASSERT_EQ(lines[l].rfind(std::to_string(distance) + ">", 0), 0u) << lines[l];
    int samples = 0;
    for (std::sregex_iterator it(lines[l].begin(), lines[l].end(), entry), end; it != end; ++it) {
      const int laser = std::stoi((*it)[1]);
      const int column = std::stoi((*it)[2]);
      EXPECT_NEAR(column, rig::StripeColumn(laser, distance), 1.5) << distance << " " << laser;
      sweepListing[distance] += "\narray(" + std::to_string(distance) + "," +
                                std::to_string(laser) + ") = " + std::to_string(column) + ";";
      ++samples;
    }
    EXPECT_EQ(samples, 40) << "every step of the sweep sees the stripe";
  }
  const std::string& s1 = sweepListing[100];
  const std::string& s2 = sweepListing[120];
  EXPECT_EQ(ReadFile("calibrationMat.dat"), s1 + s1 + s2 + s1 + s2);
}

TEST_F(Calibration, ScanFromTheCalibratedTableMatchesTheScene) {
  Calibrate({60, 80, 100, 120, 140});
  Rig().SetCalibrationObject(std::nullopt);

  OpenFrame();
  Click("ID_BUTTON2");
  // A wall at 100 cm with a box whose front is at 85 cm.
  Scene scene;
  scene.AddWall(100).AddBox(85, -25, 5, -20, 20);
  Rig().SetScene(scene);
  Click("ID_BUTTON3");
  ASSERT_TRUE(PumpUntil([this] { return Summaries() >= 2; }, std::chrono::seconds(60)));
  // Painted pixels against the grey of their true depth (the table's linear
  // interpolation between calibration distances 20 cm apart errs by up to
  // 1.1 cm where the column goes with 1/Z): 4.7 cm at 85 cm, 5.5 cm at
  // 100 cm. Pixels where the smoothing carries the stripe over the box's
  // edge onto the wall, and pixels whose column equals a calibrated one
  // (the lookup then skips that point and interpolates between its
  // neighbours, 40 cm apart: up to 4 cm off at 100 cm), are not held to it:
  // 95 % of the pixels are.
  const DepthAgreement agreement = CompareDepthImage(ShownImage("Output2"), 1.1);
  const int painted = agreement.painted;
  const int within = agreement.within;
  EXPECT_GT(painted, 40 * 3 * 400) << "about 40 stripes of 3 or more columns";
  EXPECT_GE(within, painted * 95 / 100) << within << " of " << painted;

  // The sweep's summary: the stripe centres lie between the box (85 cm) and
  // the wall (100 cm), each read within 1.5 columns of the table plus the
  // interpolation: 1.1 cm at 85 cm; 4 cm at 100 cm, where a centre column
  // equal to the calibrated one for 100 cm is interpolated between 80 and
  // 120 cm. The centroid of a stripe that falls on both lies between them.
  const wxString log = LogText();
  const size_t last = log.rfind(wxT("\nMax: "));
  ASSERT_NE(last, wxString::npos);
  double max = 0, min = 0, average = 0;
  ASSERT_EQ(std::sscanf(log.Mid(last).utf8_str(), "\nMax: %lf\nMin: %lf\nAverage: %lf", &max,
                        &min, &average),
            3)
      << log.Mid(last);
  EXPECT_LE(max, 100 + 1.5 * 100 * 100 / 9000.0 + 4.0);
  EXPECT_GE(min, 85 - 1.5 * 85 * 85 / 9000.0 - 1.1);
  EXPECT_GT(average, min);
  EXPECT_LT(average, max);
}

}  // namespace
