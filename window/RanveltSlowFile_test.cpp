// A camera.yml on a file system that does not answer (a hung network
// mount): its read never returns while the window is open. Closing the
// window still ends the program promptly; the read is left behind.

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include <opencv2/core.hpp>
#include <wx/weakref.h>

#include "CloseWhileStuck.h"
#include "GuiTest.h"
#include "OpenCamera.h"
#include "RanveltMain.h"
#include "VirtualRig.h"
#include "WorkDir.h"

namespace {

constexpr auto kWaitLimit = std::chrono::seconds(20);

// What the test and the hung read share; never destroyed, as the read may
// outlast the test.
struct HungFile {
  std::mutex mutex;
  std::condition_variable changed;
  bool blocked = false;   ///< a read of camera.yml waits
  bool released = false;  ///< it may go on
  bool returned = false;  ///< it has
};

HungFile& TheHungFile() {
  static HungFile* file = new HungFile;
  return *file;
}

bool IsCameraFile(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  const std::string name(path, static_cast<size_t>(n));
  const std::string tail = "/camera.yml";
  return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

// A camera that knows no intrinsics, so that the worker reads camera.yml.
class PlainCamera : public FrameSource {
 public:
  PlainCamera() : frame_(48, 64, CV_8UC3, cv::Scalar(60, 70, 60)) {}
  const cv::Mat* QueryFrame() override { return &frame_; }
  double GetProperty(int) const override { return 0; }

 private:
  cv::Mat frame_;
};

}  // namespace

std::unique_ptr<FrameSource> OpenCamera() { return std::make_unique<PlainCamera>(); }
std::string CameraOpenHint() { return {}; }

// Every read of the process comes here; those of camera.yml hang until the
// test releases them.
extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  static const auto real = reinterpret_cast<ssize_t (*)(int, void*, size_t)>(dlsym(RTLD_NEXT, "read"));
  if (IsCameraFile(fd)) {
    HungFile& f = TheHungFile();
    std::unique_lock<std::mutex> lock(f.mutex);
    f.blocked = true;
    f.changed.notify_all();
    f.changed.wait(lock, [&] { return f.released; });
    f.returned = true;
    f.changed.notify_all();
  }
  return real(fd, buffer, count);
}

namespace {

TEST(HungCameraFile, ClosingEndsTheProgramWhileItsReadNeverReturns) {
  cv::setNumThreads(0);
  VirtualRig::Instance().Reset();
  WorkDir dir("ranvelt-slowfile");
  WriteTwoDistanceTable();
  std::ofstream("camera.yml") << "%YAML:1.0\n---\n";
  wxWeakRef<RanveltFrame> frame = new RanveltFrame(nullptr, wxID_ANY);
  frame->Show();
  PumpEvents();
  ASSERT_TRUE(ClickButton(frame, "ID_BUTTON2"));
  ASSERT_TRUE(ClickButton(frame, "ID_BUTTON3"));
  HungFile& f = TheHungFile();
  {
    std::unique_lock<std::mutex> lock(f.mutex);
    ASSERT_TRUE(f.changed.wait_for(lock, kWaitLimit, [&] { return f.blocked; }));
  }

  const auto took = CloseAndTime(frame, "the read of camera.yml still hung");
  ASSERT_TRUE(took.has_value()) << "the program did not end";
  EXPECT_FALSE(frame);

  // The read left behind goes on once the file system answers.
  std::unique_lock<std::mutex> lock(f.mutex);
  EXPECT_FALSE(f.returned);
  f.released = true;
  f.changed.notify_all();
  EXPECT_TRUE(f.changed.wait_for(lock, kWaitLimit, [&] { return f.returned; }));
}

}  // namespace
