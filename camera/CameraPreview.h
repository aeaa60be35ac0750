#ifndef RANVELT_CAMERA_CAMERAPREVIEW_H
#define RANVELT_CAMERA_CAMERAPREVIEW_H

// The live picture of an idle camera: a thread of its own grabs from the
// camera (at most about 30 grabs a second) and hands a copy of a frame to
// `show` a few times a second. Stop() ends it, also while a grab waits on a
// camera that stopped delivering, so that another reader can take over.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <opencv2/core.hpp>

#include "FrameSource.h"
#include "GrabThread.h"

class CameraPreview {
 public:
  // Time between two frames shown.
  static constexpr std::chrono::milliseconds kShowEvery{200};
  // Shortest time between two grabs (a source without a frame rate of its
  // own would otherwise be read as fast as it goes).
  static constexpr std::chrono::milliseconds kGrabEvery{30};

  // `show` runs on the preview's thread with a frame of its own.
  CameraPreview(std::shared_ptr<FrameSource> source, std::function<void(cv::Mat)> show);
  // Stops.
  ~CameraPreview();
  CameraPreview(const CameraPreview&) = delete;
  CameraPreview& operator=(const CameraPreview&) = delete;

  // Ends the preview: once this returns it grabs nothing more and shows
  // nothing more (a grab under way is waited for up to
  // GrabThread::kGrabGrace, one that does not return is left behind).
  void Stop();

 private:
  void Run();

  std::shared_ptr<FrameSource> source_;
  std::function<void(cv::Mat)> show_;
  GrabThread grabs_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;  ///< last: started once everything above is set
};

#endif
