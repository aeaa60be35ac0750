#ifndef RANVELT_SCAN_STRIPEHISTORY_H
#define RANVELT_SCAN_STRIPEHISTORY_H

// Where the stripe stood, row by row, in the frames a sweep used at its last
// few steps, to tell a frame that still shows one of them: its picture is
// older than the freshness margin allows (the camera's lag has grown since
// the self-test measured it). The laser turns one way through a sweep, so a
// fresh frame's stripe stands at none of the earlier steps' places.

#include <deque>
#include <utility>
#include <vector>

#include "LaserFinder.h"

namespace pacing {

class StripeHistory {
 public:
  // Steps kept: a lag that grew by more than one step at once shows one
  // further back.
  static constexpr int kSteps = 3;
  // Rows a stripe needs for a comparison.
  static constexpr int kMinRows = 3;

  // `tolerance`: how far apart two stripes at one position may stand, in
  // columns (the self-test's: Latency::tolerance); 0 or less tells nothing
  // (ShowsEarlier is false).
  void SetTolerance(double columns) { tolerance_ = columns; }
  double Tolerance() const { return tolerance_; }
  // A new sweep: no earlier step. With `parkShowsNone`, the park before
  // the first step counts as one whose frame shows no stripe: a first
  // step's frame without a stripe is taken to show the park (where the
  // first step's stripe is in view; the worker says so when the last
  // sweep's first step showed one).
  void Clear(bool parkShowsNone) {
    steps_.clear();
    park_ = parkShowsNone;
  }
  // The stripe of the frame a step used.
  void Add(const StripeMeasurement& step);
  // Whether `frame`'s stripe stands where a kept step's did: at least half
  // of the rows either holds are held by both, and their centres lie within
  // the tolerance of each other in the median. False for a stripe of fewer
  // than kMinRows rows (nothing to tell), but at the first step after a
  // Clear(true), where it is the park's.
  bool ShowsEarlier(const StripeMeasurement& frame) const;
  // Whether a frame's stripe is one that can be told (kMinRows rows).
  static bool Striped(const StripeMeasurement& m);

 private:
  using Rows = std::vector<std::pair<int, float>>;  ///< row, centre column; rows ascending
  static Rows RowsOf(const StripeMeasurement& m);
  bool Same(const Rows& a, const Rows& b) const;

  double tolerance_ = 0;
  bool park_ = false;
  std::deque<Rows> steps_;
};

}  // namespace pacing

#endif
