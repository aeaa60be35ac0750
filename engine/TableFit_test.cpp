#include "TableFit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "FinderSample.h"

namespace {

// A camera and a sheet of light: column = a(s) + B / Z, with the servo
// turning the sheet by `degPerStep` per servo value from `zeroServo`.
struct Rig {
  double focal = 712.3;     // px
  double baseline = 12.17;  // cm
  double centre = 331.4;    // px
  double degPerStep = 0.19;
  double zeroServo = 160;

  double B() const { return focal * baseline; }
  double Intercept(double s) const {
    return centre - focal * std::tan(degPerStep * (zeroServo - s) * M_PI / 180);
  }
  double Column(double s, double cm) const { return Intercept(s) + B() / cm; }
  // The column a calibration sweep records, as the finder makes it.
  int Recorded(double s, double cm) const { return FinderSample(Column(s, cm)); }
};

// The sweep's laser positions: 219 down to 24 in fives.
std::vector<int> Positions() {
  std::vector<int> out;
  for (int s = 219; s > 19; s -= 5) out.push_back(s);
  return out;
}

// Adds a sweep of `rig` with the object at `trueCm`, typed as `typedCm`.
void AddSweep(CalMap& table, const Rig& rig, int trueCm, int typedCm) {
  for (int s : Positions()) {
    auto& column = table[s];
    if (!column) column = std::make_unique<ArrayOfPoints>();
    column->push_back({rig.Recorded(s, trueCm), typedCm});
  }
}

CalMap Table(const Rig& rig, const std::vector<int>& cms) {
  CalMap table;
  for (int cm : cms) AddSweep(table, rig, cm, cm);
  return table;
}

// The fit holds the truth within its stated error at every position and
// depth, and that error is small: well under the column a sample spans. A depth read from
// the fit errs by no more than its column's bound carried to depth.
void ExpectTruthWithinStatedError(const TableFit& fit, const Rig& rig, double widest = 0.45) {
  ASSERT_EQ(fit.status, TableFit::Status::Fitted) << fit.problem;
  double lo = 0;
  double hi = 0;
  ASSERT_TRUE(fit.SlopeBounds(lo, hi));
  EXPECT_LE(lo, rig.B());
  EXPECT_GE(hi, rig.B());
  EXPECT_LT(hi - lo, 0.01 * rig.B());
  for (int s : Positions()) {
    for (int cm : {60, 97, 140}) {
      ASSERT_TRUE(fit.ColumnBounds(s, cm, lo, hi));
      const double truth = rig.Column(s, cm);
      EXPECT_LE(lo, truth) << s << " " << cm;
      EXPECT_GE(hi, truth) << s << " " << cm;
      EXPECT_LE(lo, fit.Column(s, cm));
      EXPECT_GE(hi, fit.Column(s, cm));
      EXPECT_LT(hi - lo, widest) << s << " " << cm;
      if (cm >= fit.nearCm && cm <= fit.farCm) {
        EXPECT_NEAR(fit.Distance(s, truth), cm, cm * cm / rig.B() * (hi - lo)) << s;
      }
    }
  }
}

struct FitCase {
  const char* name;
  std::vector<int> trueCm;   // where the object stood, sweep by sweep
  std::vector<int> typedCm;  // what was typed for each
  int droppedCm;             // the sweep left out, or 0
};

// What the fit knows of the camera: its intrinsics, a focal length 10 %
// off (a webcam without its camera file), or nothing. The less it knows,
// the more freedom its intercept needs, and the wider its stated error.
struct CameraCase {
  const char* name;
  double focalShare;  // of the rig's focal length; 0: none
  double widest;      // the widest column bound it may state, px
};

class TableFitTruthTest : public ::testing::TestWithParam<std::tuple<FitCase, CameraCase>> {};

TEST_P(TableFitTruthTest, FindsTheRigWithinItsStatedError) {
  const FitCase& c = std::get<0>(GetParam());
  const Rig rig;
  const FitCamera camera{rig.centre, std::get<1>(GetParam()).focalShare * rig.focal};
  CalMap table;
  for (size_t i = 0; i < c.trueCm.size(); ++i) AddSweep(table, rig, c.trueCm[i], c.typedCm[i]);
  const TableFit fit = FitTable(FitSamplesOfTable(table), camera);
  ExpectTruthWithinStatedError(fit, rig, std::get<1>(GetParam()).widest);
  EXPECT_EQ(fit.droppedCm, c.droppedCm);
  EXPECT_EQ(fit.strays, 0u);
  // Truncation is all the noise: every point lies within its interval (the
  // centre of the models that keep them there may reach a twentieth of a
  // half width beyond).
  EXPECT_LE(fit.excess, 1.05);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, TableFitTruthTest,
    ::testing::Combine(
        ::testing::Values(
            FitCase{"truncated_centres", {60, 80, 100, 120, 140}, {60, 80, 100, 120, 140}, 0},
            FitCase{"object_at_120_typed_as_140", {60, 80, 100, 120, 120}, {60, 80, 100, 120, 140}, 140},
            FitCase{"object_at_90_typed_as_60", {90, 80, 100, 120, 140}, {60, 80, 100, 120, 140}, 60},
            FitCase{"four_distances", {60, 90, 115, 140}, {60, 90, 115, 140}, 0}),
        ::testing::Values(CameraCase{"camera", 1.0, 0.45}, CameraCase{"focal_10_percent_off", 0.9, 0.55},
                          CameraCase{"no_camera", 0.0, 0.75})),
    [](const ::testing::TestParamInfo<std::tuple<FitCase, CameraCase>>& p) {
      return std::string(std::get<0>(p.param).name) + "_" + std::get<1>(p.param).name;
    });

// Single points off by several columns (a reflection, a frame that lagged)
// are left out; the rest still finds the rig.
TEST(TableFit, LeavesOutStrayPoints) {
  const Rig rig;
  CalMap table = Table(rig, {60, 80, 100, 120, 140});
  (*table[219])[2].x += 4;
  (*table[104])[0].x -= 3;
  (*table[24])[4].x += 6;
  const TableFit fit = FitTable(FitSamplesOfTable(table));
  ExpectTruthWithinStatedError(fit, rig);
  EXPECT_EQ(fit.strays, 3u);
  EXPECT_EQ(fit.used, 197u);
}

struct MixCase {
  const char* name;
  std::vector<int> first;   // distances swept with the first rig
  std::vector<int> second;  // and with the second
  Rig other;
};

class TableFitMixedTest : public ::testing::TestWithParam<MixCase> {};

// A table appended to by two rigs fits no one model: the fit refuses it.
TEST_P(TableFitMixedTest, RefusesATableOfTwoRigs) {
  const MixCase& c = GetParam();
  const Rig rig;
  CalMap table = Table(rig, c.first);
  for (int cm : c.second) AddSweep(table, c.other, cm, cm);
  const TableFit fit = FitTable(FitSamplesOfTable(table));
  EXPECT_EQ(fit.status, TableFit::Status::NotOneRig);
  EXPECT_FALSE(fit.problem.empty());
  EXPECT_EQ(fit.Distance(120, 400), -1.0);
  double lo = 0;
  double hi = 0;
  EXPECT_FALSE(fit.SlopeBounds(lo, hi));
}

Rig OtherBaseline() {
  Rig r;
  r.baseline = 11.5;
  return r;
}
Rig OtherServo() {
  Rig r;
  r.zeroServo = 158;
  return r;
}
Rig OtherCamera() {
  Rig r;
  r.focal = 640;
  r.centre = 320;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Tables, TableFitMixedTest,
    ::testing::Values(MixCase{"baseline_at_80_and_120", {60, 100, 140}, {80, 120}, OtherBaseline()},
                      MixCase{"servo_at_70_90_110_130", {60, 80, 100}, {70, 90, 110, 130}, OtherServo()},
                      MixCase{"camera_at_75_and_125", {60, 90, 110, 140}, {75, 125}, OtherCamera()}),
    [](const ::testing::TestParamInfo<MixCase>& p) { return std::string(p.param.name); });

// Too little (or too much) to fit and check a model: the table's own
// lookups stay.
TEST(TableFit, NeedsThreeDistances) {
  const Rig rig;
  const TableFit two = FitTable(FitSamplesOfTable(Table(rig, {60, 140})));
  EXPECT_EQ(two.status, TableFit::Status::TooFew);
  EXPECT_EQ(two.problem, "holds points at only 2 distances");
  EXPECT_EQ(FitTable({}).status, TableFit::Status::TooFew);
  // A table far beyond any calibration (the file is outside input) is not
  // fitted: the fit's time grows with the square of its points.
  std::vector<FitSample> many(kMaxFitPoints + 1);
  for (size_t i = 0; i < many.size(); ++i) many[i] = {24 + static_cast<int>(i % 40) * 5, 60.0 + static_cast<double>(i / 40), 100, 101};
  EXPECT_EQ(FitTable(many).status, TableFit::Status::TooMany);
  // With three, a wrong one cannot be told from the others: refused.
  CalMap three;
  AddSweep(three, rig, 60, 60);
  AddSweep(three, rig, 100, 100);
  AddSweep(three, rig, 120, 140);
  EXPECT_EQ(FitTable(FitSamplesOfTable(three)).status, TableFit::Status::NotOneRig);
}

// The fit answers within the calibrated range and a tenth of it (in inverse
// depth) beyond, and only at the table's laser positions' span.
TEST(TableFit, AnswersWithinTheCalibratedRange) {
  const Rig rig;
  const TableFit fit = FitTable(FitSamplesOfTable(Table(rig, {60, 80, 100, 120, 140})));
  ASSERT_EQ(fit.status, TableFit::Status::Fitted) << fit.problem;
  EXPECT_NEAR(fit.Distance(119, rig.Column(119, 150)), 150, 0.2);
  EXPECT_NEAR(fit.Distance(119, rig.Column(119, 58)), 58, 0.1);
  EXPECT_EQ(fit.Distance(119, rig.Column(119, 170)), -1.0);
  EXPECT_EQ(fit.Distance(119, rig.Column(119, 55)), -1.0);
  EXPECT_EQ(fit.Distance(230, rig.Column(219, 100)), -1.0);
  EXPECT_EQ(fit.Distance(119, NAN), -1.0);
  EXPECT_NEAR(fit.Distance(117, rig.Column(117, 100)), 100, 0.05);  // between positions
}

}  // namespace
