#include "PointsDistance.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "FinderSample.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
const cv::Size kSize(kWidth, kHeight);

// A camera of focal length 600 px at (320, 240) and a laser 15 cm to its
// right, turned 0.2 degrees per servo value: the sheet at servo value s
// holds the points whose normalised x is 15 / Z - tan(angle(s)).
double SheetX(int servo, double cm) { return 15.0 / cm - std::tan(0.2 * (168 - servo) * M_PI / 180); }

CameraIntrinsics Pinhole() { return CameraIntrinsics{600, 600, 320, 240, 0, {}, "test"}; }
CameraIntrinsics Lens() { return CameraIntrinsics{600, 600, 320, 240, 0, {-0.09, 0.03, 0.0008, -0.0006, 0}, "test"}; }

// The table a calibration at `cms` records: each sample the stripe's
// centroid truncated. A straight stripe's as the finder makes it; one bent
// over a column or more by the lens averages its rows'.
CalMap Table(const CameraIntrinsics& k, const std::vector<int>& cms, double baselineShare = 1.0) {
  const SheetColumns sheet = SheetColumnsOf(k, kSize, -0.8, 0.8);
  CalMap table;
  for (int cm : cms) {
    for (int s = 219; s > 19; s -= 5) {
      const double x = SheetX(s, cm / baselineShare);
      const double centroid = sheet.Empty() ? k.cx + k.fx * x : sheet.Column(x);
      const bool bent = !sheet.Empty() && sheet.Span(x) >= 0.5;
      auto& column = table[s];
      if (!column) column = std::make_unique<ArrayOfPoints>();
      column->push_back({bent ? static_cast<int>(std::floor(centroid)) : FinderSample(centroid), cm});
    }
  }
  return table;
}

// Without a lens a stripe centre's column is the fit's own: a wall between
// and at the calibrated distances reads within a millimetre.
TEST(PointsDistance, ReadsByTheFitWhereItExplainsTheTable) {
  const CalMap table = Table(Pinhole(), {60, 80, 100, 120, 140});
  PointsDistance model;
  model.Prepare(table, Pinhole(), kSize);
  ASSERT_TRUE(model.UsesFit()) << model.LogLine();
  EXPECT_EQ(model.LogLine().rfind("\nThe 3D points use a model fitted to the whole calibration table (200 of its 200 points", 0), 0u)
      << model.LogLine();
  for (int s = 219; s > 19; s -= 5) {
    model.Begin(s, kWidth);
    for (double cm : {60.0, 73.0, 100.0, 117.0, 140.0}) {
      EXPECT_NEAR(model.Distance(320 + 600 * SheetX(s, cm), 100), cm, 0.1) << s << " " << cm;
    }
  }
}

struct FallbackCase {
  const char* name;
  CalMap (*table)();
  const char* line;  // how the log line begins
};

// Where no fit serves, the points read the table's inverse-distance lookup,
// and the log says why.
class PointsDistanceFallbackTest : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(PointsDistanceFallbackTest, ReadsTheTablesLookupAndSaysWhy) {
  const CalMap table = GetParam().table();
  PointsDistance model;
  model.Prepare(table, Pinhole(), kSize);
  EXPECT_FALSE(model.UsesFit());
  EXPECT_EQ(model.LogLine().rfind(GetParam().line, 0), 0u) << model.LogLine();
  for (int s : {219, 119, 24}) {
    model.Begin(s, kWidth);
    for (double u : {150.3, 321.7, 480.1}) {
      EXPECT_EQ(model.Distance(u, 10), InterpolateInverseDistance(table.at(s).get(), u)) << s << " " << u;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tables, PointsDistanceFallbackTest,
    ::testing::Values(
        FallbackCase{"two_distances", [] { return Table(Pinhole(), {60, 140}); },
                     "\nThe calibration table holds points at only 2 distances, too few for a fitted model: "
                     "the 3D points use its own inverse-distance lookup."},
        FallbackCase{"two_rigs",
                     [] {
                       CalMap table = Table(Pinhole(), {60, 100, 140});
                       for (auto& [s, column] : Table(Pinhole(), {80, 120}, 0.9)) {
                         table[s]->insert(table[s]->end(), column->begin(), column->end());
                       }
                       return table;
                     },
                     "\nThe calibration table does not fit one rig (it has sweeps at 80 and 120 cm that fit no one "
                     "model with the others): the 3D points use its own inverse-distance lookup."}),
    [](const ::testing::TestParamInfo<FallbackCase>& p) { return std::string(p.param.name); });

// With a lens the stripe bends: a calibration sample is its mean column
// over the rows, a row point its centre in one row, and the recorder hands
// over the column that the row's centre stands for in the calibration's
// terms. Every row of the stripe on a wall then reads the wall.
TEST(PointsDistance, TakesALensesColumnsBackToThePinholes) {
  const CameraIntrinsics lens = Lens();
  const CalMap table = Table(lens, {60, 80, 100, 120, 140});
  PointsDistance model;
  model.Prepare(table, lens, kSize);
  ASSERT_TRUE(model.UsesFit()) << model.LogLine();
  ASSERT_FALSE(model.Sheet().Empty());
  for (int s : {219, 164, 119, 69, 24}) {
    model.Begin(s, kWidth);
    for (double cm : {65.0, 100.0, 135.0}) {
      for (int v : {5, 120, 240, 360, 475}) {
        // The sheet's point in row v, through the lens.
        std::vector<cv::Point3d> ray{{SheetX(s, cm), (v - 240) / 600.0, 1.0}};
        std::vector<cv::Point2d> pixel;
        cv::projectPoints(ray, cv::Vec3d(), cv::Vec3d(), lens.CameraMatrix(), lens.distortion, pixel);
        const std::vector<cv::Point2d> xy = lens.Normalise({cv::Point2f(static_cast<float>(pixel[0].x),
                                                                        static_cast<float>(pixel[0].y))});
        EXPECT_NEAR(model.Distance(model.Sheet().Column(xy[0].x), v), cm, 0.02 * cm * cm / 100) << s << " " << cm << " " << v;
      }
    }
  }
}

}  // namespace

// A line of normalised x crosses each of the sample's rows where the lens
// images that x in that very row: away from the principal point's column a
// barrel lens images a row's y elsewhere (nearer the middle row), and a line
// taken at the principal point's y for every row misses its ends.
TEST(SheetColumns, ALinesRowColumnsAreWhereTheLensImagesItsXInThatRow) {
  const CameraIntrinsics lens = Lens();
  const SheetColumns sheet = SheetColumnsOf(lens, kSize, -0.6, 0.6);
  ASSERT_FALSE(sheet.Empty());
  const size_t rows = sheet.Rows();
  ASSERT_EQ(rows, static_cast<size_t>(kHeight / 4));
  for (size_t g : {size_t{0}, sheet.columns.size() / 4, sheet.columns.size() / 2, sheet.columns.size() - 1}) {
    std::vector<cv::Point2f> pixels;
    for (size_t r = 0; r < rows; ++r) pixels.emplace_back(sheet.rowColumns[g * rows + r], static_cast<float>(4 * r));
    const std::vector<cv::Point2d> xy = lens.Normalise(pixels);
    for (size_t r = 0; r < rows; ++r) {
      EXPECT_NEAR(lens.fx * xy[r].x, lens.fx * (sheet.lo + static_cast<double>(g) * sheet.dx), 0.01) << g << " " << r;
    }
  }
}

// The lines a calibration sample stands for through the lens, in mean
// columns: those of a straight stripe (near the principal point) are the
// finder's [c - 0.3, c + 0.7); a stripe bent over two columns or more
// averages its rows', which puts every line of mean column in [c, c + 1)
// there; in between the range moves from one to the other.
TEST(SheetColumns, ASamplesLinesAreThoseTheFindersCentroidTruncatesToIt) {
  const SheetColumns sheet = SheetColumnsOf(Lens(), kSize, -0.8, 0.8);
  ASSERT_FALSE(sheet.Empty());
  struct Case {
    int column;
    double lo, hi;  // the range's ends less the column, mean columns
    double within;
  };
  for (const Case& c : {Case{318, -0.3, 0.7, 0.05}, Case{320, -0.3, 0.7, 0.05}, Case{60, 0, 1, 0.06},
                        Case{150, 0, 1, 0.06}, Case{480, 0, 1, 0.06}, Case{600, 0, 1, 0.06}}) {
    double xLo = 0;
    double xHi = 0;
    ASSERT_TRUE(sheet.SampleRange(c.column, xLo, xHi)) << c.column;
    EXPECT_NEAR(sheet.Column(xLo) - c.column, c.lo, c.within) << c.column;
    EXPECT_NEAR(sheet.Column(xHi) - c.column, c.hi, c.within) << c.column;
  }
  double xLo = 0;
  double xHi = 0;
  ASSERT_TRUE(sheet.SampleRange(340, xLo, xHi));
  EXPECT_GT(sheet.Column(xLo) - 340, -0.3 + 0.05);
  EXPECT_LT(sheet.Column(xLo) - 340, 0.0);
  EXPECT_FALSE(sheet.SampleRange(2000, xLo, xHi));
  EXPECT_FALSE(SheetColumns().SampleRange(320, xLo, xHi));
}
