#include "DistanceModels.h"

#include <algorithm>
#include <cmath>

int DistanceToColor(double dist) {
  const int max = 110;
  const int min = 75;
  if (dist > max) return 0;
  if (!(dist >= min)) return 255;  // below 75, and not-a-number
  const float diff = static_cast<float>(dist - min);
  return static_cast<int>(static_cast<double>(diff) * -255 / (max - min) + 255);
}

TableDepthLookup::TableDepthLookup(const CalMap& table, int laserPos) : column_(nullptr) {
  const auto found = table.find(laserPos);
  if (found != table.end()) column_ = found->second.get();
}

namespace {

double Interpolate(const CalPoint& lower, const CalPoint& higher, double x) {
  const double t = (x - lower.x) / static_cast<double>(higher.x - lower.x);
  if (lower.y > 0 && higher.y > 0) {
    return 1.0 / (1.0 / lower.y + t * (1.0 / higher.y - 1.0 / lower.y));
  }
  return lower.y + t * (higher.y - lower.y);
}

// How far beyond the outermost calibrated column of a position a centre
// still takes a distance, px: from the 1/Z line through the two outermost
// points on that side.
constexpr double kEndReach = 1.0;

// The points a lookup at x (px) rests on, from those of its whole column.
double Lookup(const ArrayOfPoints& column, const CalNeighbours& around, double x, double below) {
  const CalPoint* lower = around.lower;
  if (below == x) {
    if (around.exact != nullptr) return around.exact->y;
  } else if (around.exact != nullptr) {
    lower = around.exact;  // the nearest column strictly left of x
  }
  const CalPoint* higher = around.higher;
  if (lower != nullptr && higher != nullptr) return Interpolate(*lower, *higher, x);
  // Beyond an end: lower (higher) is then the outermost point on that side.
  if (lower != nullptr && x - lower->x <= kEndReach) {
    const CalPoint* inner = FindNeighbours(column, lower->x).lower;
    if (inner != nullptr) return Interpolate(*inner, *lower, x);
  } else if (higher != nullptr && higher->x - x <= kEndReach) {
    const CalPoint* inner = FindNeighbours(column, higher->x).higher;
    if (inner != nullptr) return Interpolate(*higher, *inner, x);
  }
  return -1.0;
}

bool InRange(double x) { return std::isfinite(x) && x >= -1.0 && x <= 10000.0; }

}  // namespace

double InterpolateInverseDistance(const ArrayOfPoints* column, double u) {
  const double x = u - kCalibratedColumnShift;
  if (column == nullptr || !InRange(x)) return -1.0;
  const double below = std::floor(x);
  return Lookup(*column, FindNeighbours(*column, static_cast<int>(below)), x, below);
}

void InverseDistanceColumn::Begin(const ArrayOfPoints* column, int width) {
  column_ = column;
  const size_t columns = static_cast<size_t>(std::max(width, 0)) + 1;
  if (between_.size() != columns) {
    between_.assign(columns, Between());
    stamps_.assign(columns, 0);
    stamp_ = 0;
  }
  if (++stamp_ == 0) {
    std::fill(stamps_.begin(), stamps_.end(), 0);
    stamp_ = 1;
  }
}

void InverseDistanceColumn::Begin(const CalMap& table, int laserPos, int width) {
  const auto found = table.find(laserPos);
  Begin(found == table.end() ? nullptr : found->second.get(), width);
}

double InverseDistanceColumn::Distance(double u) {
  const double x = u - kCalibratedColumnShift;
  if (column_ == nullptr || !InRange(x)) return -1.0;
  const double below = std::floor(x);
  const auto k = static_cast<size_t>(below + 1);  // -1 .. 10000 from 0
  // On a whole column, and where the inverse is not linear, the general way.
  if (below == x || k >= between_.size()) return InterpolateInverseDistance(column_, u);
  if (stamps_[k] != stamp_) {
    stamps_[k] = stamp_;
    const CalNeighbours around = FindNeighbours(*column_, static_cast<int>(below));
    const CalPoint* lower = around.exact != nullptr ? around.exact : around.lower;
    Between& line = between_[k];
    line = Between();
    if (lower != nullptr && around.higher != nullptr && lower->y > 0 && around.higher->y > 0) {
      // 1 / Z = 1 / Z0 + (x - x0) (1 / Z1 - 1 / Z0) / (x1 - x0) = a + b x
      line.b = (1.0 / around.higher->y - 1.0 / lower->y) / (around.higher->x - lower->x);
      line.a = 1.0 / lower->y - lower->x * line.b;
    } else if (lower != nullptr && around.higher != nullptr) {
      line.a = -1;  // not positive: the general way
    } else if ((lower != nullptr && lower->x == below) ||
               (lower == nullptr && around.higher != nullptr && around.higher->x == below + 1)) {
      line.a = -1;  // within a column beyond an end: the general way
    }
  }
  const Between& line = between_[k];
  if (line.a == 0) return -1.0;
  if (line.a < 0) return InterpolateInverseDistance(column_, u);
  return 1.0 / (line.a + line.b * x);
}
