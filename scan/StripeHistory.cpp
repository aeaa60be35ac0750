#include "StripeHistory.h"

#include <algorithm>
#include <cmath>

namespace pacing {

StripeHistory::Rows StripeHistory::RowsOf(const StripeMeasurement& m) {
  Rows rows;
  rows.reserve(m.rows.size());
  for (const StripeRow& r : m.rows) {
    int64_t count = r.count;
    int64_t sum = r.sumX;
    if (count < 0) {  // not counted: count the mask
      count = 0;
      sum = 0;
      for (int x = r.lo; x < r.hi; ++x) {
        if (r.mask[x] != 0) {
          ++count;
          sum += x;
        }
      }
    }
    if (count > 0) rows.emplace_back(r.y, static_cast<float>(double(sum) / double(count)));
  }
  return rows;
}

void StripeHistory::Add(const StripeMeasurement& step) {
  steps_.push_back(RowsOf(step));
  while (steps_.size() > static_cast<std::size_t>(kSteps)) steps_.pop_front();
}

bool StripeHistory::Same(const Rows& a, const Rows& b) const {
  if (a.size() < static_cast<std::size_t>(kMinRows) || b.size() < static_cast<std::size_t>(kMinRows)) {
    return false;
  }
  std::vector<float> apart;
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].first < b[j].first) {
      ++i;
    } else if (b[j].first < a[i].first) {
      ++j;
    } else {
      apart.push_back(std::abs(a[i].second - b[j].second));
      ++i;
      ++j;
    }
  }
  if (apart.size() * 2 < std::max(a.size(), b.size())) return false;
  auto middle = apart.begin() + static_cast<std::ptrdiff_t>(apart.size() / 2);
  std::nth_element(apart.begin(), middle, apart.end());
  return *middle <= tolerance_;
}

bool StripeHistory::Striped(const StripeMeasurement& m) {
  return RowsOf(m).size() >= static_cast<std::size_t>(kMinRows);
}

bool StripeHistory::ShowsEarlier(const StripeMeasurement& frame) const {
  if (!(tolerance_ > 0)) return false;
  const Rows rows = RowsOf(frame);
  if (steps_.empty()) return park_ && rows.size() < static_cast<std::size_t>(kMinRows);
  return std::any_of(steps_.begin(), steps_.end(), [&](const Rows& s) { return Same(rows, s); });
}

}  // namespace pacing
