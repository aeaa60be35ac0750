#ifndef RANVELT_CAMERA_VIDEOCAPTURESOURCE_H
#define RANVELT_CAMERA_VIDEOCAPTURESOURCE_H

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

 private:
  cv::VideoCapture capture_;
  cv::Mat frame_;  ///< the last frame grabbed, overwritten by the next grab
};

#endif
