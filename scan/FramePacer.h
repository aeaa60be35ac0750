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
// how much older than its stamp the start of a frame's exposure may be, as
// the self-test measures it (MeasureLatency): such a frame was exposed
// wholly after the servo got there. The self-test also bounds when a
// frame's exposure ended from its stamp, so that the worker can send the
// next move as soon as the frame it will use has been exposed, before it
// has been read (PredictedExposureEnd). The frame counts of the sweep (one
// thrown away at a step, five before the reference) stay the minimum, so a
// source whose frames carry no capture time (FrameSource::CaptureTime) sees
// exactly those counts. Plain C++: the clock and the pauses are injected,
// so the rule runs on a scripted clock as well.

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

struct Latency;

// The worker's side of the rule: what it moved, when the servo settles,
// and which frame to use.
class FramePacer {
 public:
  using ClockFn = std::function<Clock::time_point()>;
  // Pauses for the given time; false when the pause was cut short because
  // the worker is to end.
  using SleepFn = std::function<bool(Clock::duration)>;
  using Read = std::function<const cv::Mat*()>;
  using Captured = std::function<std::optional<Clock::time_point>()>;

  // A read gives up looking for a fresh frame this long after the deadline
  // (a camera that stalled or whose stamps stopped) ...
  static constexpr std::chrono::milliseconds kGiveUpAfter{1000};
  // ... or after this many reads beyond the minimum.
  static constexpr int kMaxExtraReads = 120;

  explicit FramePacer(double servoSecondsPer60Deg = kServoSecondsPer60Deg, ClockFn now = &Clock::now,
                      SleepFn sleep = nullptr);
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
  // What the self-test found: the margin, when an exposure ends after its
  // stamp, the frame period and how much slower than its setting the servo
  // may be.
  void Use(const Latency& latency);
  // The servo's travel times are taken this many times longer (1: as set).
  double ServoFactor() const { return servoFactor_; }

  struct Result {
    // The frame to use; null when the source gave none, or when the step
    // has none (`skipped`).
    const cv::Mat* frame = nullptr;
    int reads = 0;                   ///< frames read, the one used included
    bool fresh = false;  ///< captured at or after the deadline (or the source has no capture times)
    std::optional<Clock::time_point> captured;  ///< the frame's capture time
    // ReadStep: the frame the step was to use showed an earlier step or was
    // exposed after the next move had gone, and the next move had gone
    // already: the step uses none (the laser is not sent back).
    bool skipped = false;
  };
  // Whether a frame shows the laser where an earlier step of the sweep had
  // it (StripeHistory); false when it cannot tell.
  using Judge = std::function<bool(const cv::Mat&)>;
  // Takes note of the stripe of a frame that showed a step the sweep
  // skipped (StripeHistory::Add).
  using Keep = std::function<void(const cv::Mat&)>;
  // A step reads this many frames beyond the first fresh one while they
  // show an earlier step: a stripe that stands still that long is taken to
  // stand still (a frame that cannot be told from an earlier step's).
  static constexpr int kMaxEarlierReads = 8;
  // Reads `minimumReads` frames, then on until one captured at or after
  // `deadline` (Deadline() when not given); a frame without a capture time
  // ends it at the minimum. A source that gives no frame ends it with none;
  // one that gives no fresh frame within kGiveUpAfter after the deadline or
  // kMaxExtraReads reads ends it with its last frame, not fresh.
  Result ReadFresh(const Read& read, const Captured& captured, int minimumReads);
  Result ReadFresh(const Read& read, const Captured& captured, int minimumReads,
                   Clock::time_point deadline);

  // A sweep step's frame, the laser sent to the step's position already:
  // ReadFresh by Deadline(). Where the capture times and the self-test
  // allow, `moveNext` (null at the last step) is called as soon as the frame
  // this step will use has been exposed, before it is read, so that the
  // next move runs beside the read and the step's work (`nextSent` is then
  // true). Where the frames carry capture times but the next move cannot go
  // early, it goes once the frame has been read. A pause cut short ends it
  // with no frame.
  // `showsEarlier` (may be null) judges the frame found fresh by its stamp:
  // one that still shows an earlier step is older than the margin allows,
  // so the camera's lag has grown. Then the step reads on to the first
  // frame that does not show an earlier step (up to kMaxEarlierReads), the
  // margin grows by what it saw (the same bracket as the self-test's: the
  // first frame that shows the step, less the settle), and the next move no
  // longer goes early. If the next move had gone already, that frame is
  // used only if it was exposed before the move went even by the lag the
  // stale frame showed; else the step uses no frame (`skipped`) and the
  // frame goes to `keep` (may be null), so that the next step can tell
  // it. A step whose frame turns out to have been exposed after the next
  // move went (its capture dropped) is skipped too. The laser goes only
  // forward.
  Result ReadStep(const Read& read, const Captured& captured, int minimumReads,
                  const std::function<void()>& moveNext, const Judge& showsEarlier,
                  const Keep& keep, bool& nextSent);
  // The reference after parking, the laser parked already: ReadFresh by
  // Deadline(), and the first step's move (`moveNext`) sent as a step's
  // next move is (as soon as the frame to use has been exposed where the
  // stamps allow, else once it has been read). A frame that turns out to
  // have been exposed after the move went is used all the same: the first
  // step's stripe may then be in it (that step finds no stripe), which
  // costs less than a sweep without a reference. A pause cut short ends it
  // with no frame.
  Result ReadReference(const Read& read, const Captured& captured, int minimumReads,
                       const std::function<void()>& moveNext, bool& nextSent);
  // A new sweep: steps that found the stripe standing still do not count
  // any more (two in one sweep stop the judging for the rest of it).
  void NewSweep() { stillSteps_ = 0; }
  // How many times a step has grown the margin since the self-test.
  int Growths() const { return growths_; }

  // When the exposure of the frame a read of `minimumReads` frames at least
  // by `deadline` will use (the first captured at or after `deadline`, the
  // `minimumReads`-th at the soonest) will have ended, from the capture
  // times read so far and the frame period; none without them (no capture
  // times, no self-test finding).
  std::optional<Clock::time_point> PredictedExposureEnd(Clock::time_point deadline,
                                                        int minimumReads = 1) const;
  // Whether the frame captured at `captured` had been exposed in full by `t`.
  bool ExposedBy(Clock::time_point captured, Clock::time_point t) const;

  Clock::time_point Now() const { return now_(); }
  // Pauses for `d` (at once when not positive); false when cut short.
  bool Sleep(Clock::duration d) const;

 private:
  double secondsPer60Deg_;
  double degreesPerValue_ = kServoDegreesPerValue;
  ClockFn now_;
  SleepFn sleep_;
  std::optional<int> position_;  ///< the last position sent
  Clock::time_point settle_{};
  Clock::duration margin_{0};
  double servoFactor_ = 1;
  Clock::duration period_{0};
  std::optional<Clock::duration> exposureEnd_;  ///< an exposure's end less its stamp, at most
  std::optional<Clock::time_point> anchor_;     ///< the latest capture time read
  int growths_ = 0;
  int stillSteps_ = 0;  ///< steps of this sweep whose stripe stood still up to the bound

  // A frame captured at `fresh` was the first to show the step that
  // settled at `settle`, after frames that still showed an earlier one: the
  // margin holds it at least.
  void LagGrew(Clock::time_point fresh, Clock::time_point settle);
  // Reads on from `got` (a frame with a capture time) to the first frame
  // captured at or after `deadline`; false when the source gave none or no
  // time.
  bool ReadOnTo(const Read& read, const Captured& captured, Result& got,
                Clock::time_point deadline);
};

// The camera's lag, measured when a worker starts.
struct Latency {
  bool seen = false;          ///< the stripe showed where the laser was sent
  // How much older the start of a frame's exposure may be than the frame's
  // stamp (the picture's lag behind its stamp and half a frame period for
  // the exposure around the picture's moment): the largest that the
  // self-test's brackets allow.
  Clock::duration lag{0};
  // An exposure's end less its stamp, at most (none: not bounded).
  std::optional<Clock::duration> exposureEnd;
  Clock::duration period{0};  ///< the camera's frame period
  int rounds = 0;             ///< moves that were timed
  // The servo's travel is taken this many times longer than its setting:
  // the self-test's moves arrived later than the setting says by as much as
  // its brackets leave open.
  double servoFactor = 1;
  // Columns within which a frame's stripe stands where a position's settled
  // stripe does: about a servo value or two of travel (0: not seen).
  double tolerance = 0;
  // M = lag + kSafety; without a sighting, kDefaultFrames periods.
  Clock::duration Margin() const;
  static constexpr int kDefaultFrames = 6;
  // Added to the lag and to an exposure's end: the servo's travel across
  // the self-test's tolerance and a little more.
  static constexpr std::chrono::milliseconds kSafety{2};
  // "\nCamera latency: N ms (M frames)" or the line that says no stripe was
  // seen and what is assumed.
  std::string LogLine() const;
};

// The self-test: parks the laser for a reference, moves it between two
// positions a few times through `move` (which sends it and tells `pacer`),
// each move a little later in the frame period than the one before, and
// finds with `finder` the last frame that still shows the stripe where it
// was and the first whose stripe stands where the laser was sent. The
// first frame's stamp less the settle, and the last one's less the move,
// bracket how much older the picture is than its stamp; the brackets of all
// rounds together give the lag (Latency).
// Every wait is bounded; a stripe that never shows gives `seen` false.
// `period` is the camera's frame period.
Latency MeasureLatency(FramePacer& pacer, const std::function<void(int)>& move,
                       const FramePacer::Read& read, const FramePacer::Captured& captured,
                       Clock::duration period, StripeFinder& finder);

// The positions the self-test moves between, servo values.
constexpr int kLatencyPositionA = 100;
constexpr int kLatencyPositionB = 140;
constexpr int kLatencyRounds = 6;

}  // namespace pacing

#endif
