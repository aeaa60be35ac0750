// The real program's camera: camera index 0 of OpenCV's capture.

#include "OpenCamera.h"
#include "VideoCaptureSource.h"

std::unique_ptr<FrameSource> OpenCamera() {
  auto camera = std::make_unique<VideoCaptureSource>(0);
  if (!camera->IsOpened()) return nullptr;
  return camera;
}
