#ifndef RANVELT_SIM_VIRTUALCAMERA_H
#define RANVELT_SIM_VIRTUALCAMERA_H

// The virtual rig's camera as a frame source: every QueryFrame renders the
// rig's scene with the laser where the servo stands. Grabs as fast as frames
// can be made unless the rig sets a frame rate; with a queue depth as well,
// frames come from capture buffers as a V4L2 camera's do (RigTiming.h; the
// interactive program runs at 30 fps with 4 buffers).

#include <chrono>
#include <optional>

#include <opencv2/core.hpp>

#include "FrameSource.h"
#include "VirtualRig.h"

class VirtualCamera : public FrameSource {
 public:
  explicit VirtualCamera(VirtualRig& rig = VirtualRig::Instance());

  // The next frame (valid until the next call), or null when the rig's
  // frame hook withholds it.
  const cv::Mat* QueryFrame() override;
  // Width 640, height 480, and the rate: the rig's pacing, or 30 when it
  // grabs unpaced.
  double GetProperty(int propertyId) const override;
  // The rig's exact intrinsics: focal length 600 px, principal point
  // (320, 240), and the distortion of the rig's lens.
  std::optional<CameraIntrinsics> Intrinsics() const override;
  // With the rig's timing on, the last frame's timestamp on the rig's
  // clock (steady_clock), at the end of its frame or the start of its
  // exposure (RigTiming::stamp); none with the timing off.
  std::optional<std::chrono::steady_clock::time_point> CaptureTime() const override;
  std::string Describe() const override;

 private:
  VirtualRig& rig_;
  cv::Mat frame_;
  std::chrono::steady_clock::time_point nextFrame_{};
  std::optional<std::chrono::steady_clock::time_point> stamp_;  ///< of the last frame
  std::optional<FrameQueue> queue_;  ///< the capture buffers while the rig has a queue
};

#endif
