// A camera that stops delivering frames in the middle of a scan: its grab
// never returns while the window is open. Closing the window still ends the
// program promptly; the blocked grab keeps the camera until it returns and
// then frees it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <opencv2/core.hpp>
#include <wx/weakref.h>

#include "CloseWhileStuck.h"
#include "GrabThread.h"
#include "GuiTest.h"
#include "OpenCamera.h"
#include "RanveltMain.h"
#include "VirtualRig.h"
#include "WorkDir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWaitLimit = std::chrono::seconds(20);

// What the test and the camera share; outlives both.
struct Stall {
  std::mutex mutex;
  std::condition_variable changed;
  int grabs = 0;
  bool blocked = false;    ///< a grab is blocked
  bool released = false;   ///< the blocked grab may return
  bool destroyed = false;  ///< the camera has been destroyed
  bool destroyedWhileBlocked = false;
};

Stall& TheStall() {
  static Stall* stall = new Stall;  // never destroyed: a grab may outlast the test
  return *stall;
}

constexpr int kBlockingGrab = 16;  ///< after the controller's two and a few steps

class StallingCamera : public FrameSource {
 public:
  StallingCamera() : frame_(48, 64, CV_8UC3, cv::Scalar(60, 70, 60)) {}
  ~StallingCamera() override {
    Stall& s = TheStall();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.destroyedWhileBlocked = s.blocked && !s.released;
    s.destroyed = true;
    s.changed.notify_all();
  }
  const cv::Mat* QueryFrame() override {
    Stall& s = TheStall();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (++s.grabs == kBlockingGrab) {
      s.blocked = true;
      s.changed.notify_all();
      s.changed.wait(lock, [&] { return s.released; });
    }
    return &frame_;
  }
  double GetProperty(int) const override { return 0; }

 private:
  cv::Mat frame_;
};

}  // namespace

std::unique_ptr<FrameSource> OpenCamera() { return std::make_unique<StallingCamera>(); }
std::string CameraOpenHint() { return {}; }

namespace {

TEST(StalledCamera, ClosingEndsTheProgramWhileAGrabNeverReturns) {
  cv::setNumThreads(0);
  VirtualRig::Instance().Reset();
  WorkDir dir("ranvelt-stall");
  WriteTwoDistanceTable();
  wxWeakRef<RanveltFrame> frame = new RanveltFrame(nullptr, wxID_ANY);
  frame->Show();
  PumpEvents();
  ASSERT_TRUE(ClickButton(frame, "ID_BUTTON2"));
  ASSERT_TRUE(ClickButton(frame, "ID_BUTTON3"));
  Stall& s = TheStall();
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    ASSERT_TRUE(s.changed.wait_for(lock, kWaitLimit, [&] { return s.blocked; }));
  }

  const auto took = CloseAndTime(frame, "the grab still blocked");
  ASSERT_TRUE(took.has_value()) << "the program did not end";
  EXPECT_FALSE(frame);

  // The window and its camera controller are gone; the blocked grab still
  // holds the camera.
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    EXPECT_FALSE(s.destroyed);
    EXPECT_EQ(GrabThread::Running(), 1);
    s.released = true;
  }
  s.changed.notify_all();
  // Once the grab returns, its thread frees the camera and ends.
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    ASSERT_TRUE(s.changed.wait_for(lock, kWaitLimit, [&] { return s.destroyed; }));
    EXPECT_FALSE(s.destroyedWhileBlocked);
  }
  const auto deadline = Clock::now() + kWaitLimit;
  while (GrabThread::Running() != 0 && Clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(GrabThread::Running(), 0);
}

}  // namespace
