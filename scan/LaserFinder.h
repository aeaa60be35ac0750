#ifndef RANVELT_SCAN_LASERFINDER_H
#define RANVELT_SCAN_LASERFINDER_H

// The image work of one sweep step: the stripe mask from a laser-off and a
// laser-on frame, its centre, and the depth painting. Plain C++ over cv::Mat.

#include <string>

#include <opencv2/core.hpp>

#include "CalibrationTable.h"

// Binary moments of a stripe mask (every non-zero pixel counts 1).
struct StripeMoments {
  double m00 = 0;  ///< pixel count
  double m10 = 0;  ///< sum of columns, px
  double m01 = 0;  ///< sum of rows, px
};

// Reusable working images, so that a step allocates nothing once warm.
// One per worker; not shared between threads.
class StripeFinder {
 public:
  // The stripe mask (255 where the smoothed red difference exceeds 40, else
  // 0) of the frames' even-sized top-left region, and its moments. Frames of
  // three or more channels compare channel 2 (red); one-channel frames
  // compare that channel. The returned mask stays valid until the next call.
  const cv::Mat& FindStripe(const cv::Mat& noLaser, const cv::Mat& withLaser,
                            StripeMoments& moments);
};

// What one step of the sweeping finder reports.
struct LaserStep {
  double xPos;         ///< centre column, px (NaN when the mask is empty)
  double yPos;         ///< centre row, px (NaN when the mask is empty)
  int totalNum;        ///< stripe pixel count
  bool sendSample;     ///< calibrating and xPos > 0
  int sampleColumn;    ///< xPos truncated toward zero, px
  double distance;     ///< distance of the truncated centre, cm, or -1
  std::string text;    ///< "\nCenter: (x, y) Laser: p -- Distance = dcm"
};

// Finds the stripe between the frames, paints every stripe pixel of
// `scanOutput` (one channel, the frames' even-rounded size) with the grey of
// its column's distance, and reports the step.
LaserStep FindLaser(StripeFinder& finder, const cv::Mat& noLaser, const cv::Mat& withLaser,
                    cv::Mat& scanOutput, int laserPos, const CalMap& table, bool calibrate);

// Grey level for a distance in cm: 255 below 75, linear down to 0 at 110.
int DistanceToColor(double dist);

#endif
