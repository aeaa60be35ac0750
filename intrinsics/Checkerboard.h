#ifndef RANVELT_INTRINSICS_CHECKERBOARD_H
#define RANVELT_INTRINSICS_CHECKERBOARD_H

// The printed checkerboard that the camera's intrinsics are measured with,
// and finding its inner corners in a camera frame.

#include <string>
#include <vector>

#include <opencv2/core.hpp>

struct BoardSettings {
  int across = 9;         ///< inner corners along a row
  int down = 6;           ///< inner corners along a column
  double squareMm = 25;   ///< side of one printed square, mm

  cv::Size PatternSize() const { return {across, down}; }
  // The inner corners on the board, row by row, in mm (z = 0).
  std::vector<cv::Point3f> ObjectPoints() const;
};

// Why `board` cannot be used, or empty when it can: at least 3 x 3 inner
// corners (at most 50 each way) and a square of 1 to 1000 mm.
std::string BoardProblem(const BoardSettings& board);

// The two corner finders of OpenCV.
enum class CornerDetector {
  Classic,  ///< cv::findChessboardCorners, refined with cv::cornerSubPix
  Sector,   ///< cv::findChessboardCornersSB (sector based, sub-pixel by itself)
};

// Finds the board's inner corners in `frame` (8-bit, one or three
// channels). True, with the corners row by row (board.across a row), when
// the whole board is seen; false (and `corners` empty) otherwise. `board`
// must be usable (BoardProblem empty).
bool FindBoardCorners(const cv::Mat& frame, const BoardSettings& board, CornerDetector detector,
                      std::vector<cv::Point2f>& corners);

// The detector the program uses (the one measured best on the virtual rig).
constexpr CornerDetector kDefaultCornerDetector = CornerDetector::Classic;

// Draws the corners found (or, when `found` is false, nothing) into `bgr`.
void DrawBoardCorners(cv::Mat& bgr, const BoardSettings& board,
                      const std::vector<cv::Point2f>& corners, bool found);

#endif
