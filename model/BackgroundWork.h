#ifndef RANVELT_MODEL_BACKGROUNDWORK_H
#define RANVELT_MODEL_BACKGROUNDWORK_H

// One piece of work on a thread of its own, so that the window's thread
// goes on while a scan is aligned or a surface is made. Destroying it waits
// for the work to end (the work is bounded: registration and reconstruction
// stop after a fixed number of iterations).

#include <atomic>
#include <functional>
#include <thread>

class BackgroundWork {
 public:
  explicit BackgroundWork(std::function<void()> work)
      : thread_([this, work = std::move(work)] {
          work();
          done_ = true;
        }) {}
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;
  ~BackgroundWork() { thread_.join(); }

  // Whether the work has ended.
  bool Done() const { return done_; }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;  ///< last: started once done_ is there
};

#endif
