#include "FramePacer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "FileAccess.h"
#include "LaserFinder.h"

namespace pacing {

namespace {

constexpr const char* kServoVariable = "RANVELT_SERVO_S_PER_60DEG";
constexpr const char* kSettingsFile = "ranvelt.conf";
constexpr const char* kServoKey = "servo_seconds_per_60deg";
constexpr const char* kDegreesVariable = "RANVELT_SERVO_DEG_PER_VALUE";
constexpr const char* kDegreesKey = "servo_degrees_per_value";
constexpr double kMaxDegreesPerValue = 2.0;  ///< deg per value: 200 values would turn 400 degrees
constexpr int64_t kMaxSettingsBytes = 64 * 1024;
constexpr double kMaxServoSeconds = 2.0;  ///< s per 60 deg: slower is no servo

// Stripe pixels a frame needs before the self-test takes its centre.
constexpr double kMinStripePixels = 20;
// A round of the self-test gives up this long after the settle.
constexpr std::chrono::milliseconds kSelfTestGiveUp{1500};
constexpr int kSelfTestMaxReads = 200;
// The self-test's reference and the two positions' stripes are taken this
// long after their settle at least (and 12 frame periods).
constexpr std::chrono::milliseconds kSelfTestSettleWait{400};
// A camera whose pictures lag by more than that shows a position's stripe
// later: the self-test reads on until it holds still, this long at most.
constexpr std::chrono::milliseconds kSelfTestFindWait{1500};

Clock::duration Seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A number within [lowest, highest] (above `lowest` when `aboveLowest`),
// or none.
std::optional<double> ParseFigure(const std::string& text, double lowest, bool aboveLowest,
                                  double highest) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(begin, &end);
  if (end == begin || errno != 0) return std::nullopt;
  while (*end == ' ' || *end == '\t' || *end == '\r') ++end;
  const bool low = aboveLowest ? value > lowest : value >= lowest;
  if (*end != '\0' || !(low && value <= highest)) return std::nullopt;
  return value;
}

std::string Trim(const std::string& s) {
  const std::size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return {};
  const std::size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// The value of `key` in a settings text of "key = value" lines ('#' starts
// a comment), or none.
std::optional<std::string> SettingOf(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    // Without a '#', find gives npos and the whole line stays.
    line = line.substr(0, line.find('#'));
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || Trim(line.substr(0, eq)) != key) continue;
    // No break here: the last line with the key wins. "key =" yields an empty text, which is found
    // but does not parse as a number.
    found = Trim(line.substr(eq + 1));
  }
  return found;
}

// ranvelt.conf's text, or none when there is no such file; `unread` says
// why one that is there cannot be read.
std::optional<std::string> ReadSettingsFile(std::string& unread) {
  unread.clear();
  FileCheck check;
  const int fd = OpenRegularFile(kSettingsFile, O_RDONLY, kMaxSettingsBytes, check);
  if (fd < 0) {
    if (check.Absent()) return std::nullopt;
    unread = FileCheckText(check, kMaxSettingsBytes);
    return std::nullopt;
  }
  std::string text;
  const int error = ReadCapped(fd, static_cast<size_t>(kMaxSettingsBytes), text);
  ::close(fd);
  if (error != 0) {
    unread = error == EFBIG ? "it is larger than " + std::to_string(kMaxSettingsBytes) + " bytes"
                            : "it cannot be read: " + ErrnoText(error);
    return std::nullopt;
  }
  return text;
}

// One of the servo's figures as the settings give it: `value` and, when it
// is not the built-in one or a setting is not taken, the log line.
struct Figure {
  const char* variable;
  const char* key;
  const char* range;  ///< as said when a value is outside it
  const char* unit;   ///< after the value: "s per 60 degrees"
  double lowest;
  bool aboveLowest;
  double highest;
};

double Choose(const Figure& f, const char* environment, const std::string* settingsFile,
              double builtIn, std::string& note) {
  std::string said;
  double value = builtIn;
  if (environment != nullptr) {
    if (const std::optional<double> v = ParseFigure(environment, f.lowest, f.aboveLowest, f.highest)) {
      value = *v;
      said = std::string("from ") + f.variable;
    } else {
      said = std::string(f.variable) + " is not a number " + f.range;
    }
  }
  if (said.empty() && settingsFile != nullptr) {
    if (const std::optional<std::string> text = SettingOf(*settingsFile, f.key)) {
      if (const std::optional<double> v = ParseFigure(*text, f.lowest, f.aboveLowest, f.highest)) {
        value = *v;
        said = std::string("from ") + kSettingsFile;
      } else {
        said = std::string(kSettingsFile) + "'s " + f.key + " is not a number " + f.range;
      }
    }
  }
  if (!said.empty()) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    note += "\nServo travel: " + std::string(text) + " " + f.unit + " (" + said + ").";
  }
  return value;
}

const Figure kSecondsFigure = {kServoVariable, kServoKey, "from 0 to 2", "s per 60 degrees",
                               0, false, kMaxServoSeconds};
const Figure kDegreesFigure = {kDegreesVariable, kDegreesKey, "above 0 and up to 2",
                               "degrees per servo value", 0, true, kMaxDegreesPerValue};

}  // namespace

Clock::duration ServoTravel(int from, int to, double secondsPer60Deg, double degreesPerValue) {
  if (!(secondsPer60Deg > 0) || !(degreesPerValue > 0)) return Clock::duration::zero();
  const double degrees = std::abs(to - from) * degreesPerValue;
  return Seconds(degrees / 60.0 * secondsPer60Deg);
}

ServoSettings ServoSettingsFrom(const char* environmentSeconds, const char* environmentDegrees,
                                const std::string* settingsFile, const std::string& unread) {
  ServoSettings servo;
  if (!unread.empty()) {
    servo.note = std::string("\n") + kSettingsFile + " is not read: " + unread + ".";
  }
  servo.secondsPer60Deg =
      Choose(kSecondsFigure, environmentSeconds, settingsFile, kServoSecondsPer60Deg, servo.note);
  servo.degreesPerValue =
      Choose(kDegreesFigure, environmentDegrees, settingsFile, kServoDegreesPerValue, servo.note);
  return servo;
}

ServoSettings ReadServoSettings() {
  std::string unread;
  const std::optional<std::string> file = ReadSettingsFile(unread);
  return ServoSettingsFrom(std::getenv(kServoVariable), std::getenv(kDegreesVariable),
                           file ? &*file : nullptr, unread);
}

FramePacer::FramePacer(double servoSecondsPer60Deg, ClockFn now, SleepFn sleep)
    : secondsPer60Deg_(servoSecondsPer60Deg), now_(std::move(now)), sleep_(std::move(sleep)) {}

void FramePacer::Moved(int position) {
  const Clock::time_point now = now_();
  // Unknown start: from whichever end of the range is further.
  const int from = position_ ? *position_
                             : (position - kServoLowest > kServoHighest - position ? kServoLowest
                                                                                   : kServoHighest);
  position_ = position;
  settle_ = std::max(now, settle_) + ServoTravel(from, position, secondsPer60Deg_ * servoFactor_, degreesPerValue_);
}

void FramePacer::Use(const Latency& latency) {
  margin_ = latency.Margin();
  servoFactor_ = latency.servoFactor;
  period_ = latency.period;
  exposureEnd_ = latency.seen ? latency.exposureEnd : std::nullopt;
}

bool FramePacer::Sleep(Clock::duration d) const {
  if (d <= Clock::duration::zero()) return true;
  if (sleep_) return sleep_(d);
  std::this_thread::sleep_for(d);
  return true;
}

FramePacer::Result FramePacer::ReadFresh(const Read& read, const Captured& captured,
                                         int minimumReads) {
  return ReadFresh(read, captured, minimumReads, Deadline());
}

FramePacer::Result FramePacer::ReadFresh(const Read& read, const Captured& captured,
                                         int minimumReads, Clock::time_point deadline) {
  Result result;
  // Each read's capture time, the latest of them kept for the frame grid.
  const auto stamp = [&]() {
    const std::optional<Clock::time_point> when = captured();
    if (when && *when != ReadTimes::kStale) anchor_ = std::max(anchor_.value_or(*when), *when);
    return when;
  };
  for (int i = 0; i < minimumReads; ++i) {
    result.frame = read();
    ++result.reads;
    if (result.frame == nullptr) return result;
    if (i + 1 < minimumReads) stamp();
  }
  if (result.frame == nullptr) return result;
  std::optional<Clock::time_point> when = stamp();
  for (int extra = 0; when && *when < deadline; ++extra) {
    if (extra >= kMaxExtraReads || now_() > deadline + kGiveUpAfter) {
      result.captured = when;
      return result;
    }
    result.frame = read();
    ++result.reads;
    if (result.frame == nullptr) return result;
    when = stamp();
  }
  result.captured = when;
  result.fresh = true;
  return result;
}

FramePacer::Result FramePacer::ReadStep(const Read& read, const Captured& captured,
                                        int minimumReads, const std::function<void()>& moveNext,
                                        const Judge& showsEarlier, const Keep& keep,
                                        bool& nextSent) {
  nextSent = false;
  // The step's own: the next move, once sent, settles later.
  const Clock::time_point settle = settle_;
  const Clock::time_point deadline = Deadline();
  const Judge judge = stillSteps_ < 2 ? showsEarlier : nullptr;
  std::optional<Clock::time_point> sentAt;
  if (moveNext) {
    if (const std::optional<Clock::time_point> end = PredictedExposureEnd(deadline, minimumReads)) {
      if (!Sleep(*end - now_())) return Result();
      sentAt = now_();
      moveNext();
      nextSent = true;
    }
  }
  Result got = ReadFresh(read, captured, minimumReads, deadline);
  if (got.frame == nullptr || !got.fresh || !got.captured) {
    if (moveNext && !nextSent && got.frame != nullptr && got.captured) {
      moveNext();
      nextSent = true;
    }
    return got;
  }
  if (sentAt) {
    // The laser has left already: a frame exposed after it went (a dropped
    // capture) leaves the step without a frame.
    if (!ExposedBy(*got.captured, *sentAt)) {
      got.frame = nullptr;
      got.fresh = false;
      got.skipped = true;
      return got;
    }
    if (!judge || !judge(*got.frame)) return got;
    // It shows an earlier step: its picture lags its stamp by more than it
    // was taken to, at least by as much as its stamp is later than the
    // step's settle. A later frame whose exposure ended before the next
    // move went even by that lag shows this step.
    const Clock::duration lagAtLeast = *got.captured - settle;
    const auto before = [&](Clock::time_point stamp) {
      return stamp - lagAtLeast + period_ / 2 + Latency::kSafety <= *sentAt;
    };
    bool still = true;
    bool inTime = true;
    for (int extra = 0; extra < kMaxEarlierReads && still; ++extra) {
      Result next = ReadFresh(read, captured, 1, deadline);
      got.reads += next.reads;
      got.frame = next.frame;
      got.captured = next.captured;
      if (got.frame == nullptr || !got.captured) {
        got.frame = nullptr;
        got.fresh = false;
        got.skipped = true;
        return got;
      }
      still = judge(*got.frame);
      inTime = inTime && before(*got.captured);
    }
    if (!still) {
      // The first frame that shows this step (or the next one, if this
      // step's frames came too late) is kept for the steps after it to
      // tell, whether or not this step gets a frame.
      if (keep) keep(*got.frame);
      LagGrew(*got.captured, settle);
      if (!ReadOnTo(read, captured, got, settle + margin_)) return got;
      inTime = inTime && before(*got.captured);
    }
    if (!still && inTime) return got;
    if (still) ++stillSteps_;
    // Too late for this step: it has no frame.
    got.frame = nullptr;
    got.fresh = false;
    got.skipped = true;
    return got;
  }
  if (judge && judge(*got.frame)) {
    bool still = true;
    for (int extra = 0; extra < kMaxEarlierReads && still; ++extra) {
      Result next = ReadFresh(read, captured, 1, deadline);
      got.reads += next.reads;
      got.frame = next.frame;
      got.captured = next.captured;
      got.fresh = next.fresh;
      if (got.frame == nullptr) return got;
      if (!got.fresh || !got.captured) break;
      still = judge(*got.frame);
    }
    if (!still) {
      LagGrew(*got.captured, settle);
      if (!ReadOnTo(read, captured, got, settle + margin_)) return got;
    } else {
      ++stillSteps_;
    }
  }
  // Without a prediction the next move goes once the frame has been read
  // (its exposure is over then), beside the step's work.
  if (moveNext && !nextSent && got.frame != nullptr && got.captured) {
    moveNext();
    nextSent = true;
  }
  return got;
}

FramePacer::Result FramePacer::ReadReference(const Read& read, const Captured& captured,
                                             int minimumReads,
                                             const std::function<void()>& moveNext,
                                             bool& nextSent) {
  nextSent = false;
  const Clock::time_point deadline = Deadline();
  if (!moveNext) return ReadFresh(read, captured, minimumReads, deadline);
  // The frames that waited through the parking first (the camera dropped
  // some while its buffers were full, so the latest stamp read before them
  // does not tell which frame comes next), then the prediction.
  Result got;
  if (minimumReads > 1) {
    got = ReadFresh(read, captured, minimumReads - 1, Clock::time_point::min());
    if (got.frame == nullptr) return got;
  }
  if (const std::optional<Clock::time_point> end = PredictedExposureEnd(deadline)) {
    if (!Sleep(*end - now_())) return Result();
    moveNext();
    nextSent = true;
  }
  const int reads = got.reads;
  got = ReadFresh(read, captured, 1, deadline);
  got.reads += reads;
  if (!nextSent && got.frame != nullptr && got.captured) {
    moveNext();
    nextSent = true;
  }
  return got;
}

bool FramePacer::ReadOnTo(const Read& read, const Captured& captured, Result& got,
                          Clock::time_point deadline) {
  if (*got.captured >= deadline) return true;
  const int reads = got.reads;
  got = ReadFresh(read, captured, 1, deadline);
  got.reads += reads;
  return got.frame != nullptr && got.captured.has_value();
}

void FramePacer::LagGrew(Clock::time_point fresh, Clock::time_point settle) {
  // As the self-test takes it: the first frame at the position less the
  // settle bounds the picture's lag behind its stamp, and the exposure
  // spans up to half a period before the picture's moment.
  margin_ = std::max(margin_, fresh - settle + period_ / 2 + Latency::kSafety);
  // A lag that varies does not tell when a frame to come will have been
  // exposed: the next move goes once the frame has been read.
  exposureEnd_.reset();
  ++growths_;
}

std::optional<Clock::time_point> FramePacer::PredictedExposureEnd(Clock::time_point deadline,
                                                                  int minimumReads) const {
  if (!exposureEnd_ || !anchor_ || period_ <= Clock::duration::zero()) return std::nullopt;
  // The first frame of the grid through the latest capture time at or
  // after the deadline, with a little room for stamps that wander; and no
  // sooner than the minimum of reads from now, the next frame to read being
  // the one after the latest read (none waits that is older).
  const Clock::time_point at = deadline + std::min<Clock::duration>(period_ / 8, Latency::kSafety);
  const Clock::duration ahead = at - *anchor_;
  auto frames = ahead / period_;
  if (*anchor_ + frames * period_ < at) ++frames;
  frames = std::max<decltype(frames)>(frames, minimumReads);
  return *anchor_ + frames * period_ + *exposureEnd_;
}

bool FramePacer::ExposedBy(Clock::time_point captured, Clock::time_point t) const {
  return exposureEnd_ && captured != ReadTimes::kStale && captured + *exposureEnd_ <= t;
}

Clock::duration Latency::Margin() const {
  return seen ? lag + kSafety : period * kDefaultFrames;
}

std::string Latency::LogLine() const {
  // The floor keeps a zero period from dividing by zero below.
  const double periodMs = std::max(1e-3, Ms(period));
  char text[256];
  if (seen) {
    std::snprintf(text, sizeof text, "\nCamera latency: %ld ms (%ld frames)",
                  std::lround(Ms(lag)), std::lround(Ms(lag) / periodMs));
  } else {
    std::snprintf(text, sizeof text,
                  "\nCamera latency: not measured, no laser stripe was seen at %d and %d; "
                  "frames are used from %ld ms (%d frames) after each move.",
                  kLatencyPositionA, kLatencyPositionB, std::lround(Ms(Margin())), kDefaultFrames);
  }
  return text;
}

namespace {

// The stripe's centre column in `frame` against `reference`, or none.
std::optional<double> StripeCentre(StripeFinder& finder, const cv::Mat& reference,
                                   const cv::Mat& frame) {
  StripeMoments moments;
  finder.FindStripe(reference, frame, moments);
  // Too few pixels give no usable centre, and the limit keeps the division away from zero.
  if (moments.m00 < kMinStripePixels) return std::nullopt;
  return moments.m10 / moments.m00;
}

// Stamps that stray further from a grid of frame periods do not tell when
// a frame to come will have been exposed.
constexpr std::chrono::microseconds kMaxStampWander{1000};

// The most the self-test takes the servo's travel to be longer than set.
constexpr double kMaxServoFactor = 4;

// Columns a stripe must move by for the self-test to time it.
constexpr double kMinStripeTravel = 4;

// The centre of the stripe at the position just moved to: read fresh, then
// on until two frames in a row show a stripe at the same place, away from
// where the stripe of the position before was (`before`; none: parked), as
// a camera whose pictures lag by more than the margin shows the move late;
// within kSelfTestFindWait of the settle. None if no such stripe shows.
std::optional<double> SettledStripeCentre(FramePacer& pacer, const FramePacer::Read& read,
                                          const FramePacer::Captured& captured,
                                          StripeFinder& finder, const cv::Mat& reference,
                                          std::optional<double> before) {
  const Clock::time_point giveUp = pacer.Settle() + kSelfTestFindWait;
  const FramePacer::Result shown = pacer.ReadFresh(read, captured, 1);
  if (shown.frame == nullptr) return std::nullopt;
  std::optional<double> last = StripeCentre(finder, reference, *shown.frame);
  for (int n = 0; n < kSelfTestMaxReads && pacer.Now() <= giveUp; ++n) {
    const cv::Mat* frame = read();
    if (frame == nullptr) return std::nullopt;
    const std::optional<double> centre = StripeCentre(finder, reference, *frame);
    const bool moved = !before || (centre && std::abs(*centre - *before) >= kMinStripeTravel);
    if (centre && last && moved && std::abs(*centre - *last) <= 1.0) return centre;
    last = centre;
  }
  return std::nullopt;
}

}  // namespace

Latency MeasureLatency(FramePacer& pacer, const std::function<void(int)>& move,
                       const FramePacer::Read& read, const FramePacer::Captured& captured,
                       Clock::duration period, StripeFinder& finder) {
  Latency latency;
  latency.period = period;
  // Frames surely fresh for the reference and the two positions' centres.
  pacer.SetMargin(std::max<Clock::duration>(kSelfTestSettleWait, period * 12));
  move(kServoHighest);
  FramePacer::Result parked = pacer.ReadFresh(read, captured, 1);
  if (parked.frame == nullptr) return latency;
  const cv::Mat reference = parked.frame->clone();

  const int positions[] = {kLatencyPositionA, kLatencyPositionB};
  double centres[2];
  for (int i = 0; i < 2; ++i) {
    move(positions[i]);
    const std::optional<double> centre = SettledStripeCentre(
        pacer, read, captured, finder, reference,
        i == 0 ? std::nullopt : std::optional<double>(centres[0]));
    if (!centre) return latency;
    centres[i] = *centre;
  }
  const double apart = std::abs(centres[0] - centres[1]);
  if (apart < kMinStripeTravel) return latency;  // the stripe does not move: nothing to time
  // A frame is at a position when its stripe stands where that position's
  // settled stripe does, to within about a servo value or two: a frame in
  // which the servo has still some way to go is neither.
  const double tolerance = std::max(0.5, apart / 20);

  // Per round: the first frame at the new position, less the settle (an
  // upper bound of how much older the picture is than its stamp), and the
  // last one at the old position, less the move (a lower bound).
  std::vector<Clock::duration> upper;
  std::vector<Clock::duration> lower;
  Clock::duration travel{0};
  bool readReturnTimes = false;  // the source's times are when its reads returned
  std::optional<Clock::time_point> previousStamp;
  Clock::duration wander{0};  // the most a stamp strayed from the frame grid
  for (int round = 0; round < kLatencyRounds; ++round) {
    for (int i = 0; i < 2; ++i) {
      // Each move a little later in the frame period than the last, so that
      // the rounds' brackets do not all fall alike.
      const int k = 2 * round + i;
      if (!pacer.Sleep(period * k / (2 * kLatencyRounds))) return latency;
      // The servo may leave as soon as the move is sent.
      const Clock::time_point moved = pacer.Now();
      move(positions[i]);
      const Clock::time_point settle = pacer.Settle();
      travel = std::max(travel, settle - pacer.Now());
      std::optional<Clock::time_point> lastBefore;
      bool found = false;
      for (int n = 0; n < kSelfTestMaxReads && !found; ++n) {
        const cv::Mat* frame = read();
        if (frame == nullptr) return latency;  // no frame: nor a time to ask for
        const std::optional<Clock::time_point> when = captured();
        if (!when) return latency;
        if (*when == ReadTimes::kStale) {  // waited in a buffer: tells nothing
          readReturnTimes = true;
          continue;
        }
        if (previousStamp && *when > *previousStamp) {
          // How far the stamps stray from a grid of frame periods.
          const Clock::duration apartBy = *when - *previousStamp;
          const auto periods = (apartBy + period / 2) / period;
          wander = std::max(wander, std::chrono::abs(apartBy - periods * period));
        }
        previousStamp = *when;
        const std::optional<double> centre = StripeCentre(finder, reference, *frame);
        if (centre && std::abs(*centre - centres[i]) <= tolerance) {
          upper.push_back(*when - settle);
          if (lastBefore) lower.push_back(*lastBefore - moved);
          found = true;
        } else if (centre && std::abs(*centre - centres[1 - i]) <= tolerance) {
          lastBefore = *when;
        }
        if (!found && pacer.Now() > settle + kSelfTestGiveUp) break;
      }
      if (!found) return latency;
      ++latency.rounds;
    }
  }
  // The brackets together: the least upper bound and the greatest lower
  // one. Should they contradict each other, the picture's lag behind its
  // stamp is not the same from frame to frame (a camera that copies its
  // picture from a stream of its own, a loaded machine): then the greatest
  // upper bound and the least lower one, which hold for every frame seen.
  std::sort(upper.begin(), upper.end());
  std::sort(lower.begin(), lower.end());
  // A frame taken to be at a position may show the servo as far from it as
  // the tolerance (and half a column) reaches: so much earlier or later.
  const auto reach = std::chrono::duration_cast<Clock::duration>(travel * ((tolerance + 0.5) / apart));
  Clock::duration high = upper.front() + reach;
  std::optional<Clock::duration> low;
  if (!lower.empty()) low = lower.back() - reach;
  const bool lagVaries = low && *low > high;
  if (lagVaries) {
    high = upper.back() + reach;
    low = lower.front() - reach;
  }
  if (!low || *low > high) low = high - period;
  // What the brackets leave open may be the servo arriving late: its travel
  // is taken longer by as much.
  if (travel > Clock::duration::zero()) {
    const double open = std::chrono::duration<double>(high - *low).count();
    const double moving = std::chrono::duration<double>(travel).count();
    latency.servoFactor = std::clamp(1.0 + open / moving, 1.0, kMaxServoFactor);
  }
  latency.seen = true;
  latency.tolerance = tolerance;
  // The exposure spans up to a period around the picture's moment.
  latency.lag = std::max(Clock::duration::zero(), high + period / 2);
  // The next move is sent before its step's frame has come only where the
  // stamps say when that frame will have been exposed: not by when reads
  // returned (a frame read at once from its buffer tells nothing), nor
  // with a lag that varies or stamps that stray from the frame grid (a
  // frame taken for the one to use may turn out a later one). Otherwise it
  // goes once the frame has been read.
  if (!readReturnTimes && !lagVaries && wander <= kMaxStampWander) {
    latency.exposureEnd = -*low + period / 2 + Latency::kSafety;
  }
  return latency;
}

}  // namespace pacing
