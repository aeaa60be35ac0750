// The real program's camera: camera index 0 of OpenCV's capture, through
// V4L2 first. Without a backend OpenCV tries GStreamer first, which warns at
// every start, takes up to a second, and, with its V4L2 plugin installed,
// wins with frames that lag further and timestamps that are no frame times.

#include "OpenCamera.h"
#include "VideoCaptureSource.h"
#include "VideoDeviceHint.h"

#include <unistd.h>

std::unique_ptr<FrameSource> OpenCamera() {
  auto camera = std::make_unique<VideoCaptureSource>(0, cv::CAP_V4L2);
  if (camera->IsOpened()) return camera;
  camera = std::make_unique<VideoCaptureSource>(0);
  if (!camera->IsOpened()) return nullptr;
  return camera;
}

std::string CameraOpenHint() { return VideoDeviceHint("", CurrentUser(), getpid()); }
