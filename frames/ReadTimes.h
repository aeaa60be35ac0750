#ifndef RANVELT_FRAMES_READTIMES_H
#define RANVELT_FRAMES_READTIMES_H

#include <chrono>

namespace pacing {

using Clock = std::chrono::steady_clock;

// Capture times for a camera whose frames carry no usable timestamp, from
// when its reads begin and return: a read that comes back at once (within a
// quarter of a frame period) took a frame that was waiting in a buffer,
// captured at some earlier time that nothing tells, so it counts as stale;
// one that had to wait took the frame just captured, at its return.
class ReadTimes {
 public:
  explicit ReadTimes(Clock::duration period) : period_(period) {}
  Clock::time_point Estimate(Clock::time_point began, Clock::time_point returned) const;
  // The capture time given to a frame that came back at once.
  static constexpr Clock::time_point kStale = Clock::time_point::min();

 private:
  Clock::duration period_;
};

}  // namespace pacing

#endif  // RANVELT_FRAMES_READTIMES_H
