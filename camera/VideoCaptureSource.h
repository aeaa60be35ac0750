#ifndef RANVELT_CAMERA_VIDEOCAPTURESOURCE_H
#define RANVELT_CAMERA_VIDEOCAPTURESOURCE_H

#include <chrono>
#include <optional>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "FrameSource.h"

// Frames from OpenCV's capture: a camera by index, or a video file or an
// image sequence such as "frames/f%03d.png".
class VideoCaptureSource : public FrameSource {
 public:
  explicit VideoCaptureSource(int cameraIndex, int apiPreference = cv::CAP_ANY);
  explicit VideoCaptureSource(const std::string& filename, int apiPreference = cv::CAP_ANY);

  bool IsOpened() const;
  const cv::Mat* QueryFrame() override;
  double GetProperty(int propertyId) const override;
  // A camera's frames: the buffer's timestamp (CAP_PROP_POS_MSEC, which
  // OpenCV's V4L2 capture takes from the driver, on CLOCK_MONOTONIC); when
  // that is missing or far from the monotonic clock (another backend), the
  // read-return times of pacing::ReadTimes. A file's frames: none.
  std::optional<std::chrono::steady_clock::time_point> CaptureTime() const override;
  // A camera's backend and pixel format, "V4L2, pixel format YUYV".
  std::string Describe() const override;

 private:
  cv::VideoCapture capture_;
  cv::Mat frame_;  ///< the last frame grabbed, overwritten by the next grab
  bool camera_ = false;
  bool stampsUnusable_ = false;  ///< a camera whose timestamps are not frame times
  std::optional<std::chrono::steady_clock::time_point> captured_;
};

#endif
