// Grabs on a thread of their own: frames pass through in order, and a grab
// that never returns can be given up, the source kept until it returns.

#include "GrabThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// The waits on a condition and on Running() give up after this long, so a grab thread that never
// ends fails the test instead of hanging it.
constexpr auto kWaitLimit = std::chrono::seconds(20);

// Frame n is a 1 x 1 image of value n; grab `blockAt` waits until released.
class CountingSource : public FrameSource {
 public:
  // Kept apart from the source so that a test can still read `destroyed` once the source itself is
  // gone.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool blocked = false;
    bool released = false;
    bool destroyed = false;
  };
  CountingSource(std::shared_ptr<Shared> shared, int blockAt)
      : shared_(std::move(shared)), blockAt_(blockAt) {}
  ~CountingSource() override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->destroyed = true;
    shared_->changed.notify_all();
  }
  const cv::Mat* QueryFrame() override {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    // The count is raised first, so the first grab is number 1 and a `blockAt` of 0 never blocks.
    if (++grabs_ == blockAt_) {
      shared_->blocked = true;
      shared_->changed.notify_all();
      shared_->changed.wait(lock, [this] { return shared_->released; });
    }
    frame_ = cv::Mat(1, 1, CV_8UC1, cv::Scalar(grabs_));
    return &frame_;
  }
  double GetProperty(int) const override { return 0; }

 private:
  std::shared_ptr<Shared> shared_;
  int blockAt_;
  int grabs_ = 0;
  cv::Mat frame_;
};

void WaitUntilNoGrabThreads() {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  // Gives up silently at the deadline, so the caller has to check Running() itself.
  while (GrabThread::Running() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
}

TEST(GrabThread, FramesPassThroughInOrder) {
  auto shared = std::make_shared<CountingSource::Shared>();
  CountingSource source(shared, /*blockAt=*/0);
  {
    GrabThread grabs(&source);
    for (int n = 1; n <= 5; ++n) {
      const cv::Mat* frame = grabs.QueryFrame();
      ASSERT_NE(frame, nullptr);
      EXPECT_EQ(frame->at<uint8_t>(0, 0), n);
    }
    // Five grabs were served by one thread, which now waits idle.
    EXPECT_EQ(GrabThread::Running(), 1);
  }
  EXPECT_EQ(GrabThread::Running(), 0) << "an idle grab thread is joined";
}

TEST(GrabThread, AbandonedGrabKeepsItsSourceUntilItReturns) {
  auto shared = std::make_shared<CountingSource::Shared>();
  auto source = std::make_shared<CountingSource>(shared, /*blockAt=*/2);
  auto grabs = std::make_unique<GrabThread>(source.get(), source);
  source.reset();  // the grabs' share is the only one
  ASSERT_NE(grabs->QueryFrame(), nullptr);
  // A non-null marker that is never dereferenced: finding null later proves that the blocked call
  // returned null.
  const cv::Mat* blockedResult = reinterpret_cast<const cv::Mat*>(1);
  std::thread worker([&] { blockedResult = grabs->QueryFrame(); });
  {
    // Abandon() must come while the grab is blocked in the source, not before it begins, or the
    // test would miss the case it is for.
    std::unique_lock<std::mutex> lock(shared->mutex);
    ASSERT_TRUE(shared->changed.wait_for(lock, kWaitLimit, [&] { return shared->blocked; }));
  }
  grabs->Abandon();
  // `released` is still false here, so the join can only return if QueryFrame() gave up without
  // the source.
  worker.join();
  EXPECT_EQ(blockedResult, nullptr);
  EXPECT_EQ(grabs->QueryFrame(), nullptr) << "at once once abandoned";
  grabs.reset();  // leaves the blocked grab to its thread
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    // The GrabThread is gone, yet the source lives on through the share kept for the blocked grab.
    EXPECT_FALSE(shared->destroyed);
    shared->released = true;
  }
  shared->changed.notify_all();
  {
    std::unique_lock<std::mutex> lock(shared->mutex);
    ASSERT_TRUE(shared->changed.wait_for(lock, kWaitLimit, [&] { return shared->destroyed; }));
  }
  WaitUntilNoGrabThreads();
  EXPECT_EQ(GrabThread::Running(), 0);
}

}  // namespace
