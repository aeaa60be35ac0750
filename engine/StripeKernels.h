#ifndef RANVELT_ENGINE_STRIPEKERNELS_H
#define RANVELT_ENGINE_STRIPEKERNELS_H

// The arithmetic under the streaming stripe finder (LaserFinder.cpp): the
// fixed-point model of OpenCV's 9 x 9 Gaussian blur and threshold, and the
// row kernels that compute it, in plain C++ and with AVX2 (chosen at run
// time). Internal to the engine.
//
// OpenCV smooths 8-bit images in exact fixed point: with the 9-tap kernel k
// (in 1/256ths, summing to 256) each output is
// (sum over the 9 x 9 window of kx * ky * d + 2^15) >> 16. It exceeds 40
// exactly when that sum reaches 40.5 * 2^16. The kernels smooth vertically
// first (exact in 16 bits), then horizontally on the vertical sum split into
// its high and low bytes, which keeps every product in 16 bits.

#include <algorithm>
#include <cstdint>
#include <limits>

namespace stripe_kernels {

constexpr int kKernel[9] = {4, 13, 30, 51, 60, 51, 30, 13, 4};
constexpr int kRadius = 4;
constexpr int kThreshold = 40;
constexpr uint32_t kStripeSum = 41u * 65536u - 32768u;  // 40.5 * 2^16
constexpr uint16_t kStripeHigh = kStripeSum / 256;      // 10368, see HorizontalRow
constexpr int kBlock = 32;                              // columns marked together

// Channel compared for a frame with `cn` channels.
inline int CompareChannel(int cn) { return cn >= 3 ? 2 : 0; }

inline void SetBit(uint64_t* words, int bit) { words[bit >> 6] |= uint64_t{1} << (bit & 63); }

// What the difference pass learns of one row: the blocks holding some
// difference above 40 ("hot"), the whole blocks holding nothing but such
// differences ("full"), and the first and last column above 40 (none:
// lo > hi).
struct RowMarks {
  uint64_t* hot;
  uint64_t* full;
  int lo = std::numeric_limits<int>::max();
  int hi = -1;
  void Mark(int block, int first, int last, bool whole) {
    SetBit(hot, block);
    if (whole) SetBit(full, block);
    lo = std::min(lo, first);
    hi = std::max(hi, last);
  }
};

struct RowSums {
  uint64_t count = 0;  // stripe pixels
  uint64_t sumX = 0;   // their columns, px
};

// One row's work, in one of two implementations with the same results.
struct Kernels {
  // d[x] = max(with - no, 0) of the compared channels of one row of the
  // two frames (`cnNo`, `cnWith` channels), and the row's marks.
  void (*diffRow)(const uint8_t* no, int cnNo, const uint8_t* with, int cnWith, int width,
                  uint8_t* d, RowMarks& marks);
  // The vertical weighted sum of 9 difference rows over [x0, x1), split
  // into high and low bytes. May write up to 15 columns past x1.
  void (*verticalRow)(const uint8_t* const rows[9], int x0, int x1, uint16_t* vh, uint16_t* vl);
  // The horizontal pass over [x0, x1) (4 columns each side must be valid):
  // the mask (255 or 0) and the moments' sums.
  void (*horizontalRow)(const uint16_t* vh, const uint16_t* vl, int x0, int x1, uint8_t* mask,
                        RowSums& sums);
  // Copies `lut` into `out` over [x0, x1) where `mask` (255 or 0) is set and
  // `paint` is 0xFF (else 0).
  void (*paintRow)(uint8_t* out, const uint8_t* mask, const uint8_t* lut, const uint8_t* paint,
                   int x0, int x1);
};

// Plain C++, on any CPU.
extern const Kernels kPortable;
// AVX2, when this build has it and the CPU runs it; null otherwise.
const Kernels* Avx2Kernels();

// Whether the fixed-point model above gives what cv::GaussianBlur gives, on
// a small image with every difference level near the threshold and hard
// edges (checked once; the finder uses the plain pipeline if it does not).
bool BlurModelHolds();

}  // namespace stripe_kernels

#endif
