/*
 * A worker thread keeps grabbing frames and passes copies to the callback, at most one per
 * kShowEvery, until Stop raises the flag, wakes it and joins.
 */
#include "CameraPreview.h"

CameraPreview::CameraPreview(std::shared_ptr<FrameSource> source,
                             std::function<void(cv::Mat)> show)
    : source_(std::move(source)),
      show_(std::move(show)),
      grabs_(source_.get(), source_),
      thread_([this] { Run(); }) {}

CameraPreview::~CameraPreview() { Stop(); }

void CameraPreview::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  grabs_.Abandon();
  // Not joinable after an earlier Stop, so the destructor's call passes through.
  if (thread_.joinable()) thread_.join();
}

void CameraPreview::Run() {
  using Clock = std::chrono::steady_clock;
  // Backdated so the first frame is shown at once.
  Clock::time_point lastShown = Clock::now() - kShowEvery;
  for (;;) {
    const Clock::time_point began = Clock::now();
    const cv::Mat* frame = grabs_.QueryFrame();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
    }
    const Clock::time_point now = Clock::now();
    if (frame != nullptr && !frame->empty() && now - lastShown >= kShowEvery) {
      lastShown = now;
      // Copying a cv::Mat shares its pixels; clone keeps the next grab from overwriting the shown
      // ones.
      show_(frame->clone());
    }
    // A source that gives no frame is asked again after a frame's time.
    const Clock::time_point next =
        (frame == nullptr ? now : began) + (frame == nullptr ? kShowEvery : kGrabEvery);
    std::unique_lock<std::mutex> lock(mutex_);
    // True only once stop_ is set; a timeout grabs again.
    if (wake_.wait_until(lock, next, [this] { return stop_; })) return;
  }
}
