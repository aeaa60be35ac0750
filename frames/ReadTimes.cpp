/*
 * Tells frames that were waiting from fresh ones by read duration.
 */
#include "ReadTimes.h"

namespace pacing {

Clock::time_point ReadTimes::Estimate(Clock::time_point began, Clock::time_point returned) const {
  return returned - began < period_ / 4 ? kStale : returned;
}

}  // namespace pacing
