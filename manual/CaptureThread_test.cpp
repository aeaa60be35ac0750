// The manual-laser worker on its thread: the prompts and their order, the
// three results of a cycle, and how it stops.

#include "CaptureThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <wx/frame.h>

#include "GuiTest.h"
#include "VirtualCamera.h"
#include "VirtualRig.h"

namespace {

// What the window received of one event.
struct Received {
  wxEventType type;
  std::string text;  ///< the text line, the prompt or the image window's name
  cv::Mat image;
  bool hasNumber;
  int id;  ///< the posting thread's identifier
};

// Stands in for the main window: records every event of the worker and
// hands each prompt to `onPrompt` (by default, held until answered).
class EventLog : public wxFrame {
 public:
  EventLog() : wxFrame(nullptr, wxID_ANY, "test") {
    for (wxEventType type : {IMAGE_UPDATE_EVENT, DISPLAY_TEXT_EVENT, WAIT_FOR_LASER_EVENT}) {
      Bind(wxEventTypeTag<WorkerEvent>(type), &EventLog::OnEvent, this);
    }
  }

  std::function<void(const std::string& text, const std::shared_ptr<PromptAck>& ack)> onPrompt;
  std::vector<Received> events;
  std::vector<std::shared_ptr<PromptAck>> heldPrompts;

  size_t Count(wxEventType type) const {
    size_t n = 0;
    for (const Received& r : events) n += r.type == type ? 1 : 0;
    return n;
  }
  const Received* Image(const std::string& name) const {
    for (const Received& r : events) {
      if (r.type == IMAGE_UPDATE_EVENT && r.text == name) return &r;
    }
    return nullptr;
  }

 private:
  void OnEvent(WorkerEvent& event) {
    events.push_back({event.GetEventType(), event.GetString().utf8_string(), event.GetImage(),
                      event.GetNumber().has_value(), event.GetId()});
    if (event.GetEventType() != WAIT_FOR_LASER_EVENT) return;
    if (onPrompt) {
      onPrompt(events.back().text, event.GetAck());
    } else {
      heldPrompts.push_back(event.GetAck());
    }
  }
};

// A camera whose laser is switched by hand. Like a real camera it still
// delivers a few buffered frames from before each switch.
class HandSwitchedSource : public FrameSource {
 public:
  static constexpr int kBufferedFrames = 4;

  HandSwitchedSource(cv::Mat off, cv::Mat on) : offFrame(std::move(off)), onFrame(std::move(on)) {}

  void SwitchLaser(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    laserOn = on;
    sinceSwitch = 0;
  }
  // The query (counted from 0) that gives no frame; -1 for none.
  void FailQuery(int query) {
    std::lock_guard<std::mutex> lock(mutex);
    failingQuery = query;
  }
  int Queries() const {
    std::lock_guard<std::mutex> lock(mutex);
    return queries;
  }
  // Makes the query (counted from 0) wait until Release(); IsBlocked() tells
  // whether the worker waits there.
  void BlockQuery(int query) {
    std::lock_guard<std::mutex> lock(mutex);
    blockingQuery = query;
  }
  bool IsBlocked() const {
    std::lock_guard<std::mutex> lock(mutex);
    return blocked;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    blockingQuery = -1;
    changed.notify_all();
  }

  const cv::Mat* QueryFrame() override {
    std::unique_lock<std::mutex> lock(mutex);
    if (queries == blockingQuery) {
      blocked = true;
      changed.wait(lock, [this] { return blockingQuery == -1; });
    }
    if (queries++ == failingQuery) return nullptr;
    const bool shown = sinceSwitch++ < kBufferedFrames ? !laserOn : laserOn;
    current = shown ? onFrame : offFrame;
    return &current;
  }
  double GetProperty(int) const override { return 0; }

 private:
  mutable std::mutex mutex;
  std::condition_variable changed;
  const cv::Mat offFrame;
  const cv::Mat onFrame;
  cv::Mat current;
  bool laserOn = true;
  int sinceSwitch = 0;
  int queries = 0;
  int failingQuery = -1;
  int blockingQuery = -1;
  bool blocked = false;
};

// A textured scene whose red channel is flat, so that a stripe added to it
// gives the same difference on every stripe pixel.
cv::Mat Scene(cv::Size size) {
  cv::Mat scene(size, CV_8UC3);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      scene.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(40 + (x * 7 + y * 13) % 32),
                                            static_cast<uchar>(60 + (x * 3 + y * 5) % 16), 50);
    }
  }
  return scene;
}

// The scene with the laser's red stripe over columns first..last.
cv::Mat WithStripe(const cv::Mat& scene, int first, int last) {
  cv::Mat lit = scene.clone();
  for (int y = 0; y < lit.rows; ++y) {
    for (int x = first; x <= last; ++x) lit.at<cv::Vec3b>(y, x)[2] = 250;
  }
  return lit;
}

const std::vector<std::pair<wxEventType, std::string>>& CycleStart() {
  static const std::vector<std::pair<wxEventType, std::string>> start = {
      {WAIT_FOR_LASER_EVENT, "\nPlease turn the laser off."},
      {DISPLAY_TEXT_EVENT, "\nLaser is off."},
      {DISPLAY_TEXT_EVENT, "\nDone waiting."},
      {WAIT_FOR_LASER_EVENT, "\nPlease turn the laser on."},
      {DISPLAY_TEXT_EVENT, "\nLaser is on."},
      {DISPLAY_TEXT_EVENT, "\nDone waiting."},
  };
  return start;
}

// Checks that the first events are one cycle's prompts and lines, in order.
void ExpectCycleStart(const std::vector<Received>& events) {
  ASSERT_GE(events.size(), CycleStart().size());
  for (size_t i = 0; i < CycleStart().size(); ++i) {
    EXPECT_EQ(events[i].type, CycleStart()[i].first) << "event " << i;
    EXPECT_EQ(events[i].text, CycleStart()[i].second) << "event " << i;
  }
}

// Checks "Output2" against the laser-off frame: the same outside the mask,
// and the column's grey in all three channels on it.
void ExpectPaintedCopy(const cv::Mat& output, const cv::Mat& noLaser, const cv::Mat& mask) {
  ASSERT_EQ(output.size(), noLaser.size());
  ASSERT_EQ(output.type(), noLaser.type());
  int painted = 0;
  for (int y = 0; y < output.rows; ++y) {
    for (int x = 0; x < output.cols; ++x) {
      const bool onStripe = x < mask.cols && y < mask.rows && mask.at<uchar>(y, x) != 0;
      const auto grey =
          static_cast<uchar>(ScanThread::DistanceToColor(ScanThread::PixelToDistance(x)));
      const cv::Vec3b expected = onStripe ? cv::Vec3b(grey, grey, grey) : noLaser.at<cv::Vec3b>(y, x);
      ASSERT_EQ(output.at<cv::Vec3b>(y, x), expected) << "at column " << x << ", row " << y;
      painted += onStripe ? 1 : 0;
    }
  }
  EXPECT_EQ(painted, cv::countNonZero(mask));
}

class ManualWorkerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // OpenCV's thread pool (TBB) is not built for ThreadSanitizer, which
    // then reports the pool's own hand-offs; the tests need no pool.
    cv::setNumThreads(0);
  }

  void TearDown() override {
    StopWorker();
    frame->Destroy();
    PumpEvents();
  }

  // Answers every prompt by switching the laser as asked, then
  // acknowledging; stops answering after `prompts` prompts.
  void AnswerBySwitching(HandSwitchedSource& source, int prompts) {
    frame->onPrompt = [this, &source, prompts](const std::string& text,
                                               const std::shared_ptr<PromptAck>& ack) {
      if (answered >= prompts) {
        frame->heldPrompts.push_back(ack);
        return;
      }
      ++answered;
      source.SwitchLaser(text == "\nPlease turn the laser on.");
      ack->Acknowledge();
    };
  }

  void Start(FrameSource& source) {
    worker = new ScanThread(frame, &source);
    ASSERT_EQ(worker->Create(), wxTHREAD_NO_ERROR);
    workerId = static_cast<int>(worker->GetId());
    ASSERT_EQ(worker->Run(), wxTHREAD_NO_ERROR);
  }

  bool WaitUntilEnded() {
    return PumpUntil([this] { return !worker->IsAlive(); });
  }

  void StopWorker() {
    if (worker == nullptr) return;
    worker->Abandon();
    worker->Wait();
    delete worker;
    worker = nullptr;
  }

  // Runs one full cycle on `source`, answering both prompts, and stops at
  // the next cycle's first prompt.
  void RunOneCycle(HandSwitchedSource& source) {
    AnswerBySwitching(source, 2);
    Start(source);
    ASSERT_TRUE(PumpUntil([this] { return !frame->heldPrompts.empty(); }));
    StopWorker();
    PumpEvents();
  }

  EventLog* frame = new EventLog;
  ScanThread* worker = nullptr;
  int workerId = 0;  ///< the worker thread's identifier, cut to an event id
  int answered = 0;
};

// One cycle on the virtual rig, the laser switched by hand in the rig as each
// prompt is answered: the rig's stripe in "Output1", its centre and distance
// in the line, and the laser-off frame painted on the stripe in "Output2".
TEST_F(ManualWorkerTest, OneCycleOnTheVirtualRig) {
  VirtualRig& rig = VirtualRig::Instance();
  rig.Reset(3);
  constexpr int kLaserPos = 150;  // servo value; the stripe shows away from the park position
  ASSERT_EQ(rig.Board().ControlRequest(0, VirtualBoard::kSetDutyType,
                                       VirtualBoard::kSetDutyRequest, kLaserPos, 0, 0, 1000),
            0);
  VirtualCamera camera(rig);
  int prompts = 0;
  frame->onPrompt = [&](const std::string& text, const std::shared_ptr<PromptAck>& ack) {
    if (prompts++ >= 2) {
      frame->heldPrompts.push_back(ack);
      return;
    }
    rig.SetLaserOn(text == "\nPlease turn the laser on.");
    ack->Acknowledge();
  };
  Start(camera);
  ASSERT_TRUE(PumpUntil([this] { return !frame->heldPrompts.empty(); }));
  StopWorker();
  PumpEvents();

  const std::vector<Received>& events = frame->events;
  ExpectCycleStart(events);
  ASSERT_EQ(events.size(), 10u);
  EXPECT_EQ(events[6].text, "Output1");
  EXPECT_EQ(events[8].text, "Output2");

  // The frames used were the fifth of each switch: laser off, then on.
  const std::vector<FrameInfo> grabs = rig.Frames();
  ASSERT_EQ(grabs.size(), 10u);
  EXPECT_FALSE(grabs[4].stripe);
  EXPECT_TRUE(grabs[9].stripe);
  cv::Mat noLaser;
  cv::Mat withLaser;
  rig.RenderFrame(kLaserPos, false, 4, noLaser);
  rig.RenderFrame(kLaserPos, true, 9, withLaser);

  // The stripe: where the rig draws it, a few columns wide over every row.
  const cv::Mat& mask = events[6].image;
  StripeFinder finder;
  StripeMoments moments;
  EXPECT_EQ(cv::norm(finder.FindStripe(noLaser, withLaser, moments), mask, cv::NORM_INF), 0);
  const double expectedColumn = rig::StripeColumn(kLaserPos, 100);
  const double xPos = moments.m10 / moments.m00;
  const double yPos = moments.m01 / moments.m00;
  EXPECT_NEAR(xPos, expectedColumn, 0.5);
  EXPECT_NEAR(yPos, 239.5, 0.5);
  EXPECT_GE(moments.m00, 4 * 480);
  EXPECT_LE(moments.m00, 6 * 480);

  EXPECT_EQ(events[7].text, wxString::Format("\nCenter: (%g, %g) -- Distance = %gcm", xPos, yPos,
                                             ScanThread::PixelToDistance(xPos))
                                .utf8_string());
  ExpectPaintedCopy(events[8].image, noLaser, mask);
}

struct SymmetricCase {
  const char* name;
  cv::Size frameSize;  ///< px
};

void PrintTo(const SymmetricCase& c, std::ostream* os) { *os << c.name; }

class SymmetricStripeTest : public ManualWorkerTest,
                            public testing::WithParamInterface<SymmetricCase> {};

// A stripe symmetric about column 320: the cycle's events in their order, the
// mask, the line and the painted copy. Odd sizes work on the even-sized
// top-left region and keep the frame's own size for the painted copy.
TEST_P(SymmetricStripeTest, OneCycleGivesMaskLineAndPaintedCopy) {
  const cv::Mat off = Scene(GetParam().frameSize);
  const cv::Mat on = WithStripe(off, 318, 322);
  HandSwitchedSource source(off, on);
  RunOneCycle(source);

  const std::vector<Received>& events = frame->events;
  ExpectCycleStart(events);
  ASSERT_EQ(events.size(), 10u);
  EXPECT_EQ(events[6].type, IMAGE_UPDATE_EVENT);
  EXPECT_EQ(events[6].text, "Output1");
  EXPECT_EQ(events[7].type, DISPLAY_TEXT_EVENT);
  EXPECT_EQ(events[7].text, "\nCenter: (320, 239.5) -- Distance = 217.255cm");
  EXPECT_EQ(events[8].type, IMAGE_UPDATE_EVENT);
  EXPECT_EQ(events[8].text, "Output2");
  EXPECT_EQ(events[9].type, WAIT_FOR_LASER_EVENT);
  EXPECT_EQ(events[9].text, "\nPlease turn the laser off.");
  EXPECT_NE(workerId, 0);
  for (const Received& r : events) {
    EXPECT_FALSE(r.hasNumber) << r.text;
    EXPECT_EQ(r.id, workerId) << r.text;
  }
  // Four frames thrown away before each of the two used.
  EXPECT_EQ(source.Queries(), 10);

  const cv::Mat& mask = events[6].image;
  ASSERT_EQ(mask.size(), cv::Size(640, 480));
  ASSERT_EQ(mask.type(), CV_8UC1);
  for (int y = 0; y < mask.rows; ++y) {
    ASSERT_EQ(mask.at<uchar>(y, 320), 255);
    ASSERT_EQ(mask.at<uchar>(y, 310), 0);
    ASSERT_EQ(mask.at<uchar>(y, 330), 0);
    for (int d = 1; d < 10; ++d) ASSERT_EQ(mask.at<uchar>(y, 320 - d), mask.at<uchar>(y, 320 + d));
  }

  const cv::Mat& output = events[8].image;
  ExpectPaintedCopy(output, off, mask);
  for (int y = 0; y < mask.rows; ++y) ASSERT_EQ(output.at<cv::Vec3b>(y, 320), cv::Vec3b(95, 95, 95));
}

INSTANTIATE_TEST_SUITE_P(Frames, SymmetricStripeTest,
                         testing::Values(SymmetricCase{/*name=*/"Even", {640, 480}},
                                         SymmetricCase{"OddWidthAndHeight", {641, 481}}),
                         [](const testing::TestParamInfo<SymmetricCase>& p) {
                           return p.param.name;
                         });

// A difference of exactly 40 everywhere is no stripe: the line's three numbers
// are not a number and "Output2" is the laser-off frame unchanged.
TEST_F(ManualWorkerTest, NoDifferenceAboveThresholdGivesNotANumber) {
  const cv::Mat off = Scene({640, 480});
  cv::Mat on = off.clone();
  for (int y = 0; y < on.rows; ++y) {
    for (int x = 0; x < on.cols; ++x) on.at<cv::Vec3b>(y, x)[2] += 40;
  }
  HandSwitchedSource source(off, on);
  RunOneCycle(source);

  const std::vector<Received>& events = frame->events;
  ExpectCycleStart(events);
  ASSERT_EQ(events.size(), 10u);
  EXPECT_EQ(cv::countNonZero(events[6].image), 0);
  const std::regex notANumber("\nCenter: \\(-?nan, -?nan\\) -- Distance = -?nancm");
  EXPECT_TRUE(std::regex_match(events[7].text, notANumber)) << events[7].text;
  ASSERT_EQ(events[8].image.size(), off.size());
  EXPECT_EQ(cv::norm(events[8].image, off, cv::NORM_INF), 0);
}

// A frame that does not come skips the cycle's result without a message, and
// the next cycle starts as usual.
TEST_F(ManualWorkerTest, MissingFrameSkipsTheResult) {
  const cv::Mat off = Scene({64, 48});
  HandSwitchedSource source(off, WithStripe(off, 30, 33));
  source.FailQuery(9);  // the first laser-on frame
  RunOneCycle(source);

  ExpectCycleStart(frame->events);
  ASSERT_EQ(frame->events.size(), 7u);
  EXPECT_EQ(frame->events[6].type, WAIT_FOR_LASER_EVENT);
  EXPECT_EQ(frame->events[6].text, "\nPlease turn the laser off.");
  EXPECT_EQ(frame->Count(IMAGE_UPDATE_EVENT), 0u);
}

// Sees when a stop request has been made.
class WatchedScanThread : public ScanThread {
 public:
  using ScanThread::ScanThread;
  std::atomic<bool> stopRequested{false};

 protected:
  void OnDelete() override { stopRequested = true; }
};

// A stop request while a prompt is open ends the worker only once that prompt
// is answered and the cycle has run to its end.
TEST_F(ManualWorkerTest, StopDuringPromptEndsAfterTheCycle) {
  const cv::Mat off = Scene({64, 48});
  HandSwitchedSource source(off, WithStripe(off, 30, 33));
  auto* watched = new WatchedScanThread(frame, &source);
  worker = watched;
  ASSERT_EQ(worker->Run(), wxTHREAD_NO_ERROR);
  ASSERT_TRUE(PumpUntil([this] { return frame->heldPrompts.size() == 1; }));

  // Delete() waits for the end of a joinable thread, so it is asked from a
  // thread of its own while this one answers the prompts.
  std::thread stopper([this] { worker->Delete(); });
  ASSERT_TRUE(PumpUntil([watched] { return watched->stopRequested.load(); }));
  EXPECT_TRUE(worker->IsAlive());

  source.SwitchLaser(false);
  frame->heldPrompts[0]->Acknowledge();
  ASSERT_TRUE(PumpUntil([this] { return frame->heldPrompts.size() == 2; }));
  EXPECT_TRUE(worker->IsAlive());

  source.SwitchLaser(true);
  frame->heldPrompts[1]->Acknowledge();
  EXPECT_TRUE(WaitUntilEnded());
  stopper.join();
  PumpEvents();

  // The whole cycle, and no prompt of another.
  ExpectCycleStart(frame->events);
  ASSERT_EQ(frame->events.size(), 9u);
  EXPECT_EQ(frame->events[8].text, "Output2");
  delete worker;
  worker = nullptr;
}

// Abandoning (the window closing) ends a worker waiting on a prompt at once,
// and nothing is posted afterwards.
TEST_F(ManualWorkerTest, AbandonEndsAWaitingWorkerAtOnce) {
  const cv::Mat off = Scene({64, 48});
  HandSwitchedSource source(off, WithStripe(off, 30, 33));
  AnswerBySwitching(source, 1);
  Start(source);
  ASSERT_TRUE(PumpUntil([this] { return frame->heldPrompts.size() == 1; }));

  worker->Abandon();
  EXPECT_TRUE(frame->heldPrompts[0]->IsAbandoned());
  EXPECT_TRUE(WaitUntilEnded());
  frame->heldPrompts[0]->Acknowledge();  // the window answers too late
  PumpEvents();
  EXPECT_EQ(frame->events.size(), 4u);
  EXPECT_EQ(source.Queries(), 5);
}

// Abandoning while the worker grabs (no prompt open) ends it at its next
// step: nothing more is posted, neither the next prompt nor the results.
class AbandonWhileGrabbingTest : public ManualWorkerTest,
                                 public testing::WithParamInterface<int> {};

TEST_P(AbandonWhileGrabbingTest, NothingIsPostedAfterAbandon) {
  const int blockedQuery = GetParam();
  const cv::Mat off = Scene({64, 48});
  HandSwitchedSource source(off, WithStripe(off, 30, 33));
  source.BlockQuery(blockedQuery);
  AnswerBySwitching(source, 2);
  Start(source);
  ASSERT_TRUE(PumpUntil([&] { return source.IsBlocked(); }));
  // Everything posted before the grab (the lines are posted before it).
  const size_t postedBefore = blockedQuery < 5 ? 3 : 6;
  ASSERT_TRUE(PumpUntil([&] { return frame->events.size() == postedBefore; }));

  worker->Abandon();
  source.Release();
  EXPECT_TRUE(WaitUntilEnded());
  PumpEvents();
  EXPECT_EQ(frame->events.size(), postedBefore);
}

INSTANTIATE_TEST_SUITE_P(Grabs, AbandonWhileGrabbingTest,
                         testing::Values(/*laser-off grab=*/2, /*laser-on grab=*/7),
                         [](const testing::TestParamInfo<int>& p) {
                           return p.param < 5 ? "LaserOffGrab" : "LaserOnGrab";
                         });

// A worker abandoned before its first prompt posts nothing and ends.
TEST_F(ManualWorkerTest, AbandonBeforeStartPostsNothing) {
  const cv::Mat off = Scene({64, 48});
  HandSwitchedSource source(off, off);
  worker = new ScanThread(frame, &source);
  worker->Abandon();
  ASSERT_EQ(worker->Run(), wxTHREAD_NO_ERROR);
  EXPECT_TRUE(WaitUntilEnded());
  PumpEvents();
  EXPECT_TRUE(frame->events.empty());
  EXPECT_EQ(source.Queries(), 0);
}

}  // namespace
