/*
 * Reads frames through cv::VideoCapture and gives a camera's frames a capture time. QueryFrame
 * grabs into frame_ and sets captured_, and CaptureTime hands that value back, so it belongs to
 * the latest grab. The first driver timestamp that fails the check against the steady clock moves
 * the object to estimated times for good.
 */
#include "VideoCaptureSource.h"

#include <cmath>

#include "ReadTimes.h"

// OpenCV reports some failures by exception; here they become results.

namespace {

using Clock = std::chrono::steady_clock;

// A timestamp further than this from the monotonic clock is no frame time.
constexpr std::chrono::seconds kStampTooOld{10};
constexpr std::chrono::milliseconds kStampAhead{10};
constexpr double kAssumedFrameRate = 30;  ///< fps, for a camera that does not say

}  // namespace

VideoCaptureSource::VideoCaptureSource(int cameraIndex, int apiPreference) : camera_(true) {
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
  const Clock::time_point began = Clock::now();
  // Cleared before the grab, so that a failed read or a file's frame leaves no time from the frame
  // before.
  captured_.reset();
  try {
    if (!capture_.read(frame_) || frame_.empty()) return nullptr;
  } catch (const cv::Exception&) {
    return nullptr;
  }
  if (!camera_) return &frame_;
  const Clock::time_point returned = Clock::now();
  if (!stampsUnusable_) {
    const double ms = GetProperty(cv::CAP_PROP_POS_MSEC);
    // NaN and infinity become 0 first, since converting them to an integer tick count is
    // undefined.
    const Clock::time_point stamp{std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(std::isfinite(ms) ? ms : 0))};
    // With returned at 100 s, stamps from 90 s to 100.010 s pass.
    if (ms > 0 && stamp <= returned + kStampAhead && stamp >= returned - kStampTooOld) {
      captured_ = stamp;
      return &frame_;
    }
    stampsUnusable_ = true;  // for good: a camera does not change its clock
  }
  const double fps = GetProperty(cv::CAP_PROP_FPS);
  // A rate that is zero, negative, NaN or at least 1000 falls back to 30 fps, a period of about
  // 33.3 ms.
  const pacing::ReadTimes times(std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / (fps > 0 && fps < 1000 ? fps : kAssumedFrameRate))));
  captured_ = times.Estimate(began, returned);
  return &frame_;
}

double VideoCaptureSource::GetProperty(int propertyId) const {
  try {
    return capture_.get(propertyId);
  } catch (const cv::Exception&) {
    return 0;
  }
}

std::optional<Clock::time_point> VideoCaptureSource::CaptureTime() const { return captured_; }

std::string VideoCaptureSource::Describe() const {
  if (!camera_ || !capture_.isOpened()) return {};
  std::string text;
  try {
    text = capture_.getBackendName();
  } catch (const cv::Exception&) {
    text = "unknown backend";
  }
  const double fourcc = GetProperty(cv::CAP_PROP_FOURCC);
  // Below 2^32 the cast fits even a 32-bit unsigned long.
  if (fourcc > 0 && fourcc < 4294967296.0) {
    const auto code = static_cast<unsigned long>(fourcc);
    std::string name;
    // The lowest byte is the first letter: 0x56595559 gives "YUYV".
    for (int i = 0; i < 4; ++i) {
      const char c = static_cast<char>((code >> (8 * i)) & 0xff);
      name += (c >= 32 && c < 127) ? c : '?';
    }
    text += ", pixel format " + name;
  }
  return text;
}
