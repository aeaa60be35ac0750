#include "CalibrationCheck.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <numeric>

// How the check works.
//
// Fit. At each laser position the points (distance Z, column c) are fitted
// with c = a + b / Z by least squares. Its residual r = c - (a + b / Z) has
// the spread s sqrt(1 - h) for a point in the fit (h its leverage,
// 1 / n + (x - mean x)^2 / Sxx with x = 1 / Z) and s sqrt(1 + h) for a point
// left out of it, s being the spread of a single column.
//
// Bound. s is taken from the whole table: 1.4826 x the median of
// |r| / sqrt(1 - h) over every point in a fit of 3 or more distances (the
// median is not moved by a few bad points), and never less than the spread
// of centres truncated to whole columns, 1 / sqrt(12) px. A point is flagged
// when |r| exceeds kBoundFactor (4) such spreads; truncated centres alone
// never reach that (they stay within about 1.7 spreads).
//
// Sweeps. A sweep that was not where it was typed moves every point of it,
// and pulls every fit it is in. With 4 or more distances, each sweep is left
// out in turn and its points are set against the fits of the others; the
// sweep whose leaving out leaves the others agreeing, and whose own points
// stand off, is flagged and left out of the fit (then the next, while 3
// distances remain). What its points show says what happened: the column of
// the position one step before at the typed distance (frames that lag the
// laser), one other distance at every position (a distance typed wrong), or
// the typed distance for part of the sweep and another for the rest (the
// object moved). Sweeps typed as different distances whose columns are the
// same (the object not moved) are flagged together; with only 3 distances a
// disagreement cannot be put on one sweep and is said as such.

namespace {

constexpr double kMadToSpread = 1.4826;
constexpr int kStep = 5;  // servo values between the sweep's positions
constexpr int kMaxLag = 2;  // steps a lagging frame is looked for behind

double Median(std::vector<double>& v) {
  if (v.empty()) return 0;
  const size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  double m = v[mid];
  if (v.size() % 2 == 0) {
    m = (m + *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid))) / 2;
  }
  return m;
}

// Median absolute deviation from the median, as a spread.
double Spread(std::vector<double> v, double centre) {
  for (double& x : v) x = std::abs(x - centre);
  return kMadToSpread * Median(v);
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// "60, 80 and 100"
std::string DistanceList(std::vector<int> cm) {
  std::sort(cm.begin(), cm.end());
  std::string out;
  for (size_t i = 0; i < cm.size(); ++i) {
    if (i > 0) out += i + 1 == cm.size() ? " and " : ", ";
    out += std::to_string(cm[i]);
  }
  return out;
}

struct Point {
  int pos;     // index into the positions
  int sweep;
  double x;    // 1 / Z, 1/cm
  double c;    // column, px
  int distance;
};

struct Fit {
  bool ok = false;  // two or more distances: a line
  int distinct = 0;
  double a = 0, b = 0, n = 0, meanX = 0, sxx = 0;
  double At(double x) const { return a + b * x; }
  double Leverage(double x) const { return 1.0 / n + (x - meanX) * (x - meanX) / sxx; }
};

class Checker {
 public:
  explicit Checker(const std::vector<CalSweep>& sweeps) : sweeps_(sweeps) {
    std::vector<int> values;
    for (const CalSweep& s : sweeps) {
      for (const CalSample& p : s.samples) values.push_back(p.laserPos);
    }
    std::sort(values.begin(), values.end(), std::greater<int>());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    laserPos_ = values;
    byPos_.resize(values.size());
    for (size_t j = 0; j < sweeps.size(); ++j) {
      if (sweeps[j].distance <= 0) continue;  // no inverse: never fitted
      for (const CalSample& p : sweeps[j].samples) {
        const int at = PosIndex(p.laserPos);
        byPos_[static_cast<size_t>(at)].push_back(static_cast<int>(points_.size()));
        points_.push_back({at, static_cast<int>(j), 1.0 / sweeps[j].distance,
                           static_cast<double>(p.column), sweeps[j].distance});
      }
    }
    active_.assign(sweeps.size(), true);
    judged_.assign(sweeps.size(), false);
    excluded_.assign(points_.size(), false);
  }

  CalibrationCheck Run();

 private:
  int PosIndex(int laserPos) const {
    const auto at = std::lower_bound(laserPos_.begin(), laserPos_.end(), laserPos,
                                     std::greater<int>());
    return at != laserPos_.end() && *at == laserPos ? static_cast<int>(at - laserPos_.begin())
                                                    : -1;
  }
  bool Uses(int point, int leftOut) const {
    const Point& p = points_[static_cast<size_t>(point)];
    return active_[static_cast<size_t>(p.sweep)] && p.sweep != leftOut &&
           !excluded_[static_cast<size_t>(point)];
  }
  Fit FitPosition(int pos, int leftOut) const;
  void FitAll(int leftOut, std::vector<Fit>& fits) const;
  double Scale(const std::vector<Fit>& fits, int leftOut) const;
  int DistinctDistances(int leftOut) const;

  struct LeaveOut {
    int sweep = -1;
    std::vector<Fit> fits;
    double scale = 0;
    int restBad = 0, restChecked = 0;
    int off = 0, tested = 0;
  };
  LeaveOut Evaluate(int sweep) const;
  bool Classify(const LeaveOut& out, CalibrationCheck& check);
  void FlagSameColumns(CalibrationCheck& check);
  void FlagDisagreement(const std::vector<Fit>& fits, CalibrationCheck& check);
  void FinalFit(CalibrationCheck& check, bool trim);

  const std::vector<CalSweep>& sweeps_;
  std::vector<int> laserPos_;  // descending
  std::vector<std::vector<int>> byPos_;
  std::vector<Point> points_;
  std::vector<char> active_;
  std::vector<char> excluded_;
  std::vector<char> judged_;     // sweeps looked at as a whole and kept
  double disagreeScale_ = 0;     // px, when three distances disagree
};

Fit Checker::FitPosition(int pos, int leftOut) const {
  Fit fit;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  double lastX = -1;
  int distinct = 0;
  double seen[64];
  int seenCount = 0;
  for (int i : byPos_[static_cast<size_t>(pos)]) {
    if (!Uses(i, leftOut)) continue;
    const Point& p = points_[static_cast<size_t>(i)];
    fit.n += 1;
    sx += p.x;
    sy += p.c;
    sxx += p.x * p.x;
    sxy += p.x * p.c;
    if (p.x != lastX) {
      bool known = false;
      for (int k = 0; k < seenCount && !known; ++k) known = seen[k] == p.x;
      if (!known) {
        ++distinct;
        if (seenCount < 64) seen[seenCount++] = p.x;
      }
      lastX = p.x;
    }
  }
  fit.distinct = distinct;
  if (distinct < 2) return fit;
  fit.meanX = sx / fit.n;
  fit.sxx = sxx - sx * fit.meanX;
  if (!(fit.sxx > 0)) return fit;
  fit.b = (sxy - sx * sy / fit.n) / fit.sxx;
  fit.a = sy / fit.n - fit.b * fit.meanX;
  fit.ok = true;
  return fit;
}

void Checker::FitAll(int leftOut, std::vector<Fit>& fits) const {
  fits.resize(laserPos_.size());
  for (size_t p = 0; p < laserPos_.size(); ++p) fits[p] = FitPosition(static_cast<int>(p), leftOut);
}

double Checker::Scale(const std::vector<Fit>& fits, int leftOut) const {
  std::vector<double> t;
  t.reserve(points_.size());
  for (size_t i = 0; i < points_.size(); ++i) {
    const Point& p = points_[i];
    const Fit& fit = fits[static_cast<size_t>(p.pos)];
    if (!fit.ok || fit.distinct < 3 || !Uses(static_cast<int>(i), leftOut)) continue;
    const double keep = 1.0 - fit.Leverage(p.x);
    if (keep < 1e-9) continue;
    t.push_back(std::abs(p.c - fit.At(p.x)) / std::sqrt(keep));
  }
  return std::max(kMadToSpread * Median(t), kTruncationSpread);
}

int Checker::DistinctDistances(int leftOut) const {
  std::vector<int> d;
  for (size_t j = 0; j < sweeps_.size(); ++j) {
    if (!active_[j] || static_cast<int>(j) == leftOut || sweeps_[j].distance <= 0) continue;
    if (!sweeps_[j].samples.empty()) d.push_back(sweeps_[j].distance);
  }
  std::sort(d.begin(), d.end());
  return static_cast<int>(std::unique(d.begin(), d.end()) - d.begin());
}

Checker::LeaveOut Checker::Evaluate(int sweep) const {
  LeaveOut out;
  out.sweep = sweep;
  FitAll(sweep, out.fits);
  out.scale = Scale(out.fits, sweep);
  for (size_t i = 0; i < points_.size(); ++i) {
    const Point& p = points_[i];
    const Fit& fit = out.fits[static_cast<size_t>(p.pos)];
    if (!fit.ok) continue;
    if (p.sweep == sweep) {
      if (excluded_[i]) continue;
      const double bound = kBoundFactor * out.scale * std::sqrt(1.0 + fit.Leverage(p.x));
      ++out.tested;
      if (std::abs(p.c - fit.At(p.x)) > bound) ++out.off;
    } else if (fit.distinct >= 3 && Uses(static_cast<int>(i), sweep)) {
      const double keep = std::max(1.0 - fit.Leverage(p.x), 0.0);
      ++out.restChecked;
      if (std::abs(p.c - fit.At(p.x)) > kBoundFactor * out.scale * std::sqrt(keep)) ++out.restBad;
    }
  }
  return out;
}

bool Checker::Classify(const LeaveOut& out, CalibrationCheck& check) {
  const CalSweep& sweep = sweeps_[static_cast<size_t>(out.sweep)];
  const int typed = sweep.distance;
  const double x = 1.0 / typed;
  struct Seen {
    int pos;
    double c;
    bool off;
    double z;  // implied distance, cm (0: none)
  };
  std::vector<Seen> seen;
  for (size_t i = 0; i < points_.size(); ++i) {
    const Point& p = points_[i];
    if (p.sweep != out.sweep || excluded_[i]) continue;
    const Fit& fit = out.fits[static_cast<size_t>(p.pos)];
    if (!fit.ok) continue;
    const double bound = kBoundFactor * out.scale * std::sqrt(1.0 + fit.Leverage(x));
    const double over = (p.c - fit.a) / fit.b;  // 1 / Z
    seen.push_back({p.pos, p.c, std::abs(p.c - fit.At(x)) > bound,
                    over > 0 && std::isfinite(over) ? 1.0 / over : 0.0});
  }
  std::sort(seen.begin(), seen.end(), [](const Seen& l, const Seen& r) { return l.pos < r.pos; });
  const int m = static_cast<int>(seen.size());

  // Whether a hypothesis (the column it predicts at each point, or none)
  // explains a point: within the bound of a point left out.
  const auto within = [&](int pos, double predicted, double atX) {
    const Fit& fit = out.fits[static_cast<size_t>(pos)];
    return std::abs(predicted) <= kBoundFactor * out.scale * std::sqrt(1.0 + fit.Leverage(atX));
  };
  // Frames that lag: the column that a position one to kMaxLag steps up
  // shows at the typed distance (positions are descending: up is a lower
  // index).
  int lagTested = 0, lagMatch = 0;
  for (const Seen& s : seen) {
    bool tested = false, match = false;
    for (int steps = 1; steps <= kMaxLag && !match; ++steps) {
      const int up = s.pos - steps;
      if (up < 0 || laserPos_[static_cast<size_t>(up)] != laserPos_[static_cast<size_t>(s.pos)] + steps * kStep) break;
      const Fit& fit = out.fits[static_cast<size_t>(up)];
      if (!fit.ok) continue;
      tested = true;
      match = within(up, s.c - fit.At(x), x);
    }
    lagTested += tested;
    lagMatch += match;
  }
  // One other distance everywhere.
  std::vector<double> z;
  for (const Seen& s : seen) {
    if (s.z > 0) z.push_back(s.z);
  }
  std::vector<double> zCopy = z;
  const double zMedian = Median(zCopy);
  const double zSpread = Spread(z, zMedian);
  int wrongMatch = 0;
  for (const Seen& s : seen) {
    const Fit& fit = out.fits[static_cast<size_t>(s.pos)];
    if (zMedian > 0 && within(s.pos, s.c - fit.At(1.0 / zMedian), 1.0 / zMedian)) ++wrongMatch;
  }
  const auto plusMinus = [](double spread) { return std::max(1.0, std::ceil(spread)); };

  CalFlag flag;
  flag.sweep = out.sweep;
  flag.distance = typed;
  const int off = static_cast<int>(std::count_if(seen.begin(), seen.end(), [](const Seen& s) { return s.off; }));
  if (lagTested >= 3 && lagMatch * 10 >= lagTested * 6 && lagMatch > wrongMatch) {
    flag.kind = CalFlagKind::Lagging;
    flag.text = Format(
        "the sweep typed as %d cm shows the stripe a laser position late: its frames lag the "
        "laser; calibrate that distance again (the stripe of the position before at %d of %d "
        "laser positions).",
        typed, lagMatch, lagTested);
  } else if (off * 10 >= m * 8 && wrongMatch * 10 >= m * 6 && zMedian > 0) {
    flag.kind = CalFlagKind::WrongDistance;
    flag.fitsCm = std::round(zMedian);
    flag.plusMinusCm = plusMinus(zSpread);
    const int outside = static_cast<int>(std::count_if(seen.begin(), seen.end(), [](const Seen& s) {
      return s.c < 0 || s.c > kLastColumn;
    }));
    if (outside * 2 >= m) {
      // No distance explains columns that no camera shows.
      flag.text = Format("the sweep typed as %d cm is no calibration sweep: calibrate that distance "
                         "again (columns out of the image at %d of %d laser positions, beyond 0 "
                         "to %d px).",
                         typed, outside, m, kLastColumn);
    } else {
      flag.text = Format("the sweep typed as %d cm fits %.0f cm (+- %.0f cm): was the object there? "
                         "If not, calibrate that distance again.",
                         typed, flag.fitsCm, flag.plusMinusCm);
    }
  } else {
    // Moved part way: the points agree with the typed distance up to a
    // laser position (in sweep order, descending) and not from there on,
    // or the other way round.
    int bestSplit = -1, bestMiss = m + 1;
    bool offFirst = false;
    for (int k = 2; k + 2 <= m; ++k) {
      for (int first = 0; first < 2; ++first) {
        int miss = 0;
        for (int i = 0; i < m; ++i) miss += seen[static_cast<size_t>(i)].off != ((i < k) == (first == 1));
        if (miss < bestMiss) {
          bestMiss = miss;
          bestSplit = k;
          offFirst = first == 1;
        }
      }
    }
    if (bestSplit > 0 && bestMiss * 10 <= m) {
      std::vector<double> zOff;
      for (int i = 0; i < m; ++i) {
        const Seen& s = seen[static_cast<size_t>(i)];
        if ((i < bestSplit) == offFirst && s.z > 0) zOff.push_back(s.z);
      }
      std::vector<double> zOffCopy = zOff;
      const double moved = Median(zOffCopy);
      flag.kind = CalFlagKind::Moved;
      flag.fitsCm = std::round(moved);
      flag.plusMinusCm = plusMinus(Spread(zOff, moved));
      const int last = laserPos_[static_cast<size_t>(seen[static_cast<size_t>(bestSplit - 1)].pos)];
      const int next = laserPos_[static_cast<size_t>(seen[static_cast<size_t>(bestSplit)].pos)];
      if (offFirst) {
        flag.text = Format(
            "the sweep typed as %d cm fits two distances: was the object moved during the sweep? "
            "Check the object stood still and calibrate that distance again (%.0f cm, +- %.0f cm, "
            "down to laser position %d and %d cm from %d on).",
            typed, flag.fitsCm, flag.plusMinusCm, last, typed, next);
      } else {
        flag.text = Format(
            "the sweep typed as %d cm fits two distances: was the object moved during the sweep? "
            "Check the object stood still and calibrate that distance again (%d cm down to laser "
            "position %d and %.0f cm, +- %.0f cm, from %d on).",
            typed, typed, last, flag.fitsCm, flag.plusMinusCm, next);
      }
    } else if (off * 2 >= m) {
      flag.kind = CalFlagKind::Disagree;
      flag.text = Format(
          "the sweep typed as %d cm is off the other sweeps' fit: was the object there for the "
          "whole sweep? Check the object stood still and calibrate that distance again (off at %d "
          "of %d laser positions).",
          typed, off, m);
    } else {
      return false;  // its points are judged one by one
    }
  }
  check.flags.push_back(flag);
  return true;
}

void Checker::FlagSameColumns(CalibrationCheck& check) {
  const size_t n = sweeps_.size();
  std::vector<int> group(n);
  std::iota(group.begin(), group.end(), 0);
  const std::function<int(int)> root = [&](int i) {
    return group[static_cast<size_t>(i)] == i ? i : group[static_cast<size_t>(i)] = root(group[static_cast<size_t>(i)]);
  };
  // Each sweep's column at each position (-1: none).
  std::vector<int> columnAt(n * laserPos_.size(), -1);
  for (const Point& pt : points_) {
    columnAt[static_cast<size_t>(pt.sweep) * laserPos_.size() + static_cast<size_t>(pt.pos)] =
        static_cast<int>(pt.c);
  }
  std::vector<double> diff;
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      if (!active_[i] || !active_[j]) continue;
      const int64_t di = sweeps_[i].distance, dj = sweeps_[j].distance;
      if (di == dj || std::abs(di - dj) * 20 < std::max(di, dj)) continue;
      diff.clear();
      for (size_t p = 0; p < laserPos_.size(); ++p) {
        const int ci = columnAt[i * laserPos_.size() + p], cj = columnAt[j * laserPos_.size() + p];
        if (ci >= 0 && cj >= 0) diff.push_back(std::abs(ci - cj));
      }
      if (diff.size() < 3 || Median(diff) > 1.0) continue;
      group[static_cast<size_t>(root(static_cast<int>(i)))] = root(static_cast<int>(j));
      any = true;
    }
  }
  if (!any) return;
  std::map<int, std::vector<int>> members;
  for (size_t i = 0; i < n; ++i) {
    if (active_[i]) members[root(static_cast<int>(i))].push_back(static_cast<int>(i));
  }
  for (const auto& [r, list] : members) {
    if (list.size() < 2) continue;
    std::vector<int> cm;
    for (int j : list) {
      cm.push_back(sweeps_[static_cast<size_t>(j)].distance);
      active_[static_cast<size_t>(j)] = false;
    }
    CalFlag flag;
    flag.kind = CalFlagKind::SameColumns;
    flag.sweep = list.front();
    flag.distance = *std::min_element(cm.begin(), cm.end());
    flag.text = Format(
        "the sweeps typed as %s cm show the same columns: was the object moved between them? "
        "If not, calibrate those distances again.",
        DistanceList(cm).c_str());
    check.flags.push_back(flag);
  }
}

void Checker::FlagDisagreement(const std::vector<Fit>& fits, CalibrationCheck& check) {
  // With three distances each position's residuals are one number times a
  // fixed pattern: the standardised residual of its middle distance. A
  // sweep that was elsewhere moves that number alike at every position, so
  // the table's own median cannot tell it from noise; the difference from
  // one position to the next can, as noise differs and the shift does not.
  std::vector<double> t;
  for (size_t p = 0; p < fits.size(); ++p) {
    const Fit& fit = fits[p];
    if (!fit.ok || fit.distinct != 3) continue;
    std::vector<double> xs;
    for (int i : byPos_[p]) {
      if (Uses(i, -1)) xs.push_back(points_[static_cast<size_t>(i)].x);
    }
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    for (int i : byPos_[p]) {
      const Point& pt = points_[static_cast<size_t>(i)];
      if (!Uses(i, -1) || pt.x != xs[1]) continue;
      const double keep = 1.0 - fit.Leverage(pt.x);
      if (keep > 1e-9) t.push_back((pt.c - fit.At(pt.x)) / std::sqrt(keep));
      break;
    }
  }
  if (t.size() < 3) return;
  std::vector<double> steps;
  for (size_t i = 1; i < t.size(); ++i) steps.push_back(std::abs(t[i] - t[i - 1]));
  const double scale = std::max(kMadToSpread * Median(steps) / std::sqrt(2.0), kTruncationSpread);
  int bad = 0;
  for (double v : t) bad += std::abs(v) > kBoundFactor * scale;
  const int checked = static_cast<int>(t.size());
  if (bad * 2 < checked) return;
  disagreeScale_ = scale;
  std::vector<int> cm;
  for (size_t j = 0; j < sweeps_.size(); ++j) {
    if (active_[j] && !sweeps_[j].samples.empty()) cm.push_back(sweeps_[j].distance);
  }
  std::sort(cm.begin(), cm.end());
  cm.erase(std::unique(cm.begin(), cm.end()), cm.end());
  CalFlag flag;
  flag.kind = CalFlagKind::Disagree;
  flag.text = Format(
      "the sweeps typed as %s cm do not agree with one another: one of them was not where it was "
      "typed; calibrate a fourth distance to tell which (they disagree at %d of %d laser "
      "positions).",
      DistanceList(cm).c_str(), bad, checked);
  check.flags.push_back(flag);
}

void Checker::FinalFit(CalibrationCheck& check, bool trim) {
  std::vector<Fit> fits;
  FitAll(-1, fits);
  const double scale = Scale(fits, -1);
  check.scale = scale;
  // Points off their fit, worst first, each taken out of the fit while 3
  // distances remain in it.
  for (size_t p = 0; trim && p < fits.size(); ++p) {
    for (;;) {
      const Fit& fit = fits[p];
      if (!fit.ok || fit.distinct < 3) break;
      int worst = -1;
      double worstRatio = 1.0;
      for (int i : byPos_[p]) {
        if (!Uses(i, -1)) continue;
        const Point& pt = points_[static_cast<size_t>(i)];
        const double keep = std::max(1.0 - fit.Leverage(pt.x), 1e-12);
        const double ratio = std::abs(pt.c - fit.At(pt.x)) / (kBoundFactor * scale * std::sqrt(keep));
        if (ratio > worstRatio) {
          worstRatio = ratio;
          worst = i;
        }
      }
      if (worst < 0) break;
      excluded_[static_cast<size_t>(worst)] = true;
      const Fit without = FitPosition(static_cast<int>(p), -1);
      if (!without.ok || without.distinct < 3) {
        excluded_[static_cast<size_t>(worst)] = false;
        break;
      }
      fits[p] = without;
    }
  }

  // The table's direction: b > 0 when the laser is right of the camera.
  std::vector<double> bs;
  for (const Fit& f : fits) {
    if (f.ok && f.distinct >= 3) bs.push_back(f.b);
  }
  std::vector<double> bsCopy = bs;
  const double bMedian = Median(bsCopy);

  std::vector<std::pair<int, double>> byDistance, medians;
  std::vector<double> same;
  for (size_t p = 0; p < laserPos_.size(); ++p) {
    const Fit& fit = fits[p];
    CalPositionFit out;
    out.laserPos = laserPos_[p];
    out.distances = fit.distinct;
    out.fitted = fit.ok && fit.distinct >= 3;
    out.a = fit.a;
    out.b = fit.b;
    // Columns by distance (the median of a distance's points).
    // Columns by distance (the median of a distance's points).
    byDistance.clear();
    for (int i : byPos_[p]) {
      const Point& pt = points_[static_cast<size_t>(i)];
      if (active_[static_cast<size_t>(pt.sweep)]) byDistance.push_back({pt.distance, pt.c});
    }
    std::sort(byDistance.begin(), byDistance.end());
    medians.clear();
    for (size_t i = 0; i < byDistance.size();) {
      size_t k = i;
      same.clear();
      for (; k < byDistance.size() && byDistance[k].first == byDistance[i].first; ++k) {
        same.push_back(byDistance[k].second);
      }
      medians.push_back({byDistance[i].first, Median(same)});
      i = k;
    }
    for (size_t i = 1; i < medians.size() && bMedian != 0; ++i) {
      const double expectedStep =
          std::abs(bMedian) * (1.0 / medians[i - 1].first - 1.0 / medians[i].first);
      if ((medians[i - 1].second - medians[i].second) * (bMedian > 0 ? 1 : -1) <= 0 &&
          expectedStep >= 1.0) {
        out.monotonic = false;
      }
    }
    if (!out.monotonic) {
      std::string listed;
      for (size_t i = 0; i < medians.size(); ++i) {
        listed += Format("%s%d cm: %g", i == 0 ? "" : ", ", medians[i].first, medians[i].second);
      }
      CalFlag flag;
      flag.kind = CalFlagKind::NotMonotonic;
      flag.laserPos = out.laserPos;
      flag.text = Format("at laser position %d the columns do not move one way with distance: "
                         "calibrate again the distance that is out of order (%s).",
                         out.laserPos, listed.c_str());
      check.flags.push_back(flag);
    }
    check.positions.push_back(out);

    for (int i : byPos_[p]) {
      const Point& pt = points_[static_cast<size_t>(i)];
      CalPointCheck pc;
      pc.laserPos = out.laserPos;
      pc.sweep = pt.sweep;
      pc.distance = pt.distance;
      pc.column = static_cast<int>(pt.c);
      pc.fitted = out.fitted;
      pc.inFit = Uses(i, -1);
      if (out.fitted) {
        pc.residual = pt.c - fit.At(pt.x);
        const double h = fit.Leverage(pt.x);
        pc.bound = kBoundFactor * scale * std::sqrt(pc.inFit ? std::max(1.0 - h, 0.0) : 1.0 + h);
        pc.flagged = active_[static_cast<size_t>(pt.sweep)] && excluded_[static_cast<size_t>(i)];
      }
      check.points.push_back(pc);
    }
  }

  // Flagged points, and those of them that show a neighbouring step.
  int stepOff = 0;
  for (const CalPointCheck& pc : check.points) {
    if (!pc.flagged) continue;
    CalFlag flag;
    flag.kind = CalFlagKind::Point;
    flag.sweep = pc.sweep;
    flag.laserPos = pc.laserPos;
    flag.distance = pc.distance;
    flag.text = Format(
        "at laser position %d the point at %d cm is off the fit: if that sweep has more such "
        "points, calibrate that distance again (column %d, %.1f px off, bound %.1f px).",
        pc.laserPos, pc.distance, pc.column, pc.residual, pc.bound);
    check.flags.push_back(flag);
    const int p = PosIndex(pc.laserPos);
    bool near = false;
    for (int q = p - kMaxLag; q <= p + kMaxLag && !near; ++q) {
      if (q == p || q < 0 || q >= static_cast<int>(fits.size())) continue;
      if (std::abs(laserPos_[static_cast<size_t>(q)] - pc.laserPos) > kMaxLag * kStep) continue;
      const Fit& other = fits[static_cast<size_t>(q)];
      if (!other.ok || other.distinct < 3) continue;
      const double x = 1.0 / pc.distance;
      near = std::abs(pc.column - other.At(x)) <=
             kBoundFactor * scale * std::sqrt(1.0 + other.Leverage(x));
    }
    stepOff += near;
  }
  if (stepOff >= 3) {
    CalFlag flag;
    flag.kind = CalFlagKind::StepOff;
    flag.text = Format(
        "the camera's frames lag the laser: calibrate again the distances whose points are off "
        "(%d points show the stripe where a neighbouring laser position has it).",
        stepOff);
    check.flags.push_back(flag);
  }

  // Expected error between calibrations, over the calibrated range.
  std::vector<ArrayOfPoints> columns(laserPos_.size());
  for (size_t i = 0; i < points_.size(); ++i) {
    const Point& pt = points_[i];
    if (Uses(static_cast<int>(i), -1)) {
      columns[static_cast<size_t>(pt.pos)].push_back({static_cast<int>(pt.c), pt.distance});
    }
  }
  // At most kMaxExpectedSteps steps: a range of thousands of cm is no
  // calibration to read between.
  constexpr int64_t kMaxExpectedSteps = 100;
  const int64_t firstStep = (static_cast<int64_t>(check.minDistance) + 9) / 10 * 10;
  if (check.minDistance > 0 && bMedian != 0 &&
      (check.maxDistance - firstStep) / 10 < kMaxExpectedSteps) {
    for (int cm = static_cast<int>(firstStep); cm <= check.maxDistance; cm += 10) {
      std::vector<double> errors, pointErrors;
      for (size_t p = 0; p < fits.size(); ++p) {
        if (!check.positions[p].fitted) continue;
        // The fit's column is a truncated centre's, as the table holds.
        const double column = fits[p].At(1.0 / cm);
        if (!(column >= 0 && column < 10000)) continue;
        const double read = PixelToDistance(&columns[p], static_cast<int>(std::floor(column)));
        if (read > 0) errors.push_back(std::abs(read - cm));
        const double point = InterpolateInverseDistance(&columns[p], column + kCalibratedColumnShift);
        if (point > 0) pointErrors.push_back(std::abs(point - cm));
      }
      if (errors.empty()) continue;
      check.expected.push_back({cm, Median(errors), Median(pointErrors),
                                scale * cm * static_cast<double>(cm) / std::abs(bMedian)});
    }
  }
}

CalibrationCheck Checker::Run() {
  CalibrationCheck check;
  check.sweeps = sweeps_;
  check.positionCount = static_cast<int>(laserPos_.size());
  std::map<int, std::vector<bool>> seenAt;
  for (const Point& p : points_) {
    auto& at = seenAt[p.distance];
    at.resize(laserPos_.size());
    at[static_cast<size_t>(p.pos)] = true;
  }
  for (const auto& [cm, at] : seenAt) {
    check.coverage.push_back({cm, static_cast<int>(std::count(at.begin(), at.end(), true))});
  }
  check.distances = static_cast<int>(seenAt.size());
  check.checkable = check.distances >= 3;

  if (check.checkable) {
    // Sweeps that stand off the others, one at a time (a table with more
    // than kMaxSweepRounds of them is judged point by point after those).
    constexpr int kMaxSweepRounds = 8;
    for (int round = 0; round < kMaxSweepRounds && DistinctDistances(-1) >= 4; ++round) {
      LeaveOut best;
      bool found = false;
      for (size_t j = 0; j < sweeps_.size(); ++j) {
        if (!active_[j] || judged_[j] || sweeps_[j].samples.empty()) continue;
        if (DistinctDistances(static_cast<int>(j)) < 3) continue;
        LeaveOut out = Evaluate(static_cast<int>(j));
        if (out.tested < 3 || out.off * 5 < out.tested || out.off < 3) continue;
        if (out.restBad * 20 > std::max(out.restChecked, 20)) continue;
        const bool better = !found || out.restBad < best.restBad ||
                            (out.restBad == best.restBad && out.off * best.tested > best.off * out.tested);
        if (better) {
          best = std::move(out);
          found = true;
        }
      }
      if (!found) break;
      if (Classify(best, check)) {
        active_[static_cast<size_t>(best.sweep)] = false;
      } else {
        judged_[static_cast<size_t>(best.sweep)] = true;
      }
    }
    FlagSameColumns(check);
    if (DistinctDistances(-1) == 3) {
      std::vector<Fit> fits;
      FitAll(-1, fits);
      FlagDisagreement(fits, check);
    }
  }

  check.sweepUsed.assign(sweeps_.size(), false);
  for (size_t j = 0; j < sweeps_.size(); ++j) {
    check.sweepUsed[j] = active_[j] && !sweeps_[j].samples.empty() && sweeps_[j].distance > 0;
    if (!check.sweepUsed[j]) continue;
    const int cm = sweeps_[j].distance;
    check.minDistance = check.minDistance == 0 ? cm : std::min(check.minDistance, cm);
    check.maxDistance = std::max(check.maxDistance, cm);
  }
  // After a disagreement that no sweep can be blamed for, which point is
  // wrong is not known: none is taken out.
  bool disagree = false;
  for (const CalFlag& f : check.flags) disagree |= f.kind == CalFlagKind::Disagree && f.sweep < 0;
  FinalFit(check, /*trim=*/!disagree);
  if (disagree) check.scale = disagreeScale_;
  check.boundNote = Format(
      "bound %g x %.2f px, the table's spread: 1.4826 x the median standardised residual, at least "
      "%.2f px for centres truncated to whole columns, less the point's share in its fit",
      kBoundFactor, check.scale, kTruncationSpread);
  return check;
}

}  // namespace

std::vector<CalSweep> SweepsOfTable(const CalMap& table) {
  // (distance, occurrence) -> sweep
  std::map<std::pair<int, int>, CalSweep> sweeps;
  std::vector<int> positions;
  for (const auto& [laserPos, column] : table) {
    if (column) positions.push_back(laserPos);
  }
  std::sort(positions.begin(), positions.end(), std::greater<int>());
  for (int laserPos : positions) {
    std::map<int, int> occurrence;
    for (const CalPoint& p : *table.at(laserPos)) {
      CalSweep& sweep = sweeps[{p.y, occurrence[p.y]++}];
      sweep.distance = p.y;
      sweep.samples.push_back({laserPos, p.x});
    }
  }
  std::vector<CalSweep> out;
  for (auto& [key, sweep] : sweeps) out.push_back(std::move(sweep));
  return out;
}

double CalibrationCheck::MaxResidual() const {
  double worst = 0;
  for (const CalPointCheck& p : points) {
    if (p.inFit && p.fitted) worst = std::max(worst, std::abs(p.residual));
  }
  return worst;
}

std::vector<std::string> CalibrationCheck::Report() const {
  std::vector<std::string> lines;
  std::vector<int> cm;
  for (const CalCoverage& c : coverage) cm.push_back(c.distance);
  if (tooLarge) {
    lines.push_back("\nCalibration check: the table is too large to check; Calibration > New Table... starts "
                    "afresh (" + boundNote + ").");
    return lines;
  }
  if (!checkable) {
    lines.push_back(Format(
        "\nCalibration check: the table cannot be checked yet: calibrate at least 3 distances (it "
        "holds %d distance%s%s%s%s).",
        distances, distances == 1 ? "" : "s", cm.empty() ? "" : ", ", DistanceList(cm).c_str(),
        cm.empty() ? "" : " cm"));
  } else {
    const int checked = static_cast<int>(
        std::count_if(positions.begin(), positions.end(), [](const CalPositionFit& p) { return p.fitted; }));
    double worstBound = 0;
    for (const CalPointCheck& p : points) {
      if (p.inFit && p.fitted) worstBound = std::max(worstBound, p.bound);
    }
    const std::string verdict =
        flags.empty() ? "all is well, no flags"
                      : Format("%zu flag%s below: %s what to do", flags.size(), flags.size() == 1 ? "" : "s",
                               flags.size() == 1 ? "it says" : "each says");
    lines.push_back(Format(
        "\nCalibration check: %s (%d distances, the fit's from %d to %d cm, %d of %d laser positions "
        "checked; residuals up to %.2f px, %s).",
        verdict.c_str(), distances, minDistance, maxDistance, checked, positionCount, MaxResidual(),
        boundNote.c_str()));
  }
  int pointFlags = 0;
  for (const CalFlag& f : flags) {
    if (f.kind == CalFlagKind::Point && ++pointFlags > 5) continue;
    lines.push_back("\nCalibration check: " + f.text);
  }
  if (pointFlags > 5) {
    lines.push_back(Format("\nCalibration check: and %d more points off their fit.", pointFlags - 5));
  }
  std::string perDistance;
  for (size_t i = 0; i < coverage.size(); ++i) {
    perDistance += Format("%s %d cm: %d", i == 0 ? "" : ",", coverage[i].distance, coverage[i].positions);
  }
  if (minDistance > 0) {
    lines.push_back(Format("\nCoverage: calibrated from %d to %d cm; to scan nearer or farther, calibrate "
                           "more distances (laser positions at each:%s).",
                           minDistance, maxDistance, perDistance.c_str()));
  } else if (!coverage.empty()) {
    lines.push_back("\nCoverage: laser positions at each distance:" + perDistance + ".");
  } else {
    lines.push_back("\nCoverage: nothing calibrated yet.");
  }
  if (!expected.empty()) {
    const CalExpectedError* worst = &expected.front();
    for (const CalExpectedError& e : expected) {
      if (e.tableCm > worst->tableCm) worst = &e;
    }
    std::string errors = Format(
        "\nExpected error between calibrations: up to %.1f cm, at %d cm; where that is too much, "
        "calibrate a distance in between (cm; the table's lookup, the points' model, one column's "
        "spread:",
        worst->tableCm, worst->distance);
    for (size_t i = 0; i < expected.size(); ++i) {
      errors += Format("%s %d: %.1f / %.1f / %.1f", i == 0 ? "" : ",", expected[i].distance,
                       expected[i].tableCm, expected[i].pointsCm, expected[i].noiseCm);
    }
    lines.push_back(errors + ").");
  }
  return lines;
}

std::vector<std::string> CalibrationCheck::SweepReport(int distance) const {
  if (tooLarge) return Report();
  int sweep = -1;
  for (size_t j = 0; j < sweeps.size(); ++j) {
    if (sweeps[j].distance == distance) sweep = static_cast<int>(j);
  }
  std::vector<std::string> lines;
  if (sweep < 0) {
    lines.push_back(Format("\nCalibration check: the sweep at %d cm found no stripe.", distance));
    return lines;
  }
  bool ownFlag = false;
  for (const CalFlag& f : flags) ownFlag |= f.sweep == sweep;
  std::string verdict = !checkable ? "is recorded; the table cannot be checked yet: calibrate at least 3 distances"
                        : ownFlag  ? "is flagged, see below"
                        : flags.empty() ? "is fine"
                                        : "is fine; the table has flags, see below";
  std::string line = Format("\nCalibration check: the sweep at %d cm %s (points at %zu of %d laser positions",
                            distance, verdict.c_str(), sweeps[static_cast<size_t>(sweep)].samples.size(),
                            positionCount);
  double worst = 0, bound = 0;
  bool fitted = false;
  for (const CalPointCheck& p : points) {
    if (p.sweep != sweep || !p.fitted) continue;
    fitted = true;
    if (std::abs(p.residual) >= worst) {
      worst = std::abs(p.residual);
      bound = p.bound;
    }
  }
  if (!checkable) {
    line += Format("; the table holds %d distance%s).", distances, distances == 1 ? "" : "s");
  } else {
    if (fitted && sweepUsed[static_cast<size_t>(sweep)]) {
      line += Format(", residuals up to %.1f px, bound there %.1f px", worst, bound);
    }
    line += Format("; the table: %d distances, the fit's from %d to %d cm, %s).", distances, minDistance, maxDistance,
                   flags.empty() ? "no flags" : Format("%zu flag%s", flags.size(), flags.size() == 1 ? "" : "s").c_str());
  }
  lines.push_back(line);
  if (!flags.empty()) {
    const CalFlag* first = &flags.front();
    for (const CalFlag& f : flags) {
      if (f.sweep == sweep) {
        first = &f;
        break;
      }
    }
    std::string flag = "\nCalibration check: " + first->text;
    if (flags.size() > 1) {
      flag += Format(" (%zu more: Calibration > Check Calibration)", flags.size() - 1);
    }
    lines.push_back(flag);
  }
  return lines;
}

bool CheckCalibrationFile(const std::string& path, CalibrationCheck& check, std::string* reason) {
  CalMap table;
  size_t lines = 0;
  if (!LoadCalibrationData(path, table, reason, &lines)) return false;
  check = CheckCalibration(SweepsOfTable(table), lines);
  return true;
}

CalibrationCheck CheckCalibration(const std::vector<CalSweep>& sweeps, size_t lines) {
  // A table far beyond any calibration (the file is outside input) is not
  // checked: the sweeps are set against each other, which grows with their
  // square.
  size_t points = 0;
  std::vector<int> positions;
  for (const CalSweep& s : sweeps) {
    points += s.samples.size();
    for (const CalSample& p : s.samples) positions.push_back(p.laserPos);
  }
  std::sort(positions.begin(), positions.end());
  const size_t distinct = static_cast<size_t>(std::unique(positions.begin(), positions.end()) - positions.begin());
  if (sweeps.size() > kMaxCheckedSweeps || distinct > kMaxCheckedPositions) {
    CalibrationCheck check;
    check.positionCount = static_cast<int>(distinct);
    check.tooLarge = true;
    const char* positionsWord = distinct == 1 ? "position" : "positions";
    if (lines == 0) {
      check.boundNote = Format("the table holds %zu sweeps at %zu laser %s (%zu points): the "
                               "check takes up to %zu sweeps at up to %zu positions",
                               sweeps.size(), distinct, positionsWord, points, kMaxCheckedSweeps,
                               kMaxCheckedPositions);
    } else if (sweeps.size() <= lines) {
      // A line is a sweep.
      check.boundNote = Format("the table holds %zu lines (%zu points at %zu laser %s): the check "
                               "takes up to %zu lines at up to %zu positions",
                               lines, points, distinct, positionsWord, kMaxCheckedSweeps,
                               kMaxCheckedPositions);
    } else {
      check.boundNote = Format("the table holds %zu lines whose %zu points at %zu laser %s make "
                               "%zu sweeps (a laser position more than once in a line): the check "
                               "takes up to %zu sweeps at up to %zu positions",
                               lines, points, distinct, positionsWord, sweeps.size(),
                               kMaxCheckedSweeps, kMaxCheckedPositions);
    }
    return check;
  }
  CalibrationCheck check = Checker(sweeps).Run();
  // The model of the whole table beside the positions' own fits, without a
  // camera: the plot draws it through the points.
  std::vector<FitSample> samples;
  for (const CalSweep& s : sweeps) {
    for (const CalSample& p : s.samples) {
      samples.push_back(FitSampleOfColumn(p.laserPos, static_cast<double>(s.distance), p.column));
    }
  }
  check.fit = FitTable(samples);
  return check;
}
