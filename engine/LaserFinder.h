#ifndef RANVELT_ENGINE_LASERFINDER_H
#define RANVELT_ENGINE_LASERFINDER_H

// The image work of one sweep step: the stripe mask from a laser-off and a
// laser-on frame, its centre, and the depth painting. Plain C++ over cv::Mat.

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "CalibrationTable.h"
#include "DistanceModels.h"

// Binary moments of a stripe mask (every non-zero pixel counts 1).
struct StripeMoments {
  double m00 = 0;  ///< pixel count
  double m10 = 0;  ///< sum of columns, px
  double m01 = 0;  ///< sum of rows, px
};

// What one step of the sweeping finder reports.
struct LaserStep {
  double xPos = 0;        ///< centre column, px (NaN when the mask is empty)
  double yPos = 0;        ///< centre row, px (NaN when the mask is empty)
  int totalNum = 0;       ///< stripe pixel count
  bool sendSample = false;  ///< calibrating and xPos > 0
  int sampleColumn = 0;   ///< xPos truncated toward zero, px (0 when NaN)
  double distance = -1;   ///< distance of the truncated centre, cm, or -1
  std::string text;       ///< "\nCenter: (x, y) Laser: p -- Distance = dcm"
};

// One row of a step's stripe mask that holds stripe pixels.
struct StripeRow {
  int y;                ///< the row, px
  const uint8_t* mask;  ///< its `width` mask pixels
  int lo, hi;           ///< the mask is 0 outside columns [lo, hi)
  int width;            ///< px
  int64_t count;        ///< stripe pixels in the row; -1 when not counted
  int64_t sumX;         ///< the sum of their columns, px
  // The compared channel's difference (laser less reference), unsmoothed,
  // over columns [diffLo, diffHi): diff[0] is column diffLo. It covers
  // [lo - kStripeDiffMargin, hi + kStripeDiffMargin) within the image.
  const uint8_t* diff;
  int diffLo, diffHi;
};
// Columns of the difference kept beyond a row's [lo, hi) on each side.
constexpr int kStripeDiffMargin = 2;

// What one step's image work measured: the stripe mask, its moments, and the
// rows that hold stripe pixels, top to bottom. Valid until the finder's next
// call.
struct StripeMeasurement {
  cv::Size size;                 ///< the frames' even-sized working region, px
  StripeMoments moments;
  const cv::Mat* mask = nullptr; ///< the stripe mask (255 or 0) of `size`
  std::vector<StripeRow> rows;
};

// Paints a step's stripe pixels into the grey depth image: each with the
// grey of its column's distance by a DepthLookup, asked once per column and
// step. A stripe pixel whose column has no distance keeps its value, unless
// `paintUnknown` (calibrating, where the table is empty: those are 255).
// Reusable from step to step; not shared between threads.
class DepthPainter {
 public:
  // `scanOutput` is one channel of the step's size; when it is not, it is
  // made so (and cleared to 0) first.
  void Paint(const StripeMeasurement& step, cv::Mat& scanOutput, const DepthLookup& lookup,
             bool paintUnknown);

 private:
  // Works out the grey and the painting of the columns of `block` for this
  // step (once per step).
  void PrepareBlock(int block, int width, const DepthLookup& lookup, bool paintUnknown);

  // Per column, this step's grey of its distance, and 0xFF when the column
  // is painted (else 0); known for the blocks marked.
  std::vector<uint8_t> lut_;
  std::vector<uint8_t> paint_;
  std::vector<uint8_t> lutReady_;  // per block: the columns above known this step
};

// Reusable working images, so that a step allocates nothing once warm.
// One per worker; not shared between threads.
class StripeFinder {
 public:
  enum class Method {
    Fastest,    ///< the fastest path this CPU runs (AVX2 when present)
    Portable,   ///< the same streaming algorithm in plain C++
    Reference,  ///< channel copies, subtract, GaussianBlur, threshold, cv::moments
  };

  explicit StripeFinder(Method method = Method::Fastest);
  // One finder's mask is its own: copies would share it.
  StripeFinder(const StripeFinder&) = delete;
  StripeFinder& operator=(const StripeFinder&) = delete;
  StripeFinder(StripeFinder&&) = default;
  StripeFinder& operator=(StripeFinder&&) = default;

  // The stripe mask (255 where the red difference, smoothed by a 9 x 9
  // Gaussian with replicated borders, exceeds 40, else 0) of the frames'
  // even-sized top-left region, and its moments. Frames of three or more
  // channels compare channel 2 (red; BGR or BGRA); one- and two-channel
  // frames compare channel 0 (grey, or the luma of packed YUYV). Frames of
  // different sizes use their common region; frames that are not 8-bit give
  // an empty mask. Every method gives the same mask and moments, bit for bit.
  // The returned mask stays valid until the next call.
  const cv::Mat& FindStripe(const cv::Mat& noLaser, const cv::Mat& withLaser,
                            StripeMoments& moments);

  // One sweep step's measurement: FindStripe, with the rows that hold stripe
  // pixels and their difference (StripeMeasurement). Valid until the next
  // call.
  const StripeMeasurement& Measure(const cv::Mat& noLaser, const cv::Mat& withLaser);

  // Measure, then DepthPainter::Paint and DescribeStep with `lookup`: one
  // sweep step's grey image work in one call (the finder keeps a painter for
  // it).
  LaserStep FindAndPaint(const cv::Mat& noLaser, const cv::Mat& withLaser, cv::Mat& scanOutput,
                         int laserPos, const DepthLookup& lookup, bool calibrate);
  // The same with the table's own lookup at `laserPos` (TableDepthLookup).
  LaserStep FindAndPaint(const cv::Mat& noLaser, const cv::Mat& withLaser, cv::Mat& scanOutput,
                         int laserPos, const CalMap& table, bool calibrate);

  // The method actually used (Fastest falls back to Portable without AVX2).
  Method method() const { return method_; }

  // The mask of the last call (FindStripe, Measure or FindAndPaint).
  const cv::Mat& Mask() const { return mask_; }
  // The measurement of the last Measure or FindAndPaint.
  const StripeMeasurement& Measurement() const { return measured_; }

 private:
  // Finds the stripe; with `rows`, also the rows that hold stripe pixels and
  // their difference.
  const cv::Mat& Run(const cv::Mat& noLaser, const cv::Mat& withLaser, StripeMoments& moments,
                     StripeMeasurement* rows);
  void RunReference(const cv::Mat& noLaser, const cv::Mat& withLaser, cv::Size sz,
                    StripeMoments& moments, StripeMeasurement* rows);
  void RunStreaming(const cv::Mat& noLaser, const cv::Mat& withLaser, cv::Size sz,
                    StripeMoments& moments, StripeMeasurement* rows);
  void Resize(cv::Size sz);

  Method method_;
  cv::Mat mask_;
  StripeMeasurement measured_;
  std::vector<uint8_t> rowDiffs_;      // the measured rows' differences, one after another
  std::vector<size_t> rowDiffAt_;      // where each measured row's starts in rowDiffs_
  cv::Mat referenceDiff_;              // the reference pipeline's difference
  DepthPainter painter_;              // FindAndPaint's
  // Streaming state, kept between calls so that a warm step allocates nothing.
  cv::Size size_;
  size_t ringStride_ = 0;
  std::vector<uint8_t> ring_;          // the last 16 rows of the red difference
  size_t hotWords_ = 0;                // 64-bit words per row of hot-block bits
  std::vector<uint64_t> hot_;          // per row: blocks holding a difference > 40
  std::vector<uint64_t> full_;         // per row: blocks holding only differences > 40
  std::vector<uint64_t> sure_;         // one row's blocks that are stripe throughout
  std::vector<int> hotLo_, hotHi_;     // per row: first and last column above 40
  std::vector<uint64_t> candidates_;   // one row's blocks that may hold stripe
  std::vector<uint16_t> vHigh_, vLow_; // vertical pass of one row, split in bytes
  std::vector<int> writtenLo_, writtenHi_;  // per row: mask columns last written
};

// A step's report from its measurement: the stripe's centre, its
// distance by `lookup` at the truncated centre column, the calibration
// sample (calibrating and a centre right of column 0), and the text line.
LaserStep DescribeStep(const StripeMoments& moments, int laserPos, const DepthLookup& lookup,
                       bool calibrate);

#endif
