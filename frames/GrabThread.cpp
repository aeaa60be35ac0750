#include "GrabThread.h"

#include <system_error>
#include <utility>

std::atomic<int> GrabThread::running_{0};

GrabThread::GrabThread(FrameSource* source, std::shared_ptr<FrameSource> owner)
    : shared_(std::make_shared<Shared>()) {
  shared_->source = source;
  shared_->owner = std::move(owner);
}

GrabThread::~GrabThread() {
  if (!thread_.joinable()) return;
  bool busy;
  {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->quit = true;
    shared_->changed.notify_all();
    // A grab under way (a frame takes a few tens of milliseconds) is waited
    // for; only one that does not return in time is left behind.
    busy = !shared_->changed.wait_for(lock, kGrabGrace, [this] { return !shared_->busy; });
  }
  // A thread still in the source holds its own share of everything it uses.
  if (busy) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

const cv::Mat* GrabThread::QueryFrame() {
  if (direct_) return shared_->source->QueryFrame();
  if (!thread_.joinable()) {
    ++running_;
    try {
      thread_ = std::thread(&GrabThread::Serve, shared_);
    } catch (const std::system_error&) {
      --running_;
      direct_ = true;  // grabs still work, only they cannot be given up
      return shared_->source->QueryFrame();
    }
  }
  std::unique_lock<std::mutex> lock(shared_->mutex);
  if (shared_->abandoned) return nullptr;
  shared_->requested = true;
  shared_->done = false;
  shared_->changed.notify_all();
  shared_->changed.wait(lock, [this] { return shared_->done || shared_->abandoned; });
  if (!shared_->done) return nullptr;
  shared_->done = false;
  return shared_->frame;
}

void GrabThread::Abandon() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->abandoned = true;
  }
  shared_->changed.notify_all();
}

int GrabThread::Running() { return running_.load(); }

void GrabThread::Serve(std::shared_ptr<Shared> shared) {
  {
    std::unique_lock<std::mutex> lock(shared->mutex);
    for (;;) {
      shared->changed.wait(lock, [&] { return shared->requested || shared->quit; });
      if (shared->quit) break;
      shared->requested = false;
      shared->busy = true;
      lock.unlock();
      const cv::Mat* frame = shared->source->QueryFrame();
      lock.lock();
      shared->busy = false;
      shared->frame = frame;
      shared->done = true;
      shared->changed.notify_all();
    }
  }
  // The source (when shared) goes with the last share, here when the grab
  // was abandoned.
  shared.reset();
  --running_;
}
