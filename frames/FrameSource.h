#ifndef RANVELT_FRAMES_FRAMESOURCE_H
#define RANVELT_FRAMES_FRAMESOURCE_H

#include <chrono>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "CameraIntrinsics.h"

// Where the worker takes its frames from: the camera, a recording or the
// virtual rig's camera. The camera controller owns the source; a worker
// borrows it and is the only one to grab from it while it runs.
class FrameSource {
 public:
  virtual ~FrameSource() = default;

  // Grabs the next frame: 8-bit, three channels in blue, green, red order.
  // Returns null when the source gives no frame. The frame belongs to the
  // source and stays valid only until the next call.
  virtual const cv::Mat* QueryFrame() = 0;

  // A capture property (cv::CAP_PROP_FRAME_WIDTH, _HEIGHT, _FPS), 0 when the
  // source does not know it.
  virtual double GetProperty(int propertyId) const = 0;

  // The camera's intrinsics when the source knows them exactly (a virtual
  // camera does); none otherwise.
  virtual std::optional<CameraIntrinsics> Intrinsics() const { return std::nullopt; }

  // When the frame QueryFrame returned last was captured, on the monotonic
  // clock (steady_clock, CLOCK_MONOTONIC): a camera's buffer timestamp, or
  // what its reads tell when it has no usable one. None for a source whose
  // frames show the scene as it stands when they are read (a recording, a
  // scripted sequence, the virtual rig with its timing off): the worker then
  // paces by frame counts alone.
  virtual std::optional<std::chrono::steady_clock::time_point> CaptureTime() const {
    return std::nullopt;
  }

  // How the frames come, for the log ("V4L2, YUYV"); empty when there is
  // nothing to say.
  virtual std::string Describe() const { return {}; }
};

#endif
