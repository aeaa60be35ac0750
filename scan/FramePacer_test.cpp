// The freshness rule and the latency self-test on a scripted clock: a
// camera that captures at 30 fps into four buffers (the rig's FrameQueue),
// exposing for its whole period or a part of it, whose pictures lag their
// exposure by 0 to 24 frames, stamped at the end of the frame, at the start
// of the exposure, by read-return times, or not at all, and one that
// stalls; a servo that travels at 0.15 s per 60 degrees, or slower than the
// worker assumes.

#include "FramePacer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "LaserFinder.h"
#include "RigTiming.h"
#include "StripeHistory.h"
#include "WorkDir.h"

namespace {

using pacing::Clock;
using pacing::FramePacer;
using std::chrono::milliseconds;

constexpr double kFps = 30;
constexpr int kBuffers = 4;
constexpr int kPark = 220;

Clock::duration Ms(double ms) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}
const Clock::duration kPeriod = Ms(1000 / kFps);

enum class Stamps {
  EndOfFrame,       ///< the buffer's timestamp at the end of the frame
  StartOfExposure,  ///< one frame period earlier
  ReadReturn,       ///< no usable timestamp: read-return times (ReadTimes)
  NoClock,          ///< no capture times at all: frames show the scene at the read
};

// Column of the stripe for a servo value: small frames, one column per 4
// servo values.
int ColumnOf(double servo) { return 4 + static_cast<int>(std::lround(servo / 4)); }

// The scripted rig: the camera and the servo on one clock that only reads,
// moves and pauses advance.
class ScriptedRig {
 public:
  struct Options {
    int lagFrames = 0;
    Stamps stamps = Stamps::EndOfFrame;
    double exposure = 1;          ///< of the frame period, ending at the capture
    double servoSeconds = pacing::kServoSecondsPer60Deg;  ///< the servo's real speed
    int lateEvery = 0;            ///< every n-th read returns late (a loaded machine); 0: none
    // The picture's lag varies from frame to frame by up to this much (a
    // camera that copies its picture from a stream of its own).
    Clock::duration jitter{0};
    // After the self-test the picture's lag grows by this many frames: half
    // at once, the rest halfway through the first sweep (a loaded machine
    // whose camera falls further behind once the scan works).
    int lagGrowth = 0;
  };
  explicit ScriptedRig(Options o)
      : options_(o), lag_(kPeriod * o.lagFrames), queue_(kFps, kBuffers), times_(kPeriod) {
    servo_.SetSpeed(o.servoSeconds);
    servo_.Reset(kPark);
    background_ = cv::Mat(16, 72, CV_8UC3, cv::Scalar(40, 50, 40));
  }
  ScriptedRig(int lagFrames, Stamps stamps) : ScriptedRig(Options{lagFrames, stamps}) {}

  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  bool stalled = false;  ///< no capture comes any more: each read returns the last frame, a period later

  Clock::time_point Now() const { return now; }
  void GrowLag(int frames) { lag_ += kPeriod * frames; }

  // Sends the servo to `position`; the call itself takes 1 ms.
  void Move(FramePacer& pacer, int position) {
    servo_.Send(position, now);
    now += milliseconds(1);
    pacer.Moved(position);
  }

  const cv::Mat* Read() {
    const Clock::time_point began = now;
    if (stalled) {
      now += kPeriod;
      ++reads;
      return &frame_;
    }
    const FrameQueue::Delivery d = queue_.Read(now);
    now = std::max(now, d.ready);
    if (options_.lateEvery > 0 && (reads + 1) % options_.lateEvery == 0) now += kPeriod * 5 / 2;
    const auto half = kPeriod / 2;
    const Clock::time_point capture = d.exposure + half;
    switch (options_.stamps) {
      case Stamps::EndOfFrame: stamp_ = capture; break;
      case Stamps::StartOfExposure: stamp_ = capture - kPeriod; break;
      case Stamps::ReadReturn: stamp_ = times_.Estimate(began, now); break;
      case Stamps::NoClock: stamp_.reset(); break;
    }
    // The scene the picture shows: the exposure, up to the capture, moved
    // back by the lag; the stripe where the servo stood in its middle.
    exposureEnd = capture - lag_ - options_.jitter * ((reads * 7919) % 11) / 10;
    exposureStart = exposureEnd - std::chrono::duration_cast<Clock::duration>(kPeriod * options_.exposure);
    shown = servo_.PositionAt(exposureStart + (exposureEnd - exposureStart) / 2);
    background_.copyTo(frame_);
    if (std::lround(shown) != kPark) {
      frame_.col(ColumnOf(shown)).setTo(cv::Scalar(40, 50, 250));
      frame_.col(ColumnOf(shown) + 1).setTo(cv::Scalar(40, 50, 250));
    }
    ++reads;
    return &frame_;
  }
  std::optional<Clock::time_point> Captured() const { return stamp_; }

  // Whether the servo stood at `position` over the whole exposure of the
  // frame read last.
  bool StoodThroughout(double position) const {
    constexpr int kSamples = 16;
    for (int i = 0; i <= kSamples; ++i) {
      const Clock::time_point t = exposureStart + (exposureEnd - exposureStart) * i / kSamples;
      if (servo_.PositionAt(t) != position) return false;
    }
    return true;
  }

  FramePacer::Read Reader() {
    return [this] { return Read(); };
  }
  FramePacer::Captured Stamper() {
    return [this] { return Captured(); };
  }
  FramePacer::SleepFn Sleeper() {
    return [this](Clock::duration d) {
      now += d;
      return true;
    };
  }

  double shown = kPark;  ///< where the servo stood in the picture read last
  Clock::time_point exposureStart{}, exposureEnd{};  ///< its exposure, in the scene's time
  int reads = 0;

 private:
  Options options_;
  Clock::duration lag_;
  FrameQueue queue_;
  pacing::ReadTimes times_;
  RigServo servo_;
  cv::Mat background_;
  cv::Mat frame_;
  std::optional<Clock::time_point> stamp_;
};

struct RuleCase {
  std::string name;
  ScriptedRig::Options rig;
  Clock::duration stepWork = milliseconds(10);  ///< the image work of a step
  // The sweep's time (the first step's move to the last step's frame) may
  // be this many times 40 steps of two frame periods.
  double bound = 1.1;
};

// Read-return times say when a frame came, not when it was exposed: the
// next move waits for the frame, which comes a lag after its exposure.
double ReadReturnBound(int lagFrames) { return 1.1 * (1 + lagFrames / 2.0); }

std::vector<RuleCase> RuleCases() {
  std::vector<RuleCase> cases;
  const std::pair<Stamps, const char*> kinds[] = {{Stamps::EndOfFrame, "EndOfFrame"},
                                                  {Stamps::StartOfExposure, "StartOfExposure"},
                                                  {Stamps::ReadReturn, "ReadReturnTimes"}};
  // Up to 6 frames as webcams lag; 15 and 24 (0.5 and 0.8 s) as a loaded
  // machine's camera can, beyond the self-test's first margin.
  for (int lag : {0, 1, 2, 3, 4, 5, 6, 15, 24}) {
    for (auto [stamps, what] : kinds) {
      RuleCase c{"Lag" + std::to_string(lag) + "Frames" + what, {lag, stamps}};
      // One step is in flight: a picture that lags by more than two frames
      // holds the next move back by half the rest.
      c.bound = 1.1 * std::max(1.0, (lag + 2) / 4.0);
      if (stamps == Stamps::ReadReturn) c.bound = ReadReturnBound(lag);
      cases.push_back(c);
    }
  }
  for (auto [stamps, what] : kinds) {
    const std::string kind = what;
    RuleCase shortExposure{"ShortExposure" + kind, {2, stamps, 0.4}};
    RuleCase slowServo{"ServoTwiceAsSlowAsSet" + kind, {2, stamps, 1, 0.3}};
    slowServo.bound = 1.6;
    RuleCase late{"LateReadsUnderLoad" + kind, {2, stamps, 1, 0.15, 7}};
    late.bound = stamps == Stamps::ReadReturn ? 5.0 : 2.0;
    RuleCase longWork{"StepWorkLongerThanAFrame" + kind, {2, stamps}, kPeriod * 3 / 2};
    longWork.bound = 1.6;
    RuleCase grows{"LagGrowsAfterTheSelfTest" + kind, {2, stamps}};
    grows.rig.lagGrowth = 4;
    // Once it has grown, the next move waits for the frame.
    grows.bound = 1.15 * ReadReturnBound(6);
    RuleCase jittery{"PictureLagVaries" + kind, {2, stamps}};
    jittery.rig.jitter = milliseconds(12);
    // The next move then waits for the frame, which comes a lag after it.
    jittery.bound = 1.15 * ReadReturnBound(2);
    for (RuleCase* c : {&shortExposure, &slowServo, &late, &longWork, &grows, &jittery}) {
      if (stamps == Stamps::ReadReturn) c->bound = std::max(c->bound, 1.15 * ReadReturnBound(2));
      cases.push_back(*c);
    }
  }
  cases.push_back({"NoClock", {0, Stamps::NoClock}, milliseconds(10), 1e9});
  return cases;
}

class FreshnessRuleTest : public ::testing::TestWithParam<RuleCase> {};

INSTANTIATE_TEST_SUITE_P(Cameras, FreshnessRuleTest, ::testing::ValuesIn(RuleCases()),
                         [](const auto& tc) { return tc.param.name; });

// Two sweeps after the self-test, each step's frame read as the worker does
// (ReadStep: the next move sent once the frame to use has been exposed, a
// frame that shows an earlier step's stripe not used): the reference after
// parking and every step's frame were exposed wholly with the servo where
// it was sent; reads stay bounded; the sweep takes about 40 steps of two
// frame periods; without a clock the counts are the sweep's own (6 before
// the reference, 2 per step). A lag that grows after the self-test is
// caught by the stripe and grows the margin; a step whose next move had
// gone already then has no frame (at most one per growth), and the laser
// only goes forward. (The lag grows after the reference: a reference is
// judged by the margin alone.) The first step's move goes beside the
// reference's read, and the reference too stood where it was parked.
TEST_P(FreshnessRuleTest, EveryUsedFrameWasExposedWhereTheServoStood) {
  const RuleCase& c = GetParam();
  ScriptedRig rig(c.rig);
  FramePacer pacer(pacing::kServoSecondsPer60Deg, [&rig] { return rig.Now(); }, rig.Sleeper());
  StripeFinder finder;
  const bool clocked = c.rig.stamps != Stamps::NoClock;
  pacing::StripeHistory history;
  if (clocked) {
    const pacing::Latency latency = pacing::MeasureLatency(
        pacer, [&](int p) { rig.Move(pacer, p); }, rig.Reader(), rig.Stamper(), kPeriod, finder);
    ASSERT_TRUE(latency.seen);
    pacer.Use(latency);
    EXPECT_GT(latency.tolerance, 0);
    history.SetTolerance(latency.tolerance);
    if (c.rig.stamps == Stamps::StartOfExposure && c.rig.exposure == 1 &&
        c.rig.servoSeconds == pacing::kServoSecondsPer60Deg && c.rig.jitter == Clock::duration::zero()) {
      // The picture's lag behind a start-of-exposure stamp, found exactly.
      const double lagMs = std::chrono::duration<double, std::milli>(latency.lag).count();
      const double trueMs = std::chrono::duration<double, std::milli>(kPeriod * c.rig.lagFrames).count();
      EXPECT_NEAR(lagMs, trueMs, 3);
    }
    if (c.rig.servoSeconds > pacing::kServoSecondsPer60Deg) {
      EXPECT_GT(latency.servoFactor, 1.5) << "the self-test sees the slow servo";
    }
  }
  int skipped = 0;
  for (int sweep = 0; sweep < 2; ++sweep) {
    history.Clear(true);
    pacer.NewSweep();
    for (int p : {55, 110, 165}) {
      rig.Move(pacer, p);
      rig.now += milliseconds(200);
    }
    rig.Move(pacer, kPark);
    int before = rig.reads;
    // The first step's move goes as soon as the reference has been exposed.
    Clock::time_point start{};
    bool firstSent = false;
    const FramePacer::Result reference = pacer.ReadReference(
        rig.Reader(), rig.Stamper(), 6,
        [&] {
          start = rig.now;
          rig.Move(pacer, 219);
        },
        firstSent);
    ASSERT_NE(reference.frame, nullptr);
    EXPECT_EQ(firstSent, clocked) << "without capture times the worker moves after the read";
    EXPECT_TRUE(reference.fresh);
    EXPECT_EQ(std::lround(rig.shown), kPark) << "the reference shows no stripe, sweep " << sweep;
    if (clocked) {
      EXPECT_TRUE(rig.StoodThroughout(kPark)) << "the reference, sweep " << sweep;
    }
    EXPECT_EQ(reference.reads, rig.reads - before);
    if (!clocked) {
      EXPECT_EQ(reference.reads, 6);
    }
    EXPECT_LE(reference.reads, 6 + c.rig.lagFrames + c.rig.lagGrowth + kBuffers + 3);
    const cv::Mat noLaser = reference.frame->clone();
    if (!firstSent) {
      start = rig.now;
      rig.Move(pacer, 219);
    }
    if (sweep == 0 && c.rig.lagGrowth > 0) rig.GrowLag(c.rig.lagGrowth / 2);
    for (int p = 219; p > 19; p -= 5) {
      if (sweep == 0 && p == 119 && c.rig.lagGrowth > 0) rig.GrowLag(c.rig.lagGrowth - c.rig.lagGrowth / 2);
      before = rig.reads;
      const Clock::time_point began = rig.now;
      bool nextSent = false;
      const std::function<void()> moveNext = [&] { rig.Move(pacer, p - 5); };
      const FramePacer::Result step = pacer.ReadStep(
          rig.Reader(), rig.Stamper(), 2, p - 5 > 19 ? moveNext : nullptr,
          [&](const cv::Mat& f) { return history.ShowsEarlier(finder.Measure(noLaser, f)); },
          [&](const cv::Mat& f) { history.Add(finder.Measure(noLaser, f)); }, nextSent);
      if (step.skipped) {
        EXPECT_EQ(step.frame, nullptr);
        EXPECT_TRUE(nextSent) << "a step goes without a frame only once the next move has gone";
        ++skipped;
        rig.now += c.stepWork;
        continue;
      }
      ASSERT_NE(step.frame, nullptr);
      EXPECT_TRUE(step.fresh);
      history.Add(finder.Measure(noLaser, *step.frame));
      EXPECT_DOUBLE_EQ(rig.shown, p) << "step " << p << ", sweep " << sweep;
      if (clocked) {
        EXPECT_TRUE(rig.StoodThroughout(p)) << "step " << p << ", sweep " << sweep;
      }
      if (!clocked) {
        EXPECT_EQ(step.reads, 2);
        EXPECT_FALSE(nextSent);
      }
      EXPECT_LE(rig.now - began, kPeriod * (c.rig.lagFrames + c.rig.lagGrowth + kBuffers + 8))
          << "step " << p;
      rig.now += c.stepWork;
      if (!nextSent && p - 5 > 19) rig.Move(pacer, p - 5);
    }
    if (clocked) {
      const double ms = std::chrono::duration<double, std::milli>(rig.now - c.stepWork - start).count();
      const double bound = std::chrono::duration<double, std::milli>(kPeriod * 80).count();
      EXPECT_LE(ms, c.bound * bound) << "sweep " << sweep << ": " << ms / bound << " x 40 x 2T";
    }
  }
  if (c.rig.lagGrowth > 0) {
    // Each growth is seen once: the grown margin holds the frames after it.
    EXPECT_GE(pacer.Growths(), 1) << "the stripe showed the lag grow";
    EXPECT_LE(pacer.Growths(), 2);
    EXPECT_LE(skipped, 1) << "only a step whose next move had gone early";
  } else {
    EXPECT_EQ(pacer.Growths(), 0) << "no frame showed an earlier step";
    EXPECT_EQ(skipped, 0);
  }
}

// A camera that stops capturing: a read for a fresh frame gives up within
// its bound and says the frame is not fresh; the self-test ends too.
TEST(FreshnessRule, AStalledCameraEndsEveryReadInBoundedTime) {
  for (Stamps stamps : {Stamps::EndOfFrame, Stamps::ReadReturn}) {
    ScriptedRig rig(1, stamps);
    FramePacer pacer(pacing::kServoSecondsPer60Deg, [&rig] { return rig.Now(); });
    pacer.SetMargin(kPeriod * 2);
    rig.Move(pacer, kPark);
    ASSERT_TRUE(pacer.ReadFresh(rig.Reader(), rig.Stamper(), 6).fresh);
    rig.stalled = true;
    rig.Move(pacer, 150);
    const Clock::time_point began = rig.now;
    const FramePacer::Result step = pacer.ReadFresh(rig.Reader(), rig.Stamper(), 2);
    EXPECT_NE(step.frame, nullptr) << "the last frame is used";
    EXPECT_FALSE(step.fresh);
    EXPECT_LE(step.reads, 2 + FramePacer::kMaxExtraReads);
    EXPECT_LE(rig.now - began, pacer.Deadline() - began + FramePacer::kGiveUpAfter + 2 * kPeriod);

    StripeFinder finder;
    const Clock::time_point testBegan = rig.now;
    const pacing::Latency latency = pacing::MeasureLatency(
        pacer, [&](int p) { rig.Move(pacer, p); }, rig.Reader(), rig.Stamper(), kPeriod, finder);
    EXPECT_FALSE(latency.seen);
    EXPECT_LE(rig.now - testBegan, std::chrono::seconds(10));
  }
}

// The settle: when the move returned or the previous settle, whichever is
// later, plus the travel; the first move travels from the far end.
TEST(FreshnessRule, SettleAddsTheTravelToTheLaterOfMoveAndLastSettle) {
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  FramePacer pacer(0.15, [&now] { return now; });
  pacer.Moved(55);  // from 220: 165 values, 33 degrees, 82.5 ms
  const auto near = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::abs(a - b) <= std::chrono::microseconds(1);
  };
  EXPECT_TRUE(near(pacer.Settle(), now + Ms(82.5)));
  now += milliseconds(10);
  pacer.Moved(110);  // before the last settle: 55 values after it
  EXPECT_TRUE(near(pacer.Settle(), now - milliseconds(10) + Ms(82.5 + 27.5)));
  now += milliseconds(500);
  pacer.Moved(105);
  EXPECT_TRUE(near(pacer.Settle(), now + Ms(2.5)));
  pacer.SetMargin(milliseconds(40));
  EXPECT_TRUE(near(pacer.Deadline(), now + Ms(42.5)));
}

// The servo's figures: the built-in ones, the settings file, the
// environment (which wins), and values that are not taken.
TEST(ServoSetting, EnvironmentThenSettingsFileThenTheBuiltInFigure) {
  struct Case {
    const char* name;
    const char* seconds;  ///< RANVELT_SERVO_S_PER_60DEG
    const char* degrees;  ///< RANVELT_SERVO_DEG_PER_VALUE
    std::optional<std::string> file;
    double secondsPer60Deg;
    double degreesPerValue;
    std::string note;
  };
  const Case cases[] = {
      {"none", nullptr, nullptr, std::nullopt, 0.15, 0.2, ""},
      {"file", nullptr, nullptr, "# my servo\nservo_seconds_per_60deg = 0.22\n", 0.22, 0.2,
       "\nServo travel: 0.22 s per 60 degrees (from ranvelt.conf)."},
      {"file without the key", nullptr, nullptr, "other = 1\n", 0.15, 0.2, ""},
      {"environment", "0.1", nullptr, "servo_seconds_per_60deg = 0.22", 0.1, 0.2,
       "\nServo travel: 0.1 s per 60 degrees (from RANVELT_SERVO_S_PER_60DEG)."},
      {"environment not a number", "fast", nullptr, std::nullopt, 0.15, 0.2,
       "\nServo travel: 0.15 s per 60 degrees (RANVELT_SERVO_S_PER_60DEG is not a number from 0 to 2)."},
      {"file out of range", nullptr, nullptr, "servo_seconds_per_60deg = 3", 0.15, 0.2,
       "\nServo travel: 0.15 s per 60 degrees (ranvelt.conf's servo_seconds_per_60deg is not a number "
       "from 0 to 2)."},
      {"trailing text", "0.2s", nullptr, std::nullopt, 0.15, 0.2,
       "\nServo travel: 0.15 s per 60 degrees (RANVELT_SERVO_S_PER_60DEG is not a number from 0 to 2)."},
      {"degrees from the file", nullptr, nullptr, "servo_degrees_per_value = 0.45\n", 0.15, 0.45,
       "\nServo travel: 0.45 degrees per servo value (from ranvelt.conf)."},
      {"both, degrees from the environment", nullptr, "0.9",
       "servo_seconds_per_60deg = 0.1\nservo_degrees_per_value = 0.45\n", 0.1, 0.9,
       "\nServo travel: 0.1 s per 60 degrees (from ranvelt.conf).\nServo travel: 0.9 degrees per "
       "servo value (from RANVELT_SERVO_DEG_PER_VALUE)."},
      {"no degrees at all", nullptr, "0", std::nullopt, 0.15, 0.2,
       "\nServo travel: 0.2 degrees per servo value (RANVELT_SERVO_DEG_PER_VALUE is not a number "
       "above 0 and up to 2)."},
  };
  for (const Case& c : cases) {
    const pacing::ServoSettings servo =
        pacing::ServoSettingsFrom(c.seconds, c.degrees, c.file ? &*c.file : nullptr);
    EXPECT_EQ(servo.secondsPer60Deg, c.secondsPer60Deg) << c.name;
    EXPECT_EQ(servo.degreesPerValue, c.degreesPerValue) << c.name;
    EXPECT_EQ(servo.note, c.note) << c.name;
  }
}

// ranvelt.conf as the worker reads it: a FIFO, a directory or a huge file of
// that name is refused at once and said; the figures stay the built-in ones.
TEST(ServoSetting, ASettingsFileThatIsNotAFileIsSaidAndNotWaitedFor) {
  WorkDir dir("ranvelt-servo-settings");
  unsetenv("RANVELT_SERVO_S_PER_60DEG");
  unsetenv("RANVELT_SERVO_DEG_PER_VALUE");
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string note;
  };
  const Case cases[] = {
      {"a FIFO", [] { mkfifo("ranvelt.conf", 0600); },
       "\nranvelt.conf is not read: it is a FIFO, not a file."},
      {"a directory", [] { std::filesystem::create_directory("ranvelt.conf"); },
       "\nranvelt.conf is not read: it is a directory, not a file."},
      {"too large", [] { std::ofstream("ranvelt.conf") << std::string(70000, '#'); },
       "\nranvelt.conf is not read: it is larger than 65536 bytes (70000 bytes)."},
      {"a file", [] { std::ofstream("ranvelt.conf") << "servo_degrees_per_value = 0.3\n"; },
       "\nServo travel: 0.3 degrees per servo value (from ranvelt.conf)."},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all("ranvelt.conf");
    c.make();
    const pacing::ServoSettings servo = pacing::ReadServoSettings();
    EXPECT_EQ(servo.note, c.note) << c.name;
    EXPECT_EQ(servo.secondsPer60Deg, 0.15) << c.name;
  }
}

// A servo that turns further per value takes longer for the same move.
TEST(ServoSetting, TravelGrowsWithTheDegreesPerValue) {
  const auto ms = [](pacing::Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  EXPECT_NEAR(ms(pacing::ServoTravel(50, 150, 0.15)), 100 * 0.2 / 60 * 150, 1e-6);
  EXPECT_NEAR(ms(pacing::ServoTravel(50, 150, 0.15, 0.45)), 100 * 0.45 / 60 * 150, 1e-6);
  const pacing::Clock::time_point now{};
  pacing::FramePacer pacer(0.15, [&now] { return now; });
  pacer.SetServo({0.15, 0.45, ""});
  pacer.Moved(50);
  const pacing::Clock::time_point first = pacer.Settle();
  pacer.Moved(150);
  EXPECT_NEAR(ms(pacer.Settle() - first), 100 * 0.45 / 60 * 150, 1e-6);
}

}  // namespace
