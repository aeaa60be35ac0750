/*
 * Answers each read in one of three ways, chosen anew from the rig's timing: a frame out of a
 * simulated capture queue, a frame paced by sleeping, or a frame made at once. The chosen way
 * settles the instant whose servo position is shown, has the rig render into one reused buffer,
 * and sets or clears the timestamp that CaptureTime returns. The pacing state has no lock, so
 * reads must come from one thread at a time.
 */
#include "VirtualCamera.h"

#include <thread>

#include <opencv2/videoio.hpp>

VirtualCamera::VirtualCamera(VirtualRig& rig) : rig_(rig) {}

const cv::Mat* VirtualCamera::QueryFrame() {
  using Clock = std::chrono::steady_clock;
  // One copy serves the whole call, so rate, depth and latency agree even if another thread
  // changes the timing meanwhile.
  const RigTiming timing = rig_.Timing();
  const double fps = timing.frameRate;
  const auto latency = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::milli>(timing.pictureLatencyMs));
  const bool timed = timing != RigTiming::Off();
  if (fps > 0 && timing.queueDepth > 0) {
    // A new rate or depth starts the stream again.
    if (!queue_ || queue_->FrameRate() != fps || queue_->Depth() != timing.queueDepth) {
      queue_.emplace(fps, timing.queueDepth);
    }
    const FrameQueue::Delivery delivery = queue_->Read(Clock::now());
    std::this_thread::sleep_until(delivery.ready);
    // At 30 fps this is 16.7 ms, with delivery.exposure taken as the middle of the exposure.
    const auto half = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(0.5 / fps));
    // The exposure spans a frame period up to its capture.
    stamp_ = timing.stamp == RigTiming::Stamp::EndOfFrame ? delivery.exposure + half
                                                          : delivery.exposure - half;
    return rig_.GrabFrame(frame_, delivery.exposure - latency) ? &frame_ : nullptr;
  }
  // Drops the buffers, so switching the queue on again starts a new stream.
  queue_.reset();
  if (fps > 0) {
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
    const auto now = Clock::now();
    if (nextFrame_ > now) {
      std::this_thread::sleep_until(nextFrame_);
      nextFrame_ += period;
    } else {
      // A late reader starts a new schedule from now instead of catching up in a burst.
      nextFrame_ = now + period;
    }
  }
  if (!timed) {
    stamp_.reset();
    return rig_.GrabFrame(frame_) ? &frame_ : nullptr;
  }
  // Made at the read: stamped then, showing the scene `latency` before.
  const Clock::time_point now = Clock::now();
  stamp_ = now;
  return rig_.GrabFrame(frame_, now - latency) ? &frame_ : nullptr;
}

std::optional<std::chrono::steady_clock::time_point> VirtualCamera::CaptureTime() const {
  return stamp_;
}

std::string VirtualCamera::Describe() const { return rig_.Yuyv() ? "virtual rig, YUYV" : ""; }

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
