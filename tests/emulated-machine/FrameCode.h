#ifndef RANVELT_EMULATED_MACHINE_FRAMECODE_H
#define RANVELT_EMULATED_MACHINE_FRAMECODE_H

// The rig feeder's mark on every frame it writes: the frame's number and the
// servo value it was rendered for, as a row of 8 x 8 px cells along the top
// of the picture (one bit per cell, least significant first) and as text
// below them. Only the green and blue channels are touched: the stripe
// finder compares red channels alone, so the mark changes nothing it sees.

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace framecode {

constexpr int kCell = 8;            ///< px, side of one bit's cell
constexpr int kNumberBits = 32;     ///< frame number, cells 0..31
constexpr int kPositionBits = 8;    ///< servo value, cells 32..39
constexpr int kCells = kNumberBits + kPositionBits;

struct Mark {
  std::uint32_t number;  ///< the feeder's frame number, from 0
  int position;          ///< servo value the frame was rendered for, 0..255
};

// Writes `mark` into `frame` (CV_8UC3, at least 320 px wide and 30 px high).
inline void Draw(cv::Mat& frame, const Mark& mark) {
  const std::uint64_t bits = static_cast<std::uint64_t>(mark.number) |
                             (static_cast<std::uint64_t>(mark.position & 0xff) << kNumberBits);
  for (int i = 0; i < kCells; ++i) {
    const bool one = (bits >> i) & 1;
    for (int y = 0; y < kCell; ++y) {
      auto* row = frame.ptr<cv::Vec3b>(y);
      for (int x = i * kCell; x < (i + 1) * kCell; ++x) {
        row[x][0] = one ? 0 : 255;  // blue
        row[x][1] = one ? 255 : 0;  // green
      }
    }
  }
  // The text for a person looking at the picture: green on the green
  // channel alone.
  cv::Mat text(20, frame.cols, CV_8UC1, cv::Scalar(0));
  cv::putText(text, "frame " + std::to_string(mark.number) + "  servo " + std::to_string(mark.position),
              cv::Point(2, 15), cv::FONT_HERSHEY_PLAIN, 1.0, cv::Scalar(255), 1);
  for (int y = 0; y < text.rows; ++y) {
    const auto* t = text.ptr<unsigned char>(y);
    auto* row = frame.ptr<cv::Vec3b>(kCell + 2 + y);
    for (int x = 0; x < text.cols; ++x) {
      if (t[x] != 0) row[x][1] = 255;
    }
  }
}

// Reads the mark back; false when the top row holds no mark (a cell's two
// channels do not tell one from zero).
inline bool Read(const cv::Mat& frame, Mark& mark) {
  if (frame.type() != CV_8UC3 || frame.cols < kCells * kCell || frame.rows < kCell) return false;
  std::uint64_t bits = 0;
  for (int i = 0; i < kCells; ++i) {
    const cv::Vec3b p = frame.at<cv::Vec3b>(kCell / 2, i * kCell + kCell / 2);
    const bool one = p[1] > 200 && p[0] < 55;
    const bool zero = p[1] < 55 && p[0] > 200;
    if (!one && !zero) return false;
    if (one) bits |= std::uint64_t{1} << i;
  }
  mark.number = static_cast<std::uint32_t>(bits & 0xffffffffu);
  mark.position = static_cast<int>((bits >> kNumberBits) & 0xff);
  return true;
}

}  // namespace framecode

#endif
