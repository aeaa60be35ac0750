#include "VirtualCamera.h"

#include <thread>

#include <opencv2/videoio.hpp>

VirtualCamera::VirtualCamera(VirtualRig& rig) : rig_(rig) {}

const cv::Mat* VirtualCamera::QueryFrame() {
  const RigTiming timing = rig_.Timing();
  const double fps = timing.frameRate;
  if (fps > 0 && timing.queueDepth > 0) {
    // A new rate or depth starts the stream again.
    if (!queue_ || queue_->FrameRate() != fps || queue_->Depth() != timing.queueDepth) {
      queue_.emplace(fps, timing.queueDepth);
    }
    const FrameQueue::Delivery delivery = queue_->Read(std::chrono::steady_clock::now());
    std::this_thread::sleep_until(delivery.ready);
    return rig_.GrabFrame(frame_, delivery.exposure) ? &frame_ : nullptr;
  }
  queue_.reset();
  if (fps > 0) {
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / fps));
    const auto now = std::chrono::steady_clock::now();
    if (nextFrame_ > now) {
      std::this_thread::sleep_until(nextFrame_);
      nextFrame_ += period;
    } else {
      nextFrame_ = now + period;
    }
  }
  return rig_.GrabFrame(frame_) ? &frame_ : nullptr;
}

double VirtualCamera::GetProperty(int propertyId) const {
  switch (propertyId) {
    case cv::CAP_PROP_FRAME_WIDTH:
      return rig::kFrameWidth;
    case cv::CAP_PROP_FRAME_HEIGHT:
      return rig::kFrameHeight;
    case cv::CAP_PROP_FPS: {
      const double fps = rig_.FrameRate();
      return fps > 0 ? fps : rig::kNominalFrameRate;
    }
    default:
      return 0;
  }
}

std::optional<CameraIntrinsics> VirtualCamera::Intrinsics() const {
  return rig_.Intrinsics();
}
