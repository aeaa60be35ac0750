#ifndef RANVELT_SCAN_FRAMEPACER_H
#define RANVELT_SCAN_FRAMEPACER_H

// When a frame shows where the servo stands. A camera hands out frames that
// were exposed well before they are read (its capture buffers fill while the
// worker moves the servo and works on the last frame, and the picture is
// older than its timestamp), so after a move the worker reads on until a
// frame's capture time is at or after
//     settle + margin
// where settle is when the move returned (or the previous settle, if that
// is later) plus the servo's travel for the distance moved, and margin is
// the camera's measured lag plus one frame period (MeasureLatency). The
// frame counts of the sweep (one thrown away at a step, five before the
// reference) stay the minimum, so a source whose frames carry no capture
// time (FrameSource::CaptureTime) sees exactly those counts. Plain C++: the
// clock is injected, so the rule runs on a scripted clock as well.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "ReadTimes.h"

class StripeFinder;

namespace pacing {

// A hobby servo's usual speed: 0.15 s per 60 degrees with no load, the
// figure the data sheets of standard-size analogue servos give at 4.8 V
// (micro servos such as the SG90 give 0.10 to 0.12 s, slow or loaded ones
// up to 0.20 s or more). A user with another servo sets their own
// (ReadServoSettings).
constexpr double kServoSecondsPer60Deg = 0.15;
// What one servo value turns the laser by, deg: the rig's board maps
// 20..220 onto 40 degrees of travel. Another board or servo may turn more
// or less per value (ReadServoSettings).
constexpr double kServoDegreesPerValue = 0.2;
constexpr int kServoLowest = 20;   ///< servo value
constexpr int kServoHighest = 220; ///< servo value

// How long the servo needs from `from` to `to` (servo values) at
// `secondsPer60Deg`, each value turning it by `degreesPerValue`.
Clock::duration ServoTravel(int from, int to, double secondsPer60Deg,
                            double degreesPerValue = kServoDegreesPerValue);

// The servo's figures in force.
struct ServoSettings {
  double secondsPer60Deg = kServoSecondsPer60Deg;  ///< s per 60 degrees of travel
  double degreesPerValue = kServoDegreesPerValue;  ///< deg per servo value
  // Log lines: where each figure that is not the built-in one came from, a
  // setting that is not taken and why, and a ranvelt.conf that cannot be
  // read; empty when there is nothing to say.
  std::string note;
};
// Each figure from its environment variable (RANVELT_SERVO_S_PER_60DEG,
// RANVELT_SERVO_DEG_PER_VALUE), else from its line of ranvelt.conf in the
// working directory ("servo_seconds_per_60deg = S",
// "servo_degrees_per_value = D"), else the built-in one. Seconds are taken
// from 0 to 2, degrees per value above 0 and up to 2. ranvelt.conf is read
// once, opened so that opening never blocks (a FIFO of that name is refused
// at once), at most 64 KiB.
ServoSettings ReadServoSettings();
// The same from the given texts (null: not set), for tests. `unread` is the
// reason ranvelt.conf could not be read, if any.
ServoSettings ServoSettingsFrom(const char* environmentSeconds, const char* environmentDegrees,
                                const std::string* settingsFile, const std::string& unread = "");

// The worker's side of the rule: what it moved, when the servo settles,
// and which frame to use.
class FramePacer {
 public:
  using ClockFn = std::function<Clock::time_point()>;
  using Read = std::function<const cv::Mat*()>;
  using Captured = std::function<std::optional<Clock::time_point>()>;

  // A read gives up looking for a fresh frame this long after the deadline
  // (a camera that stalled or whose stamps stopped) ...
  static constexpr std::chrono::milliseconds kGiveUpAfter{1000};
  // ... or after this many reads beyond the minimum.
  static constexpr int kMaxExtraReads = 120;

  explicit FramePacer(double servoSecondsPer60Deg = kServoSecondsPer60Deg, ClockFn now = &Clock::now);
  // The servo's figures, once they are read.
  void SetServo(const ServoSettings& servo) {
    secondsPer60Deg_ = servo.secondsPer60Deg;
    degreesPerValue_ = servo.degreesPerValue;
  }

  // A move to `position` (servo value) has just returned. The first move's
  // travel is counted from the far end of the servo's range.
  void Moved(int position);
  Clock::time_point Settle() const { return settle_; }

  // The latency margin M: frames captured less than this after the settle
  // may still show the servo before it.
  void SetMargin(Clock::duration margin) { margin_ = margin; }
  Clock::duration Margin() const { return margin_; }
  Clock::time_point Deadline() const { return settle_ + margin_; }

  struct Result {
    const cv::Mat* frame = nullptr;  ///< the frame to use; null when the source gave none
    int reads = 0;                   ///< frames read, the one used included
    bool fresh = false;  ///< captured at or after the deadline (or the source has no capture times)
  };
  // Reads `minimumReads` frames, then on until one captured at or after
  // Deadline(); a frame without a capture time ends it at the minimum. A
  // source that gives no frame ends it with none; one that gives no fresh
  // frame within kGiveUpAfter after the deadline or kMaxExtraReads reads
  // ends it with its last frame, not fresh.
  Result ReadFresh(const Read& read, const Captured& captured, int minimumReads) const;

  Clock::time_point Now() const { return now_(); }

 private:
  double secondsPer60Deg_;
  double degreesPerValue_ = kServoDegreesPerValue;
  ClockFn now_;
  std::optional<int> position_;  ///< the last position sent
  Clock::time_point settle_{};
  Clock::duration margin_{0};
};

// The camera's lag, measured when a worker starts.
struct Latency {
  bool seen = false;          ///< the stripe showed where the laser was sent
  // The largest lag from a move's return to the capture time of the first
  // frame showing it (the travel between the two positions included, a
  // margin the sweep's shorter steps do not need).
  Clock::duration lag{0};
  Clock::duration period{0};  ///< the camera's frame period
  int rounds = 0;             ///< moves that were timed
  // M = lag + one frame period; without a sighting, kDefaultFrames periods.
  Clock::duration Margin() const;
  static constexpr int kDefaultFrames = 6;
  // "\nCamera latency: N ms (M frames)" or the line that says no stripe was
  // seen and what is assumed.
  std::string LogLine() const;
};

// The self-test: parks the laser for a reference, moves it between two
// positions a few times through `move` (which sends it and tells `pacer`),
// and finds with `finder` the first frame whose stripe stands where the
// laser was sent; its capture time less the move's return is that move's
// lag.
// Every wait is bounded; a stripe that never shows gives `seen` false.
// `period` is the camera's frame period.
Latency MeasureLatency(FramePacer& pacer, const std::function<void(int)>& move,
                       const FramePacer::Read& read, const FramePacer::Captured& captured,
                       Clock::duration period, StripeFinder& finder);

// The positions the self-test moves between, servo values.
constexpr int kLatencyPositionA = 100;
constexpr int kLatencyPositionB = 140;
constexpr int kLatencyRounds = 5;

}  // namespace pacing

#endif
