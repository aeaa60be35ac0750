#include "LaserFinder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "IndividualPixels.h"

namespace {

using Method = StripeFinder::Method;

const char* MethodName(Method m) {
  switch (m) {
    case Method::Fastest: return "Fastest";
    case Method::Portable: return "Portable";
    case Method::Reference: return "Reference";
  }
  return "?";
}

// How printf writes the not-a-number of 0.0 / 0 computed at run time.
std::string RuntimeNanText() {
  volatile double zero = 0.0;
  char text[16];
  std::snprintf(text, sizeof text, "%g", zero / zero);
  return text;
}

// A pair of frames: a noisy background, and the same with `red` added to the
// red channel of the laser frame in the rectangle `stripe`.
struct Frames {
  cv::Mat noLaser;
  cv::Mat withLaser;
};

Frames MakeFrames(cv::Size size, cv::Rect stripe, int red, int type = CV_8UC3,
                  unsigned seed = 1) {
  Frames f;
  f.noLaser.create(size, type);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> level(40, 120);
  for (int y = 0; y < size.height; ++y) {
    uint8_t* p = f.noLaser.ptr<uint8_t>(y);
    for (size_t i = 0; i < static_cast<size_t>(size.width) * f.noLaser.channels(); ++i) {
      p[i] = static_cast<uint8_t>(level(rng));
    }
  }
  f.withLaser = f.noLaser.clone();
  const int cn = f.withLaser.channels();
  const int ch = cn >= 3 ? 2 : 0;
  for (int y = stripe.y; y < stripe.y + stripe.height; ++y) {
    for (int x = stripe.x; x < stripe.x + stripe.width; ++x) {
      uint8_t& v = f.withLaser.ptr<uint8_t>(y)[x * cn + ch];
      v = cv::saturate_cast<uint8_t>(v + red);
    }
  }
  return f;
}

int CountNonZero(const cv::Mat& m) { return m.empty() ? 0 : cv::countNonZero(m); }

// ---- The finder, every method ----------------------------------------------

class FinderTest : public ::testing::TestWithParam<Method> {
 protected:
  StripeFinder finder{GetParam()};
  CalMap table;
  cv::Mat scanOutput;
};

INSTANTIATE_TEST_SUITE_P(Methods, FinderTest,
                         ::testing::Values(Method::Fastest, Method::Portable, Method::Reference),
                         [](const auto& tc) { return std::string(MethodName(tc.param)); });

TEST_P(FinderTest, WorkedTextLine) {
  ASSERT_TRUE(LoadCalibrationBytes("90>150,300|\n95>150,340|", table));
  // Columns 319 to 322 and rows 100 to 380: centred on (320.5, 240).
  const Frames f = MakeFrames({640, 480}, cv::Rect(319, 100, 4, 281), 100);
  const LaserStep step = finder.FindAndPaint(f.noLaser, f.withLaser, scanOutput, 150, table, false);
  EXPECT_EQ(step.text, "\nCenter: (320.5, 240) Laser: 150 -- Distance = 92.5cm");
  EXPECT_EQ(step.xPos, 320.5);
  EXPECT_EQ(step.yPos, 240.0);
  EXPECT_EQ(step.distance, 92.5);
  EXPECT_FALSE(step.sendSample);
  ASSERT_EQ(scanOutput.size(), cv::Size(640, 480));
  EXPECT_EQ(scanOutput.at<uint8_t>(240, 320), 127);  // 92.5 cm
  EXPECT_EQ(scanOutput.at<uint8_t>(240, 100), 0);    // not stripe
}

TEST_P(FinderTest, SampleAndDistanceUseTheTruncatedCentre) {
  ASSERT_TRUE(LoadCalibrationBytes("50>150,100|\n150>150,200|", table));
  const Frames f = MakeFrames({320, 240}, cv::Rect(122, 50, 4, 101), 100);
  LaserStep step = finder.FindAndPaint(f.noLaser, f.withLaser, scanOutput, 150, table, true);
  EXPECT_EQ(step.xPos, 123.5);
  EXPECT_TRUE(step.sendSample);
  EXPECT_EQ(step.sampleColumn, 123);
  EXPECT_EQ(step.distance, 73.0);  // column 123, not 123.5
  EXPECT_EQ(step.text, "\nCenter: (123.5, 100) Laser: 150 -- Distance = 73cm");
  step = finder.FindAndPaint(f.noLaser, f.withLaser, scanOutput, 150, table, false);
  EXPECT_FALSE(step.sendSample);
}

TEST_P(FinderTest, EmptyMaskGivesNotANumberAndPaintsNothing) {
  const Frames f = MakeFrames({64, 48}, cv::Rect(), 0);
  scanOutput = cv::Mat(48, 64, CV_8UC1, cv::Scalar(7));
  const LaserStep step = finder.FindAndPaint(f.noLaser, f.withLaser, scanOutput, 150, table, true);
  const std::string nan = RuntimeNanText();
  EXPECT_EQ(step.text, "\nCenter: (" + nan + ", " + nan + ") Laser: 150 -- Distance = -1cm");
  EXPECT_EQ(step.totalNum, 0);
  EXPECT_TRUE(std::isnan(step.xPos));
  EXPECT_FALSE(step.sendSample);
  EXPECT_EQ(step.distance, -1.0);
  EXPECT_EQ(cv::countNonZero(scanOutput != 7), 0);
}

TEST_P(FinderTest, ExactlyFortyAfterSmoothingIsNotStripe) {
  // A flat patch smooths to its own level in its interior.
  StripeMoments m;
  Frames f = MakeFrames({64, 64}, cv::Rect(16, 16, 32, 32), 40);
  EXPECT_EQ(CountNonZero(finder.FindStripe(f.noLaser, f.withLaser, m)), 0);
  EXPECT_EQ(m.m00, 0.0);
  f = MakeFrames({64, 64}, cv::Rect(16, 16, 32, 32), 41);
  EXPECT_GT(CountNonZero(finder.FindStripe(f.noLaser, f.withLaser, m)), 0);
}

TEST_P(FinderTest, DarkerIsZeroNotNegative) {
  StripeMoments lit;
  const Frames f = MakeFrames({64, 64}, cv::Rect(30, 0, 3, 64), 100);
  const int litCount = CountNonZero(finder.FindStripe(f.noLaser, f.withLaser, lit));
  ASSERT_GT(litCount, 0);
  // Darken the red beside the stripe: a negative difference would pull the
  // smoothed stripe down.
  cv::Mat darker = f.withLaser.clone();
  for (int y = 0; y < 64; ++y) {
    for (int x = 24; x < 30; ++x) darker.ptr<uint8_t>(y)[3 * x + 2] = 0;
  }
  StripeMoments m;
  EXPECT_EQ(CountNonZero(finder.FindStripe(f.noLaser, darker, m)), litCount);
  EXPECT_EQ(m.m10, lit.m10);
  // Darker everywhere: nothing.
  EXPECT_EQ(CountNonZero(finder.FindStripe(f.withLaser, f.noLaser, m)), 0);
}

TEST_P(FinderTest, OnlyRedCounts) {
  Frames f = MakeFrames({64, 64}, cv::Rect(), 0);
  for (int y = 0; y < 64; ++y) {
    for (int x = 20; x < 30; ++x) {
      f.withLaser.ptr<uint8_t>(y)[3 * x] = 255;      // blue
      f.withLaser.ptr<uint8_t>(y)[3 * x + 1] = 255;  // green
    }
  }
  StripeMoments m;
  EXPECT_EQ(CountNonZero(finder.FindStripe(f.noLaser, f.withLaser, m)), 0);
}

TEST_P(FinderTest, LaterStepsOverwriteEarlierPaint) {
  ASSERT_TRUE(LoadCalibrationBytes("80>100,0|\n100>100,60|\n60>200,0|\n120>200,60|", table));
  const Frames f = MakeFrames({64, 48}, cv::Rect(20, 10, 3, 20), 200);
  finder.FindAndPaint(f.noLaser, f.withLaser, scanOutput, 100, table, false);
  const uint8_t first = scanOutput.at<uint8_t>(20, 21);
  EXPECT_EQ(first, DistanceToColor(PixelToDistance(table, 21, 100)));
  finder.FindAndPaint(f.noLaser, f.withLaser, scanOutput, 200, table, false);
  EXPECT_EQ(scanOutput.at<uint8_t>(20, 21), DistanceToColor(PixelToDistance(table, 21, 200)));
  EXPECT_NE(scanOutput.at<uint8_t>(20, 21), first);
  EXPECT_EQ(scanOutput.at<uint8_t>(40, 50), 0);
}

// A stripe over columns 30 to 109 (whole blocks of stripe and edges that are
// smoothed) on a depth image that already holds 7, with distances for
// columns 50 to 70 only at laser position 100.
TEST_P(FinderTest, ColumnsWithoutADistanceKeepTheirPixelsInScanMode) {
  ASSERT_TRUE(LoadCalibrationBytes("80>100,70|\n100>100,50|", table));
  const Frames f = MakeFrames({160, 48}, cv::Rect(30, 4, 80, 40), 120);
  StripeFinder maskFinder(Method::Reference);
  StripeMoments m;
  const cv::Mat mask = maskFinder.FindStripe(f.noLaser, f.withLaser, m).clone();
  ASSERT_GT(CountNonZero(mask.colRange(0, 50)), 0);
  ASSERT_GT(CountNonZero(mask.colRange(71, 160)), 0);
  const CalMap empty;
  const struct {
    const char* mode;
    const CalMap& table;
    bool calibrate;
  } modes[] = {{"scan", table, false}, {"calibration", empty, true}};
  for (const auto& mode : modes) {
    scanOutput = cv::Mat(48, 160, CV_8UC1, cv::Scalar(7));
    finder.FindAndPaint(f.noLaser, f.withLaser, scanOutput, 100, mode.table, mode.calibrate);
    int wrong = 0;
    for (int y = 0; y < 48; ++y) {
      for (int x = 0; x < 160; ++x) {
        const double dist = PixelToDistance(mode.table, x, 100);
        int expected = 7;
        if (mask.at<uint8_t>(y, x) != 0 && (mode.calibrate || dist != -1.0)) {
          expected = DistanceToColor(dist);
        }
        wrong += scanOutput.at<uint8_t>(y, x) != expected;
      }
    }
    EXPECT_EQ(wrong, 0) << mode.mode;
  }
  // Calibrating, every stripe pixel is white.
  EXPECT_EQ(cv::countNonZero(scanOutput == 255), cv::countNonZero(mask));
}

TEST_P(FinderTest, OddSizesUseTheEvenTopLeftRegion) {
  // A stripe only in the last, odd column is outside the working region.
  const Frames outside = MakeFrames({65, 49}, cv::Rect(64, 0, 1, 49), 255);
  StripeMoments m;
  const cv::Mat& mask = finder.FindStripe(outside.noLaser, outside.withLaser, m);
  EXPECT_EQ(mask.size(), cv::Size(64, 48));
  EXPECT_EQ(CountNonZero(mask), 0);
  const Frames inside = MakeFrames({65, 49}, cv::Rect(30, 0, 3, 49), 255);
  const LaserStep step =
      finder.FindAndPaint(inside.noLaser, inside.withLaser, scanOutput, 100, table, false);
  EXPECT_EQ(scanOutput.size(), cv::Size(64, 48));
  EXPECT_GT(step.totalNum, 0);
}

TEST_P(FinderTest, ChannelCounts) {
  const struct {
    int type;
    int channel;  // the one that counts
  } cases[] = {{CV_8UC1, 0}, {CV_8UC2, 0}, {CV_8UC3, 2}, {CV_8UC4, 2}};
  for (const auto& c : cases) {
    const int cn = CV_MAT_CN(c.type);
    for (int ch = 0; ch < cn; ++ch) {
      Frames f = MakeFrames({64, 48}, cv::Rect(), 0, c.type);
      for (int y = 0; y < 48; ++y) f.withLaser.ptr<uint8_t>(y)[20 * cn + ch] = 255;
      for (int y = 0; y < 48; ++y) f.withLaser.ptr<uint8_t>(y)[21 * cn + ch] = 255;
      StripeMoments m;
      const int lit = CountNonZero(finder.FindStripe(f.noLaser, f.withLaser, m));
      EXPECT_EQ(lit > 0, ch == c.channel) << "channels " << cn << ", changed " << ch;
    }
  }
}

TEST_P(FinderTest, OddInputsGiveAnEmptyMaskWithoutCrashing) {
  StripeMoments m;
  const cv::Mat wide(48, 64, CV_16UC3, cv::Scalar(0, 0, 60000));
  const cv::Mat dark(48, 64, CV_16UC3, cv::Scalar(0));
  EXPECT_EQ(CountNonZero(finder.FindStripe(dark, wide, m)), 0);
  EXPECT_EQ(finder.FindStripe(cv::Mat(), cv::Mat(), m).total(), 0u);
  const cv::Mat one(1, 1, CV_8UC3, cv::Scalar(0, 0, 0));
  EXPECT_EQ(finder.FindStripe(one, one, m).total(), 0u);
  // Different sizes: the common region.
  const Frames big = MakeFrames({80, 60}, cv::Rect(10, 0, 3, 60), 200);
  const Frames small = MakeFrames({64, 48}, cv::Rect(), 0);
  EXPECT_EQ(finder.FindStripe(small.noLaser, big.withLaser, m).size(), cv::Size(64, 48));
  const LaserStep step = finder.FindAndPaint(dark, wide, scanOutput, 100, table, false);
  EXPECT_EQ(step.totalNum, 0);
  EXPECT_EQ(scanOutput.size(), cv::Size(64, 48));
  EXPECT_EQ(scanOutput.type(), CV_8UC1);
}

TEST_P(FinderTest, CallerFramesAreLeftUnchanged) {
  const Frames f = MakeFrames({64, 48}, cv::Rect(20, 0, 4, 48), 200);
  const cv::Mat noCopy = f.noLaser.clone();
  const cv::Mat withCopy = f.withLaser.clone();
  finder.FindAndPaint(f.noLaser, f.withLaser, scanOutput, 100, table, false);
  EXPECT_EQ(cv::norm(noCopy, f.noLaser, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(withCopy, f.withLaser, cv::NORM_INF), 0);
}

// ---- The fast paths against the plain pipeline ------------------------------

// A random pair of frames of one of several kinds.
Frames RandomFrames(std::mt19937& rng, cv::Size size, int type) {
  std::uniform_int_distribution<int> kind(0, 7);
  std::uniform_int_distribution<int> byte(0, 255);
  Frames f;
  f.noLaser.create(size, type);
  cv::randu(f.noLaser, 0, 256);
  f.withLaser = f.noLaser.clone();
  const int cn = f.noLaser.channels();
  const int k = kind(rng);
  auto bump = [&](int y, int x, int by) {
    for (int c = 0; c < cn; ++c) {
      uint8_t& v = f.withLaser.ptr<uint8_t>(y)[x * cn + c];
      v = cv::saturate_cast<uint8_t>(v + by);
    }
  };
  if (k == 0) {
    cv::randu(f.withLaser, 0, 256);  // dense noise
  } else if (k == 1) {
    // Differences near the threshold everywhere.
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < size.width; ++x) {
        for (int c = 0; c < cn; ++c) {
          f.noLaser.ptr<uint8_t>(y)[x * cn + c] = 100;
          f.withLaser.ptr<uint8_t>(y)[x * cn + c] =
              static_cast<uint8_t>(100 + std::uniform_int_distribution<int>(30, 52)(rng));
        }
      }
    }
  } else if (k == 2 || k == 3) {
    // A few thin vertical stripes, partly broken, of varied brightness.
    const int stripes = 1 + byte(rng) % 3;
    for (int s = 0; s < stripes; ++s) {
      const int x0 = byte(rng) * size.width / 256;
      const int w = 1 + byte(rng) % 5;
      const int by = 20 + byte(rng) % 200;
      for (int y = 0; y < size.height; ++y) {
        if (byte(rng) < 20) continue;
        for (int x = x0; x < std::min(size.width, x0 + w); ++x) bump(y, x, by);
      }
    }
  } else if (k == 4) {
    // Sparse single hot pixels.
    const int n = 1 + (size.area() / 200);
    for (int i = 0; i < n; ++i) {
      bump(byte(rng) * size.height / 256, byte(rng) * size.width / 256, 30 + byte(rng) % 220);
    }
  }
  if (k == 6 || k == 7) {
    // Large lit rectangles, mostly just above the threshold, with a few
    // holes: whole blocks of stripe beside blocks that need smoothing.
    const int rects = 1 + byte(rng) % 3;
    for (int r = 0; r < rects; ++r) {
      const int x0 = byte(rng) * size.width / 256;
      const int y0 = byte(rng) * size.height / 256;
      const int w = 1 + byte(rng) * size.width / 200;
      const int h = 1 + byte(rng) * size.height / 200;
      const int base = 41 + byte(rng) % 40;
      for (int y = y0; y < std::min(size.height, y0 + h); ++y) {
        for (int x = x0; x < std::min(size.width, x0 + w); ++x) {
          for (int c = 0; c < cn; ++c) {
            f.noLaser.ptr<uint8_t>(y)[x * cn + c] = 100;
            f.withLaser.ptr<uint8_t>(y)[x * cn + c] =
                static_cast<uint8_t>(byte(rng) < 3 ? 100 : 100 + base + byte(rng) % 8);
          }
        }
      }
    }
  }
  // k == 5: identical frames.
  return f;
}

// Sets the red channel of both frames in `where` to `no` and `with`.
void SetRed(Frames& f, cv::Rect where, int no, int with) {
  for (int y = where.y; y < where.y + where.height; ++y) {
    for (int x = where.x; x < where.x + where.width; ++x) {
      f.noLaser.at<cv::Vec3b>(y, x)[2] = static_cast<uint8_t>(no);
      f.withLaser.at<cv::Vec3b>(y, x)[2] = static_cast<uint8_t>(with);
    }
  }
}

std::string LevelAt(int level, cv::Rect r) {
  return "level " + std::to_string(level) + " at " + std::to_string(r.x) + "," +
         std::to_string(r.y);
}

// One fast finder and one reference through every case of a test, so that
// what a step leaves behind must not leak into the next.
class SameAsReferenceTest : public ::testing::TestWithParam<Method> {
 protected:
  // The same step (both modes, on the images earlier calls left: scan mode
  // keeps the pixels of columns without a distance, calibration paints
  // them) and the same stripe from both finders.
  void Compare(const Frames& f, const std::string& what, int laserPos = 100) {
    for (const bool calibrate : {false, true}) {
      const LaserStep a =
          fast.FindAndPaint(f.noLaser, f.withLaser, fastOutput, laserPos, table, calibrate);
      // Every mask pixel of the fast finder's measurement lies in one of its
      // rows, and the rows' counts add up to the moments.
      const StripeMeasurement& rows = fast.Measurement();
      cv::Mat covered = cv::Mat::zeros(rows.size, CV_8UC1);
      int64_t counted = 0;
      for (const StripeRow& row : rows.rows) {
        covered.row(row.y).colRange(row.lo, row.hi).setTo(255);
        counted += row.count;
        ASSERT_LE(row.diffLo, std::max(row.lo - kStripeDiffMargin, 0)) << what;
        ASSERT_GE(row.diffHi, std::min(row.hi + kStripeDiffMargin, row.width)) << what;
      }
      EXPECT_EQ(cv::countNonZero(fast.Mask() & ~covered), 0) << what;
      EXPECT_EQ(static_cast<double>(counted), a.totalNum) << what;
      const LaserStep b = reference.FindAndPaint(f.noLaser, f.withLaser, referenceOutput,
                                                 laserPos, table, calibrate);
      // The painting, pixel by pixel as the lookup has it.
      if (plainOutput.size() != reference.Mask().size()) {
        plainOutput = cv::Mat::zeros(reference.Mask().size(), CV_8UC1);
      }
      const TableDepthLookup lookup(table, laserPos);
      for (int y = 0; y < plainOutput.rows; ++y) {
        for (int x = 0; x < plainOutput.cols; ++x) {
          if (reference.Mask().at<uint8_t>(y, x) == 0) continue;
          const double dist = lookup.Distance(x);
          if (calibrate || dist != -1.0) plainOutput.at<uint8_t>(y, x) = static_cast<uint8_t>(lookup.Grey(dist));
        }
      }
      EXPECT_EQ(cv::countNonZero(plainOutput != referenceOutput), 0) << what << " calibrate "
                                                                      << calibrate;
      EXPECT_EQ(a.text, b.text) << what;
      EXPECT_EQ(a.totalNum, b.totalNum) << what;
      EXPECT_EQ(a.sendSample, b.sendSample) << what;
      EXPECT_EQ(a.sampleColumn, b.sampleColumn) << what;
      ASSERT_EQ(fastOutput.size(), referenceOutput.size()) << what;
      EXPECT_EQ(cv::countNonZero(fastOutput != referenceOutput), 0) << what << " calibrate "
                                                                     << calibrate;
    }
    StripeMoments ma;
    StripeMoments mb;
    const cv::Mat maskA = fast.FindStripe(f.noLaser, f.withLaser, ma).clone();
    const cv::Mat& maskB = reference.FindStripe(f.noLaser, f.withLaser, mb);
    EXPECT_EQ(ma.m00, mb.m00) << what;
    EXPECT_EQ(ma.m10, mb.m10) << what;
    EXPECT_EQ(ma.m01, mb.m01) << what;
    ASSERT_EQ(maskA.size(), maskB.size()) << what;
    EXPECT_EQ(cv::countNonZero(maskA != maskB), 0) << what;
  }

  CalMap table;
  StripeFinder fast{GetParam()};
  StripeFinder reference{Method::Reference};
  cv::Mat fastOutput;
  cv::Mat referenceOutput;
  cv::Mat plainOutput;
};

INSTANTIATE_TEST_SUITE_P(Methods, SameAsReferenceTest,
                         ::testing::Values(Method::Fastest, Method::Portable),
                         [](const auto& tc) { return std::string(MethodName(tc.param)); });

TEST_P(SameAsReferenceTest, RandomFramesOfManySizes) {
  std::mt19937 rng(20261222);
  ASSERT_TRUE(LoadCalibrationBytes(
      "60>100,10|101,300|\n80>100,150|101,100|\n95>100,400|101,20|\n120>100,700|", table));
  const cv::Size sizes[] = {{2, 2},   {3, 3},    {8, 6},     {17, 9},   {31, 33},
                            {32, 32}, {33, 31},  {47, 20},   {64, 64},  {65, 65},
                            {100, 7}, {161, 97}, {320, 240}, {641, 481}};
  const int types[] = {CV_8UC3, CV_8UC1, CV_8UC4, CV_8UC2};
  int n = 0;
  for (int round = 0; round < 3; ++round) {
    for (const cv::Size size : sizes) {
      for (const int type : types) {
        for (int rep = 0; rep < 3; ++rep) {
          const Frames f = RandomFrames(rng, size, type);
          Compare(f,
                  std::to_string(size.width) + "x" + std::to_string(size.height) + " type " +
                      std::to_string(type) + " #" + std::to_string(n++),
                  100 + rep % 2);
        }
      }
    }
  }
}

TEST_P(SameAsReferenceTest, RegionsOfLargerFrames) {
  std::mt19937 rng(7);
  for (int i = 0; i < 10; ++i) {
    const Frames whole = RandomFrames(rng, {200, 150}, CV_8UC3);
    const cv::Rect roi(3 + i, 5, 151 - i, 120 + i);
    const Frames part{whole.noLaser(roi), whole.withLaser(roi)};
    Compare(part, "region " + std::to_string(i));
  }
}

TEST_P(SameAsReferenceTest, FramesOfDifferentKinds) {
  // A grey reference against a colour laser frame, and frames of different
  // sizes: each frame's own compared channel, over the common region.
  std::mt19937 rng(11);
  for (int i = 0; i < 6; ++i) {
    const Frames colour = RandomFrames(rng, {97, 61}, CV_8UC3);
    const Frames grey = RandomFrames(rng, {90 + i, 70}, CV_8UC1);
    const Frames mixed{i % 2 == 0 ? grey.noLaser : colour.noLaser,
                       i % 2 == 0 ? colour.withLaser : grey.withLaser};
    Compare(mixed, "mixed " + std::to_string(i));
  }
}

TEST_P(SameAsReferenceTest, StripesThatMoveLeaveNothingBehind) {
  const std::vector<std::vector<cv::Rect>> steps = {
      {{10, 0, 3, 120}, {100, 0, 4, 120}, {200, 30, 5, 60}},  // three runs of blocks
      {{100, 0, 4, 120}},                                      // the middle one stays
      {{0, 0, 250, 120}},                                      // one run over all
      {{60, 40, 2, 10}, {230, 0, 3, 120}},
      {},
      {{5, 0, 3, 120}, {245, 0, 3, 120}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    Frames f = MakeFrames({250, 120}, cv::Rect(), 0, CV_8UC3, 3);
    for (const cv::Rect& r : steps[i]) {
      cv::Mat red;
      cv::extractChannel(f.withLaser(r), red, 2);
      red += 150;
      cv::insertChannel(red, f.withLaser(r), 2);
    }
    Compare(f, "step " + std::to_string(i));
  }
}

TEST_P(SameAsReferenceTest, WholeBlocksOfStripeBesideDarkOnes) {
  // Differences just above 40 that end at a block edge: the columns next to
  // the dark side smooth to below the threshold.
  const cv::Rect lit[] = {{64, 0, 96, 120},  {0, 0, 96, 120},  {32, 20, 32, 60},
                          {0, 0, 160, 7},    {95, 0, 65, 120}, {0, 50, 160, 70},
                          {61, 0, 35, 120}};
  for (const int level : {41, 45, 60}) {
    for (const cv::Rect& r : lit) {
      Frames f = MakeFrames({160, 120}, cv::Rect(), 0, CV_8UC3, 5);
      SetRed(f, r, 100, 100 + level);
      Compare(f, LevelAt(level, r));
    }
  }
}

TEST_P(SameAsReferenceTest, HotSpotsOnABackgroundOfExactlyForty) {
  // Everywhere a difference of 40, which alone is not stripe; a hot pixel,
  // column or row lifts its neighbours up to 4 px away above the threshold.
  const cv::Size size(75, 41);
  const cv::Rect hot[] = {{37, 20, 1, 1}, {0, 0, 1, 1},   {74, 40, 1, 1}, {0, 10, 1, 21},
                          {73, 0, 1, 41}, {10, 0, 50, 1}, {5, 39, 60, 1}, {31, 5, 2, 30},
                          {32, 5, 1, 30}, {63, 12, 2, 2}, {64, 12, 1, 1}};
  for (const int level : {255, 120}) {
    for (const cv::Rect& r : hot) {
      Frames f = MakeFrames(size, cv::Rect(), 0, CV_8UC3, 9);
      SetRed(f, cv::Rect({0, 0}, size), 0, 40);
      SetRed(f, r, 0, level);
      Compare(f, LevelAt(level, r));
    }
  }
}

// The fast paths stand down to the plain pipeline when OpenCV's smoothing
// ever stops matching their model; on this build they must be in use.
TEST(StripeFinder, FastPathsAreInUse) {
  EXPECT_NE(StripeFinder().method(), Method::Reference);
  EXPECT_EQ(StripeFinder(Method::Portable).method(), Method::Portable);
  EXPECT_EQ(StripeFinder(Method::Reference).method(), Method::Reference);
}

TEST(PixelsAccess, RowsFollowTheStride) {
  cv::Mat big(10, 20, CV_8UC1, cv::Scalar(0));
  cv::Mat part = big(cv::Rect(5, 2, 6, 4));
  BwImage px(&part);
  px[1][2] = 9;
  EXPECT_EQ(big.at<uint8_t>(3, 7), 9);
  EXPECT_EQ(px.imgp, &part);
}

}  // namespace
