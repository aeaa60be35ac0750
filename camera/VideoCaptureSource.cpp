#include "VideoCaptureSource.h"

// OpenCV reports some failures by exception; here they become results.

VideoCaptureSource::VideoCaptureSource(int cameraIndex, int apiPreference) {
  try {
    capture_.open(cameraIndex, apiPreference);
  } catch (const cv::Exception&) {
    capture_.release();
  }
}

VideoCaptureSource::VideoCaptureSource(const std::string& filename, int apiPreference) {
  try {
    capture_.open(filename, apiPreference);
  } catch (const cv::Exception&) {
    capture_.release();
  }
}

bool VideoCaptureSource::IsOpened() const { return capture_.isOpened(); }

const cv::Mat* VideoCaptureSource::QueryFrame() {
  try {
    if (!capture_.read(frame_) || frame_.empty()) return nullptr;
  } catch (const cv::Exception&) {
    return nullptr;
  }
  return &frame_;
}

double VideoCaptureSource::GetProperty(int propertyId) const {
  try {
    return capture_.get(propertyId);
  } catch (const cv::Exception&) {
    return 0;
  }
}
