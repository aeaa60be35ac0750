#include "Checkerboard.h"

#include <cmath>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

std::vector<cv::Point3f> BoardSettings::ObjectPoints() const {
  std::vector<cv::Point3f> points;
  // The max keeps a negative product from turning into a huge size_t.
  points.reserve(static_cast<size_t>(std::max(0, across * down)));
  for (int r = 0; r < down; ++r) {
    for (int c = 0; c < across; ++c) {
      // The board is the plane z = 0. With 4 across and 25 mm squares, row 1, column 2 is point 6,
      // at (50, 25, 0).
      points.emplace_back(static_cast<float>(c * squareMm), static_cast<float>(r * squareMm), 0.0f);
    }
  }
  return points;
}

std::string BoardProblem(const BoardSettings& board) {
  constexpr int kMaxCorners = 50;
  if (board.across < 3 || board.down < 3 || board.across > kMaxCorners || board.down > kMaxCorners) {
    return "The board needs 3 to 50 inner corners across and down.";
  }
  // Written as a negated range so that a NaN, which fails both comparisons, would be refused too.
  if (!(board.squareMm >= 1 && board.squareMm <= 1000)) {
    return "The square size must be between 1 and 1000 mm.";
  }
  return std::string();
}

namespace {

// The Gaussian blur's sigma before the corners are refined, px.
constexpr double kRefineBlurPx = 1.5;

}  // namespace

bool FindBoardCorners(const cv::Mat& frame, const BoardSettings& board, CornerDetector detector,
                      std::vector<cv::Point2f>& corners) {
  corners.clear();
  if (frame.empty() || frame.depth() != CV_8U || !BoardProblem(board).empty()) return false;
  cv::Mat grey;
  if (frame.channels() == 3) {
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  } else if (frame.channels() == 1) {
    grey = frame;
  } else {
    return false;
  }
  bool found = false;
  try {
    if (detector == CornerDetector::Sector) {
      found = cv::findChessboardCornersSB(grey, board.PatternSize(), corners,
                                          cv::CALIB_CB_NORMALIZE_IMAGE | cv::CALIB_CB_EXHAUSTIVE |
                                              cv::CALIB_CB_ACCURACY);
    } else {
      found = cv::findChessboardCorners(
          grey, board.PatternSize(), corners,
          cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE | cv::CALIB_CB_FAST_CHECK);
      if (found) {
        // The search window reaches at most a third of the smallest spacing
        // between neighbouring corners, so that it never takes in a second
        // corner.
        double spacing = 1e9;
        for (int r = 0; r < board.down; ++r) {
          for (int c = 0; c + 1 < board.across; ++c) {
            const cv::Point2f d = corners[static_cast<size_t>(r * board.across + c + 1)] -
                                  corners[static_cast<size_t>(r * board.across + c)];
            spacing = std::min(spacing, static_cast<double>(std::hypot(d.x, d.y)));
          }
        }
        const int half = std::max(2, std::min(11, static_cast<int>(spacing / 3)));
        // Refined on the picture blurred a little: a sharp print's edges
        // cross a pixel or two, and the position a pixel's grey gives an
        // edge steps with what the pixel covers; the blur spreads every edge
        // over more pixels, whose steps then average out. It leaves a
        // corner's point-symmetric X where it is, and it stays well inside
        // the search window.
        cv::Mat smooth;
        grey.convertTo(smooth, CV_32F);
        const double sigma = std::min(kRefineBlurPx, half / 4.0);
        cv::GaussianBlur(smooth, smooth, cv::Size(0, 0), sigma);
        cv::cornerSubPix(smooth, corners, cv::Size(half, half), cv::Size(-1, -1),
                         cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 40, 0.001));
      }
    }
  } catch (const cv::Exception&) {
    found = false;
  }
  if (!found || corners.size() != static_cast<size_t>(board.across * board.down)) {
    corners.clear();
    return false;
  }
  return true;
}

void DrawBoardCorners(cv::Mat& bgr, const BoardSettings& board,
                      const std::vector<cv::Point2f>& corners, bool found) {
  if (!found || bgr.empty() || corners.size() != static_cast<size_t>(board.across * board.down)) return;
  cv::drawChessboardCorners(bgr, board.PatternSize(), corners, true);
}
