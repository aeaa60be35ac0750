/*
 * Finds and paints the laser stripe one row at a time, through a table of four interchangeable
 * functions that exists in a portable and an AVX2 form. A row first becomes the clipped brightness
 * difference of two frames, with marks for the blocks that rise above the threshold. Nine such
 * rows are weighted into two byte halves, and the horizontal pass combines these into a 0 or 255
 * mask plus a pixel count and a sum of columns. Painting then copies grey levels through that
 * mask. Both forms must agree bit for bit, and both rely on OpenCV's blur matching the integer
 * model that BlurModelHolds checks.
 */
#include "StripeKernels.h"

#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Each AVX2 function carries its own target attribute, so the rest of the file is built without
// AVX2 and still runs on x86 CPUs that lack it.
#define RANVELT_AVX2_PATH 1
#endif

namespace stripe_kernels {

namespace {

// Sum of the indices of the set bits of a byte.
struct BitIndexSums {
  // A byte is wide enough, as all eight bits set give 0 + 1 + ... + 7 = 28. For the bits 101 the
  // entry is 0 + 2 = 2.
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

// ---- Portable kernels -------------------------------------------------------

// d[x] = max(with - no, 0) of the compared channels for x from `start` (a
// block start) to `width`, and the row's marks. `CnNo` and `CnWith` fix the
// channel counts at compile time (0: as given).
template <int CnNo, int CnWith>
void DiffBlocks(const uint8_t* no, int cnNo, const uint8_t* with, int cnWith, int start,
                int width, uint8_t* d, RowMarks& marks) {
  // A count fixed by the template makes the stride a constant in the loop. Each frame has its own
  // stride and channel, so a grey row can be compared with a colour one.
  const int strideNo = CnNo > 0 ? CnNo : cnNo;
  const int strideWith = CnWith > 0 ? CnWith : cnWith;
  const int chNo = CompareChannel(strideNo);
  const int chWith = CompareChannel(strideWith);
  for (int x0 = start; x0 < width; x0 += kBlock) {
    const int x1 = std::min(x0 + kBlock, width);
    int over = 0;
    for (int x = x0; x < x1; ++x) {
      // The bytes promote to int, so a darker pixel gives a negative v that is clipped instead of
      // wrapping: 90 - 100 is stored as 0, not 246.
      const int v = with[x * strideWith + chWith] - no[x * strideNo + chNo];
      const int clipped = v > 0 ? v : 0;
      d[x] = static_cast<uint8_t>(clipped);
      over += clipped > kThreshold;
    }
    // Past this point at least one difference in the block is above the threshold, so both scans
    // below stop inside the block without a bounds check.
    if (over == 0) continue;
    int first = x0;
    while (d[first] <= kThreshold) ++first;
    int last = x1 - 1;
    while (d[last] <= kThreshold) --last;
    // A last block shorter than kBlock can never count as whole, even if every column in it is
    // over the threshold.
    marks.Mark(x0 / kBlock, first, last, over == kBlock);
  }
}

// `start` must be a multiple of kBlock, because the block index passed to Mark is x0 / kBlock.
// DiffRowAvx2 relies on this to finish the columns after its last full block.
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
    // Split this way, each half can be summed horizontally in 16 bits, which the AVX2 version
    // needs. Nine rows of 41 give 41 * 256 = 10496, stored as 41 and 0.
    vh[x] = static_cast<uint16_t>(v >> 8);
    vl[x] = static_cast<uint16_t>(v & 0xFF);
  }
}

// Reads kRadius columns beyond both ends of [x0, x1) without clamping, so the caller must have
// filled vh and vl there, image borders included. The sums are added to, not reset, so several
// spans can share one RowSums.
void HorizontalRowPortable(const uint16_t* vh, const uint16_t* vl, int x0, int x1,
                           uint8_t* mask, RowSums& sums) {
  for (int x = x0; x < x1; ++x) {
    uint32_t s = 0;
    for (int i = 0; i < 9; ++i) {
      const int at = x + i - kRadius;
      s += static_cast<uint32_t>(kKernel[i]) * (uint32_t{vh[at]} * 256 + vl[at]);
    }
    // Compares the unrounded sum, which is the same as asking for a rounded level of at least 41:
    // 41 * 65536 - 32768 = 2654208 = 10368 * 256. A flat 40 sums to 2621440 and stays off, a flat
    // 41 to 2686976 and is on.
    const bool on = s >= kStripeSum;
    mask[x] = on ? 255 : 0;
    if (on) {
      ++sums.count;
      sums.sumX += static_cast<uint64_t>(x);
    }
  }
}

// Copies `lut` into `out` over [x0, x1) where `mask` and `paint` are 0xFF
// (each is 0 elsewhere), eight columns at a time.
void PaintRowPortable(uint8_t* out, const uint8_t* mask, const uint8_t* lut, const uint8_t* paint,
                      int x0, int x1) {
  int x = x0;
  for (; x + 8 <= x1; x += 8) {
    uint64_t o, m, l, p;
    std::memcpy(&o, out + x, 8);
    std::memcpy(&m, mask + x, 8);
    std::memcpy(&l, lut + x, 8);
    std::memcpy(&p, paint + x, 8);
    // After this a byte of p is 0xFF only where both masks are set, so the next line takes that
    // byte from the table and keeps the old one elsewhere. Any mask value other than 0 or 0xFF
    // would mix the bits of the two.
    p &= m;
    o = (l & p) | (o & ~p);
    std::memcpy(out + x, &o, 8);
  }
  for (; x < x1; ++x) {
    if (mask[x] != 0 && paint[x] != 0) out[x] = lut[x];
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
  // Byte shuffles work within 128-bit lanes, so the low lane gets bytes of pixels 0 to 15 and the
  // high lane those of pixels 16 to 31. That keeps the result in order without a permute. The
  // three loads cover exactly 96 bytes, so a full block never reads past its pixels.
  const __m256i a = Load2x128(p, p + 48);
  const __m256i b = Load2x128(p + 16, p + 64);
  const __m256i c = Load2x128(p + 32, p + 80);
  return _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, sa), _mm256_shuffle_epi8(b, sb)),
                         _mm256_shuffle_epi8(c, sc));
}

// Marks the block at x when some difference in it is above 40.
RANVELT_AVX2 inline void MarkBlock(int x, __m256i diff, __m256i limit, RowMarks& marks) {
  // Saturating subtraction leaves a non-zero byte only where the difference exceeds the limit: 40
  // gives 0, 41 gives 1.
  const __m256i over = _mm256_subs_epu8(diff, limit);
  // Must come before the bit scans below, as __builtin_ctz and __builtin_clz are undefined for 0.
  if (_mm256_testz_si256(over, over)) return;
  const auto bits = ~static_cast<unsigned>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(over, _mm256_setzero_si256())));
  // Bit i stands for column x + i, which relies on kBlock being 32. Bits 0xF00 give first x + 8
  // and last x + 31 - 20 = x + 11.
  marks.Mark(x / kBlock, x + __builtin_ctz(bits), x + 31 - __builtin_clz(bits), bits == ~0u);
}

RANVELT_AVX2 void DiffRowAvx2(const uint8_t* no, int cnNo, const uint8_t* with, int cnWith,
                              int width, uint8_t* d, RowMarks& marks) {
  // Rounds down to whole blocks: a width of 100 gives 96, and the last 4 columns go through
  // DiffRowFrom.
  const int full = width / kBlock * kBlock;
  const __m256i limit = _mm256_set1_epi8(static_cast<char>(kThreshold));

  if (cnNo == 3 && cnWith == 3) {
    // Within each 16-pixel lane: reds at bytes 2, 5, ..., 47 of 48.
    const __m128i ma = _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    // An index of -1 yields a zero byte, so the three shuffled parts fill separate positions (5, 5
    // and 6 reds) and can be joined with OR.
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
  // The kernel is symmetric, so rows at equal distance from the centre are added first and share
  // one multiplication. The result equals VerticalRowPortable's only as long as kKernel[j] equals
  // kKernel[8 - j].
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
  // p points at the first centre column, and the loads span p - 4 to p + 19, so the buffers need
  // room beyond the span on both sides.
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
                                    uint8_t* mask, RowSums& sums) {
  const __m256i level = _mm256_set1_epi16(static_cast<short>(kStripeHigh));
  // The lowest A that B can still lift to the level: 10113 + 255 = 10368, while 10112 can never
  // get there.
  const __m256i levelLow = _mm256_set1_epi16(static_cast<short>(kStripeHigh - 255));
  uint64_t total = 0;
  uint64_t sumX = 0;
  for (int x = x0; x < x1; x += 16) {
    const __m256i a = Horizontal16(vh + x);
    // AVX2 has no unsigned 16-bit comparison, so a >= level is tested as max(a, level) == a. A
    // signed compare would fail for sums above 32767.
    __m256i on16 = _mm256_cmpeq_epi16(_mm256_max_epu16(a, level), a);
    const __m256i maybe = _mm256_cmpeq_epi16(_mm256_max_epu16(a, levelLow), a);
    // True when some lane is in reach of the level but not yet on; otherwise the low half cannot
    // change the outcome and is skipped.
    if (!_mm256_testc_si256(on16, maybe)) {
      const __m256i b = Horizontal16(vl + x);
      // Cannot overflow: A is at most 255 * 256 = 65280, and adding 255 gives 65535.
      const __m256i t = _mm256_add_epi16(a, _mm256_srli_epi16(b, 8));
      on16 = _mm256_cmpeq_epi16(_mm256_max_epu16(t, level), t);
    }
    // Packing turns each 0xFFFF into 0xFF but works per 128-bit lane, so the permute brings
    // quarters 0 and 2 together to get the 16 columns in order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(on16, on16), 0x08);
    const __m128i on = _mm256_castsi256_si128(packed);
    const int n = std::min(16, x1 - x);
    auto bits = static_cast<unsigned>(_mm_movemask_epi8(on));
    if (n == 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(mask + x), on);
    } else {
      // The final step may hold fewer than 16 columns. Only n mask bytes are written and the
      // surplus bits are dropped, so columns from x1 on are neither changed nor counted.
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
    // The table gives positions within a byte, so each bit of the upper byte needs 8 more. With x
    // = 32 and bits 0, 2 and 8 set: 32 * 3 + 2 + 0 + 8 = 106 = 32 + 34 + 40.
    sumX += static_cast<uint64_t>(x) * (countLow + countHigh) + kBitIndexSums.sum[low] +
            kBitIndexSums.sum[high] + 8u * countHigh;
  }
  sums.count += total;
  sums.sumX += sumX;
}

RANVELT_AVX2 void PaintRowAvx2(uint8_t* out, const uint8_t* mask, const uint8_t* lut,
                               const uint8_t* paint, int x0, int x1) {
  int x = x0;
  for (; x + 32 <= x1; x += 32) {
    auto* o = reinterpret_cast<__m256i*>(out + x);
    const __m256i painted =
        _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask + x)),
                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(paint + x)));
    // The blend looks only at the top bit of each mask byte, which suits masks of 0 and 0xFF.
    // Unlike the vertical pass, this loop never writes past x1.
    _mm256_storeu_si256(
        o, _mm256_blendv_epi8(_mm256_loadu_si256(o),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lut + x)),
                              painted));
  }
  PaintRowPortable(out, mask, lut, paint, x, x1);
}

#endif  // RANVELT_AVX2_PATH

}  // namespace

// The initialisers are positional, so their order must follow the members of Kernels, here and in
// kAvx2.
const Kernels kPortable = {DiffRowPortable, VerticalRowPortable, HorizontalRowPortable,
                           PaintRowPortable};

// Returns null on other architectures or when the CPU lacks a feature, so the caller must check
// before use. The table is static and the pointer stays valid.
const Kernels* Avx2Kernels() {
#ifdef RANVELT_AVX2_PATH
  static constexpr Kernels kAvx2 = {DiffRowAvx2, VerticalRowAvx2, HorizontalRowAvx2,
                                    PaintRowAvx2};
  // Both features are required because the kernels are compiled for both. The CPU is asked once,
  // on the first call.
  static const bool runs = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  return runs ? &kAvx2 : nullptr;
#else
  return nullptr;
#endif
}

// Blurs a fixed pseudo-random image with OpenCV and recomputes each pixel with kKernel, returning
// false at the first difference. The kernels never call OpenCV's blur, so their masks match its
// result only while this holds.
bool BlurModelHolds() {
  const int w = 37;
  const int h = 23;
  cv::Mat probe(h, w, CV_8UC1);
  uint32_t state = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      state = state * 1664525u + 1013904223u;
      const uint32_t r = state >> 24;
      // About a quarter of the pixels become 255 and a quarter 0, giving hard edges; the rest keep
      // values from 128 to 255.
      probe.at<uint8_t>(y, x) = static_cast<uint8_t>(r < 64 ? 255 : r < 128 ? 0 : r);
    }
  }
  cv::Mat blurred;
  cv::GaussianBlur(probe, blurred, cv::Size(9, 9), 0, 0, cv::BORDER_REPLICATE);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint32_t s = 0;
      for (int j = 0; j < 9; ++j) {
        // Clamping the indices repeats the edge pixels, matching BORDER_REPLICATE above.
        const int yy = std::clamp(y + j - kRadius, 0, h - 1);
        for (int i = 0; i < 9; ++i) {
          const int xx = std::clamp(x + i - kRadius, 0, w - 1);
          s += static_cast<uint32_t>(kKernel[j] * kKernel[i]) * probe.at<uint8_t>(yy, xx);
        }
      }
      // The weights are scaled by 256 in each direction, hence the shift by 16, and 32768 rounds
      // to nearest. The match has to be exact, since a difference of one level could move a pixel
      // across the threshold.
      if (((s + 32768) >> 16) != blurred.at<uint8_t>(y, x)) return false;
    }
  }
  return true;
}

}  // namespace stripe_kernels
