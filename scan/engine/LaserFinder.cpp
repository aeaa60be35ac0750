#include "LaserFinder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "IndividualPixels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define RANVELT_AVX2_PATH 1
#endif

// How the stripe mask is found fast, with the same result as the plain
// OpenCV pipeline (channel copies, cv::subtract, an in-place 9 x 9
// GaussianBlur with BORDER_REPLICATE, cv::threshold, cv::moments):
//
// - OpenCV smooths 8-bit images in exact fixed point: with the 9-tap kernel
//   k (in 1/256ths, summing to 256) each output is
//   (sum over the 9 x 9 window of kx * ky * d + 2^15) >> 16. It exceeds 40
//   exactly when that sum reaches 40.5 * 2^16. The constructor checks this
//   model against cv::GaussianBlur once and falls back to the pipeline if
//   they ever disagree.
// - Because the weights sum to one, a smoothed pixel can exceed 40 only where
//   some difference within 4 px of it does. The difference of each row is
//   computed in one pass over both frames (red extracted and subtracted
//   together), and blocks of 32 columns that hold a difference above 40 are
//   marked. Only blocks within one block of a marked one, in rows within 4 of
//   it, are smoothed; everything else is known to be 0. Likewise a block is
//   known to be all stripe when every difference within 4 px of it is above
//   40 (whole blocks above 40 around it in all 9 rows).
// - Rows stream through a ring of 16 difference rows, so nothing but the
//   frames and the mask touches memory. The smoothing is vertical first
//   (exact in 16 bits), then horizontal on the vertical sum split into its
//   high and low bytes, which keeps every product in 16 bits.
// - The moments are integer sums taken while thresholding (cv::moments gives
//   exactly these integers for a binary mask), and the painting is done on
//   the same pass with a per-column grey computed once per step.
// - The mask is kept between calls; only the columns written last time are
//   cleared.

namespace {

constexpr int kKernel[9] = {4, 13, 30, 51, 60, 51, 30, 13, 4};
constexpr int kRadius = 4;
constexpr int kThreshold = 40;
constexpr uint32_t kStripeSum = 41u * 65536u - 32768u;  // 40.5 * 2^16
constexpr uint16_t kStripeHigh = kStripeSum / 256;      // 10368, see HorizontalRow
constexpr int kBlock = 32;
constexpr int kRing = 16;  // difference rows kept: 9 in use, a power of two
static_assert((kRing & (kRing - 1)) == 0 && kRing >= 2 * kRadius + 1);
constexpr int kPad = 32;

// Channel compared for a frame with `cn` channels.
int CompareChannel(int cn) { return cn >= 3 ? 2 : 0; }

cv::Size WorkingSize(const cv::Mat& a, const cv::Mat& b) {
  const int w = std::min(a.cols, b.cols) & ~1;
  const int h = std::min(a.rows, b.rows) & ~1;
  return cv::Size(std::max(w, 0), std::max(h, 0));
}

void SetBit(uint64_t* words, int bit) { words[bit >> 6] |= uint64_t{1} << (bit & 63); }

// Sum of the indices of the set bits of a byte.
struct BitIndexSums {
  uint8_t sum[256];
  constexpr BitIndexSums() : sum() {
    for (int v = 0; v < 256; ++v) {
      int s = 0;
      for (int b = 0; b < 8; ++b) s += (v >> b & 1) * b;
      sum[v] = static_cast<uint8_t>(s);
    }
  }
};
constexpr BitIndexSums kBitIndexSums;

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

// ---- Portable kernels -------------------------------------------------------

// d[x] = max(with - no, 0) of the compared channels for x from `start` (a
// block start) to `width`, and the row's marks. `CnNo` and `CnWith` fix the
// channel counts at compile time (0: as given).
template <int CnNo, int CnWith>
void DiffBlocks(const uint8_t* no, int cnNo, const uint8_t* with, int cnWith, int start,
                int width, uint8_t* d, RowMarks& marks) {
  const int strideNo = CnNo > 0 ? CnNo : cnNo;
  const int strideWith = CnWith > 0 ? CnWith : cnWith;
  const int chNo = CompareChannel(strideNo);
  const int chWith = CompareChannel(strideWith);
  for (int x0 = start; x0 < width; x0 += kBlock) {
    const int x1 = std::min(x0 + kBlock, width);
    int over = 0;
    for (int x = x0; x < x1; ++x) {
      const int v = with[x * strideWith + chWith] - no[x * strideNo + chNo];
      const int clipped = v > 0 ? v : 0;
      d[x] = static_cast<uint8_t>(clipped);
      over += clipped > kThreshold;
    }
    if (over == 0) continue;
    int first = x0;
    while (d[first] <= kThreshold) ++first;
    int last = x1 - 1;
    while (d[last] <= kThreshold) --last;
    marks.Mark(x0 / kBlock, first, last, over == kBlock);
  }
}

void DiffRowFrom(const uint8_t* no, int cnNo, const uint8_t* with, int cnWith, int start,
                 int width, uint8_t* d, RowMarks& marks) {
  if (cnNo == 3 && cnWith == 3) {
    DiffBlocks<3, 3>(no, cnNo, with, cnWith, start, width, d, marks);
  } else if (cnNo == 1 && cnWith == 1) {
    DiffBlocks<1, 1>(no, cnNo, with, cnWith, start, width, d, marks);
  } else {
    DiffBlocks<0, 0>(no, cnNo, with, cnWith, start, width, d, marks);
  }
}

void DiffRowPortable(const uint8_t* no, int cnNo, const uint8_t* with, int cnWith, int width,
                     uint8_t* d, RowMarks& marks) {
  DiffRowFrom(no, cnNo, with, cnWith, 0, width, d, marks);
}

// v = the vertical weighted sum of the 9 rows, split into high and low bytes.
void VerticalRowPortable(const uint8_t* const rows[9], int x0, int x1, uint16_t* vh,
                         uint16_t* vl) {
  for (int x = x0; x < x1; ++x) {
    unsigned v = 0;
    for (int j = 0; j < 9; ++j) v += static_cast<unsigned>(kKernel[j]) * rows[j][x];
    vh[x] = static_cast<uint16_t>(v >> 8);
    vl[x] = static_cast<uint16_t>(v & 0xFF);
  }
}

void HorizontalRowPortable(const uint16_t* vh, const uint16_t* vl, int x0, int x1,
                           uint8_t* mask, uint8_t* out, const uint8_t* lut,
                           const uint8_t* paint, RowSums& sums) {
  for (int x = x0; x < x1; ++x) {
    uint32_t s = 0;
    for (int i = 0; i < 9; ++i) {
      const int at = x + i - kRadius;
      s += static_cast<uint32_t>(kKernel[i]) * (uint32_t{vh[at]} * 256 + vl[at]);
    }
    const bool on = s >= kStripeSum;
    mask[x] = on ? 255 : 0;
    if (on) {
      ++sums.count;
      sums.sumX += static_cast<uint64_t>(x);
      if (out != nullptr && paint[x] != 0) out[x] = lut[x];
    }
  }
}

// Copies `lut` into `out` over [x0, x1) where `paint` is 0xFF (it is 0
// elsewhere), eight columns at a time.
void PaintRunPortable(uint8_t* out, const uint8_t* lut, const uint8_t* paint, int x0, int x1) {
  int x = x0;
  for (; x + 8 <= x1; x += 8) {
    uint64_t o, l, p;
    std::memcpy(&o, out + x, 8);
    std::memcpy(&l, lut + x, 8);
    std::memcpy(&p, paint + x, 8);
    o = (l & p) | (o & ~p);
    std::memcpy(out + x, &o, 8);
  }
  for (; x < x1; ++x) {
    if (paint[x] != 0) out[x] = lut[x];
  }
}

// ---- AVX2 kernels -------------------------------------------------------

#ifdef RANVELT_AVX2_PATH

#define RANVELT_AVX2 __attribute__((target("avx2,popcnt")))

RANVELT_AVX2 inline __m256i Load2x128(const uint8_t* lo, const uint8_t* hi) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

// The red bytes of 32 BGR pixels, in order.
RANVELT_AVX2 inline __m256i Red32(const uint8_t* p, __m256i sa, __m256i sb, __m256i sc) {
  const __m256i a = Load2x128(p, p + 48);
  const __m256i b = Load2x128(p + 16, p + 64);
  const __m256i c = Load2x128(p + 32, p + 80);
  return _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, sa), _mm256_shuffle_epi8(b, sb)),
                         _mm256_shuffle_epi8(c, sc));
}

// Marks the block at x when some difference in it is above 40.
RANVELT_AVX2 inline void MarkBlock(int x, __m256i diff, __m256i limit, RowMarks& marks) {
  const __m256i over = _mm256_subs_epu8(diff, limit);
  if (_mm256_testz_si256(over, over)) return;
  const auto bits = ~static_cast<unsigned>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(over, _mm256_setzero_si256())));
  marks.Mark(x / kBlock, x + __builtin_ctz(bits), x + 31 - __builtin_clz(bits), bits == ~0u);
}

RANVELT_AVX2 void DiffRowAvx2(const uint8_t* no, int cnNo, const uint8_t* with, int cnWith,
                              int width, uint8_t* d, RowMarks& marks) {
  const int full = width / kBlock * kBlock;
  const __m256i limit = _mm256_set1_epi8(static_cast<char>(kThreshold));

  if (cnNo == 3 && cnWith == 3) {
    // Within each 16-pixel lane: reds at bytes 2, 5, ..., 47 of 48.
    const __m128i ma = _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i mb = _mm_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1);
    const __m128i mc = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15);
    const __m256i sa = _mm256_broadcastsi128_si256(ma);
    const __m256i sb = _mm256_broadcastsi128_si256(mb);
    const __m256i sc = _mm256_broadcastsi128_si256(mc);
    for (int x = 0; x < full; x += kBlock) {
      const __m256i rn = Red32(no + 3 * x, sa, sb, sc);
      const __m256i rw = Red32(with + 3 * x, sa, sb, sc);
      const __m256i diff = _mm256_subs_epu8(rw, rn);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x), diff);
      MarkBlock(x, diff, limit, marks);
    }
  } else if (cnNo == 1 && cnWith == 1) {
    for (int x = 0; x < full; x += kBlock) {
      const __m256i rn = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(no + x));
      const __m256i rw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(with + x));
      const __m256i diff = _mm256_subs_epu8(rw, rn);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x), diff);
      MarkBlock(x, diff, limit, marks);
    }
  } else {
    DiffRowFrom(no, cnNo, with, cnWith, 0, width, d, marks);
    return;
  }
  // Clean upper halves before plain code runs again: with them dirty, the
  // next SSE instruction stalls on some CPUs.
  _mm256_zeroupper();
  // The last, partial block.
  DiffRowFrom(no, cnNo, with, cnWith, full, width, d, marks);
}

RANVELT_AVX2 inline __m256i Load16u8(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Works in steps of 16 columns: may read and write up to 15 columns past x1
// (the buffers have the room).
RANVELT_AVX2 void VerticalRowAvx2(const uint8_t* const rows[9], int x0, int x1, uint16_t* vh,
                                  uint16_t* vl) {
  const __m256i k0 = _mm256_set1_epi16(kKernel[0]);
  const __m256i k1 = _mm256_set1_epi16(kKernel[1]);
  const __m256i k2 = _mm256_set1_epi16(kKernel[2]);
  const __m256i k3 = _mm256_set1_epi16(kKernel[3]);
  const __m256i k4 = _mm256_set1_epi16(kKernel[4]);
  const __m256i low = _mm256_set1_epi16(0xFF);
  for (int x = x0; x < x1; x += 16) {
    __m256i v = _mm256_mullo_epi16(k4, Load16u8(rows[4] + x));
    v = _mm256_add_epi16(
        v, _mm256_mullo_epi16(k3, _mm256_add_epi16(Load16u8(rows[3] + x), Load16u8(rows[5] + x))));
    v = _mm256_add_epi16(
        v, _mm256_mullo_epi16(k2, _mm256_add_epi16(Load16u8(rows[2] + x), Load16u8(rows[6] + x))));
    v = _mm256_add_epi16(
        v, _mm256_mullo_epi16(k1, _mm256_add_epi16(Load16u8(rows[1] + x), Load16u8(rows[7] + x))));
    v = _mm256_add_epi16(
        v, _mm256_mullo_epi16(k0, _mm256_add_epi16(Load16u8(rows[0] + x), Load16u8(rows[8] + x))));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(vh + x), _mm256_srli_epi16(v, 8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(vl + x), _mm256_and_si256(v, low));
  }
}

RANVELT_AVX2 inline __m256i Load16u16(const uint16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The horizontal weighted sum of 16 columns of one byte half; exact in 16 bits.
RANVELT_AVX2 inline __m256i Horizontal16(const uint16_t* p) {
  __m256i s = _mm256_mullo_epi16(_mm256_set1_epi16(kKernel[4]), Load16u16(p));
  s = _mm256_add_epi16(s, _mm256_mullo_epi16(_mm256_set1_epi16(kKernel[3]),
                                             _mm256_add_epi16(Load16u16(p - 1), Load16u16(p + 1))));
  s = _mm256_add_epi16(s, _mm256_mullo_epi16(_mm256_set1_epi16(kKernel[2]),
                                             _mm256_add_epi16(Load16u16(p - 2), Load16u16(p + 2))));
  s = _mm256_add_epi16(s, _mm256_mullo_epi16(_mm256_set1_epi16(kKernel[1]),
                                             _mm256_add_epi16(Load16u16(p - 3), Load16u16(p + 3))));
  s = _mm256_add_epi16(s, _mm256_mullo_epi16(_mm256_set1_epi16(kKernel[0]),
                                             _mm256_add_epi16(Load16u16(p - 4), Load16u16(p + 4))));
  return s;
}

// The full sum is 256 * A + B with A the sum over the high bytes and B over
// the low ones; it reaches 10368 * 256 exactly when A + (B >> 8) reaches
// 10368. As B >> 8 is at most 255, A alone decides unless it lies within 255
// below that level, so B is only summed for such columns.
RANVELT_AVX2 void HorizontalRowAvx2(const uint16_t* vh, const uint16_t* vl, int x0, int x1,
                                    uint8_t* mask, uint8_t* out, const uint8_t* lut,
                                    const uint8_t* paint, RowSums& sums) {
  const __m256i level = _mm256_set1_epi16(static_cast<short>(kStripeHigh));
  const __m256i levelLow = _mm256_set1_epi16(static_cast<short>(kStripeHigh - 255));
  uint64_t total = 0;
  uint64_t sumX = 0;
  for (int x = x0; x < x1; x += 16) {
    const __m256i a = Horizontal16(vh + x);
    __m256i on16 = _mm256_cmpeq_epi16(_mm256_max_epu16(a, level), a);
    const __m256i maybe = _mm256_cmpeq_epi16(_mm256_max_epu16(a, levelLow), a);
    if (!_mm256_testc_si256(on16, maybe)) {
      const __m256i b = Horizontal16(vl + x);
      const __m256i t = _mm256_add_epi16(a, _mm256_srli_epi16(b, 8));
      on16 = _mm256_cmpeq_epi16(_mm256_max_epu16(t, level), t);
    }
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(on16, on16), 0x08);
    const __m128i on = _mm256_castsi256_si128(packed);
    const int n = std::min(16, x1 - x);
    auto bits = static_cast<unsigned>(_mm_movemask_epi8(on));
    if (n == 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(mask + x), on);
    } else {
      alignas(16) uint8_t lanes[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(lanes), on);
      std::memcpy(mask + x, lanes, static_cast<size_t>(n));
      bits &= (1u << n) - 1;
    }
    // Branch-free: the lanes are often a random mix.
    const unsigned low = bits & 0xFF;
    const unsigned high = bits >> 8;
    const auto countLow = static_cast<unsigned>(__builtin_popcount(low));
    const auto countHigh = static_cast<unsigned>(__builtin_popcount(high));
    total += countLow + countHigh;
    sumX += static_cast<uint64_t>(x) * (countLow + countHigh) + kBitIndexSums.sum[low] +
            kBitIndexSums.sum[high] + 8u * countHigh;
    if (out == nullptr) continue;
    if (n == 16) {
      __m128i* o = reinterpret_cast<__m128i*>(out + x);
      const __m128i painted =
          _mm_and_si128(on, _mm_loadu_si128(reinterpret_cast<const __m128i*>(paint + x)));
      _mm_storeu_si128(
          o, _mm_blendv_epi8(_mm_loadu_si128(o),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(lut + x)), painted));
    } else {
      for (int i = 0; i < n; ++i) {
        if ((bits >> i & 1) != 0 && paint[x + i] != 0) out[x + i] = lut[x + i];
      }
    }
  }
  sums.count += total;
  sums.sumX += sumX;
}

RANVELT_AVX2 void PaintRunAvx2(uint8_t* out, const uint8_t* lut, const uint8_t* paint, int x0,
                               int x1) {
  int x = x0;
  for (; x + 32 <= x1; x += 32) {
    auto* o = reinterpret_cast<__m256i*>(out + x);
    _mm256_storeu_si256(
        o, _mm256_blendv_epi8(_mm256_loadu_si256(o),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lut + x)),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(paint + x))));
  }
  PaintRunPortable(out, lut, paint, x, x1);
}

#endif  // RANVELT_AVX2_PATH

struct Kernels {
  void (*diffRow)(const uint8_t*, int, const uint8_t*, int, int, uint8_t*, RowMarks&);
  void (*verticalRow)(const uint8_t* const*, int, int, uint16_t*, uint16_t*);
  void (*horizontalRow)(const uint16_t*, const uint16_t*, int, int, uint8_t*, uint8_t*,
                        const uint8_t*, const uint8_t*, RowSums&);
  void (*paintRun)(uint8_t*, const uint8_t*, const uint8_t*, int, int);
};

constexpr Kernels kPortable = {DiffRowPortable, VerticalRowPortable, HorizontalRowPortable,
                               PaintRunPortable};
#ifdef RANVELT_AVX2_PATH
constexpr Kernels kAvx2 = {DiffRowAvx2, VerticalRowAvx2, HorizontalRowAvx2, PaintRunAvx2};
#endif

bool HasAvx2() {
#ifdef RANVELT_AVX2_PATH
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#else
  return false;
#endif
}

// Checks the fixed-point model above against cv::GaussianBlur on a small
// image with every difference level near the threshold and hard edges.
bool BlurModelHolds() {
  const int w = 37;
  const int h = 23;
  cv::Mat probe(h, w, CV_8UC1);
  uint32_t state = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      state = state * 1664525u + 1013904223u;
      const uint32_t r = state >> 24;
      probe.at<uint8_t>(y, x) = static_cast<uint8_t>(r < 64 ? 255 : r < 128 ? 0 : r);
    }
  }
  cv::Mat blurred;
  cv::GaussianBlur(probe, blurred, cv::Size(9, 9), 0, 0, cv::BORDER_REPLICATE);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint32_t s = 0;
      for (int j = 0; j < 9; ++j) {
        const int yy = std::clamp(y + j - kRadius, 0, h - 1);
        for (int i = 0; i < 9; ++i) {
          const int xx = std::clamp(x + i - kRadius, 0, w - 1);
          s += static_cast<uint32_t>(kKernel[j] * kKernel[i]) * probe.at<uint8_t>(yy, xx);
        }
      }
      if (((s + 32768) >> 16) != blurred.at<uint8_t>(y, x)) return false;
    }
  }
  return true;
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
  static const bool avx2 = HasAvx2();
  if (!modelHolds) {
    method_ = Method::Reference;
  } else if (method_ == Method::Fastest && !avx2) {
    method_ = Method::Portable;
  }
}

const cv::Mat& StripeFinder::FindStripe(const cv::Mat& noLaser, const cv::Mat& withLaser,
                                        StripeMoments& moments) {
  return Run(noLaser, withLaser, moments, nullptr, nullptr, false);
}

const cv::Mat& StripeFinder::Run(const cv::Mat& noLaser, const cv::Mat& withLaser,
                                 StripeMoments& moments, const DepthLookup* lookup,
                                 cv::Mat* scanOutput, bool paintUnknown) {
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
  if (lookup != nullptr) BeginColumns(sz.width);
  if (method_ == Method::Reference) {
    RunReference(noLaser, withLaser, sz, moments, lookup, scanOutput, paintUnknown);
  } else {
    RunStreaming(noLaser, withLaser, sz, moments, lookup, scanOutput, paintUnknown);
  }
  return mask_;
}

void StripeFinder::BeginColumns(int width) {
  const auto columns = static_cast<size_t>(width) + kBlock;
  if (cm_.size() != columns) {
    cm_.assign(columns, -1.0f);
    lut_.assign(columns, 0);
    paint_.assign(columns, 0);
  }
  lutReady_.assign((static_cast<size_t>(width) + kBlock - 1) / kBlock, 0);
}

void StripeFinder::PrepareBlock(int block, int width, const DepthLookup& lookup,
                                bool paintUnknown) {
  if (lutReady_[static_cast<size_t>(block)]) return;
  lutReady_[static_cast<size_t>(block)] = 1;
  for (int x = block * kBlock; x < std::min((block + 1) * kBlock, width); ++x) {
    const double dist = lookup.Distance(x);
    cm_[static_cast<size_t>(x)] = static_cast<float>(dist);
    lut_[static_cast<size_t>(x)] = static_cast<uint8_t>(lookup.Grey(dist));
    paint_[static_cast<size_t>(x)] = Painted(dist, paintUnknown) ? 0xFF : 0;
  }
}

// The plain pipeline, with every working image made for the call.
void StripeFinder::RunReference(const cv::Mat& noLaser, const cv::Mat& withLaser, cv::Size sz,
                                StripeMoments& moments, const DepthLookup* lookup,
                                cv::Mat* scanOutput, bool paintUnknown) {
  const cv::Rect region(0, 0, sz.width, sz.height);
  cv::Mat bwNoLaser;
  cv::Mat bwWithLaser;
  cv::extractChannel(noLaser(region), bwNoLaser, CompareChannel(noLaser.channels()));
  cv::extractChannel(withLaser(region), bwWithLaser, CompareChannel(withLaser.channels()));
  cv::Mat subImage;
  cv::subtract(bwWithLaser, bwNoLaser, subImage);
  const cv::Mat difference = sink_ != nullptr ? subImage.clone() : cv::Mat();
  cv::GaussianBlur(subImage, subImage, cv::Size(9, 9), 0, 0, cv::BORDER_REPLICATE);
  cv::threshold(subImage, subImage, kThreshold, 255, cv::THRESH_BINARY);
  const cv::Moments m = cv::moments(subImage, true);
  moments.m00 = m.m00;
  moments.m10 = m.m10;
  moments.m01 = m.m01;
  mask_ = subImage;
  if (sink_ != nullptr) {
    const float* distance = nullptr;
    if (lookup != nullptr && scanOutput != nullptr) {
      for (int b = 0; b * kBlock < mask_.cols; ++b) {
        PrepareBlock(b, mask_.cols, *lookup, paintUnknown);
      }
      distance = cm_.data();
    }
    for (int y = 0; y < mask_.rows; ++y) {
      sink_->MaskRow({y, mask_.ptr<uint8_t>(y), difference.ptr<uint8_t>(y), 0, mask_.cols,
                      mask_.cols, -1, 0, distance});
    }
  }
  if (scanOutput == nullptr || lookup == nullptr) return;
  // Column by column, every stripe pixel looked up on its own.
  BwImage subPx(&mask_);
  BwImage outPx(scanOutput);
  for (int w = 0; w < mask_.cols; ++w) {
    for (int h = 0; h < mask_.rows; ++h) {
      if (subPx[h][w] != 0) {
        const double dist = lookup->Distance(w);
        if (Painted(dist, paintUnknown)) {
          outPx[h][w] = static_cast<unsigned char>(lookup->Grey(dist));
        }
      }
    }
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
                                StripeMoments& moments, const DepthLookup* lookup,
                                cv::Mat* scanOutput, bool paintUnknown) {
#ifdef RANVELT_AVX2_PATH
  const Kernels& k = method_ == Method::Fastest ? kAvx2 : kPortable;
#else
  const Kernels& k = kPortable;
#endif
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

    const uint8_t* rows[9];
    for (int j = 0; j < 9; ++j) {
      const int yy = std::clamp(y + j - kRadius, 0, height - 1);
      rows[j] = &ring_[(static_cast<size_t>(yy) & (kRing - 1)) * ringStride_];
    }
    uint8_t* outRow =
        scanOutput != nullptr && lookup != nullptr ? scanOutput->ptr<uint8_t>(y) : nullptr;
    RowSums sums;
    int b1 = 0;
    for (int b0 = NextBit(candidates_.data(), 0, blocks, true); b0 < blocks;
         b0 = NextBit(candidates_.data(), b1, blocks, true)) {
      b1 = NextBit(candidates_.data(), b0, blocks, false);
      if (outRow != nullptr) {
        for (int b = b0; b < b1; ++b) PrepareBlock(b, width, *lookup, paintUnknown);
      }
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
          // Painted before the mask is written: the depth image's rows sit
          // at the same offsets within a page as the mask's, and loads
          // behind those stores would wait for them.
          if (outRow != nullptr) k.paintRun(outRow, lut_.data(), paint_.data(), x0, x1);
          std::memset(maskRow + x0, 255, n);
          sums.count += n;
          sums.sumX += static_cast<uint64_t>(x0 + x1 - 1) * n / 2;
        } else {
          const int vx0 = std::max(x0 - kRadius, 0);
          const int vx1 = std::min(x1 + kRadius, width);
          k.verticalRow(rows, vx0, vx1, vh, vl);
          if (vx0 == 0) {
            std::fill(vh - kRadius, vh, vh[0]);
            std::fill(vl - kRadius, vl, vl[0]);
          }
          if (vx1 == width) {
            std::fill(vh + width, vh + width + kRadius, vh[width - 1]);
            std::fill(vl + width, vl + width + kRadius, vl[width - 1]);
          }
          k.horizontalRow(vh, vl, x0, x1, maskRow, outRow, lut_.data(), paint_.data(), sums);
        }
        cleared = x1;
        if (writtenHi_[y] == 0) writtenLo_[y] = x0;
        writtenHi_[y] = x1;
      }
    }
    clearTo(width);
    if (sink_ != nullptr && sums.count > 0) {
      sink_->MaskRow({y, maskRow, rows[4], writtenLo_[y], writtenHi_[y], width,
                      static_cast<int64_t>(sums.count), static_cast<int64_t>(sums.sumX),
                      outRow != nullptr ? cm_.data() : nullptr});
    }
    count += sums.count;
    sumX += sums.sumX;
    sumY += sums.count * static_cast<uint64_t>(y);
  }
  moments.m00 = static_cast<double>(count);
  moments.m10 = static_cast<double>(sumX);
  moments.m01 = static_cast<double>(sumY);
}

LaserStep StripeFinder::FindAndPaint(const cv::Mat& noLaser, const cv::Mat& withLaser,
                                     cv::Mat& scanOutput, int laserPos, const DepthLookup& lookup,
                                     bool calibrate) {
  const cv::Size sz = WorkingSize(noLaser, withLaser);
  if (scanOutput.type() != CV_8UC1 || scanOutput.size() != sz) {
    scanOutput.create(sz, CV_8UC1);
    scanOutput.setTo(0);
  }
  StripeMoments moments;
  Run(noLaser, withLaser, moments, &lookup, &scanOutput, calibrate);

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
                                     cv::Mat& scanOutput, int laserPos, const CalMap& table,
                                     bool calibrate) {
  return FindAndPaint(noLaser, withLaser, scanOutput, laserPos, TableDepthLookup(table, laserPos),
                      calibrate);
}
