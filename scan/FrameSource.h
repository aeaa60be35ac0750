#ifndef RANVELT_SCAN_FRAMESOURCE_H
#define RANVELT_SCAN_FRAMESOURCE_H

#include <optional>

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
};

#endif
