// The program's camera is the virtual rig's.

#include <memory>

#include "OpenCamera.h"
#include "VirtualCamera.h"

std::unique_ptr<FrameSource> OpenCamera() {
  return std::make_unique<VirtualCamera>(VirtualRig::Instance());
}

std::string CameraOpenHint() { return {}; }
