#include "CalibrationCheck.h"

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DistanceModels.h"
#include "WorkDir.h"

namespace {

// A bench whose geometry is worked out by hand: a camera of focal length
// 600 px, principal point at column 320, a laser 15 cm to its right turned
// 0.2 degrees per servo value (parallel to the axis at 168). A surface at
// depth Z shows the stripe at
//   u = 320 + 600 * 15 / Z - 600 tan(0.2 deg (168 - s))
// and a sample is that centre truncated to a whole column.
double TrueColumn(int laserPos, double cm) {
  const double angle = 0.2 * (168 - laserPos) * M_PI / 180.0;
  return 320 + 9000.0 / cm - 600 * std::tan(angle);
}

std::vector<int> SweepPositions() {
  std::vector<int> out;
  for (int s = 219; s > 19; s -= 5) out.push_back(s);
  return out;
}

// A sweep with the object at `actualCm` at every position, typed as `typed`.
CalSweep Sweep(int typed, double actualCm) {
  CalSweep sweep;
  sweep.distance = typed;
  for (int s : SweepPositions()) {
    sweep.samples.push_back({s, static_cast<int>(TrueColumn(s, actualCm))});
  }
  return sweep;
}

std::vector<CalSweep> Clean(std::vector<int> cm) {
  std::vector<CalSweep> sweeps;
  for (int d : cm) sweeps.push_back(Sweep(d, d));
  return sweeps;
}

const std::vector<int> kFive = {60, 80, 100, 120, 140};

struct Case {
  const char* name;
  std::function<std::vector<CalSweep>()> table;
  bool checkable;
  std::vector<CalFlagKind> kinds;  // the flags' kinds, in order; empty: none
  std::string text;                // the first flag's text (or the summary), when given
};

std::string KindsOf(const CalibrationCheck& check) {
  std::string out;
  for (const CalFlag& f : check.flags) out += std::to_string(static_cast<int>(f.kind)) + " ";
  return out;
}

class CheckTable : public testing::TestWithParam<Case> {};

TEST_P(CheckTable, SaysWhatIsWrong) {
  const Case& c = GetParam();
  const CalibrationCheck check = CheckCalibration(c.table());
  EXPECT_EQ(check.checkable, c.checkable);
  std::vector<CalFlagKind> kinds;
  for (const CalFlag& f : check.flags) kinds.push_back(f.kind);
  EXPECT_EQ(kinds, c.kinds) << KindsOf(check) << "\n" << [&] {
    std::string all;
    for (const std::string& line : check.Report()) all += line;
    return all;
  }();
  if (!c.text.empty()) {
    const std::string first = check.flags.empty() ? check.Report().front() : check.flags.front().text;
    EXPECT_EQ(first, c.text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tables, CheckTable,
    testing::Values(
        Case{"clean", [] { return Clean(kFive); }, true, {}, ""},
        Case{"clean_ten_distances",
             [] { return Clean({50, 60, 70, 80, 90, 100, 110, 120, 130, 140}); }, true, {}, ""},
        Case{"one_mistyped_line",
             [] {
               auto table = Clean({80, 100, 120, 140});
               table.insert(table.begin(), Sweep(60, 100));
               return table;
             },
             true,
             {CalFlagKind::WrongDistance},
             "the sweep typed as 60 cm fits 100 cm (+- 1 cm): was the object there? If not, calibrate "
             "that distance again."},
        Case{"mistyped_near_its_neighbour",
             [] {
               auto table = Clean({60, 80, 100, 140});
               table.push_back(Sweep(120, 140));
               return table;
             },
             true,
             {CalFlagKind::WrongDistance},
             "the sweep typed as 120 cm fits 140 cm (+- 1 cm): was the object there? If not, "
             "calibrate that distance again."},
        Case{"a_lagging_sweep",
             [] {
               auto table = Clean({60, 80, 120, 140});
               CalSweep lag;
               lag.distance = 100;
               // Each step's frame shows the step before; the first one
               // the parked laser, so no stripe.
               for (int s : SweepPositions()) {
                 if (s != 219) lag.samples.push_back({s, static_cast<int>(TrueColumn(s + 5, 100))});
               }
               table.push_back(lag);
               return table;
             },
             true,
             {CalFlagKind::Lagging},
             "the sweep typed as 100 cm shows the stripe a laser position late: its frames lag "
             "the laser; calibrate that distance again (the stripe of the position before at 39 "
             "of 39 laser positions)."},
        Case{"moved_mid_sweep",
             [] {
               auto table = Clean({60, 80, 120, 140});
               CalSweep moved = Sweep(100, 100);
               for (CalSample& s : moved.samples) {
                 if (s.laserPos < 120) s.column = static_cast<int>(TrueColumn(s.laserPos, 85));
               }
               table.push_back(moved);
               return table;
             },
             true,
             {CalFlagKind::Moved},
             "the sweep typed as 100 cm fits two distances: was the object moved during the "
             "sweep? Check the object stood still and calibrate that distance again (100 cm down "
             "to laser position 124 and 85 cm, +- 1 cm, from 119 on)."},
        Case{"two_distances_only", [] { return Clean({60, 100}); }, false, {},
             "\nCalibration check: the table cannot be checked yet: calibrate at least 3 distances "
             "(it holds 2 distances, 60 and 100 cm)."},
        Case{"object_never_moved",
             [] {
               return std::vector<CalSweep>{Sweep(60, 100), Sweep(100, 100), Sweep(140, 100)};
             },
             true,
             {CalFlagKind::SameColumns},
             "the sweeps typed as 60, 100 and 140 cm show the same columns: was the object moved "
             "between them? If not, calibrate those distances again."},
        Case{"three_distances_that_disagree",
             [] { return std::vector<CalSweep>{Sweep(60, 60), Sweep(90, 80), Sweep(100, 100)}; },
             true,
             {CalFlagKind::Disagree},
             "the sweeps typed as 60, 90 and 100 cm do not agree with one another: one of them was "
             "not where it was typed; calibrate a fourth distance to tell which (they disagree at "
             "40 of 40 laser positions)."},
        Case{"a_position_with_one_point",
             [] {
               auto table = Clean(kFive);
               table[0].samples.push_back({19, static_cast<int>(TrueColumn(19, 60))});
               return table;
             },
             true, {}, ""},
        Case{"one_point_off",
             [] {
               auto table = Clean(kFive);
               table[2].samples[10].column += 4;  // 100 cm at position 169
               return table;
             },
             true,
             {CalFlagKind::Point}, ""},
        Case{"non_monotonic_columns",
             [] {
               auto table = Clean(kFive);
               std::swap(table[1].samples[20].column, table[3].samples[20].column);  // 80 and 120 cm at 119
               return table;
             },
             true,
             {CalFlagKind::NotMonotonic, CalFlagKind::Point, CalFlagKind::Point},
             "at laser position 119 the columns do not move one way with distance: calibrate "
             "again the distance that is out of order (60 cm: 366, 80 cm: 291, 100 cm: 306, 120 "
             "cm: 328, 140 cm: 280)."}),
    [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

TEST(CheckTable, CleanTableResidualsStayWithinTheirTruncation) {
  const CalibrationCheck check = CheckCalibration(Clean(kFive));
  ASSERT_EQ(check.positions.size(), 40u);
  for (const CalPositionFit& p : check.positions) {
    EXPECT_TRUE(p.fitted);
    EXPECT_EQ(p.distances, 5);
    // b is the focal length times the baseline, 9000 px cm, within what
    // truncating the columns makes of it.
    EXPECT_NEAR(p.b, 9000, 150) << p.laserPos;
  }
  EXPECT_LT(check.MaxResidual(), 1.0);
  // Truncated centres: 1.4826 x the median of a uniform spread's magnitude,
  // 0.25 px, less what the fits take.
  EXPECT_GE(check.scale, kTruncationSpread);
  EXPECT_LT(check.scale, 0.45);
  EXPECT_EQ(check.minDistance, 60);
  EXPECT_EQ(check.maxDistance, 140);
  ASSERT_EQ(check.coverage.size(), 5u);
  for (const CalCoverage& c : check.coverage) EXPECT_EQ(c.positions, 40);
  // 60, 70, ..., 140 cm; at the calibrated distances the table's lookup is
  // exact (within a column), between them it is linear in the distance
  // while the columns are not: it errs most in the widest gaps.
  ASSERT_EQ(check.expected.size(), 9u);
  EXPECT_EQ(check.expected[0].distance, 60);
  EXPECT_LT(check.expected[0].tableCm, 0.5);
  EXPECT_GT(check.expected[1].tableCm, 1.0);  // 70 cm: between 60 and 80
  // The points' model is linear in 1 / Z as the columns are: within the
  // columns' truncation everywhere.
  for (const CalExpectedError& e : check.expected) EXPECT_LT(e.pointsCm, 0.5) << e.distance;
  // One column's spread at 140 cm: the spread x 140^2 / 9000 cm.
  EXPECT_NEAR(check.expected[8].noiseCm, check.scale * 140 * 140 / 9000, 0.05);
}

TEST(CheckTable, SeventyAndOneThirtyReadTheWallAtOneHundredAsTheLogDoes) {
  // The newcomer's calibration from only 70 and 130 cm plus 100: the
  // table's linear lookup between 70 and 100 errs by about 3 cm at 80 cm.
  const CalibrationCheck check = CheckCalibration(Clean({70, 100, 130}));
  EXPECT_TRUE(check.flags.empty());
  ASSERT_FALSE(check.expected.empty());
  EXPECT_EQ(check.expected.front().distance, 70);
  EXPECT_EQ(check.expected.back().distance, 130);
  EXPECT_GT(check.expected[1].tableCm, 1.5);
}

TEST(CheckTable, LinesForTheLog) {
  const std::vector<std::string> clean = CheckCalibration(Clean(kFive)).Report();
  ASSERT_GE(clean.size(), 3u);
  EXPECT_EQ(clean[0].rfind("\nCalibration check: all is well, no flags (5 distances, the fit's from 60 to "
                           "140 cm, 40 of 40 laser positions checked; residuals up to ",
                           0),
            0u)
      << clean[0];
  EXPECT_EQ(clean[1],
            "\nCoverage: calibrated from 60 to 140 cm; to scan nearer or farther, calibrate more "
            "distances (laser positions at each: 60 cm: 40, 80 cm: 40, 100 cm: 40, 120 cm: 40, 140 "
            "cm: 40).");
  // The worst of the table's lookup leads; the figures follow in brackets.
  EXPECT_EQ(clean[2].rfind("\nExpected error between calibrations: up to 2.0 cm, at 110 cm; where that is "
                           "too much, calibrate a distance in between (cm; the table's lookup, the "
                           "points' model, one column's spread: 60: ",
                           0),
            0u)
      << clean[2];

  auto table = Clean(kFive);
  for (int i = 0; i < 8; ++i) table[2].samples[static_cast<size_t>(i * 5)].column += 6;
  const std::vector<std::string> lines = CheckCalibration(table).Report();
  // Five points are listed, the rest counted.
  int listed = 0;
  for (const std::string& l : lines) listed += l.find(" px off, bound ") != std::string::npos;
  EXPECT_EQ(listed, 5);
  bool more = false;
  for (const std::string& l : lines) more |= l == "\nCalibration check: and 3 more points off their fit.";
  EXPECT_TRUE(more);
}

TEST(CheckTable, EmptyAndDegenerateTables) {
  EXPECT_FALSE(CheckCalibration({}).checkable);
  EXPECT_EQ(CheckCalibration({}).Report().front(),
            "\nCalibration check: the table cannot be checked yet: calibrate at least 3 distances (it "
            "holds 0 distances).");
  // Sweeps without samples and distances that cannot be inverted.
  std::vector<CalSweep> odd = {CalSweep{100, {}}, CalSweep{0, {{219, 400}}}, Sweep(60, 60)};
  const CalibrationCheck check = CheckCalibration(odd);
  EXPECT_FALSE(check.checkable);
  EXPECT_EQ(check.distances, 1);
}

TEST(CheckTable, OutsideInputStaysBounded) {
  // Distances and columns at the ends of the 32-bit range.
  std::vector<CalSweep> extreme = {Sweep(60, 60), Sweep(100, 100)};
  CalSweep far;
  far.distance = 2147483647;
  for (int s : SweepPositions()) far.samples.push_back({s, -2147483647 - 1});
  extreme.push_back(far);
  const CalibrationCheck check = CheckCalibration(extreme);
  EXPECT_TRUE(check.checkable);
  EXPECT_TRUE(check.expected.empty());  // no range to read between
  EXPECT_FALSE(check.Report().empty());
  // More sweeps than a calibration has: said, not checked.
  std::vector<CalSweep> many;
  for (int i = 0; i < 65; ++i) many.push_back(Sweep(60 + i, 60 + i));
  const CalibrationCheck big = CheckCalibration(many);
  EXPECT_TRUE(big.tooLarge);
  EXPECT_FALSE(big.checkable);
  EXPECT_EQ(big.Report().front(),
            "\nCalibration check: the table is too large to check; Calibration > New Table... "
            "starts afresh (the table holds 65 sweeps at 40 laser positions (2600 points): the "
            "check takes up to 64 sweeps at up to 1000 positions).");
  // 64 sweeps, one of them wrong, are checked.
  many.pop_back();
  many[10].distance = 140;
  EXPECT_FALSE(CheckCalibration(many).flags.empty());
}

TEST(SweepsOfTable, SplitsTheTableIntoItsLines) {
  CalMap table;
  // Two lines typed as 80 cm and one as 100, in file order at each position.
  table[219] = std::make_unique<ArrayOfPoints>(ArrayOfPoints{{400, 80}, {380, 100}, {410, 80}});
  table[214] = std::make_unique<ArrayOfPoints>(ArrayOfPoints{{390, 80}, {370, 100}, {401, 80}});
  const std::vector<CalSweep> sweeps = SweepsOfTable(table);
  ASSERT_EQ(sweeps.size(), 3u);
  EXPECT_EQ(sweeps[0].distance, 80);
  ASSERT_EQ(sweeps[0].samples.size(), 2u);
  EXPECT_EQ(sweeps[0].samples[0].laserPos, 219);
  EXPECT_EQ(sweeps[0].samples[0].column, 400);
  EXPECT_EQ(sweeps[0].samples[1].column, 390);
  EXPECT_EQ(sweeps[1].distance, 80);
  EXPECT_EQ(sweeps[1].samples[0].column, 410);
  EXPECT_EQ(sweeps[2].distance, 100);
  EXPECT_EQ(sweeps[2].samples[1].column, 370);
}

}  // namespace

namespace {

// The calibration file as a user has it: what the check says counts its
// lines, and columns that no image has are said to be out of the image.
TEST(CheckFile, SaysTheTablesLinesAndColumnsOutOfTheImage) {
  WorkDir dir("ranvelt-calcheck");
  const auto line = [](int cm, const std::function<std::string(int)>& column) {
    std::string text = std::to_string(cm) + ">";
    for (int s : SweepPositions()) text += std::to_string(s) + "," + column(s) + "|";
    return text;
  };
  const auto trueLine = [&](int cm) {
    return line(cm, [cm](int s) { return std::to_string(static_cast<int>(TrueColumn(s, cm))); });
  };
  struct FileCase {
    const char* label;
    std::function<std::string()> text;
    std::string said;  // a line of the report
  };
  const FileCase cases[] = {
      {"981 lines of one position, 40 times in each", [&] {
         std::string text;
         for (int i = 0; i < 981; ++i) text += "100>" + [] {
           std::string l;
           for (int k = 0; k < 40; ++k) l += "50,300|";
           return l;
         }() + "\n";
         return text;
       },
       "\nCalibration check: the table is too large to check; Calibration > New Table... starts "
       "afresh (the table holds 981 lines whose 39240 points at 1 laser position make 39240 sweeps "
       "(a laser position more than once in a line): the check takes up to 64 sweeps at up to 1000 "
       "positions)."},
      {"65 lines", [&] {
         std::string text;
         for (int cm = 60; cm < 60 + 65; ++cm) text += trueLine(cm) + "\n";
         return text;
       },
       "\nCalibration check: the table is too large to check; Calibration > New Table... starts "
       "afresh (the table holds 65 lines (2600 points at 40 laser positions): the check takes up to "
       "64 lines at up to 1000 positions)."},
      {"columns of 2e9", [&] {
         std::string text;
         for (int cm : kFive) text += trueLine(cm) + "\n";
         return text + line(90, [](int) { return std::string("2000000000"); }) + "\n";
       },
       "\nCalibration check: the sweep typed as 90 cm is no calibration sweep: calibrate that "
       "distance again (columns out of the image at 40 of 40 laser positions, beyond 0 to 9999 "
       "px)."},
  };
  for (const FileCase& c : cases) {
    std::ofstream("calibration.dat", std::ios::trunc) << c.text();
    CalibrationCheck check;
    std::string reason;
    ASSERT_TRUE(CheckCalibrationFile("calibration.dat", check, &reason)) << c.label << reason;
    std::string all;
    bool found = false;
    for (const std::string& l : check.Report()) {
      all += l;
      found |= l == c.said;
    }
    EXPECT_TRUE(found) << c.label << ":" << all;
  }
}

// The check carries the model fitted to the whole table, which the plot
// draws: through a clean table's points (its columns the true centres
// truncated, which the fit takes for the finder's samples: 1 - kSampleStep
// short of the true centre's), and none for a table of two rigs (the
// second's baseline a tenth shorter).
TEST(CalibrationCheck, CarriesTheModelFittedToTheWholeTable) {
  const CalibrationCheck clean = CheckCalibration(Clean(kFive));
  ASSERT_EQ(clean.fit.status, TableFit::Status::Fitted) << clean.fit.problem;
  for (int s : SweepPositions()) {
    for (double cm : {60.0, 90.0, 140.0}) EXPECT_NEAR(clean.fit.Column(s, cm), TrueColumn(s, cm) - (1 - kSampleStep), 0.15) << s;
  }
  std::vector<CalSweep> mixed = Clean({60, 100, 140});
  for (int cm : {80, 120}) mixed.push_back(Sweep(cm, cm / 0.9));
  const CalibrationCheck two = CheckCalibration(mixed);
  EXPECT_EQ(two.fit.status, TableFit::Status::NotOneRig);
  EXPECT_EQ(two.fit.problem, "has sweeps at 80 and 120 cm that fit no one model with the others");
}

}  // namespace
