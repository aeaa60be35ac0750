#include "LaserFinder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "StripeKernels.h"

// How the stripe mask is found fast, with the same result as the plain
// OpenCV pipeline (channel copies, cv::subtract, an in-place 9 x 9
// GaussianBlur with BORDER_REPLICATE, cv::threshold, cv::moments):
//
// - OpenCV smooths 8-bit images in exact fixed point, which the row kernels
//   reproduce (StripeKernels.h: plain C++ and AVX2). The constructor checks
//   that model against cv::GaussianBlur once and falls back to the pipeline
//   if they ever disagree.
// - Because the weights sum to one, a smoothed pixel can exceed 40 only where
//   some difference within 4 px of it does. The difference of each row is
//   computed in one pass over both frames (red extracted and subtracted
//   together), and blocks of 32 columns that hold a difference above 40 are
//   marked. Only blocks within one block of a marked one, in rows within 4 of
//   it, are smoothed; everything else is known to be 0. Likewise a block is
//   known to be all stripe when every difference within 4 px of it is above
//   40 (whole blocks above 40 around it in all 9 rows).
// - Rows stream through a ring of 16 difference rows, so nothing but the
//   frames and the mask touches memory.
// - The moments are integer sums taken while thresholding (cv::moments gives
//   exactly these integers for a binary mask), and the painting is done on
//   the same pass with a per-column grey computed once per step.
// - The mask is kept between calls; only the columns written last time are
//   cleared.

namespace {

using namespace stripe_kernels;

constexpr int kRing = 16;  // difference rows kept: 9 in use, a power of two
static_assert((kRing & (kRing - 1)) == 0 && kRing >= 2 * kRadius + 1);
constexpr int kPad = 32;   // columns of the vertical sums before column 0

cv::Size WorkingSize(const cv::Mat& a, const cv::Mat& b) {
  const int w = std::min(a.cols, b.cols) & ~1;
  const int h = std::min(a.rows, b.rows) & ~1;
  return cv::Size(std::max(w, 0), std::max(h, 0));
}

// Index of the first set (or, with `set` false, clear) bit at or after `from`.
inline __attribute__((always_inline)) int NextBit(const uint64_t* words, int from, int nBits,
                                                  bool set) {
  while (from < nBits) {
    uint64_t word = words[from >> 6];
    if (!set) word = ~word;
    word &= ~uint64_t{0} << (from & 63);
    if (word != 0) return std::min(nBits, (from & ~63) + __builtin_ctzll(word));
    from = (from & ~63) + 64;
  }
  return nBits;
}

// Whether a stripe pixel whose column has distance `dist` is painted: one
// without a distance keeps what the depth image holds, unless calibrating
// (the table is empty then, and the stripe shows where it was found).
bool Painted(double dist, bool paintUnknown) { return paintUnknown || dist != -1.0; }

// A division the compiler cannot fold, so that 0 / 0 gives the same
// not-a-number (and sign) as at run time everywhere.
double Centre(double sum, int count) {
  volatile double numerator = sum;
  volatile double denominator = count;
  return numerator / denominator;
}

}  // namespace

StripeFinder::StripeFinder(Method method) : method_(method) {
  static const bool modelHolds = BlurModelHolds();
  static const bool avx2 = Avx2Kernels() != nullptr;
  if (!modelHolds) {
    method_ = Method::Reference;
  } else if (method_ == Method::Fastest && !avx2) {
    method_ = Method::Portable;
  }
}

const cv::Mat& StripeFinder::FindStripe(const cv::Mat& noLaser, const cv::Mat& withLaser,
                                        StripeMoments& moments) {
  return Run(noLaser, withLaser, moments, nullptr);
}

const StripeMeasurement& StripeFinder::Measure(const cv::Mat& noLaser, const cv::Mat& withLaser) {
  measured_.rows.clear();
  rowDiffs_.clear();
  rowDiffAt_.clear();
  Run(noLaser, withLaser, measured_.moments, &measured_);
  measured_.size = mask_.size();
  measured_.mask = &mask_;
  // The rows' differences are in place now that they no longer grow.
  for (size_t i = 0; i < rowDiffAt_.size(); ++i) {
    measured_.rows[i].diff = rowDiffs_.data() + rowDiffAt_[i];
  }
  return measured_;
}

const cv::Mat& StripeFinder::Run(const cv::Mat& noLaser, const cv::Mat& withLaser,
                                 StripeMoments& moments, StripeMeasurement* rows) {
  moments = StripeMoments();
  const cv::Size sz = WorkingSize(noLaser, withLaser);
  if (noLaser.depth() != CV_8U || withLaser.depth() != CV_8U || sz.area() == 0) {
    if (method_ == Method::Reference) {
      mask_ = cv::Mat::zeros(sz, CV_8UC1);
    } else {
      Resize(sz);
      mask_.setTo(0);
      std::fill(writtenLo_.begin(), writtenLo_.end(), 0);
      std::fill(writtenHi_.begin(), writtenHi_.end(), 0);
    }
    return mask_;
  }
  if (method_ == Method::Reference) {
    RunReference(noLaser, withLaser, sz, moments, rows);
  } else {
    RunStreaming(noLaser, withLaser, sz, moments, rows);
  }
  return mask_;
}

void DepthPainter::PrepareBlock(int block, int width, const DepthLookup& lookup,
                                bool paintUnknown) {
  lutReady_[static_cast<size_t>(block)] = 1;
  for (int x = block * kBlock; x < std::min((block + 1) * kBlock, width); ++x) {
    const double dist = lookup.Distance(x);
    lut_[static_cast<size_t>(x)] = static_cast<uint8_t>(lookup.Grey(dist));
    paint_[static_cast<size_t>(x)] = Painted(dist, paintUnknown) ? 0xFF : 0;
  }
}

void DepthPainter::Paint(const StripeMeasurement& step, cv::Mat& scanOutput,
                         const DepthLookup& lookup, bool paintUnknown) {
  const cv::Size sz = step.size;
  if (scanOutput.type() != CV_8UC1 || scanOutput.size() != sz) {
    scanOutput.create(sz, CV_8UC1);
    scanOutput.setTo(0);
  }
  const int width = sz.width;
  const auto columns = static_cast<size_t>(width) + kBlock;
  if (lut_.size() != columns) {
    lut_.assign(columns, 0);
    paint_.assign(columns, 0);
  }
  lutReady_.assign((static_cast<size_t>(width) + kBlock - 1) / kBlock, 0);
  static const Kernels& k = Avx2Kernels() != nullptr ? *Avx2Kernels() : kPortable;
  for (const StripeRow& row : step.rows) {
    if (row.y < 0 || row.y >= sz.height || row.width != width) continue;
    const int lo = std::max(row.lo, 0);
    const int hi = std::min(row.hi, width);
    if (lo >= hi) continue;
    // Only the blocks the stripe reaches ask for their columns' distances.
    for (int b = lo / kBlock; b * kBlock < hi; ++b) {
      if (lutReady_[static_cast<size_t>(b)]) continue;
      const int x0 = std::max(lo, b * kBlock);
      const int x1 = std::min(hi, (b + 1) * kBlock);
      if (std::any_of(row.mask + x0, row.mask + x1, [](uint8_t m) { return m != 0; })) {
        PrepareBlock(b, width, lookup, paintUnknown);
      }
    }
    k.paintRow(scanOutput.ptr<uint8_t>(row.y), row.mask, lut_.data(), paint_.data(), lo, hi);
  }
}

// The plain pipeline, with every working image made for the call.
void StripeFinder::RunReference(const cv::Mat& noLaser, const cv::Mat& withLaser, cv::Size sz,
                                StripeMoments& moments, StripeMeasurement* rows) {
  const cv::Rect region(0, 0, sz.width, sz.height);
  cv::Mat bwNoLaser;
  cv::Mat bwWithLaser;
  cv::extractChannel(noLaser(region), bwNoLaser, CompareChannel(noLaser.channels()));
  cv::extractChannel(withLaser(region), bwWithLaser, CompareChannel(withLaser.channels()));
  cv::Mat subImage;
  cv::subtract(bwWithLaser, bwNoLaser, subImage);
  if (rows != nullptr) referenceDiff_ = subImage.clone();
  cv::GaussianBlur(subImage, subImage, cv::Size(9, 9), 0, 0, cv::BORDER_REPLICATE);
  cv::threshold(subImage, subImage, kThreshold, 255, cv::THRESH_BINARY);
  const cv::Moments m = cv::moments(subImage, true);
  moments.m00 = m.m00;
  moments.m10 = m.m10;
  moments.m01 = m.m01;
  mask_ = subImage;
  if (rows == nullptr) return;
  // Every row that holds stripe, whole and not counted.
  for (int y = 0; y < mask_.rows; ++y) {
    const uint8_t* maskRow = mask_.ptr<uint8_t>(y);
    if (std::none_of(maskRow, maskRow + mask_.cols, [](uint8_t v) { return v != 0; })) continue;
    rows->rows.push_back({y, maskRow, 0, mask_.cols, mask_.cols, -1, 0,
                          referenceDiff_.ptr<uint8_t>(y), 0, mask_.cols});
  }
}

void StripeFinder::Resize(cv::Size sz) {
  if (sz == size_ && mask_.size() == sz) return;
  size_ = sz;
  const auto width = static_cast<size_t>(sz.width);
  const auto height = static_cast<size_t>(sz.height);
  const size_t blocks = (width + kBlock - 1) / kBlock;
  mask_ = cv::Mat::zeros(sz, CV_8UC1);
  ringStride_ = (width + 2 * kBlock + 63) & ~size_t{63};
  ring_.assign(kRing * ringStride_, 0);
  hotWords_ = std::max<size_t>(1, (blocks + 63) / 64);
  hot_.assign(height * hotWords_, 0);
  full_.assign(height * hotWords_, 0);
  sure_.assign(hotWords_ + 1, 0);
  candidates_.assign(hotWords_, 0);
  vHigh_.assign(width + 2 * kPad + 2 * kBlock, 0);
  vLow_.assign(width + 2 * kPad + 2 * kBlock, 0);
  hotLo_.assign(height, 0);
  hotHi_.assign(height, -1);
  writtenLo_.assign(height, 0);
  writtenHi_.assign(height, 0);
}

void StripeFinder::RunStreaming(const cv::Mat& noLaser, const cv::Mat& withLaser, cv::Size sz,
                                StripeMoments& moments, StripeMeasurement* rows) {
  const Kernels& k = method_ == Method::Fastest ? *Avx2Kernels() : kPortable;
  Resize(sz);
  const int width = sz.width;
  const int height = sz.height;
  const int blocks = (width + kBlock - 1) / kBlock;
  const size_t words = hotWords_;
  const int cnNo = noLaser.channels();
  const int cnWith = withLaser.channels();
  uint16_t* vh = vHigh_.data() + kPad;
  uint16_t* vl = vLow_.data() + kPad;
  uint64_t count = 0;
  uint64_t sumX = 0;
  uint64_t sumY = 0;

  for (int r = 0; r < height + kRadius; ++r) {
    if (r < height) {
      RowMarks marks;
      marks.hot = &hot_[static_cast<size_t>(r) * words];
      marks.full = &full_[static_cast<size_t>(r) * words];
      std::fill(marks.hot, marks.hot + words, 0);
      std::fill(marks.full, marks.full + words, 0);
      k.diffRow(noLaser.ptr<uint8_t>(r), cnNo, withLaser.ptr<uint8_t>(r), cnWith, width,
                &ring_[(static_cast<size_t>(r) & (kRing - 1)) * ringStride_], marks);
      hotLo_[r] = marks.lo;
      hotHi_[r] = marks.hi;
    }
    const int y = r - kRadius;
    if (y < 0) continue;

    // What the last call wrote in this row and this one does not rewrite is
    // cleared, gap by gap.
    uint8_t* maskRow = mask_.ptr<uint8_t>(y);
    const int prevLo = writtenLo_[y];
    const int prevHi = writtenHi_[y];
    writtenLo_[y] = writtenHi_[y] = 0;
    int cleared = 0;
    auto clearTo = [&](int end) {
      const int a = std::max(cleared, prevLo);
      const int b = std::min(end, prevHi);
      if (a < b) std::memset(maskRow + a, 0, static_cast<size_t>(b - a));
      cleared = end;
    };

    // Blocks with a hot block within one block across and 4 rows up or down,
    // and within 4 columns of the hot columns of those rows.
    uint64_t any = 0;
    const int yLo = std::max(0, y - kRadius);
    const int yHi = std::min(height - 1, y + kRadius);
    int spanLo = std::numeric_limits<int>::max();
    int spanHi = -1;
    for (int yy = yLo; yy <= yHi; ++yy) {
      spanLo = std::min(spanLo, hotLo_[yy]);
      spanHi = std::max(spanHi, hotHi_[yy]);
    }
    if (spanHi < 0) {
      clearTo(width);
      continue;
    }
    spanLo = std::max(spanLo - kRadius, 0);
    spanHi = std::min(spanHi + kRadius + 1, width);
    for (size_t i = 0; i < words; ++i) {
      uint64_t c = 0;
      for (int yy = yLo; yy <= yHi; ++yy) c |= hot_[static_cast<size_t>(yy) * words + i];
      candidates_[i] = c;
      any |= c;
    }
    if (any == 0) {
      clearTo(width);
      continue;
    }
    uint64_t carry = 0;
    for (size_t i = 0; i < words; ++i) {
      const uint64_t c = candidates_[i];
      const uint64_t next = i + 1 < words ? candidates_[i + 1] : 0;
      candidates_[i] = c | (c << 1) | carry | (c >> 1) | (next << 63);
      carry = c >> 63;
    }
    // Blocks full in all those rows, with full blocks (or the image edge) on
    // both sides: every difference within 4 px of them is above 40, so their
    // smoothed values (weighted means) are too, and they are stripe
    // throughout.
    for (size_t i = 0; i < words; ++i) {
      uint64_t f = ~uint64_t{0};
      for (int yy = yLo; yy <= yHi; ++yy) f &= full_[static_cast<size_t>(yy) * words + i];
      sure_[i] = f;
    }
    if (width % kBlock == 0) SetBit(sure_.data(), blocks);  // past the right edge
    uint64_t left = 1;                                      // past the left edge
    for (size_t i = 0; i < words; ++i) {
      const uint64_t f = sure_[i];
      const uint64_t next = sure_[i + 1];
      sure_[i] = f & ((f << 1) | left) & ((f >> 1) | (next << 63));
      left = f >> 63;
    }

    const uint8_t* rowsOf[9];
    for (int j = 0; j < 9; ++j) {
      const int yy = std::clamp(y + j - kRadius, 0, height - 1);
      rowsOf[j] = &ring_[(static_cast<size_t>(yy) & (kRing - 1)) * ringStride_];
    }
    RowSums sums;
    int b1 = 0;
    for (int b0 = NextBit(candidates_.data(), 0, blocks, true); b0 < blocks;
         b0 = NextBit(candidates_.data(), b1, blocks, true)) {
      b1 = NextBit(candidates_.data(), b0, blocks, false);
      // Stretches of blocks that are stripe throughout, and stretches to smooth.
      for (int s0 = b0; s0 < b1;) {
        const bool sure = (sure_[static_cast<size_t>(s0 >> 6)] >> (s0 & 63) & 1) != 0;
        const int s1 = NextBit(sure_.data(), s0, b1, !sure);
        const int x0 = std::max(s0 * kBlock, spanLo);
        const int x1 = std::min(s1 * kBlock, spanHi);
        s0 = s1;
        if (x0 >= x1) continue;
        clearTo(x0);
        if (sure) {
          const auto n = static_cast<size_t>(x1 - x0);
          std::memset(maskRow + x0, 255, n);
          sums.count += n;
          sums.sumX += static_cast<uint64_t>(x0 + x1 - 1) * n / 2;
        } else {
          const int vx0 = std::max(x0 - kRadius, 0);
          const int vx1 = std::min(x1 + kRadius, width);
          k.verticalRow(rowsOf, vx0, vx1, vh, vl);
          if (vx0 == 0) {
            std::fill(vh - kRadius, vh, vh[0]);
            std::fill(vl - kRadius, vl, vl[0]);
          }
          if (vx1 == width) {
            std::fill(vh + width, vh + width + kRadius, vh[width - 1]);
            std::fill(vl + width, vl + width + kRadius, vl[width - 1]);
          }
          k.horizontalRow(vh, vl, x0, x1, maskRow, sums);
        }
        cleared = x1;
        if (writtenHi_[y] == 0) writtenLo_[y] = x0;
        writtenHi_[y] = x1;
      }
    }
    clearTo(width);
    if (rows != nullptr && sums.count > 0) {
      // The row's difference leaves the ring soon: the span the row's
      // stripe and its margin cover is kept.
      const int lo = writtenLo_[y];
      const int hi = writtenHi_[y];
      const int dLo = std::max(lo - kStripeDiffMargin, 0);
      const int dHi = std::min(hi + kStripeDiffMargin, width);
      const uint8_t* diff = rowsOf[4];
      rowDiffAt_.push_back(rowDiffs_.size());
      rowDiffs_.insert(rowDiffs_.end(), diff + dLo, diff + dHi);
      rows->rows.push_back({y, maskRow, lo, hi, width, static_cast<int64_t>(sums.count),
                            static_cast<int64_t>(sums.sumX), nullptr, dLo, dHi});
    }
    count += sums.count;
    sumX += sums.sumX;
    sumY += sums.count * static_cast<uint64_t>(y);
  }
  moments.m00 = static_cast<double>(count);
  moments.m10 = static_cast<double>(sumX);
  moments.m01 = static_cast<double>(sumY);
}

LaserStep DescribeStep(const StripeMoments& moments, int laserPos, const DepthLookup& lookup,
                       bool calibrate) {
  LaserStep step;
  step.totalNum = static_cast<int>(moments.m00);
  step.xPos = Centre(moments.m10, step.totalNum);
  step.yPos = Centre(moments.m01, step.totalNum);
  step.sendSample = calibrate && step.xPos > 0;
  // A centre that is not a number truncates to no column with a left
  // neighbour, hence to no distance.
  const bool found = !std::isnan(step.xPos);
  step.sampleColumn = found ? static_cast<int>(step.xPos) : 0;
  step.distance = found ? lookup.Distance(step.sampleColumn) : -1.0;
  char text[160];
  std::snprintf(text, sizeof text, "\nCenter: (%g, %g) Laser: %d -- Distance = %gcm", step.xPos,
                step.yPos, laserPos, step.distance);
  step.text = text;
  return step;
}

LaserStep StripeFinder::FindAndPaint(const cv::Mat& noLaser, const cv::Mat& withLaser,
                                     cv::Mat& scanOutput, int laserPos, const DepthLookup& lookup,
                                     bool calibrate) {
  const StripeMeasurement& step = Measure(noLaser, withLaser);
  painter_.Paint(step, scanOutput, lookup, calibrate);
  return DescribeStep(step.moments, laserPos, lookup, calibrate);
}

LaserStep StripeFinder::FindAndPaint(const cv::Mat& noLaser, const cv::Mat& withLaser,
                                     cv::Mat& scanOutput, int laserPos, const CalMap& table,
                                     bool calibrate) {
  return FindAndPaint(noLaser, withLaser, scanOutput, laserPos, TableDepthLookup(table, laserPos),
                      calibrate);
}
