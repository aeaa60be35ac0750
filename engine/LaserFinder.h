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

// Sees the rows of a stripe mask as the finder completes them, while they
// are still in the CPU's caches.
struct StripeRow {
  int y;                ///< the row, px
  const uint8_t* mask;  ///< its `width` mask pixels
  const uint8_t* diff;  ///< the compared channel's difference (laser less reference), unsmoothed
  int lo, hi;           ///< the mask is 0 outside columns [lo, hi)
  int width;            ///< px
  int64_t count;        ///< stripe pixels in the row; -1 when not counted
  int64_t sumX;         ///< the sum of their columns, px
  bool paintsDepth;     ///< the step paints a depth image (FindAndPaint), too
};
class StripeRowSink {
 public:
  virtual ~StripeRowSink() = default;
  // A row of the mask is final. A row not shown is all 0.
  virtual void MaskRow(const StripeRow& row) = 0;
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

  // One sweep step's image work: finds the stripe between the frames, paints
  // every stripe pixel of `scanOutput` with the grey of its column's
  // distance, and reports the step (its centre's distance, the text line).
  // A stripe pixel whose column has no distance keeps its value in
  // `scanOutput`; calibrating (`calibrate`), where the table is empty, every
  // stripe pixel is painted, so those are 255. Each column's distance and
  // grey level come from `lookup`, asked once per column and step.
  // `scanOutput` is one channel of the frames' even-rounded size; when it is
  // not, it is made so (and cleared to 0) first.
  LaserStep FindAndPaint(const cv::Mat& noLaser, const cv::Mat& withLaser, cv::Mat& scanOutput,
                         int laserPos, const DepthLookup& lookup, bool calibrate);
  // The same with the table's own lookup at `laserPos` (TableDepthLookup).
  LaserStep FindAndPaint(const cv::Mat& noLaser, const cv::Mat& withLaser, cv::Mat& scanOutput,
                         int laserPos, const CalMap& table, bool calibrate);

  // The method actually used (Fastest falls back to Portable without AVX2).
  Method method() const { return method_; }

  // The mask of the last call (FindStripe or FindAndPaint).
  const cv::Mat& Mask() const { return mask_; }
  // Shows `sink` each row of the mask as it is completed (null: none).
  void SetRowSink(StripeRowSink* sink) { sink_ = sink; }

 private:
  // Finds the stripe and, when `scanOutput` is given, paints its pixels with
  // the grey of their column's distance by `lookup`; a pixel whose column
  // has no distance is painted (255) only with `paintUnknown`.
  const cv::Mat& Run(const cv::Mat& noLaser, const cv::Mat& withLaser, StripeMoments& moments,
                     const DepthLookup* lookup, cv::Mat* scanOutput, bool paintUnknown);
  void RunReference(const cv::Mat& noLaser, const cv::Mat& withLaser, cv::Size sz,
                    StripeMoments& moments, const DepthLookup* lookup, cv::Mat* scanOutput,
                    bool paintUnknown);
  void RunStreaming(const cv::Mat& noLaser, const cv::Mat& withLaser, cv::Size sz,
                    StripeMoments& moments, const DepthLookup* lookup, cv::Mat* scanOutput,
                    bool paintUnknown);
  // Works out the grey and the painting of the columns of `block`
  // for this step (once per step).
  void PrepareBlock(int block, int width, const DepthLookup& lookup, bool paintUnknown);
  // A new step's columns, none worked out yet.
  void BeginColumns(int width);
  void Resize(cv::Size sz);

  Method method_;
  StripeRowSink* sink_ = nullptr;
  cv::Mat mask_;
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
  // Per column, this step's grey of its distance, and 0xFF when the column
  // is painted (else 0); known for the blocks marked.
  std::vector<uint8_t> lut_;
  std::vector<uint8_t> paint_;
  std::vector<uint8_t> lutReady_;      // per block: the columns above known this step
};

#endif
