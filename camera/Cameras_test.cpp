// The camera controller on recorded frames: a PNG sequence read through
// cv::VideoCapture, as the real camera is.

#include "Cameras.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <wx/frame.h>
#include <wx/textctrl.h>

#include "BoundedLog.h"
#include "GuiTest.h"
#include "ImageWindow.h"
#include "OpenCamera.h"
#include "ScanThread.h"
#include "SweepEvent.h"
#include "VideoCaptureSource.h"
#include "WorkDir.h"

// Thread creation can be made to fail here, by standing in for
// pthread_create. The sanitizers have their own stand-in for it, so the
// case runs in plain builds only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RANVELT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RANVELT_SANITIZED 1
#endif
#endif

namespace {
std::atomic<bool> g_failThreadCreation{false};
}  // namespace

#ifndef RANVELT_SANITIZED
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start)(void*), void* arg) {
  // Only the toolkit's threads fail (OpenCV starts its own pool lazily).
  Dl_info from;
  if (g_failThreadCreation.load() && dladdr(reinterpret_cast<void*>(start), &from) != 0 &&
      from.dli_fname != nullptr && std::strstr(from.dli_fname, "libwx_base") != nullptr) {
    return EAGAIN;
  }
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  return real(thread, attr, start, arg);
}
#endif

namespace {

// OpenCV's thread pool (TBB) is not built for ThreadSanitizer, which then
// reports the pool's own hand-offs; these tests need no pool.
const bool kOpenCvSerial = [] {
  cv::setNumThreads(0);
  return true;
}();

// The frames OpenCamera() opens; empty: no camera.
std::string g_cameraPattern;
// What CameraOpenHint() says; empty: nothing.
std::string g_cameraHint;

constexpr int kWidth = 64;
constexpr int kHeight = 48;

// Frame `i` of the recording: a flat colour and a bar that tell frames apart.
cv::Mat RecordedFrame(int i) {
  cv::Mat frame(kHeight, kWidth, CV_8UC3, cv::Scalar(40 + i, 80, 120));
  frame.colRange(i % kWidth, i % kWidth + 1).setTo(cv::Scalar(250, 250, 250));
  return frame;
}

bool SameImage(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

}  // namespace

namespace {

// Cameras open at the same time, and the most there have been (a real
// device is opened by one handle at a time).
int g_openCameras = 0;
int g_mostOpenCameras = 0;
// Properties asked for before the camera gave its first frame (a camera
// knows its frame size and rate only once it streams).
int g_propertiesBeforeFirstGrab = 0;
// Grabs, and the most grabs there have been under way at once.
std::atomic<int> g_grabs{0};
std::atomic<int> g_mostReaders{0};

// A camera that stops delivering: while `hold` is set, a grab blocks until
// it is cleared.
struct Hold {
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;
  int blocked = 0;  ///< grabs blocked now
};
Hold& TheHold() {
  static Hold* hold = new Hold;  // a blocked grab may outlast a test
  return *hold;
}
void SetHold(bool on) {
  Hold& h = TheHold();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.hold = on;
  h.changed.notify_all();
}

// The recording, counted while it is open.
class CountedCamera : public FrameSource {
 public:
  explicit CountedCamera(std::unique_ptr<VideoCaptureSource> source) : source_(std::move(source)) {
    g_mostOpenCameras = std::max(g_mostOpenCameras, ++g_openCameras);
  }
  ~CountedCamera() override { --g_openCameras; }
  const cv::Mat* QueryFrame() override {
    grabbed_ = true;
    const int readers = ++readers_;
    int most = g_mostReaders.load();
    while (readers > most && !g_mostReaders.compare_exchange_weak(most, readers)) {
    }
    ++g_grabs;
    {
      Hold& h = TheHold();
      std::unique_lock<std::mutex> lock(h.mutex);
      if (h.hold) {
        ++h.blocked;
        h.changed.notify_all();
        h.changed.wait(lock, [&] { return !h.hold; });
        --h.blocked;
      }
    }
    const cv::Mat* frame = source_->QueryFrame();
    --readers_;
    return frame;
  }
  double GetProperty(int propertyId) const override {
    if (!grabbed_) ++g_propertiesBeforeFirstGrab;
    return source_->GetProperty(propertyId);
  }

 private:
  std::unique_ptr<VideoCaptureSource> source_;
  std::atomic<bool> grabbed_{false};  ///< the worker grabs on its own thread
  std::atomic<int> readers_{0};       ///< grabs under way
};

}  // namespace

// The test's camera: the recording, through the real capture code.
std::unique_ptr<FrameSource> OpenCamera() {
  if (g_cameraPattern.empty()) return nullptr;
  auto source = std::make_unique<VideoCaptureSource>(g_cameraPattern);
  if (!source->IsOpened()) return nullptr;
  return std::make_unique<CountedCamera>(std::move(source));
}

std::string CameraOpenHint() { return g_cameraHint; }

namespace {

// The main window stand-in: a log, and a record of the worker's events.
class TestWindow : public wxFrame {
 public:
  TestWindow() : wxFrame(nullptr, wxID_ANY, "cameras") {
    log = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                         wxTE_MULTILINE | wxTE_READONLY);
  }

  void QueueEvent(wxEvent* event) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto* worker = dynamic_cast<WorkerEvent*>(event)) {
        events_.push_back({worker->GetEventType(), worker->GetId(), worker->GetString(),
                           worker->GetAck()});
      } else if (event->GetEventType() == WORKER_ENDED_EVENT) {
        events_.push_back({WORKER_ENDED_EVENT, event->GetId(), wxString(), nullptr,
                           static_cast<wxCommandEvent*>(event)->GetExtraLong()});
      }
    }
    changed_.notify_all();
    wxFrame::QueueEvent(event);
  }

  struct Event {
    wxEventType type;
    int id;
    wxString text;
    std::shared_ptr<PromptAck> ack;
    long serial = 0;  ///< WORKER_ENDED_EVENT: the worker's serial number
  };
  std::vector<Event> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(events_); });
  }
  static size_t CountText(const std::vector<Event>& events, const wxString& text) {
    size_t n = 0;
    for (const Event& e : events) n += e.type == DISPLAY_TEXT_EVENT && e.text == text;
    return n;
  }
  size_t CountText(const wxString& text) const { return CountText(Events(), text); }

  wxTextCtrl* log;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// Each test runs in its own directory, holding the recording in frames/;
// saved frames and calibration.dat are looked for there.
class CamerasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workDir_.emplace("ranvelt-cameras");
    g_mostOpenCameras = 0;
    g_propertiesBeforeFirstGrab = 0;
    window_ = new TestWindow;
  }

  void TearDown() override {
    cameras_.reset();
    PumpEvents();
    window_->Destroy();
    PumpEvents();
    g_cameraPattern.clear();
    g_cameraHint.clear();
    workDir_.reset();
  }

  // Writes `count` frames as frames/f000.png, f001.png, ...
  void Record(int count) {
    ASSERT_EQ(mkdir("frames", 0700), 0);
    for (int i = 0; i < count; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "frames/f%03d.png", i);
      ASSERT_TRUE(cv::imwrite(name, RecordedFrame(i)));
    }
    g_cameraPattern = workDir_->Path() + "/frames/f%03d.png";
  }

  void Open() { cameras_ = std::make_unique<Cameras>(window_->log, window_); }

  // Opens the camera and starts a scan that runs until shut down: the
  // worker gets one frame, then none, and sweeps on without a reference.
  void StartSweepingScan() {
    {
      std::ofstream table("calibration.dat");
      table << "50>219,0|";
    }
    Record(3);
    Open();
    cameras_->Play();
  }
  // A scan without calibration.dat: its worker posts kNoTable and ends.
  // Starts one and waits for that line.
  void StartWorkerWithoutTable() {
    Record(5);
    Open();
    cameras_->Play();
    ASSERT_TRUE(window_->WaitFor(
        [](const auto& events) { return TestWindow::CountText(events, kNoTable) == 1; }));
  }
  static inline const wxString kNoTable = "\nFailed to read calibration data.";
  wxString Log() const { return window_->log->GetValue(); }

  std::optional<WorkDir> workDir_;
  TestWindow* window_ = nullptr;
  std::unique_ptr<Cameras> cameras_;
};

const wxString kFrameLine = "\nFrame Height, Width, Rate = 48, 64, 25";

TEST_F(CamerasTest, OpeningLogsHeightWidthRateAndShowsTheSecondFrame) {
  Record(5);
  Open();
  // The image sequence backend (FFMPEG) reports 25 frames per second.
  EXPECT_EQ(Log(), kFrameLine);
  // The first frame is thrown away before the properties are read.
  EXPECT_EQ(g_propertiesBeforeFirstGrab, 0);
  ASSERT_NE(cameras_->GetLastFrame(), nullptr);
  EXPECT_TRUE(SameImage(*cameras_->GetLastFrame(), RecordedFrame(1)));
  EXPECT_TRUE(IsImageWindowOpen("My Camera"));
  EXPECT_TRUE(SameImage(ShownImage("My Camera"), RecordedFrame(1)));
}

TEST_F(CamerasTest, TwoSavesWriteMyFrame1ThenMyFrame2) {
  Record(5);
  Open();
  cameras_->SaveSingleFrame();
  ASSERT_NE(cameras_->FrameGrab(), nullptr);
  EXPECT_TRUE(SameImage(ShownImage("My Camera"), RecordedFrame(2)));
  cameras_->SaveSingleFrame();

  EXPECT_EQ(Log(), kFrameLine + "MyFrame1.bmpMyFrame2.bmp");
  EXPECT_TRUE(SameImage(cv::imread("MyFrame1.bmp"), RecordedFrame(1)));
  EXPECT_TRUE(SameImage(cv::imread("MyFrame2.bmp"), RecordedFrame(2)));
  EXPECT_EQ(cameras_->GetLastCapturedFrameFilename(), "MyFrame2.bmp");
}

bool TwoSweepsEnded(const std::vector<TestWindow::Event>& events) {
  size_t ends = 0;
  for (const auto& e : events) ends += e.type == DISPLAY_TEXT_EVENT && e.text.empty();
  return ends >= 2;
}

std::set<int> PosterIds(const std::vector<TestWindow::Event>& events) {
  std::set<int> ids;
  for (const auto& e : events) ids.insert(e.id);
  return ids;
}

TEST_F(CamerasTest, StartScanTwiceStartsOneWorker) {
  StartSweepingScan();
  cameras_->Play();
  ASSERT_TRUE(window_->WaitFor(TwoSweepsEnded));
  cameras_->ShutdownWorker();
  EXPECT_EQ(PosterIds(window_->Events()).size(), 1u) << "one worker posted";
  EXPECT_EQ(Log(), kFrameLine) << "the second press logs nothing";
}

// The live preview shows the camera while no worker runs, and hands it over:
// to a worker when one starts, to a borrower; never two readers at once.
TEST_F(CamerasTest, PreviewWhileIdleHandsTheCameraToOneReaderAtATime) {
  Record(400);
  Open();
  g_mostReaders = 0;
  const cv::Mat opened = ShownImage("My Camera");
  cameras_->PreviewWhileIdle();
  EXPECT_TRUE(cameras_->PreviewRunning());
  ASSERT_TRUE(PumpUntil([&] { return !SameImage(ShownImage("My Camera"), opened); }))
      << "the preview shows later frames";

  // Lent: the preview stops before Borrow returns, and stays stopped.
  std::shared_ptr<FrameSource> lent = cameras_->Borrow();
  ASSERT_TRUE(lent);
  EXPECT_FALSE(cameras_->PreviewRunning());
  EXPECT_FALSE(cameras_->Borrow()) << "lent once at a time";
  const int grabs = g_grabs;
  cameras_->PreviewWhileIdle();
  cameras_->Play();
  // Neither a preview nor a worker started: nobody else reads a lent camera.
  EXPECT_FALSE(cameras_->PreviewRunning());
  EXPECT_FALSE(cameras_->WorkerRunning());
  EXPECT_EQ(g_grabs, grabs);
  EXPECT_TRUE(Log().Contains("\nThe camera is in use by another window: nothing started."));
  lent->QueryFrame();
  cameras_->GiveBack();

  // A worker takes over from the preview, and Stop gives the camera back.
  cameras_->PreviewWhileIdle();
  ASSERT_TRUE(PumpUntil([&] { return g_grabs > grabs + 3; }));
  cameras_->SetCalibrate(true);
  cameras_->Play();
  EXPECT_FALSE(cameras_->PreviewRunning());
  EXPECT_TRUE(cameras_->WorkerRunning());
  EXPECT_TRUE(cameras_->WorkerCalibrates());
  cameras_->PreviewWhileIdle();
  EXPECT_FALSE(cameras_->PreviewRunning()) << "not while a worker runs";
  EXPECT_TRUE(cameras_->StopWorker());
  EXPECT_FALSE(cameras_->WorkerRunning());
  EXPECT_FALSE(cameras_->StopWorker());
  cameras_->PreviewWhileIdle();
  EXPECT_TRUE(cameras_->PreviewRunning());
  cameras_->ShutdownWorker();
  EXPECT_FALSE(cameras_->PreviewRunning());
  EXPECT_EQ(g_mostReaders, 1);
}

TEST_F(CamerasTest, PlayAfterStopStartsAgainOnceTheWorkerHasEnded) {
  ASSERT_NO_FATAL_FAILURE(StartWorkerWithoutTable());
  const wxString& failed = kNoTable;
  // Until the first worker has ended, Play starts nothing; then it starts one.
  ASSERT_TRUE(PumpUntil([&] {
    cameras_->Stop();
    cameras_->Play();
    return window_->WaitFor(
        [&](const auto& events) { return TestWindow::CountText(events, failed) == 2; },
        std::chrono::milliseconds(50));
  }));
  cameras_->ShutdownWorker();
  cameras_->ShutdownWorker();
  EXPECT_EQ(window_->CountText(failed), 2u);
}

// The presses as the window makes them ("Calibrate": is a worker running?
// then calibration mode and Play; "Start Scan" the same in scan mode).
// Each tells whether it started a worker.
bool PressAsTheWindowDoes(Cameras& cameras, bool calibrate) {
  if (cameras.WorkerRunning()) {
    cameras.Play();
    return false;
  }
  cameras.SetCalibrate(calibrate);
  cameras.Play();
  return cameras.WorkerRunning() && cameras.WorkerCalibrates() == calibrate;
}

// A worker that ends by itself says so in its last event, and the camera is
// idle from then on: every press in the window's order starts a worker,
// after that worker, after a Stop and after a scan that ended again.
TEST_F(CamerasTest, AfterAWorkerEndedByItselfEveryPressInTheWindowsOrderStartsOne) {
  ASSERT_NO_FATAL_FAILURE(StartWorkerWithoutTable());
  ASSERT_TRUE(window_->WaitFor([](const auto& events) {
    return !events.empty() && events.back().type == WORKER_ENDED_EVENT;
  }));
  const long ended = window_->Events().back().serial;
  EXPECT_EQ(ended, cameras_->WorkerSerial());
  EXPECT_TRUE(cameras_->WorkerEnded(ended));
  EXPECT_EQ(cameras_->Owner(), CameraOwner::Idle);
  EXPECT_FALSE(cameras_->WorkerEnded(ended)) << "told once";

  EXPECT_TRUE(PressAsTheWindowDoes(*cameras_, true)) << "Calibrate after the scan ended";
  EXPECT_EQ(cameras_->Owner(), CameraOwner::Worker);
  EXPECT_FALSE(PressAsTheWindowDoes(*cameras_, false)) << "not two at once";
  EXPECT_TRUE(cameras_->StopWorker());
  EXPECT_EQ(cameras_->Owner(), CameraOwner::Idle);

  // A scan again (no table: it ends by itself); its end is not yet handled
  // when the next press comes.
  EXPECT_TRUE(PressAsTheWindowDoes(*cameras_, false)) << "Start Scan after Stop";
  ASSERT_TRUE(window_->WaitFor(
      [](const auto& events) { return TestWindow::CountText(events, kNoTable) == 2; }));
  ASSERT_TRUE(PumpUntil([&] {
    return PressAsTheWindowDoes(*cameras_, true);
  })) << "Calibrate once the second scan has ended";
  EXPECT_TRUE(cameras_->WorkerCalibrates());
  cameras_->ShutdownWorker();
  EXPECT_EQ(Log(), kFrameLine) << "no press said anything";
  EXPECT_EQ(g_mostReaders, 1);
}

// A grab that a stopped worker gave up on (a camera that stopped
// delivering) keeps the camera until it returns: nothing else reads it
// meanwhile, and a press says why it starts nothing.
TEST_F(CamerasTest, AGrabLeftBehindKeepsTheCameraUntilItReturns) {
  Record(400);
  Open();
  g_mostReaders = 0;
  cameras_->SetCalibrate(true);
  cameras_->Play();
  SetHold(true);
  {
    Hold& h = TheHold();
    std::unique_lock<std::mutex> lock(h.mutex);
    ASSERT_TRUE(h.changed.wait_for(lock, std::chrono::seconds(20), [&] { return h.blocked > 0; }));
  }
  EXPECT_TRUE(cameras_->StopWorker()) << "Stop returns although the grab does not";
  EXPECT_TRUE(cameras_->GrabLeftBehind());
  EXPECT_FALSE(PressAsTheWindowDoes(*cameras_, false));
  EXPECT_TRUE(Log().Contains("\nThe camera has not yet returned the last frame asked of it"))
      << Log();
  cameras_->PreviewWhileIdle();
  EXPECT_FALSE(cameras_->PreviewRunning());
  EXPECT_FALSE(cameras_->Borrow());
  EXPECT_EQ(cameras_->Owner(), CameraOwner::Idle);

  SetHold(false);
  ASSERT_TRUE(PumpUntil([&] { return !cameras_->GrabLeftBehind(); }));
  EXPECT_TRUE(PressAsTheWindowDoes(*cameras_, false));
  cameras_->ShutdownWorker();
  EXPECT_EQ(g_mostReaders, 1) << "never two readers at once";
}

// The camera lent to a window: a press names it.
TEST_F(CamerasTest, APressWhileTheCameraIsLentNamesTheWindow) {
  Record(5);
  Open();
  ASSERT_TRUE(cameras_->Borrow("Camera Intrinsics"));
  EXPECT_EQ(cameras_->Owner(), CameraOwner::Lent);
  EXPECT_FALSE(PressAsTheWindowDoes(*cameras_, true));
  EXPECT_TRUE(Log().EndsWith(
      "\nThe camera is in use by the \"Camera Intrinsics\" window: nothing started (close it "
      "to free the camera)."))
      << Log();
  cameras_->GiveBack();
  EXPECT_TRUE(PressAsTheWindowDoes(*cameras_, true));
  cameras_->ShutdownWorker();
}

// Opening the camera again closes the open one first, and leaves alone the
// camera that a running worker grabs from.
TEST_F(CamerasTest, InitializeCameraAgainReopensButNotUnderARunningWorker) {
  StartSweepingScan();
  ASSERT_TRUE(window_->WaitFor(TwoSweepsEnded));
  cameras_->InitializeCamera();
  EXPECT_EQ(Log(), kFrameLine) << "the worker's camera stays open";
  const size_t posted = window_->Events().size();
  ASSERT_TRUE(window_->WaitFor([&](const auto& events) { return events.size() > posted + 4; }))
      << "the worker sweeps on";
  cameras_->ShutdownWorker();

  cameras_->InitializeCamera();
  EXPECT_EQ(Log(), kFrameLine + kFrameLine);
  EXPECT_EQ(g_mostOpenCameras, 1) << "the camera was closed before it was opened again";
  ASSERT_NE(cameras_->GetLastFrame(), nullptr);
  EXPECT_TRUE(SameImage(*cameras_->GetLastFrame(), RecordedFrame(1)));
}

// The last frame is the open camera's: opening again onto a camera that
// gives no second frame, or onto none, leaves no frame of the old one.
TEST_F(CamerasTest, InitializeCameraAgainDropsTheOldCamerasFrame) {
  Record(5);
  Open();
  ASSERT_NE(cameras_->GetLastFrame(), nullptr);

  ASSERT_EQ(mkdir("one", 0700), 0);
  ASSERT_TRUE(cv::imwrite("one/f000.png", RecordedFrame(7)));
  g_cameraPattern = workDir_->Path() + "/one/f%03d.png";
  cameras_->InitializeCamera();
  EXPECT_EQ(Log(), kFrameLine + kFrameLine);
  EXPECT_EQ(cameras_->GetLastFrame(), nullptr) << "the second grab gave no frame";

  g_cameraPattern.clear();  // no camera
  cameras_->InitializeCamera();
  EXPECT_EQ(Log(), kFrameLine + kFrameLine + "\n\nFAILED to get capture from camera!!");
  EXPECT_EQ(cameras_->GetLastFrame(), nullptr);
}

TEST_F(CamerasTest, NoSecondWorkerWhileOneRunsEvenAfterStop) {
  Record(3);  // the worker gets one frame, then none: it sweeps on without a reference
  Open();
  cameras_->SetCalibrate(true);
  cameras_->Play();
  cameras_->Stop();
  cameras_->Play();
  cameras_->Pause();
  cameras_->Play();
  // Nor does the controller grab while the worker runs: FrameGrab gives the
  // frame it has.
  const cv::Mat* frame = cameras_->FrameGrab();
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(SameImage(*frame, RecordedFrame(1)));
  ASSERT_TRUE(window_->WaitFor(TwoSweepsEnded));
  cameras_->ShutdownWorker();
  EXPECT_EQ(PosterIds(window_->Events()).size(), 1u) << "one worker posted";
  EXPECT_EQ(window_->CountText("\nNo reference frame from the camera."),
            window_->CountText(""));
}

TEST_F(CamerasTest, CalibrateRunsACalibrationSweepAndShutdownReleasesItsPrompt) {
  Record(2 + 6 + 2 * 40);  // opening, then one whole sweep
  Open();
  cameras_->SetCalibrate(true);
  cameras_->Play();
  ASSERT_TRUE(window_->WaitFor([](const std::vector<TestWindow::Event>& events) {
    return !events.empty() && events.back().type == CALIBRATE_MOVE_OBJECT_EVENT;
  }));
  const std::shared_ptr<PromptAck> ack = window_->Events().back().ack;
  cameras_->ShutdownWorker();  // returns although nobody answers the prompt
  ASSERT_NE(ack, nullptr);
  EXPECT_TRUE(ack->IsAbandoned());
  EXPECT_EQ(window_->Events().back().type, CALIBRATE_MOVE_OBJECT_EVENT);
}

TEST_F(CamerasTest, ThreadThatCannotBeCreatedIsLoggedAndPlayCanTryAgain) {
#ifdef RANVELT_SANITIZED
  GTEST_SKIP() << "needs the pthread_create stand-in, which the sanitizers replace";
#endif
  Record(5);
  Open();
  g_failThreadCreation = true;
  cameras_->Play();
  g_failThreadCreation = false;
  EXPECT_EQ(Log(), kFrameLine + "\nFailed to create capture thread.");

  cameras_->Play();
  ASSERT_TRUE(window_->WaitFor([](const auto& events) {
    return TestWindow::CountText(events, kNoTable) == 1;
  }));
  EXPECT_EQ(Log(), kFrameLine + "\nFailed to create capture thread.");
}

// The line after the failure says what to check; it goes once the camera opens.
TEST_F(CamerasTest, MissingCameraIsFollowedByWhatToCheck) {
  g_cameraHint = "Video devices: /dev/video0 is busy.";
  Open();
  EXPECT_EQ(Log(), "\n\nFAILED to get capture from camera!!\nVideo devices: /dev/video0 is busy.");
  EXPECT_EQ(cameras_->NoCameraHint(), wxT("Video devices: /dev/video0 is busy."));

  Record(3);
  cameras_->InitializeCamera();
  EXPECT_TRUE(cameras_->NoCameraHint().empty());
}

TEST_F(CamerasTest, WithoutCameraEveryOperationSaysNotInitialized) {
  Open();
  EXPECT_EQ(Log(), "\n\nFAILED to get capture from camera!!");

  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"Play", [&] { cameras_->Play(); }},
      {"Pause", [&] { cameras_->Pause(); }},
      {"Stop", [&] { cameras_->Stop(); }},
      {"FrameGrab", [&] { EXPECT_EQ(cameras_->FrameGrab(), nullptr); }},
      {"SaveSingleFrame", [&] { cameras_->SaveSingleFrame(); }},
  };
  for (const auto& [name, operation] : operations) {
    const wxString before = Log();
    operation();
    EXPECT_EQ(Log(), before + "\nCamera not initialized.") << name;
  }
  EXPECT_EQ(cameras_->GetLastFrame(), nullptr);
  EXPECT_TRUE(window_->Events().empty()) << "no worker started";
  EXPECT_EQ(access("MyFrame1.bmp", F_OK), -1);

  const wxString before = Log();
  cameras_.reset();
  EXPECT_EQ(Log(), before + "\nCamera not initialized.") << "the destructor stops";
  EXPECT_FALSE(IsImageWindowOpen("My Camera"));
}

// The controller's lines go through the window's bounded log: a long run
// of them keeps the latest and drops whole lines from the start.
TEST_F(CamerasTest, LogLinesKeepTheLogBounded) {
  Open();  // no camera
  for (int i = 0; i < 5000; ++i) cameras_->Pause();
  const wxString log = Log();
  EXPECT_LE(static_cast<long>(log.length()), kBoundedLogLimit);
  EXPECT_GE(static_cast<long>(log.length()), kBoundedLogKeep / 2);
  EXPECT_TRUE(log.StartsWith("\nCamera not initialized.")) << "whole lines are dropped";
  EXPECT_TRUE(log.EndsWith("\nCamera not initialized."));
}

}  // namespace
