// The manual worker's distance curve and grey ramp.

#include <gtest/gtest.h>

#include "CaptureThread.h"

namespace {

struct ColumnCase {
  const char* name;
  int column;        ///< px
  double distance;   ///< cm
  // Half a unit of the last digit written in `distance`, so 65.449 is held to 5e-4. Column 0
  // leaves only the constant term, hence 1e-12.
  double tolerance;  ///< cm
  int grey;
};

void PrintTo(const ColumnCase& c, std::ostream* os) { *os << c.name; }

class CurveTest : public testing::TestWithParam<ColumnCase> {};

TEST_P(CurveTest, ColumnGivesDistanceAndGrey) {
  const ColumnCase& c = GetParam();
  const double distance = ScanThread::PixelToDistance(c.column);
  EXPECT_NEAR(distance, c.distance, c.tolerance);
  // The grey is taken from the computed distance, not from the table's rounded one.
  EXPECT_EQ(ScanThread::DistanceToColor(distance), c.grey);
}

// Column 100 by hand: 36.744 - 167.244 + 240.844 - 44.895 = 65.449 cm; then 255 - 35.449 * 0.85 =
// 224.87, cut to 224.
INSTANTIATE_TEST_SUITE_P(
    Columns, CurveTest,
    testing::Values(ColumnCase{/*name=*/"LeftEdge", 0, -44.8949454, 1e-12, 255},
                    ColumnCase{"Column100", 100, 65.449, 5e-4, 224},
                    ColumnCase{"Column300", 300, 164.53, 5e-3, 140},
                    ColumnCase{"Column400", 400, 594.19, 5e-3, 0},
                    // The centre of the symmetric stripe.
                    ColumnCase{"Column320", 320, 217.255, 5e-4, 95}),
    [](const testing::TestParamInfo<ColumnCase>& p) { return p.param.name; });

// Near column 320 the curve climbs about 3 cm per column, so half a column adds about 1.5 cm; a
// truncated column would add nothing.
TEST(CurveTest, FractionalColumnIsNotTruncated) {
  EXPECT_GT(ScanThread::PixelToDistance(320.5), ScanThread::PixelToDistance(320) + 1);
}

struct RampCase {
  const char* name;
  double distance;  ///< cm
  int grey;
};

void PrintTo(const RampCase& c, std::ostream* os) { *os << c.name; }

class RampTest : public testing::TestWithParam<RampCase> {};

TEST_P(RampTest, DistanceGivesGrey) {
  EXPECT_EQ(ScanThread::DistanceToColor(GetParam().distance), GetParam().grey);
}

// Each cm past 30 takes 0.85 off 255 and the fraction is cut: 30.5 gives 254.575, so 254, and
// 329.9 gives 0.085, so 0.
INSTANTIATE_TEST_SUITE_P(
    Distances, RampTest,
    testing::Values(RampCase{/*name=*/"Near", 30, 255}, RampCase{"Middle", 180, 127},
                    RampCase{"Far", 330, 0}, RampCase{"NearerThanNear", 29.999, 255},
                    RampCase{"Negative", -44.8949454, 255}, RampCase{"JustInside", 30.5, 254},
                    RampCase{"JustBeforeFar", 329.9, 0}, RampCase{"BeyondFar", 330.001, 0},
                    RampCase{"Huge", 1e9, 0}),
    [](const testing::TestParamInfo<RampCase>& p) { return p.param.name; });

}  // namespace
