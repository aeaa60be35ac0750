#ifndef RANVELT_FRAMES_GRABTHREAD_H
#define RANVELT_FRAMES_GRABTHREAD_H

// The worker's grabs, made on a thread of their own so that the worker can
// give up on a grab that does not return (a camera that stopped delivering
// frames): Abandon() makes a waiting QueryFrame() return at once, the grab
// itself goes on blocking in its thread, and that thread ends by itself
// once the source returns.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <opencv2/core.hpp>

#include "FrameSource.h"

class GrabThread {
 public:
  // How long the destructor waits for a grab under way, ms.
  static constexpr std::chrono::milliseconds kGrabGrace{500};

  // Grabs from `source`. `owner`, when given, is a share of the source that
  // an abandoned grab keeps until it returns; without one the source must
  // outlive any grab that was abandoned.
  explicit GrabThread(FrameSource* source, std::shared_ptr<FrameSource> owner = nullptr);
  // Waits for the grab thread to end, for a grab under way up to
  // kGrabGrace; a grab still blocked in the source then is left to end by
  // itself.
  ~GrabThread();
  GrabThread(const GrabThread&) = delete;
  GrabThread& operator=(const GrabThread&) = delete;

  // One thread at a time: the source's next frame, as FrameSource says
  // (valid until the next call). Null at once once abandoned, also while
  // waiting for the source.
  const cv::Mat* QueryFrame();

  // Any thread: makes a waiting QueryFrame() return null now and every
  // later one at once.
  void Abandon();

  // Grab threads of all GrabThreads that have not yet ended (those still
  // blocked in an abandoned grab included).
  static int Running();

 private:
  struct Shared {
    FrameSource* source;
    std::shared_ptr<FrameSource> owner;
    std::mutex mutex;
    std::condition_variable changed;
    bool requested = false;  ///< a grab is asked for and not yet begun
    bool busy = false;       ///< the source is grabbing
    bool done = false;       ///< `frame` holds the answer to the last request
    bool quit = false;       ///< the grab thread is to end when idle
    bool abandoned = false;
    const cv::Mat* frame = nullptr;
  };
  static void Serve(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;    ///< started on the first grab
  bool direct_ = false;   ///< no grab thread could be started: grab in place
  static std::atomic<int> running_;
};

#endif
