#include "DistanceModels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// ---- The depth image's grey levels ------------------------------------------

TEST(DistanceToColor, GreyLevels) {
  const struct {
    double dist;
    int grey;
  } cases[] = {{75, 255},  {76, 247},  {80, 218},  {92.5, 127}, {100, 72},
               {110, 0},   {110.01, 0}, {1e9, 0},   {74.99, 255}, {0, 255},
               {-1, 255},  {NAN, 255},
               // 75 + 254 * 35 / 255: the difference rounded to float gives
               // 1.0000001 (1); unrounded it gives 0.99999999 (0).
               {109.86274509803923, 1}};
  for (const auto& c : cases) EXPECT_EQ(DistanceToColor(c.dist), c.grey) << c.dist;
}

// The table's lookup at one position: (x 100, 50 cm), (200, 60), (300, 80).
TEST(TableDepthLookup, IsTheTablesLookupAtItsPosition) {
  CalMap table;
  table[219] = std::make_unique<ArrayOfPoints>(ArrayOfPoints{{100, 50}, {200, 60}, {300, 80}});
  const TableDepthLookup at219(table, 219);
  EXPECT_EQ(at219.Distance(150), 55.0);
  EXPECT_EQ(at219.Distance(200), 60.0);
  EXPECT_EQ(at219.Distance(99), -1.0);
  EXPECT_EQ(at219.Grey(92.5), 127);
  EXPECT_EQ(TableDepthLookup(table, 214).Distance(150), -1.0);  // no column there
}

// ---- The points' inverse-distance model -------------------------------------

struct CentreCase {
  const char* name;
  double u;         // the stripe's centre, px
  double expected;  // cm
};

// Calibrated columns 100 (50 cm), 200 (60 cm), 300 (80 cm), in file order,
// with a later point at 200 that never wins.
const ArrayOfPoints kColumn = {{100, 50}, {200, 60}, {300, 80}, {200, 70}};

class InverseDistanceTest : public ::testing::TestWithParam<CentreCase> {};

// The centre u is looked up at u - 0.25; between two columns the inverse
// distance is linear. The per-step model gives the same as the function,
// whether its line for the centre is new or was worked out before.
TEST_P(InverseDistanceTest, LooksUpTheCalibratedColumnOfTheCentre) {
  const CentreCase& c = GetParam();
  EXPECT_NEAR(InterpolateInverseDistance(&kColumn, c.u), c.expected, 1e-9) << c.u;
  InverseDistanceColumn model;
  model.Begin(&kColumn, 640);
  EXPECT_NEAR(model.Distance(c.u), c.expected, 1e-9) << c.u;
  EXPECT_NEAR(model.Distance(c.u), c.expected, 1e-9) << c.u;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InverseDistanceTest,
    ::testing::Values(
        CentreCase{"midway", 150.25, 1.0 / (0.5 / 50 + 0.5 / 60)},
        CentreCase{"a_quarter_of_the_way", 225.25, 1.0 / (0.75 / 60 + 0.25 / 80)},
        CentreCase{"just_past_a_column", 200.5, 1.0 / (0.9975 / 60 + 0.0025 / 80)},
        CentreCase{"exact_column_gives_the_first_point", 200.25, 60},
        CentreCase{"leftmost_exact_column", 100.25, 50},
        CentreCase{"rightmost_exact_column", 300.25, 80},
        // Up to a column beyond an end: the line through the two outermost
        // points on that side; farther out, nothing.
        CentreCase{"just_left_of_the_leftmost", 100.2, 1.0 / (1.0 / 50 - 0.0005 * (1.0 / 60 - 1.0 / 50))},
        CentreCase{"a_column_left_of_the_leftmost", 99.25, 1.0 / (1.0 / 50 - 0.01 * (1.0 / 60 - 1.0 / 50))},
        CentreCase{"more_than_a_column_left", 99.2, -1},
        CentreCase{"just_right_of_the_rightmost", 300.3, 1.0 / (1.0 / 60 + 1.0005 * (1.0 / 80 - 1.0 / 60))},
        CentreCase{"a_column_right_of_the_rightmost", 301.25, 1.0 / (1.0 / 60 + 1.01 * (1.0 / 80 - 1.0 / 60))},
        CentreCase{"more_than_a_column_right", 301.3, -1},
        CentreCase{"far_outside", -40, -1}, CentreCase{"not_a_number", std::nan(""), -1}),
    [](const ::testing::TestParamInfo<CentreCase>& p) { return std::string(p.param.name); });

TEST(InverseDistance, NoColumnNoDistance) {
  EXPECT_EQ(InterpolateInverseDistance(nullptr, 150), -1.0);
  InverseDistanceColumn model;
  model.Begin(nullptr, 640);
  EXPECT_EQ(model.Distance(150), -1.0);
}

// A new step forgets the lines of the last one, also when the columns change
// in place.
TEST(InverseDistance, EachStepReadsItsOwnColumn) {
  ArrayOfPoints column = {{100, 50}, {200, 60}};
  InverseDistanceColumn model;
  model.Begin(&column, 640);
  EXPECT_NEAR(model.Distance(150.25), 1.0 / (0.5 / 50 + 0.5 / 60), 1e-9);
  column = {{100, 80}, {200, 120}};
  model.Begin(&column, 640);
  EXPECT_NEAR(model.Distance(150.25), 1.0 / (0.5 / 80 + 0.5 / 120), 1e-9);
}

// Distances that are not positive have no inverse: interpolated as they are.
TEST(InverseDistance, NonPositiveDistancesAreInterpolatedLinearly) {
  const ArrayOfPoints column = {{100, -20}, {200, 20}};
  EXPECT_NEAR(InterpolateInverseDistance(&column, 125.25), -10, 1e-9);
  InverseDistanceColumn model;
  model.Begin(&column, 640);
  EXPECT_NEAR(model.Distance(125.25), -10, 1e-9);
}

}  // namespace
