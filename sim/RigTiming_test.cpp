// The rig's real-world timing: the servo's travel and the camera's capture
// buffers on a clock the tests set (no waiting), then both through the rig's
// camera in real time, where only orderings that no delay can change are
// checked.

#include "RigTiming.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "SetHorz.h"
#include "VirtualCamera.h"
#include "VirtualRig.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

const Clock::time_point kT0 = Clock::time_point{} + std::chrono::hours(1);

Clock::time_point At(double ms) {
  return kT0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

TEST(ServoTravelTest, TravelsAtItsSpeedAndTurnsFromWhereItIs) {
  RigServo servo;
  servo.Reset(165);
  servo.SetSpeed(0.15);  // 2000 servo values per second: 2 per ms
  EXPECT_DOUBLE_EQ(RigServo::ValuesPerSecond(0.15), 2000);
  servo.Send(220, At(0));
  struct Case {
    double ms;
    double position;
  };
  for (const Case& c : {Case{-1, 165}, Case{0, 165}, Case{10, 185}, Case{27.5, 220}, Case{500, 220}}) {
    EXPECT_NEAR(servo.PositionAt(At(c.ms)), c.position, 1e-6) << c.ms << " ms";
  }
  EXPECT_EQ(servo.ArrivalTime(), At(27.5));

  // Sent back while on its way: it turns from where it is then.
  servo.Send(150, At(40));
  servo.Send(100, At(45));  // at 210 by then
  EXPECT_NEAR(servo.PositionAt(At(45)), 210, 1e-6);
  EXPECT_NEAR(servo.PositionAt(At(50)), 200, 1e-6);
  EXPECT_NEAR(servo.PositionAt(At(100)), 100, 1e-6);
  EXPECT_NEAR(servo.PositionAt(At(42)), 216, 1e-6) << "the history is kept";
  EXPECT_EQ(servo.Target(), 100);

  // Without a speed it is where it was sent at once.
  servo.SetSpeed(0);
  servo.Send(24, At(200));
  EXPECT_EQ(servo.PositionAt(At(200)), 24);
  EXPECT_EQ(servo.ArrivalTime(), At(200));
}

// Reads at the given times (ms from the start); a read that has to wait
// ends when its frame is ready, and the next one begins no earlier.
std::vector<FrameQueue::Delivery> ReadAt(FrameQueue& queue, const std::vector<double>& ms) {
  std::vector<FrameQueue::Delivery> out;
  Clock::time_point now = kT0;
  for (double t : ms) {
    now = std::max(now, At(t));
    out.push_back(queue.Read(now));
    now = out.back().ready;
  }
  return out;
}

TEST(FrameQueueTest, ReadingWithoutPauseGetsEveryCaptureAsItIsMade) {
  FrameQueue queue(25, 4);  // one capture every 40 ms
  const auto reads = ReadAt(queue, {0, 0, 0, 0});
  for (std::size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(reads[i].capture, i + 1);
    EXPECT_EQ(reads[i].ready, At(40.0 * static_cast<double>(i + 1)));
    EXPECT_EQ(reads[i].exposure, At(40.0 * static_cast<double>(i + 1) - 20)) << "the middle of its exposure";
    EXPECT_EQ(reads[i].waited, 0);
  }
}

TEST(FrameQueueTest, AfterAPauseTheFirstReadsGetTheFramesCapturedJustAfterTheLastRead) {
  struct Case {
    const char* name;
    int depth;
    std::vector<std::uint64_t> captures;  // of the reads after the pause
    std::vector<int> waited;
  };
  // One read at 0 (capture 1, ready at 40 ms), then a pause until 1000 ms.
  const Case cases[] = {
      {"four buffers: three wait, the fourth read waits for capture 26 (1040 ms)", 4,
       {2, 3, 4, 26, 27}, {3, 2, 1, 0, 0}},
      {"two buffers", 2, {2, 26, 27}, {1, 0, 0}},
      {"one buffer: the reader holds it, nothing waits", 1, {26, 27}, {0, 0}},
  };
  for (const Case& c : cases) {
    FrameQueue queue(25, c.depth);
    std::vector<double> times = {0};
    times.insert(times.end(), c.captures.size(), 1000);
    const auto reads = ReadAt(queue, times);
    for (std::size_t i = 0; i < c.captures.size(); ++i) {
      const FrameQueue::Delivery& read = reads[i + 1];
      EXPECT_EQ(read.capture, c.captures[i]) << c.name << ", read " << i + 1;
      EXPECT_EQ(read.waited, c.waited[i]) << c.name << ", read " << i + 1;
      const bool waiting = c.waited[i] > 0;
      EXPECT_EQ(read.ready, waiting ? At(1000) : At(40.0 * static_cast<double>(c.captures[i])))
          << c.name << ", read " << i + 1;
    }
  }
}

TEST(FrameQueueTest, AReaderSlowerThanTheCameraFallsBehindByTheQueue) {
  // Reads 50 ms apart at 25 fps: the queue fills, and each read then gets a
  // frame three captures old.
  FrameQueue queue(25, 4);
  std::vector<double> times;
  for (int i = 0; i < 40; ++i) times.push_back(50.0 * i);
  const auto reads = ReadAt(queue, times);
  const FrameQueue::Delivery& last = reads.back();
  EXPECT_EQ(last.waited, 3);
  EXPECT_LT(last.exposure, At(50.0 * 39 - 3 * 40 + 20));
}

TEST(FrameQueueTest, AfterEachSweepsPausesTheReadsCatchUpWithinAFewFrames) {
  // The scan worker's pattern at 30 fps, three sweeps in a row: 46 reads
  // back to back (5 ms of work after each), then the 600 ms of the park
  // pauses, then the 6 reads of the reference. No read waits longer than one
  // period, and the sixth read after the pause is done within three periods
  // (three frames waited in the buffers, the rest are the next captures).
  FrameQueue queue(30, 4);
  const Clock::duration period = std::chrono::nanoseconds(33333333);
  Clock::time_point now = kT0;
  auto read = [&](const char* what, int sweep, int i) {
    const FrameQueue::Delivery d = queue.Read(now);
    EXPECT_LE(d.ready, now + period) << what << " read " << i << ", sweep " << sweep;
    now = std::max(now, d.ready);
    return d;
  };
  for (int sweep = 1; sweep <= 3; ++sweep) {
    for (int i = 1; i <= 46; ++i) {
      read("step", sweep, i);
      now += milliseconds(5);
    }
    now += milliseconds(600);
    const Clock::time_point resumed = now;
    for (int i = 1; i <= 6; ++i) {
      const FrameQueue::Delivery d = read("reference", sweep, i);
      EXPECT_EQ(d.waited, i <= 3 ? 4 - i : 0) << "reference read " << i << ", sweep " << sweep;
    }
    EXPECT_LE(now, resumed + 3 * period) << "sweep " << sweep;
  }
}

class RigTimingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cv::setNumThreads(0);
    rig.Reset(3);
  }
  void TearDown() override { rig.Reset(); }
  VirtualRig& rig = VirtualRig::Instance();
};

TEST_F(RigTimingTest, OffUnlessSetAndSetAsAWhole) {
  EXPECT_EQ(rig.Timing(), RigTiming::Off());
  rig.SetTiming(RigTiming::RealWorld());
  EXPECT_EQ(rig.Timing(), (RigTiming{0.15, 30, 4}));
  EXPECT_EQ(rig.Board().Servo().Speed(), 0.15);
  rig.SetFrameRate(50);
  EXPECT_EQ(rig.Timing(), (RigTiming{0.15, 50, 4}));
  rig.Reset();
  EXPECT_EQ(rig.Timing(), RigTiming::Off());
  EXPECT_EQ(rig.Board().Servo().Speed(), 0);
}

// In real time, with a 30 fps camera and four buffers: after a pause the
// reader's first three frames show the servo where it was before the pause,
// and a frame captured two periods after a read has begun shows where it is
// now, however late each read comes.
TEST_F(RigTimingTest, FramesAfterAPauseShowTheLaserWhereItWas) {
  rig.SetTiming({0.15, 30, 4});
  VirtualCamera camera(rig);
  ASSERT_EQ(SetHorz(100), 0);
  std::this_thread::sleep_until(rig.Board().Servo().ArrivalTime());
  ASSERT_NE(camera.QueryFrame(), nullptr);
  std::this_thread::sleep_for(milliseconds(300));  // idle: three captures wait
  ASSERT_EQ(SetHorz(150), 0);                       // 25 ms of travel
  std::this_thread::sleep_for(milliseconds(40));
  rig.ClearFrameLog();
  for (int i = 0; i < 6; ++i) ASSERT_NE(camera.QueryFrame(), nullptr);
  const std::vector<FrameInfo> frames = rig.Frames();
  ASSERT_EQ(frames.size(), 6u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].laserPos, 150) << "the board's position at the grab";
    EXPECT_EQ(frames[i].servo, 100) << "read " << i + 1 << " shows where the laser was";
    EXPECT_LT(frames[i].exposure, frames[i].time - milliseconds(200));
  }
  EXPECT_EQ(frames[5].servo, 150);
}

TEST_F(RigTimingTest, ATravellingLaserIsShownOnItsWay) {
  // Instant camera, slow servo: a grab taken during the travel shows the
  // laser between the two positions, and the stripe only once it has left
  // the park.
  rig.Board().Servo().SetSpeed(0.2);  // 1500 values per second
  ASSERT_EQ(SetHorz(24), 0);
  const Clock::time_point sent = rig.Board().Requests().back().time;
  const Clock::time_point arrival = rig.Board().Servo().ArrivalTime();
  const double travelMs = std::chrono::duration<double, std::milli>(arrival - sent).count();
  EXPECT_NEAR(travelMs, 196.0 / 1.5, 0.01);
  cv::Mat frame;
  ASSERT_TRUE(rig.GrabFrame(frame, arrival - milliseconds(50)));
  const FrameInfo info = rig.Frames().back();
  EXPECT_NEAR(info.servo, 24 + 75, 1e-6);
  EXPECT_TRUE(info.stripe);
  ASSERT_TRUE(rig.GrabFrame(frame, sent + microseconds(200)));
  EXPECT_NEAR(rig.Frames().back().servo, 219.7, 1e-6);
  EXPECT_FALSE(rig.Frames().back().stripe) << "still at the park";
}

}  // namespace
