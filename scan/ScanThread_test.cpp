// The scan worker against a scripted camera and a recording servo: what it
// moves, what it grabs, what it posts and when, and how it stops.

#include "ScanThread.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <wx/frame.h>

#include "BadCalibrationFiles.h"
#include "GuiTest.h"
#include "SweepEvent.h"
#include "RigGeometry.h"
#include "VirtualCamera.h"
#include "VirtualRig.h"
#include "WorkDir.h"

namespace {

// OpenCV's thread pool (TBB) is not built for ThreadSanitizer, which then
// reports the pool's own hand-offs; these tests need no pool.
const bool kOpenCvSerial = [] {
  cv::setNumThreads(0);
  return true;
}();

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kWaitLimit = std::chrono::seconds(20);

// The servo requests, as the virtual board received them (the worker's
// SetHorz calls go through the servo code and the rig's libusb stand-in).

VirtualBoard& Board() { return VirtualRig::Instance().Board(); }

std::vector<UsbRequest> DutyRequests() {
  std::vector<UsbRequest> duties;
  for (const UsbRequest& r : Board().Requests()) {
    if (r.request == VirtualBoard::kSetDutyRequest) duties.push_back(r);
  }
  return duties;
}

std::vector<int> ServoValues() {
  std::vector<int> values;
  for (const UsbRequest& r : DutyRequests()) values.push_back(r.value);
  return values;
}

// Every grab, with the number of servo requests made before it.
struct Grab {
  size_t moves;  ///< servo requests before this grab
  int position;  ///< value of the last request (220 before any)
};

class GrabLog {
 public:
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    grabs_.clear();
  }
  // Records a grab; returns the laser position asked for last and the
  // number of grabs since that request, this one included.
  std::pair<int, int> Record() {
    const std::vector<UsbRequest> duties = DutyRequests();
    const Grab grab{duties.size(), duties.empty() ? 220 : duties.back().value};
    std::lock_guard<std::mutex> lock(mutex_);
    grabs_.push_back(grab);
    int sinceMove = 0;
    for (const Grab& g : grabs_) sinceMove += g.moves == grab.moves;
    return {grab.position, sinceMove};
  }
  std::vector<Grab> Grabs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return grabs_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Grab> grabs_;
};

GrabLog& TheGrabLog() {
  static GrabLog log;
  return log;
}

// ---------------------------------------------------------------------------
// The scripted camera. Small frames; the stripe of a step is three columns
// wide at StripeColumn(position), so its centre is StripeColumn + 1.

constexpr int kWidth = 80;
constexpr int kHeight = 60;

int StripeColumn(int position) { return 10 + (position - 24) / 5; }
double StripeCentre(int position) { return StripeColumn(position) + 1; }

enum class Shot {
  kReference,  ///< the plain scene
  kStripe,     ///< the scene with the stripe of the current position
  kGarbage,    ///< red everywhere: wrong as a reference and as a step frame
  kNone,       ///< no frame
};

// What a well-behaved rig shows: garbage in every frame the worker must
// throw away, so that using one shows in the results.
Shot HonestScript(int position, int sinceMove) {
  if (position == 220) return sinceMove == 6 ? Shot::kReference : Shot::kGarbage;
  return sinceMove == 2 ? Shot::kStripe : Shot::kGarbage;
}

class ScriptedCamera : public FrameSource {
 public:
  using Script = std::function<Shot(int position, int sinceMove)>;

  explicit ScriptedCamera(Script script) : script_(std::move(script)) {
    reference_ = cv::Mat(kHeight, kWidth, CV_8UC3, cv::Scalar(60, 70, 60));
    garbage_ = cv::Mat(kHeight, kWidth, CV_8UC3, cv::Scalar(60, 70, 255));
  }

  // Makes the grab of the frame used at step `position` wait until Release().
  void BlockAtStep(int position) {
    std::lock_guard<std::mutex> lock(mutex_);
    blockAt_ = position;
  }
  void WaitUntilBlocked() {
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, kWaitLimit, [this] { return blocked_; }));
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    blockAt_ = -1;
    changed_.notify_all();
  }

  const cv::Mat* QueryFrame() override {
    const auto [position, sinceMove] = TheGrabLog().Record();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (position == blockAt_ && sinceMove == 2) {
        blocked_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return blockAt_ == -1; });
      }
    }
    switch (script_(position, sinceMove)) {
      case Shot::kReference:
        reference_.copyTo(frame_);
        return &frame_;
      case Shot::kStripe:
        reference_.copyTo(frame_);
        frame_.colRange(StripeColumn(position), StripeColumn(position) + 3)
            .setTo(cv::Scalar(60, 70, 230));
        return &frame_;
      case Shot::kGarbage:
        garbage_.copyTo(frame_);
        return &frame_;
      case Shot::kNone:
        break;
    }
    return nullptr;
  }
  double GetProperty(int) const override { return 0; }

 private:
  Script script_;
  cv::Mat reference_;
  cv::Mat garbage_;
  cv::Mat frame_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int blockAt_ = -1;
  bool blocked_ = false;
};

// ---------------------------------------------------------------------------
// The window stand-in: records every event at the moment it is posted (on
// the worker's thread), then lets the toolkit deliver it.

struct Posted {
  wxEventType type;
  int id;
  wxString text;
  std::optional<double> number;
  int column;
  long position;
  cv::Mat image;
  std::shared_ptr<PromptAck> ack;
  Clock::time_point time;
};

class EventSink : public wxFrame {
 public:
  EventSink() : wxFrame(nullptr, wxID_ANY, "events") {
    for (wxEventType type : {IMAGE_UPDATE_EVENT, DISPLAY_TEXT_EVENT, WAIT_FOR_LASER_EVENT,
                             CALIBRATE_EVENT, CALIBRATE_MOVE_OBJECT_EVENT}) {
      Bind(wxEventTypeTag<wxCommandEvent>(type), [this](wxCommandEvent&) { ++delivered_; });
    }
  }

  void QueueEvent(wxEvent* event) override {
    auto* worker = dynamic_cast<WorkerEvent*>(event);
    auto* sweep = dynamic_cast<SweepResultEvent*>(event);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (sweep != nullptr) {
        sweeps_.push_back({sweep->GetResult(), posted_.size()});
      } else if (worker != nullptr) {
        posted_.push_back({worker->GetEventType(), worker->GetId(), worker->GetString(),
                           worker->GetNumber(), worker->GetInt(), worker->GetExtraLong(),
                           worker->GetImage(), worker->GetAck(), Clock::now()});
      } else {
        ++foreign_;
      }
    }
    changed_.notify_all();
    wxFrame::QueueEvent(event);
  }

  std::vector<Posted> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return posted_;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return posted_.size();
  }
  // A sweep's result, and how many worker events came before it.
  struct Sweep {
    std::shared_ptr<const SweepResult> result;
    size_t after;
  };
  std::vector<Sweep> Sweeps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sweeps_;
  }
  int Foreign() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return foreign_;
  }
  // Waits (without handling events) until `done` holds for the events.
  bool WaitFor(const std::function<bool(const std::vector<Posted>&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return done(posted_); });
  }
  int Delivered() const { return delivered_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Posted> posted_;
  std::vector<Sweep> sweeps_;
  int foreign_ = 0;
  int delivered_ = 0;  ///< main thread only
};

bool IsText(const Posted& e, const wxString& text) {
  return e.type == DISPLAY_TEXT_EVENT && e.text == text;
}
bool IsEndOfSweep(const Posted& e) {
  return e.type == DISPLAY_TEXT_EVENT && e.text.empty() && e.number == -2.0;
}
bool IsStepLine(const Posted& e) {
  return e.type == DISPLAY_TEXT_EVENT && e.text.StartsWith("\nCenter: (");
}
size_t CountIf(const std::vector<Posted>& events, const std::function<bool(const Posted&)>& f) {
  size_t n = 0;
  for (const Posted& e : events) n += f(e);
  return n;
}

// A test subclass that reports when a stop request (Delete) has been made.
class ObservedScanThread : public ScanThread {
 public:
  using ScanThread::ScanThread;
  void WaitUntilDeleteRequested() {
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, kWaitLimit, [this] { return deleteRequested_; }));
  }

 protected:
  void OnDelete() override {
    std::lock_guard<std::mutex> lock(mutex_);
    deleteRequested_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool deleteRequested_ = false;
};

// Each test runs in a directory of its own (calibration.dat is read from
// the working directory).
class ScanThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VirtualRig::Instance().Reset();
    TheGrabLog().Reset();
    workDir_.emplace("ranvelt-scan");
    sink_ = new EventSink;
  }

  void TearDown() override {
    if (worker_ != nullptr) {
      worker_->Abandon();
      worker_->Delete();
      worker_->Wait();
      delete worker_;
    }
    // A grab the worker gave up on ends in its own thread, in the camera,
    // which goes with the fixture.
    const auto deadline = Clock::now() + kWaitLimit;
    while (GrabThread::Running() != 0 && Clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(GrabThread::Running(), 0);
    PumpEvents();
    sink_->Destroy();
    PumpEvents();
    workDir_.reset();
  }

  // A table in which every step position maps column x to 50 + x cm.
  static void WriteCalibration() {
    std::ofstream out("calibration.dat");
    out << "50>";
    for (int p = 219; p > 19; p -= 5) out << p << ",0|";
    out << "\n130>";
    for (int p = 219; p > 19; p -= 5) out << p << ",80|";
  }

  void Start(bool calibrate, ScriptedCamera::Script script = HonestScript) {
    auto camera = std::make_unique<ScriptedCamera>(std::move(script));
    camera_ = camera.get();
    StartOn(calibrate, std::move(camera));
  }

  void StartOn(bool calibrate, std::unique_ptr<FrameSource> source) {
    source_ = std::move(source);
    worker_ = new ObservedScanThread(sink_, source_.get());
    ASSERT_EQ(worker_->Create(), wxTHREAD_NO_ERROR);
    workerId_ = static_cast<int>(worker_->GetId());
    worker_->SetCalibrate(calibrate);
    ASSERT_EQ(worker_->Run(), wxTHREAD_NO_ERROR);
  }

  // Waits for the end of the first sweep, ends the worker and returns that
  // sweep's events.
  std::vector<Posted> FirstSweep() {
    EXPECT_TRUE(sink_->WaitFor([](const std::vector<Posted>& e) {
      return CountIf(e, IsEndOfSweep) >= 1;
    }));
    worker_->Abandon();
    Join();
    std::vector<Posted> events = sink_->Events();
    auto end = std::find_if(events.begin(), events.end(), IsEndOfSweep);
    if (end != events.end()) ++end;
    events.erase(end, events.end());
    return events;
  }

  // Waits for the end of `sweeps` sweeps, then asks for a stop as the
  // window's Delete does (honoured between sweeps), waits for the end and
  // returns every event the worker posted.
  std::vector<Posted> SweepsThenStop(size_t sweeps) {
    EXPECT_TRUE(sink_->WaitFor([sweeps](const std::vector<Posted>& e) {
      return CountIf(e, IsEndOfSweep) >= sweeps;
    }));
    std::thread stopper = RequestStop();
    stopper.join();
    Join();
    return sink_->Events();
  }

  // Ends the worker and frees it.
  void Join() {
    worker_->Wait();
    delete worker_;
    worker_ = nullptr;
  }

  // Asks for a stop from another thread (Delete waits for the end) and
  // returns once the request has been made.
  std::thread RequestStop() {
    std::thread stopper([w = worker_] { w->Delete(); });
    worker_->WaitUntilDeleteRequested();
    return stopper;
  }

  std::optional<WorkDir> workDir_;
  EventSink* sink_ = nullptr;
  std::unique_ptr<FrameSource> source_;
  ScriptedCamera* camera_ = nullptr;
  ObservedScanThread* worker_ = nullptr;
  int workerId_ = 0;  ///< the worker thread's identifier, cut to an event id
};

std::vector<int> SweepPositions() {
  std::vector<int> positions;
  for (int p = 219; p > 19; p -= 5) positions.push_back(p);
  return positions;
}

// ---------------------------------------------------------------------------

// A calibration.dat that cannot serve, whatever is wrong with it, ends the
// scan worker at once (no servo move, no grab; a FIFO without a writer does
// not block it) with the failure line and the line that says why.
class ScanThreadBadFileTest : public ScanThreadTest,
                              public ::testing::WithParamInterface<BadCalibrationFile> {};

INSTANTIATE_TEST_SUITE_P(Kinds, ScanThreadBadFileTest, ::testing::ValuesIn(BadCalibrationFiles()),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST_P(ScanThreadBadFileTest, ScanEndsWithTheFailureAndItsReason) {
  GetParam().make("calibration.dat");
  Start(/*calibrate=*/false);
  Join();

  const std::vector<Posted> events = sink_->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, DISPLAY_TEXT_EVENT);
  EXPECT_EQ(events[0].text, "\nFailed to read calibration data.");
  EXPECT_EQ(events[0].number, -1.0);
  EXPECT_EQ(events[1].type, DISPLAY_TEXT_EVENT);
  EXPECT_EQ(events[1].text,
            wxString::FromUTF8("\n" + workDir_->Path() + "/calibration.dat" + GetParam().reason));
  EXPECT_FALSE(events[1].number);
  EXPECT_TRUE(Board().Requests().empty()) << "no servo move";
  EXPECT_TRUE(TheGrabLog().Grabs().empty()) << "no grab";
}

// A board that refuses every move changes nothing in the sweep but one log
// line per sweep, at its first move.
class ScanThreadSweepTest : public ScanThreadTest,
                            public ::testing::WithParamInterface<BoardResponse> {};

INSTANTIATE_TEST_SUITE_P(Board, ScanThreadSweepTest,
                         ::testing::Values(BoardResponse::Accept, BoardResponse::Stall),
                         [](const ::testing::TestParamInfo<BoardResponse>& response) {
                           return response.param == BoardResponse::Accept ? "Accepting"
                                                                           : "Stalling";
                         });

TEST_P(ScanThreadSweepTest, SweepParksStepsAndThrowsFramesAway) {
  Board().SetResponse(GetParam());
  WriteCalibration();
  Start(/*calibrate=*/false);
  ASSERT_TRUE(sink_->WaitFor([](const std::vector<Posted>& e) {
    return CountIf(e, IsEndOfSweep) >= 1;
  }));
  // The stop comes once the second sweep has begun (its first parking move):
  // asked for earlier, it could reach the worker before its check between
  // the sweeps.
  const size_t movesPerSweep = 4 + SweepPositions().size();
  ASSERT_TRUE(PumpUntil([&] { return DutyRequests().size() > movesPerSweep; }));
  std::thread stopper = RequestStop();
  stopper.join();
  Join();

  // Servo: the parking moves, then the 40 steps, once per sweep.
  const std::vector<UsbRequest> moves = DutyRequests();
  std::vector<int> expected = {55, 110, 165, 220};
  for (int p : SweepPositions()) expected.push_back(p);
  ASSERT_EQ(moves.size(), 2 * expected.size()) << "two sweeps: the stop came during the second";
  for (size_t i = 0; i < moves.size(); ++i) {
    EXPECT_EQ(moves[i].value, expected[i % expected.size()]) << "request " << i;
  }

  // Pauses: at least 200 ms after 55, 110 and 165 (that there is none after
  // 220 is timed by scan/bench/ScanThread_benchmark.cpp: BM_ParkingToFirstStep).
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(moves[i + 1].time - moves[i].time, milliseconds(200)) << "after " << moves[i].value;
  }

  // Grabs: 6 after parking (5 thrown away, then the reference), 2 per step.
  std::vector<int> grabsAfterMove(moves.size() + 1, 0);
  for (const Grab& g : TheGrabLog().Grabs()) ++grabsAfterMove[g.moves];
  for (size_t i = 0; i < moves.size(); ++i) {
    const size_t inSweep = i % expected.size();
    const int grabs = inSweep < 3 ? 0 : inSweep == 3 ? 6 : 2;
    EXPECT_EQ(grabsAfterMove[i + 1], grabs) << "after request " << i << ": " << moves[i].value;
  }
  EXPECT_EQ(grabsAfterMove[0], 0);

  // Every step used the right frames: its line names its own stripe centre,
  // and the distance comes from the table (50 + column).
  std::vector<Posted> events = sink_->Events();
  const size_t posted = events.size();
  if (GetParam() == BoardResponse::Stall) {
    const wxString failure = "\nMoving laser to 55 failed (code -2).";
    ASSERT_EQ(CountIf(events, [&](const Posted& e) { return IsText(e, failure); }), 2u);
    ASSERT_TRUE(IsText(events[0], failure));
    // Each followed by what it means, and each sweep said to be incomplete
    // before its end, with no sweep result.
    const wxString meaning =
        "\nThe servo board did not take the move. A board that was unplugged and plugged in "
        "again needs Configure Laser first.";
    const wxString incomplete =
        "\nThe laser did not move at 40 of the 40 steps: this sweep is not complete and is not "
        "kept as a scan.";
    ASSERT_TRUE(IsText(events[1], meaning));
    EXPECT_EQ(CountIf(events, [&](const Posted& e) { return IsText(e, meaning); }), 2u);
    const auto end = std::find_if(events.begin(), events.end(), IsEndOfSweep);
    ASSERT_NE(end, events.end());
    EXPECT_TRUE(IsText(*(end - 1), incomplete)) << (end - 1)->text;
    EXPECT_TRUE(sink_->Sweeps().empty());
    events.erase(std::remove_if(events.begin(), events.end(),
                                [&](const Posted& e) {
                                  return IsText(e, failure) || IsText(e, meaning) ||
                                         IsText(e, incomplete);
                                }),
                 events.end());
  }
  std::vector<Posted> sweep(events.begin(),
                            std::find_if(events.begin(), events.end(), IsEndOfSweep) + 1);
  ASSERT_EQ(sweep.size(), 2u * 40 + 1);
  const std::vector<int> positions = SweepPositions();
  for (size_t i = 0; i < positions.size(); ++i) {
    const Posted& line = sweep[2 * i];
    const Posted& image = sweep[2 * i + 1];
    const double centre = StripeCentre(positions[i]);
    const double distance = 50 + std::trunc(centre);
    const wxString text = wxString::Format("\nCenter: (%g, %g) Laser: %d -- Distance = %gcm",
                                           centre, (kHeight - 1) / 2.0, positions[i], distance);
    EXPECT_EQ(line.text, text);
    EXPECT_EQ(line.number, distance);
    ASSERT_EQ(image.type, IMAGE_UPDATE_EVENT);
    EXPECT_EQ(image.text, "Output2");
    EXPECT_EQ(image.image.size(), cv::Size(kWidth, kHeight));
  }
  EXPECT_EQ(CountIf(sweep, [](const Posted& e) { return e.type == CALIBRATE_EVENT; }), 0u);

  // The depth image is cleared at the start of every sweep: after the first
  // step of each sweep only that step's stripe is painted, also in the second
  // sweep, whose image would otherwise still hold the whole first sweep.
  ASSERT_GT(events.size(), sweep.size() + 1);
  for (const Posted* first : std::vector<const Posted*>{&sweep[1], &events[sweep.size() + 1]}) {
    ASSERT_EQ(first->type, IMAGE_UPDATE_EVENT);
    EXPECT_GT(cv::countNonZero(first->image), 0);
    EXPECT_EQ(cv::countNonZero(first->image.colRange(0, StripeColumn(219) - 3)), 0);
    EXPECT_EQ(cv::countNonZero(first->image.colRange(StripeColumn(219) + 6, kWidth)), 0);
  }

  // Every event carries the worker's thread id and reaches the window.
  EXPECT_NE(workerId_, 0);
  for (const Posted& e : events) EXPECT_EQ(e.id, workerId_);
  EXPECT_TRUE(PumpUntil([&] { return sink_->Delivered() == static_cast<int>(posted); }));
}

TEST_F(ScanThreadTest, StopRequestMidSweepEndsAfterThatSweep) {
  WriteCalibration();
  Start(/*calibrate=*/false);
  camera_->BlockAtStep(119);
  camera_->WaitUntilBlocked();
  std::thread stopper = RequestStop();
  camera_->Release();
  stopper.join();  // Delete returns once the thread has ended
  Join();

  const std::vector<Posted> events = sink_->Events();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(IsEndOfSweep(events.back()));
  EXPECT_EQ(CountIf(events, IsEndOfSweep), 1u);
  EXPECT_EQ(CountIf(events, IsStepLine), 40u);
  const std::vector<int> servo = ServoValues();
  EXPECT_EQ(std::count(servo.begin(), servo.end(), 55), 1) << "no second sweep";
}

// The servo's settings are read by the worker when it starts, once: a FIFO
// named ranvelt.conf holds up nothing and is said in the log; the sweep runs
// on the built-in figures.
TEST_F(ScanThreadTest, ASettingsFileThatIsAFifoIsSaidAndTheScanRuns) {
  unsetenv("RANVELT_SERVO_S_PER_60DEG");
  unsetenv("RANVELT_SERVO_DEG_PER_VALUE");
  ASSERT_EQ(mkfifo("ranvelt.conf", 0600), 0);
  WriteCalibration();
  Start(/*calibrate=*/false);
  const std::vector<Posted> events = FirstSweep();
  const auto said = [](const Posted& e) {
    return e.type == DISPLAY_TEXT_EVENT && e.text == wxT("\nranvelt.conf is not read: it is a FIFO, not a file.");
  };
  EXPECT_EQ(CountIf(events, said), 1u);
  EXPECT_EQ(CountIf(events, IsStepLine), 40u);
}

TEST_F(ScanThreadTest, StepWithoutFramePostsNothing) {
  WriteCalibration();
  Start(/*calibrate=*/false, [](int position, int sinceMove) {
    if ((position == 149 || position == 24) && sinceMove == 2) return Shot::kNone;
    return HonestScript(position, sinceMove);
  });
  std::vector<Posted> events = SweepsThenStop(1);
  events.erase(std::find_if(events.begin(), events.end(), IsEndOfSweep) + 1, events.end());
  EXPECT_EQ(CountIf(events, IsStepLine), 38u);
  EXPECT_EQ(CountIf(events, [](const Posted& e) { return e.type == IMAGE_UPDATE_EVENT; }), 38u);
  for (const char* missing : {"Laser: 149 ", "Laser: 24 "}) {
    EXPECT_EQ(CountIf(events, [&](const Posted& e) { return e.text.Contains(missing); }), 0u);
  }
  EXPECT_TRUE(IsEndOfSweep(events.back()));
}

TEST_F(ScanThreadTest, SweepWithoutReferenceFrameSaysSoAndGoesOn) {
  WriteCalibration();
  Start(/*calibrate=*/false, [](int position, int sinceMove) {
    return position == 220 ? Shot::kNone : HonestScript(position, sinceMove);
  });
  const std::vector<Posted> events = SweepsThenStop(2);
  ASSERT_GE(events.size(), 4u);
  for (size_t i = 0; i + 1 < events.size(); i += 2) {
    EXPECT_TRUE(IsText(events[i], "\nNo reference frame from the camera."));
    EXPECT_EQ(events[i].number, -1.0);
    EXPECT_TRUE(IsEndOfSweep(events[i + 1]));
  }
  const std::vector<int> servo = ServoValues();
  EXPECT_EQ(std::count_if(servo.begin(), servo.end(), [](int v) { return v < 55; }), 0)
      << "no steps without a reference";
}

TEST_F(ScanThreadTest, CalibrationSweepPromptsAndWaitsForTheWindow) {
  WriteCalibration();  // there, but not read when calibrating
  Start(/*calibrate=*/true);
  ASSERT_TRUE(sink_->WaitFor([](const std::vector<Posted>& e) {
    return !e.empty() && e.back().type == CALIBRATE_MOVE_OBJECT_EVENT;
  }));
  std::vector<Posted> events = sink_->Events();
  const Posted prompt = events.back();
  EXPECT_EQ(prompt.text, "\nWaiting for user to move calibration object...");
  ASSERT_NE(prompt.ack, nullptr);

  // Each step: its sample, its line (no table read: -1), its image.
  ASSERT_EQ(events.size(), 3u * 40 + 1);
  const std::vector<int> positions = SweepPositions();
  for (size_t i = 0; i < positions.size(); ++i) {
    const Posted& sample = events[3 * i];
    ASSERT_EQ(sample.type, CALIBRATE_EVENT);
    EXPECT_EQ(sample.column, static_cast<int>(StripeCentre(positions[i])));
    EXPECT_EQ(sample.position, positions[i]);
    EXPECT_TRUE(IsStepLine(events[3 * i + 1]));
    EXPECT_EQ(events[3 * i + 1].number, -1.0);
    EXPECT_EQ(events[3 * i + 2].type, IMAGE_UPDATE_EVENT);
  }
  // 100 ms between the last step and the prompt.
  EXPECT_GE(prompt.time - events[3 * 39 + 2].time, milliseconds(100));

  // Nothing more while the prompt is open: no event, no move, no grab. After
  // the acknowledgement the worker's first act is the next sweep's first
  // move, so a move before it or a grab without a move since the sweep's
  // last step was made while the prompt was open.
  const size_t moves = DutyRequests().size();
  ASSERT_EQ(moves, 4 + positions.size());
  const auto grabsSinceLastStep = [moves] {
    const std::vector<Grab> grabs = TheGrabLog().Grabs();
    return std::count_if(grabs.begin(), grabs.end(), [moves](const Grab& g) { return g.moves == moves; });
  };
  EXPECT_EQ(grabsSinceLastStep(), 2);
  const Clock::time_point acknowledgedAt = Clock::now();
  EXPECT_TRUE(prompt.ack->Acknowledge());
  ASSERT_TRUE(sink_->WaitFor([&](const std::vector<Posted>& e) {
    return e.size() >= events.size() + 2;
  }));
  events = sink_->Events();
  const Posted& done = events[3 * 40 + 1];
  EXPECT_TRUE(IsText(done, " done."));
  EXPECT_FALSE(done.number.has_value());
  EXPECT_TRUE(IsEndOfSweep(events[3 * 40 + 2]));
  // The next sweep begins.
  ASSERT_TRUE(sink_->WaitFor([](const std::vector<Posted>& e) { return e.size() > 3 * 40 + 3; }));
  EXPECT_EQ(ServoValues()[44], 55);
  EXPECT_GE(DutyRequests()[moves].time, acknowledgedAt) << "no move while the prompt was open";
  EXPECT_EQ(grabsSinceLastStep(), 2) << "no grab while the prompt was open";
  EXPECT_TRUE(sink_->Sweeps().empty()) << "calibration sweeps have no result";
}

// Each scan sweep's result comes right before its end-of-sweep line: a row
// point at the stripe's centre in every row of every step, the distance
// looked up there, and the default intrinsics (the camera knows none and
// there is no camera.yml), which the first sweep's result names.
TEST_F(ScanThreadTest, ScanSweepsHandOverTheirResultBeforeTheEndOfSweepLine) {
  WriteCalibration();
  Start(/*calibrate=*/false);
  const std::vector<Posted> events = SweepsThenStop(2);
  const std::vector<EventSink::Sweep> sweeps = sink_->Sweeps();
  ASSERT_EQ(sweeps.size(), CountIf(events, IsEndOfSweep));
  const std::vector<int> positions = SweepPositions();
  for (size_t s = 0; s < sweeps.size(); ++s) {
    const SweepResult& r = *sweeps[s].result;
    ASSERT_LT(sweeps[s].after, events.size());
    EXPECT_TRUE(IsEndOfSweep(events[sweeps[s].after])) << s;
    EXPECT_EQ(sweeps[s].after, (s + 1) * (2 * 40 + 1) - 1);
    EXPECT_EQ(r.sweepNumber, static_cast<int>(s + 1));
    EXPECT_EQ(r.intrinsicsNote,
              s == 0 ? "\nNo camera.yml: the 3D points assume a 60 degree horizontal field of view."
                     : "");
    // The table's two distances are too few for a fitted model: the points
    // interpolate it, and the first sweep says so.
    EXPECT_EQ(r.modelNote, s == 0 ? "\nThe calibration table holds points at only 2 distances, too few for a "
                                    "fitted model: the 3D points use its own inverse-distance lookup."
                                  : "");
    EXPECT_EQ(r.calibrationPath, workDir_->Path() + "/calibration.dat");
    EXPECT_EQ(r.intrinsics.fx, DefaultIntrinsics(kWidth, kHeight).fx);
    EXPECT_EQ(r.size, cv::Size(kWidth, kHeight));
    ASSERT_EQ(r.points.size(), 40u * kHeight);
    for (size_t i = 0; i < r.points.size(); ++i) {
      const RowPoint& p = r.points[i];
      const int position = positions[i / kHeight];
      ASSERT_EQ(p.laserPos, position);
      EXPECT_EQ(p.v, static_cast<int>(i % kHeight));
      EXPECT_EQ(p.u, StripeCentre(position));
      // Looked up at u - 0.25, linear in 1 / Z from 50 cm at column 0 to
      // 130 cm at 80.
      const double t = (p.u - 0.25) / 80;
      EXPECT_FLOAT_EQ(p.distance, 1 / (1 / 50.0 + t * (1 / 130.0 - 1 / 50.0)));
      EXPECT_EQ(p.colour, cv::Vec3b(60, 70, 60)) << "the reference frame's colour";
    }
  }
}

// ---------------------------------------------------------------------------
// camera.yml, whatever it holds: one line saying what was used, or why the
// file was not and the default instead, and the scan runs on.

struct CameraFile {
  const char* name;
  std::function<void()> make;  ///< makes camera.yml in the working directory
  std::string line;            ///< the first sweep's intrinsics line
  bool loaded;                 ///< the file's intrinsics are used
};

void PrintTo(const CameraFile& c, std::ostream* out) { *out << c.name; }

void WriteCameraFile(const std::string& text) {
  std::ofstream("camera.yml", std::ios::binary) << text;
}

// OpenCV's layout, for the test camera's 80 x 60 frames.
std::string CameraYml(const std::string& matrixData, const std::string& dt = "d",
                      const std::string& distortionData = "0., 0., 0., 0., 0.") {
  return "%YAML:1.0\n---\nimage_width: 80\nimage_height: 60\n"
         "camera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: " + dt +
         "\n   data: [ " + matrixData + " ]\n"
         "distortion_coefficients: !!opencv-matrix\n   rows: 5\n   cols: 1\n   dt: d\n"
         "   data: [ " + distortionData + " ]\n";
}
const char* const kGoodMatrix = "70., 0., 40., 0., 70., 30., 0., 0., 1.";

std::string DefaultLine(const std::string& problem) {
  return "\ncamera.yml " + problem + ": the 3D points assume a 60 degree horizontal field of view.";
}

std::vector<CameraFile> CameraFiles() {
  const std::string used = "\nCamera intrinsics from camera.yml: fx 70, fy 70, cx 40, cy 30.";
  return {
      {"opencv_layout", [] { WriteCameraFile(CameraYml(kGoodMatrix)); }, used, true},
      {"byte_order_mark", [] { WriteCameraFile("\xEF\xBB\xBF" + CameraYml(kGoodMatrix)); }, used,
       true},
      {"small_skew_used",
       [] { WriteCameraFile(CameraYml("70., 1.5, 40., 0., 70., 30., 0., 0., 1.")); },
       "\nCamera intrinsics from camera.yml: fx 70, fy 70, cx 40, cy 30, skew.", true},
      {"deep_nesting_of_lists",
       [] {
         WriteCameraFile("%YAML:1.0\n---\ncamera_matrix: " + std::string(100000, '[') +
                         std::string(100000, ']') + "\n");
       },
       DefaultLine("nests deeper than 8 levels (line 3)"), false},
      {"deep_nesting_of_mappings",
       [] {
         std::string text = "%YAML:1.0\n---\n";
         for (int i = 0; i < 100000; ++i) text += "{a: ";
         WriteCameraFile(text + "1" + std::string(100000, '}') + "\n");
       },
       DefaultLine("nests deeper than 8 levels (line 3)"), false},
      {"the_22_byte_hang", [] { WriteCameraFile("%YAML:1.0\n----- 0\n \n2\n"); },
       DefaultLine("holds a single value, not named entries"), false},
      {"a_list_at_the_top", [] { WriteCameraFile("%YAML:1.0\n---\n- 1\n- 2\n"); },
       DefaultLine("holds a list, not named entries"), false},
      {"a_matrix_too_large_to_make",  // what made OpenCV throw std::length_error
       [] {
         WriteCameraFile("%YAML:1.0\n---\ncamera_matrix: !!opencv-matrix\n   rows: 2147483647\n"
                         "   cols: 2147483647\n   dt: d\n   data: [ 1. ]\n");
       },
       DefaultLine("has a camera_matrix of 2147483647 x 2147483647 elements"), false},
      {"focal_length_1e_minus_300",
       [] { WriteCameraFile(CameraYml("1e-300, 0., 40., 0., 1e-300, 30., 0., 0., 1.")); },
       DefaultLine("has a focal length fx of 1e-300 px, outside 0.1 to 100 times the image "
                   "width (8 to 8000 px)"),
       false},
      {"distortion_1e10",
       [] { WriteCameraFile(CameraYml(kGoodMatrix, "d", "1e10, 1e10, 0., 0., 1e10")); },
       DefaultLine("has distortion coefficient 1 of 1e+10, beyond what a real lens has (1000)"),
       false},
      {"matrix_of_type_u",
       [] { WriteCameraFile(CameraYml("70, 0, 40, 0, 70, 30, 0, 0, 1", "u")); },
       DefaultLine("has a camera_matrix of whole numbers (dt u), not of real ones (dt f or d)"),
       false},
      {"skew_5000",
       [] { WriteCameraFile(CameraYml("70., 5000., 40., 0., 70., 30., 0., 0., 1.")); },
       DefaultLine("has a skew of 5000 px, more than a tenth of fx (7 px): no real camera's "
                   "pixels slant so"),
       false},
      {"not_finite", [] { WriteCameraFile(CameraYml("70., 0., .Nan, 0., 70., 30., 0., 0., 1.")); },
       DefaultLine("has a camera_matrix with a value that is not finite (line 9)"), false},
      {"made_for_other_frames",
       [] {
         std::string text = CameraYml(kGoodMatrix);
         text.replace(text.find("80"), 2, "640");
         WriteCameraFile(text);
       },
       DefaultLine("is for images of 640 x 60 px, not the camera's 80 x 60"), false},
      {"100_MB",
       [] {
         WriteCameraFile(CameraYml(kGoodMatrix) + "data: [ 1");
         std::filesystem::resize_file("camera.yml", 100 << 20);
       },
       DefaultLine("is larger than 1 MiB (104857600 bytes)"), false},
      {"a_fifo", [] { ASSERT_EQ(mkfifo("camera.yml", 0600), 0); },
       DefaultLine("is not a regular file (a FIFO)"), false},
      {"dev_zero_by_link", [] { std::filesystem::create_symlink("/dev/zero", "camera.yml"); },
       DefaultLine("is not a regular file (a character device)"), false},
      {"a_dangling_link", [] { std::filesystem::create_symlink("gone.yml", "camera.yml"); },
       DefaultLine("is a symbolic link to \"gone.yml\", which does not exist"), false},
      {"a_looping_link",
       [] {
         std::filesystem::create_symlink("loop.yml", "camera.yml");
         std::filesystem::create_symlink("camera.yml", "loop.yml");
       },
       DefaultLine("is a symbolic link through too many links (a loop, or a chain longer than the "
                   "system follows)"),
       false},
      {"no_file", [] {},
       "\nNo camera.yml: the 3D points assume a 60 degree horizontal field of view.", false},
  };
}

class ScanThreadCameraFileTest : public ScanThreadTest,
                                 public ::testing::WithParamInterface<CameraFile> {};

INSTANTIATE_TEST_SUITE_P(Files, ScanThreadCameraFileTest, ::testing::ValuesIn(CameraFiles()),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST_P(ScanThreadCameraFileTest, SaysWhatWasUsedAndTheScanRuns) {
  WriteCalibration();
  GetParam().make();
  Start(/*calibrate=*/false);
  const std::vector<Posted> events = FirstSweep();
  EXPECT_EQ(CountIf(events, IsStepLine), 40u) << "the sweep ran";
  const std::vector<EventSink::Sweep> sweeps = sink_->Sweeps();
  ASSERT_EQ(sweeps.size(), 1u);
  const SweepResult& r = *sweeps[0].result;
  EXPECT_EQ(r.intrinsicsNote, GetParam().line);
  const CameraIntrinsics expected =
      GetParam().loaded ? CameraIntrinsics{70, 70, 40, 30, r.intrinsics.skew, {}, "camera.yml"}
                        : DefaultIntrinsics(kWidth, kHeight);
  EXPECT_EQ(r.intrinsics.fx, expected.fx);
  EXPECT_EQ(r.intrinsics.cx, expected.cx);
  EXPECT_EQ(r.intrinsics.source, expected.source);
  ASSERT_EQ(r.points.size(), 40u * kHeight);
  for (const RowPoint& p : r.points) {
    ASSERT_TRUE(std::isfinite(p.xyz.x) && std::isfinite(p.xyz.y) && p.xyz.z > 0.5f);
    // x = (u - cx - skew y) / fx, y = (v - cy) / fy, at the depth z.
    const double y = (p.v - expected.cy) / expected.fy;
    EXPECT_NEAR(p.xyz.x, (p.u - expected.cx - r.intrinsics.skew * y) / expected.fx * p.xyz.z,
                1e-4);
  }
}

// Which intrinsics a scan's points use: camera.yml when it serves, else the
// source's own exact ones, else the default; the first sweep says which.
class KnowingCamera : public ScriptedCamera {
 public:
  KnowingCamera() : ScriptedCamera(HonestScript) {}
  std::optional<CameraIntrinsics> Intrinsics() const override {
    CameraIntrinsics k;
    k.fx = k.fy = 700;
    k.cx = kWidth / 2.0;
    k.cy = kHeight / 2.0;
    k.source = "the camera itself";
    return k;
  }
};

TEST_F(ScanThreadTest, CameraFileFirstThenTheSourcesOwnThenTheDefault) {
  struct Case {
    const char* name;
    const char* file;  // camera.yml's text, null for none
    bool sourceKnows;
    double fx;
    const char* note;
  };
  const char* good =
      "%YAML:1.0\ncamera_matrix: !!opencv-matrix\n  rows: 3\n  cols: 3\n  dt: d\n"
      "  data: [ 500., 0., 10., 0., 510., 8., 0., 0., 1. ]\n";
  const char* skewed =
      "%YAML:1.0\ncamera_matrix: !!opencv-matrix\n  rows: 3\n  cols: 3\n  dt: d\n"
      "  data: [ 500., 5., 10., 0., 510., 8., 0., 0., 1. ]\n";
  const Case cases[] = {
      {"skew_used", skewed, true, 500, "\nCamera intrinsics from camera.yml: fx 500, fy 510, cx 10, cy 8, skew."},
      {"file_over_source", good, true, 500, "\nCamera intrinsics from camera.yml: fx 500, fy 510, cx 10, cy 8."},
      {"file_alone", good, false, 500, "\nCamera intrinsics from camera.yml: fx 500, fy 510, cx 10, cy 8."},
      {"source_without_file", nullptr, true, 700,
       "\nCamera intrinsics from the camera itself: fx 700, fy 700, cx 40, cy 30."},
      {"bad_file_then_source", "%YAML:1.0\nnothing: 1\n", true, 700,
       "\ncamera.yml has no camera_matrix.\nCamera intrinsics from the camera itself: fx 700, fy 700, cx 40, cy 30."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove("camera.yml");
    if (c.file != nullptr) std::ofstream("camera.yml") << c.file;
    WriteCalibration();
    const size_t before = sink_->Sweeps().size();
    const size_t ends = CountIf(sink_->Events(), IsEndOfSweep);
    if (c.sourceKnows) {
      StartOn(/*calibrate=*/false, std::make_unique<KnowingCamera>());
    } else {
      Start(/*calibrate=*/false);
    }
    EXPECT_TRUE(sink_->WaitFor([ends](const std::vector<Posted>& e) { return CountIf(e, IsEndOfSweep) > ends; }));
    worker_->Abandon();
    Join();
    const std::vector<EventSink::Sweep> sweeps = sink_->Sweeps();
    ASSERT_GT(sweeps.size(), before);
    const SweepResult& r = *sweeps[before].result;
    EXPECT_EQ(r.intrinsics.fx, c.fx);
    EXPECT_EQ(r.intrinsicsNote, c.note);
    // x comes from the whole camera matrix, skew included.
    ASSERT_FALSE(r.points.empty());
    const RowPoint& p = r.points.back();
    const CameraIntrinsics& k = r.intrinsics;
    const double y = (p.v - k.cy) / k.fy;
    EXPECT_NEAR(p.xyz.x, (p.u - k.cx - k.skew * y) / k.fx * p.xyz.z, 1e-6);
    EXPECT_NEAR(p.xyz.y, y * p.xyz.z, 1e-6);
  }
}

TEST_F(ScanThreadTest, AbandonDuringPromptEndsAtOnceAndPostsNothingMore) {
  Start(/*calibrate=*/true);
  ASSERT_TRUE(sink_->WaitFor([](const std::vector<Posted>& e) {
    return !e.empty() && e.back().type == CALIBRATE_MOVE_OBJECT_EVENT;
  }));
  const Posted prompt = sink_->Events().back();
  worker_->Abandon();
  Join();
  EXPECT_TRUE(prompt.ack->IsAbandoned());
  EXPECT_EQ(sink_->Events().back().type, CALIBRATE_MOVE_OBJECT_EVENT) << "no follow-up line";
}

TEST_F(ScanThreadTest, AbandonMidSweepStopsPostingAndEndsAtTheNextStep) {
  Start(/*calibrate=*/true);
  camera_->BlockAtStep(119);
  camera_->WaitUntilBlocked();
  worker_->Abandon();
  const size_t posted = sink_->Count();
  const size_t moves = ServoValues().size();
  camera_->Release();
  Join();
  EXPECT_EQ(sink_->Count(), posted) << "nothing posted after Abandon returned";
  EXPECT_EQ(ServoValues().size(), moves) << "no further servo move";
}

TEST_F(ScanThreadTest, AbandonWakesAParkingPause) {
  Start(/*calibrate=*/true);
  ASSERT_TRUE(PumpUntil([] { return !ServoValues().empty(); }));
  // The worker ends in the pause, without the next parking move (how fast:
  // scan/bench/ScanThread_benchmark.cpp, BM_AbandonEndsTheWorker).
  worker_->Abandon();
  Join();
  EXPECT_EQ(ServoValues(), std::vector<int>{55});
  EXPECT_EQ(sink_->Count(), 0u);
}

// Frames of any size: the reference for the first six grabs of the sweep,
// `step` after them.
class ShapedCamera : public FrameSource {
 public:
  ShapedCamera(cv::Mat reference, cv::Mat step)
      : reference_(std::move(reference)), step_(std::move(step)) {}
  const cv::Mat* QueryFrame() override {
    (grabs_++ < 6 ? reference_ : step_).copyTo(frame_);
    return &frame_;
  }
  double GetProperty(int) const override { return 0; }

 private:
  const cv::Mat reference_;
  const cv::Mat step_;
  cv::Mat frame_;
  int grabs_ = 0;
};

struct ShapeCase {
  const char* name;
  cv::Mat reference;
  cv::Mat step;
  cv::Size depthImage;  ///< size of the depth images posted
  const char* skipped = nullptr;  ///< the line of a sweep whose steps are skipped
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class ScanThreadShapeTest : public ScanThreadTest, public ::testing::WithParamInterface<ShapeCase> {};

// The depth image takes its size from the reference frame: odd sizes and a
// frame too small to hold a pixel pair still give every step's line and a
// depth image of the even-sized region. Step frames of another size than
// the reference are skipped, with one line per sweep that says so.
TEST_P(ScanThreadShapeTest, OddFramesStillGiveWholeSweeps) {
  WriteCalibration();
  StartOn(/*calibrate=*/false,
          std::make_unique<ShapedCamera>(GetParam().reference, GetParam().step));
  std::vector<Posted> events;
  ASSERT_NO_FATAL_FAILURE(events = FirstSweep());
  const size_t steps = GetParam().skipped != nullptr ? 0 : 40;
  EXPECT_EQ(CountIf(events, IsStepLine), steps);
  size_t images = 0;
  for (const Posted& e : events) {
    if (e.type != IMAGE_UPDATE_EVENT) continue;
    ++images;
    EXPECT_EQ(e.image.size(), GetParam().depthImage);
    EXPECT_EQ(e.image.type(), CV_8UC1);
  }
  EXPECT_EQ(images, steps);
  if (GetParam().skipped != nullptr) {
    EXPECT_EQ(CountIf(events, [](const Posted& e) { return IsText(e, GetParam().skipped); }), 1u);
  }
  // Flat frames: the sweep found no stripe and says so before its end.
  ASSERT_GE(events.size(), 2u);
  EXPECT_TRUE(IsText(events[events.size() - 2], "\nNo laser stripe was found in this sweep."));
}

cv::Mat Flat(int rows, int cols, int type) { return cv::Mat(rows, cols, type, cv::Scalar::all(90)); }

INSTANTIATE_TEST_SUITE_P(
    Frames, ScanThreadShapeTest,
    ::testing::Values(
        ShapeCase{/*name=*/"OneByOne", Flat(1, 1, CV_8UC3), Flat(1, 1, CV_8UC3), {0, 0}},
        ShapeCase{"OddSizes", Flat(7, 9, CV_8UC3), Flat(7, 9, CV_8UC3), {8, 6}},
        ShapeCase{"StepsSmallerThanTheReference", Flat(12, 16, CV_8UC3), Flat(6, 8, CV_8UC3),
                  {16, 12},
                  "\nA frame of 8x6 instead of the reference's 16x12 was skipped (laser at 219)."},
        ShapeCase{"StepsLargerThanTheReference", Flat(6, 8, CV_8UC3), Flat(12, 16, CV_8UC3),
                  {8, 6},
                  "\nA frame of 16x12 instead of the reference's 8x6 was skipped (laser at 219)."}),
    [](const ::testing::TestParamInfo<ShapeCase>& c) { return std::string(c.param.name); });

// The board unplugged in the middle of a sweep: one line for that sweep, at
// the first move that fails, and the sweep goes on; plugged in again before
// the next sweep, that one has no such line.
TEST_F(ScanThreadTest, UnpluggedBoardIsSaidOncePerSweep) {
  WriteCalibration();
  VirtualRig& rig = VirtualRig::Instance();
  // The rig's grab 30 is the first of step 12 (at 159, after the reference's
  // six); grab 85 the last of the sweep, after its last move.
  rig.SetFrameHook([](const FrameInfo& f) {
    if (f.index == 30) Board().SetAttached(false);
    if (f.index == 85) Board().SetAttached(true);
    return true;
  });
  StartOn(/*calibrate=*/false, std::make_unique<VirtualCamera>(rig));
  ASSERT_TRUE(sink_->WaitFor([](const std::vector<Posted>& e) {
    return CountIf(e, IsEndOfSweep) >= 2;
  }));
  worker_->Abandon();
  Join();
  rig.SetFrameHook(nullptr);

  const std::vector<Posted> events = sink_->Events();
  const auto firstEnd = std::find_if(events.begin(), events.end(), IsEndOfSweep);
  const auto secondEnd = std::find_if(firstEnd + 1, events.end(), IsEndOfSweep);
  const std::vector<Posted> first(events.begin(), firstEnd + 1);
  const std::vector<Posted> second(firstEnd + 1, secondEnd + 1);
  auto failures = [](const std::vector<Posted>& sweep) {
    return CountIf(sweep, [](const Posted& e) { return e.text.StartsWith("\nMoving laser to "); });
  };
  EXPECT_EQ(failures(first), 1u);
  EXPECT_EQ(CountIf(first, [](const Posted& e) {
              return IsText(e, "\nMoving laser to 154 failed (code -1).");
            }), 1u);
  EXPECT_EQ(CountIf(first, IsStepLine), 40u) << "the sweep went on";
  // What the code means and what to do, right after it; the sweep said to
  // be incomplete at its end (steps 14 to 40 at 154 to 24 did not move) and
  // not kept, the next one kept.
  const auto said = std::find_if(first.begin(), first.end(), [](const Posted& e) {
    return e.text.StartsWith("\nMoving laser to ");
  });
  ASSERT_NE(said + 1, first.end());
  EXPECT_EQ((said + 1)->text,
            "\nNo servo board answers: check its USB cable. Once it is plugged in again, press "
            "Configure Laser.");
  EXPECT_EQ(first[first.size() - 2].text,
            "\nThe laser did not move at 27 of the 40 steps: this sweep is not complete and is "
            "not kept as a scan.");
  const std::vector<EventSink::Sweep> kept = sink_->Sweeps();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_GT(kept[0].after, first.size()) << "the result is the second sweep's";
  EXPECT_EQ(failures(second), 0u);
  EXPECT_EQ(CountIf(second, IsStepLine), 40u);
  EXPECT_EQ(CountIf(second, [](const Posted& e) { return e.text.Contains("did not move"); }), 0u);
}

// The laser switched off for a whole sweep: no step finds a stripe, and the
// sweep says so once, before its end.
TEST_F(ScanThreadTest, SweepWithoutAnyStripeSaysSo) {
  WriteCalibration();
  VirtualRig& rig = VirtualRig::Instance();
  rig.SetLaserOn(false);
  StartOn(/*calibrate=*/false, std::make_unique<VirtualCamera>(rig));
  std::vector<Posted> events;
  ASSERT_NO_FATAL_FAILURE(events = FirstSweep());
  const wxString none = "\nNo laser stripe was found in this sweep.";
  EXPECT_EQ(CountIf(events, [&](const Posted& e) { return IsText(e, none); }), 1u);
  ASSERT_GE(events.size(), 2u);
  EXPECT_TRUE(IsText(events[events.size() - 2], none));
  EXPECT_EQ(CountIf(events, IsStepLine), 40u);
}

// The whole rig: the virtual camera renders what the board was told last.
TEST_F(ScanThreadTest, CalibrationSweepOnTheVirtualRigSamplesTheStripe) {
  constexpr double kObjectCm = 100;
  VirtualRig::Instance().SetCalibrationObject(kObjectCm);
  StartOn(/*calibrate=*/true, std::make_unique<VirtualCamera>(VirtualRig::Instance()));
  ASSERT_TRUE(sink_->WaitFor([](const std::vector<Posted>& e) {
    return !e.empty() && e.back().type == CALIBRATE_MOVE_OBJECT_EVENT;
  }));
  worker_->Abandon();
  Join();

  std::vector<Posted> samples;
  for (const Posted& e : sink_->Events()) {
    if (e.type == CALIBRATE_EVENT) samples.push_back(e);
  }
  const std::vector<int> positions = SweepPositions();
  ASSERT_EQ(samples.size(), positions.size());
  for (size_t i = 0; i < positions.size(); ++i) {
    EXPECT_EQ(samples[i].position, positions[i]);
    EXPECT_NEAR(samples[i].column, rig::StripeColumn(positions[i], kObjectCm), 1.0)
        << "at " << positions[i];
  }

  // The grabs as the rig saw them: the reference without the stripe after
  // five thrown away at 220, then two at every step.
  const std::vector<FrameInfo> frames = VirtualRig::Instance().Frames();
  ASSERT_EQ(frames.size(), 6 + 2 * positions.size());
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(frames[i].laserPos, 220);
    EXPECT_FALSE(frames[i].stripe);
  }
  for (size_t i = 0; i < positions.size(); ++i) {
    EXPECT_EQ(frames[6 + 2 * i].laserPos, positions[i]);
    EXPECT_EQ(frames[7 + 2 * i].laserPos, positions[i]);
  }
}

// ---------------------------------------------------------------------------
// The rig with a webcam's timing (30 fps from four buffers, pictures 50 ms
// older than their exposure, start-of-exposure stamps): the worker measures
// the camera's lag when it starts, and then uses only frames that show the
// servo where it was sent, the reference after parking included.

// The lag the worker logged ("Camera latency: N ms (M frames)"), ms.
std::optional<double> LoggedLatency(const std::vector<Posted>& events) {
  for (const Posted& e : events) {
    long ms = 0;
    long frames = 0;
    if (e.type == DISPLAY_TEXT_EVENT &&
        std::sscanf(e.text.utf8_str(), "\nCamera latency: %ld ms (%ld frames)", &ms, &frames) == 2) {
      return static_cast<double>(ms);
    }
  }
  return std::nullopt;
}

class ScanThreadTimedRigTest : public ScanThreadTest {
 protected:
  // Starts a calibration worker on the rig's camera with `timing`, after a
  // first frame (the camera controller reads two when it opens the camera).
  void StartCalibrating(const RigTiming& timing) {
    VirtualRig::Instance().SetTiming(timing);
    auto camera = std::make_unique<VirtualCamera>(VirtualRig::Instance());
    ASSERT_NE(camera->QueryFrame(), nullptr);
    StartOn(/*calibrate=*/true, std::move(camera));
  }
  std::vector<Posted> UntilPrompt() {
    EXPECT_TRUE(sink_->WaitFor([](const std::vector<Posted>& e) {
      return !e.empty() && e.back().type == CALIBRATE_MOVE_OBJECT_EVENT;
    }));
    worker_->Abandon();
    Join();
    return sink_->Events();
  }
};

TEST_F(ScanThreadTimedRigTest, SelfTestFindsTheLagAndEveryFrameUsedIsFresh) {
  constexpr double kObjectCm = 100;
  VirtualRig& rig = VirtualRig::Instance();
  rig.SetCalibrationObject(kObjectCm);
  const RigTiming timing = RigTiming::Webcam();
  StartCalibrating(timing);
  const std::vector<Posted> events = UntilPrompt();

  // The picture is older than its start-of-exposure stamp by the latency:
  // the self-test finds it to within a few ms.
  const std::optional<double> lag = LoggedLatency(events);
  ASSERT_TRUE(lag) << "one \"Camera latency\" line";
  EXPECT_NEAR(*lag, timing.pictureLatencyMs, 5);

  // The sweep's grabs as the rig saw them: the first step's move goes as
  // soon as the reference has been exposed, and its frames are grabbed once
  // the next move (214) has gone, so the grab before the first one at 214
  // is the reference. (The samples below show which position each step's
  // frame saw.)
  const std::vector<FrameInfo> frames = rig.Frames();
  std::optional<FrameInfo> reference;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    if (frames[i].laserPos == 214) {
      reference = frames[i - 1];
      break;
    }
  }
  ASSERT_TRUE(reference);
  EXPECT_FALSE(reference->stripe) << "the reference after parking shows no stripe";
  EXPECT_EQ(reference->servo, 220);
  const std::vector<int> positions = SweepPositions();

  std::vector<Posted> samples;
  for (const Posted& e : events) {
    if (e.type == CALIBRATE_EVENT) samples.push_back(e);
  }
  ASSERT_EQ(samples.size(), positions.size());
  for (size_t i = 0; i < positions.size(); ++i) {
    EXPECT_NEAR(samples[i].column, rig::StripeColumn(positions[i], kObjectCm), 1.0)
        << "at " << positions[i];
  }
}

// With the webcam's stamps the next move goes before a step's frame is
// read: the events stay in their order and number (a step's sample, text
// line and image before the next step's), and a move that fails is said
// with its own step, after the step before it.
TEST_F(ScanThreadTimedRigTest, EarlyMovesKeepTheEventsInOrder) {
  VirtualRig& rig = VirtualRig::Instance();
  rig.SetCalibrationObject(100);
  // The board goes away when the first frame at 154 is grabbed (the move to
  // 149 is sent while the step's frame is read) and comes back 8 grabs
  // later.
  long long detachedAt = -1;  // the grab thread's alone
  rig.SetFrameHook([&detachedAt](const FrameInfo& f) {
    const auto index = static_cast<long long>(f.index);
    if (detachedAt < 0 && f.laserPos == 154) {
      Board().SetAttached(false);
      detachedAt = index;
    }
    if (detachedAt >= 0 && index == detachedAt + 8) Board().SetAttached(true);
    return true;
  });
  StartCalibrating(RigTiming::Webcam());
  const std::vector<Posted> events = UntilPrompt();
  rig.SetFrameHook(nullptr);

  std::vector<std::string> kinds;
  for (const Posted& e : events) {
    if (e.type == CALIBRATE_EVENT) {
      kinds.push_back("sample " + std::to_string(e.position));
    } else if (IsStepLine(e)) {
      kinds.push_back("line");
    } else if (e.type == IMAGE_UPDATE_EVENT) {
      kinds.push_back("image");
    } else if (e.text.StartsWith("\nMoving laser to ")) {
      kinds.push_back(std::string(e.text.utf8_str()));
    }
  }
  std::vector<std::string> expected;
  for (int p : SweepPositions()) {
    if (p == 149) expected.push_back("\nMoving laser to 149 failed (code -1).");
    expected.push_back("sample " + std::to_string(p));
    expected.push_back("line");
    expected.push_back("image");
  }
  EXPECT_EQ(kinds, expected);
}

// Closing while the worker waits to send an early move, or reads beside it:
// the worker ends and posts nothing more (how fast:
// scan/bench/ScanThread_benchmark.cpp, BM_AbandonEndsTheWorker/2).
TEST_F(ScanThreadTimedRigTest, AbandonDuringEarlyMovesEndsTheWorker) {
  VirtualRig::Instance().SetCalibrationObject(100);
  for (size_t steps : {3u, 17u}) {
    StartCalibrating(RigTiming::Webcam());
    ASSERT_TRUE(sink_->WaitFor(
        [steps](const std::vector<Posted>& e) { return CountIf(e, IsStepLine) >= steps; }));
    worker_->Abandon();
    const size_t posted = sink_->Count();
    Join();
    EXPECT_EQ(sink_->Count(), posted) << "nothing posted after Abandon returned";
    delete sink_;
    sink_ = new EventSink;
  }
}

TEST_F(ScanThreadTimedRigTest, NothingInFrontOfTheLaserGivesTheDefaultAndSaysSo) {
  VirtualRig::Instance().SetScene(Scene{});
  StartCalibrating(RigTiming::Webcam());
  const std::vector<Posted> events = UntilPrompt();
  EXPECT_FALSE(LoggedLatency(events));
  EXPECT_EQ(CountIf(events, [](const Posted& e) {
              return IsText(e, "\nCamera latency: not measured, no laser stripe was seen at 100 "
                               "and 140; frames are used from 200 ms (6 frames) after each move.");
            }),
            1u);
}

}  // namespace
