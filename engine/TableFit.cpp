#include "TableFit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include <opencv2/core.hpp>

#include "DistanceModels.h"

namespace {

// The robust pass fits the intercept as a polynomial of this degree at most
// (it matches the rig's tan() over 39 degrees to 0.001 px).
constexpr int kRobustDegree = 6;
// The sheet's angle as a polynomial of this degree at most (the intercept
// itself, without a camera, kRobustDegree).
constexpr int kMaxAngleDegree = 4;
// A point whose centre lies further than this many half widths of its
// interval from the robust least-squares fit is not truncation noise: a
// column away for a whole column's interval.
constexpr double kStrayHalfWidths = 2.0;
// A table whose points in the fit reach further than this many half widths
// from the best model's intervals' centres is not of one rig (truncation
// alone keeps them within 1).
constexpr double kMaxExcess = 1.5;
// Single points that may be left out, as a share of the points of the
// distances in the fit (a reflection, a lagging frame); at least 2.
constexpr double kMaxStrayShare = 0.05;
// A degree is enough when its points reach no further beyond their
// intervals than this many half widths more than the highest degree's do.
// With the lens the samples' intervals are a little fuzzier than a column
// (up to 0.1 column beyond), and a higher degree that follows that fuzz
// reads the outer laser positions up to 0.2 px off: a servo that is not
// linear reaches columns beyond.
constexpr double kDegreeSlack = 0.1;
// The model is the analytic centre of the models that keep the points
// within this share more than the minimax model's reach (at least their
// intervals).
constexpr double kCentreLevel = 1.05;
// The bounds widen the intervals by this many half widths beyond the fit's
// own excess (at least 1), for the finder's own noise.
constexpr double kBoundMargin = 0.05;
// Up to this many distances the robust pass starts from the points of all
// distances but one, each in turn (a calibration has a few).
constexpr int kMaxLeaveOutDistances = 64;
// Up to this many distances the robust pass also starts from every three
// of them (56 starts for 8).
constexpr int kMaxTripleDistances = 8;
// Depths answered beyond the calibrated range, as a share of that range in
// inverse depth.
constexpr double kReach = 0.1;
// The largest angle the intercept's tangent is taken of, radians.
constexpr double kMaxAngle = 1.4;

void Legendre(double t, int degree, double* out) {
  out[0] = 1;
  if (degree >= 1) out[1] = t;
  for (int k = 2; k <= degree; ++k) out[k] = ((2 * k - 1) * t * out[k - 1] - (k - 1) * out[k - 2]) / k;
}

// A point of the table as the fit uses it.
struct Point {
  std::vector<double> legendre;  // P_0 .. P_kRobustDegree of its scaled servo value
  double w;                      // scale / Z
  double mid;                    // its interval's centre, px
  double half;                   // and half width, px
  int group;                     // index of its distance
};

// The model u = a(s) + beta w of a given degree, theta = (c_0 .. c_d, beta).
struct Model {
  FitCamera camera;
  int degree;

  size_t Size() const { return static_cast<size_t>(degree) + 2; }
  double Sum(const std::vector<double>& legendre, const std::vector<double>& theta) const {
    double sum = 0;
    for (int k = 0; k <= degree; ++k) sum += legendre[static_cast<size_t>(k)] * theta[static_cast<size_t>(k)];
    return sum;
  }
  // The column at a point, and (when `row` is given) its derivatives by theta.
  double Value(const std::vector<double>& legendre, double w, const std::vector<double>& theta,
               std::vector<double>* row = nullptr) const {
    const double sum = Sum(legendre, theta);
    double intercept = sum;
    double d = 1;
    if (camera.fx > 0) {
      const double phi = std::clamp(sum, -kMaxAngle, kMaxAngle);
      const double t = std::tan(phi);
      intercept = camera.cx - camera.fx * t;
      d = -camera.fx * (1 + t * t);
    }
    if (row != nullptr) {
      row->resize(Size());
      for (int k = 0; k <= degree; ++k) (*row)[static_cast<size_t>(k)] = d * legendre[static_cast<size_t>(k)];
      row->back() = w;
    }
    return intercept + theta.back() * w;
  }
  double Residual(const Point& p, const std::vector<double>& theta) const {
    return p.mid - Value(p.legendre, p.w, theta);
  }
};

size_t Count(const std::vector<bool>& flags) {
  return static_cast<size_t>(std::count(flags.begin(), flags.end(), true));
}

// Weighted least squares (Gauss-Newton from `theta`) over the points flagged
// in `use`; false when the points do not determine the model.
bool LeastSquares(const Model& model, const std::vector<Point>& points, const std::vector<bool>& use,
                  std::vector<double>& theta) {
  const size_t p = model.Size();
  const size_t n = Count(use);
  if (n < p || theta.size() != p) return false;
  std::vector<double> row;
  for (int iteration = 0; iteration < 20; ++iteration) {
    cv::Mat a(static_cast<int>(n), static_cast<int>(p), CV_64F);
    cv::Mat b(static_cast<int>(n), 1, CV_64F);
    int r = 0;
    for (size_t i = 0; i < points.size(); ++i) {
      if (!use[i]) continue;
      const double weight = 1.0 / points[i].half;
      const double value = model.Value(points[i].legendre, points[i].w, theta, &row);
      for (size_t k = 0; k < p; ++k) a.at<double>(r, static_cast<int>(k)) = row[k] * weight;
      b.at<double>(r) = (points[i].mid - value) * weight;
      ++r;
    }
    cv::Mat s;
    cv::SVD::compute(a, s);
    if (!(s.at<double>(static_cast<int>(p) - 1) > 1e-9 * s.at<double>(0))) return false;
    cv::Mat step;
    if (!cv::solve(a, b, step, cv::DECOMP_SVD)) return false;
    double size = 0;
    for (size_t k = 0; k < p; ++k) {
      theta[k] += step.at<double>(static_cast<int>(k));
      size = std::max(size, std::abs(step.at<double>(static_cast<int>(k))));
    }
    if (model.camera.fx <= 0 || size < 1e-12) break;  // linear: one step
  }
  for (double v : theta) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// The points within kStrayHalfWidths of the model.
std::vector<bool> Inliers(const Model& model, const std::vector<Point>& points, const std::vector<double>& theta) {
  std::vector<bool> in(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    in[i] = std::abs(model.Residual(points[i], theta)) <= kStrayHalfWidths * points[i].half;
  }
  return in;
}

// Least squares on `use`, then again on the inliers of each fit until they
// settle (or no longer determine the model): the last fit's inliers, or
// none when not even the first fit is determined.
std::vector<bool> Refine(const Model& model, const std::vector<Point>& points, std::vector<bool> use,
                         std::vector<double>& theta) {
  theta.clear();
  std::vector<bool> in(points.size(), false);
  for (int round = 0; round < 10; ++round) {
    std::vector<double> next(model.Size(), 0.0);
    if (!LeastSquares(model, points, use, next)) break;
    theta = next;
    in = Inliers(model, points, theta);
    if (in == use) break;
    use = in;
  }
  return in;
}

// cv::solveLP on rows  coeffs . z <= rhs  (z >= 0), maximising
// objective . z; false unless it found a maximum.
bool Simplex(const std::vector<double>& objective, const std::vector<std::vector<double>>& coeffs,
             const std::vector<double>& rhs, std::vector<double>& z) {
  const int n = static_cast<int>(objective.size());
  const int m = static_cast<int>(coeffs.size());
  cv::Mat func(1, n, CV_64F);
  for (int j = 0; j < n; ++j) func.at<double>(j) = objective[static_cast<size_t>(j)];
  cv::Mat constr(m, n + 1, CV_64F);
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) constr.at<double>(i, j) = coeffs[static_cast<size_t>(i)][static_cast<size_t>(j)];
    constr.at<double>(i, n) = rhs[static_cast<size_t>(i)];
  }
  cv::Mat out;
  int result = 0;
  try {
    result = cv::solveLP(func, constr, out);
  } catch (const cv::Exception&) {
    return false;
  }
  if (result != cv::SOLVELP_SINGLE && result != cv::SOLVELP_MULTI) return false;
  z.assign(out.begin<double>(), out.end<double>());
  return z.size() == static_cast<size_t>(n);
}

// Rows  +-(J d) - slack e <= +-r  of the model linearised at theta, over the
// points in `use`, for d = d+ - d- (and e when `slack`).
void LinearRows(const Model& model, const std::vector<Point>& points, const std::vector<bool>& use,
                const std::vector<double>& theta, bool slack, double level,
                std::vector<std::vector<double>>& coeffs, std::vector<double>& rhs) {
  const size_t p = model.Size();
  std::vector<double> row;
  for (size_t i = 0; i < points.size(); ++i) {
    if (!use[i]) continue;
    const Point& pt = points[i];
    const double r = pt.mid - model.Value(pt.legendre, pt.w, theta, &row);
    std::vector<double> up(2 * p + (slack ? 1 : 0));
    std::vector<double> down(up.size());
    for (size_t k = 0; k < p; ++k) {
      up[k] = row[k];
      up[p + k] = -row[k];
      down[k] = -row[k];
      down[p + k] = row[k];
    }
    if (slack) {
      up.back() = -pt.half;
      down.back() = -pt.half;
    }
    coeffs.push_back(std::move(up));  // model - mid <= e half
    rhs.push_back(r + level * pt.half);
    coeffs.push_back(std::move(down));  // mid - model <= e half
    rhs.push_back(-r + level * pt.half);
  }
}

double Excess(const Model& model, const std::vector<Point>& points, const std::vector<bool>& use,
              const std::vector<double>& theta) {
  double excess = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    if (use[i]) excess = std::max(excess, std::abs(model.Residual(points[i], theta)) / points[i].half);
  }
  return excess;
}

// The minimax model from `theta`: the least e with every point within e
// half widths of its interval's centre (the linearised problem solved a few
// times over). False when the solver fails.
bool Minimax(const Model& model, const std::vector<Point>& points, const std::vector<bool>& use,
             std::vector<double>& theta, double& excess) {
  const size_t p = model.Size();
  excess = Excess(model, points, use, theta);
  for (int iteration = 0; iteration < (model.camera.fx > 0 ? 4 : 1); ++iteration) {
    std::vector<std::vector<double>> coeffs;
    std::vector<double> rhs;
    LinearRows(model, points, use, theta, true, 0.0, coeffs, rhs);
    std::vector<double> objective(2 * p + 1, 0.0);
    objective.back() = -1;
    std::vector<double> z;
    if (!Simplex(objective, coeffs, rhs, z)) return iteration > 0;
    std::vector<double> next = theta;
    for (size_t k = 0; k < p; ++k) next[k] += z[k] - z[p + k];
    const double nextExcess = Excess(model, points, use, next);
    if (!(nextExcess < excess + 1e-12)) break;
    const bool settled = excess - nextExcess < 1e-6;
    theta = next;
    excess = nextExcess;
    if (settled) break;
  }
  return true;
}

// The analytic centre of the models that keep every point within `level`
// half widths of its interval's centre: the model deepest inside all the
// intervals, by the sum of the logarithms of its room to each bound, so
// that every point has its say and no single extreme one decides. Newton's
// method from `theta`, which must keep every point inside.
void Centre(const Model& model, const std::vector<Point>& points, const std::vector<bool>& use,
            double level, std::vector<double>& theta) {
  const int p = static_cast<int>(model.Size());
  const auto barrier = [&](const std::vector<double>& at, double& value) {
    value = 0;
    for (size_t i = 0; i < points.size(); ++i) {
      if (!use[i]) continue;
      const double r = model.Residual(points[i], at);
      const double room = level * points[i].half;
      if (!(std::abs(r) < room)) return false;
      value -= std::log(room - r) + std::log(room + r);
    }
    return true;
  };
  double value = 0;
  if (!barrier(theta, value)) return;
  std::vector<double> row;
  std::vector<double> next(theta.size());
  for (int iteration = 0; iteration < 50; ++iteration) {
    cv::Mat h = cv::Mat::zeros(p, p, CV_64F);
    cv::Mat g = cv::Mat::zeros(p, 1, CV_64F);
    for (size_t i = 0; i < points.size(); ++i) {
      if (!use[i]) continue;
      const double r = points[i].mid - model.Value(points[i].legendre, points[i].w, theta, &row);
      const double room = level * points[i].half;
      // d/dtheta of -log(room - r) - log(room + r), r = mid - model.
      const double d1 = -1.0 / (room - r) + 1.0 / (room + r);
      const double d2 = 1.0 / ((room - r) * (room - r)) + 1.0 / ((room + r) * (room + r));
      for (int j = 0; j < p; ++j) {
        g.at<double>(j) += d1 * row[static_cast<size_t>(j)];
        for (int k = 0; k < p; ++k) h.at<double>(j, k) += d2 * row[static_cast<size_t>(j)] * row[static_cast<size_t>(k)];
      }
    }
    cv::Mat step;
    if (!cv::solve(h, -g, step, cv::DECOMP_SVD)) return;
    const double decrement = -g.dot(step);
    if (!(decrement > 1e-14)) return;
    double t = 1;
    double nextValue = value;
    bool moved = false;
    for (int halving = 0; halving < 40 && !moved; ++halving, t /= 2) {
      for (int j = 0; j < p; ++j) next[static_cast<size_t>(j)] = theta[static_cast<size_t>(j)] + t * step.at<double>(j);
      moved = barrier(next, nextValue) && nextValue <= value - 0.25 * t * decrement;
    }
    if (!moved) return;
    theta = next;
    value = nextValue;
  }
}

// The starting point of a model of `model.degree` from the robust pass's
// polynomial intercept `robust` (degree kRobustDegree or less) at the
// table's laser positions.
std::vector<double> Start(const Model& model, const Model& robustModel, const std::vector<double>& robust,
                          const std::vector<Point>& byPosition) {
  const size_t p = model.Size();
  cv::Mat a(static_cast<int>(byPosition.size()), static_cast<int>(p) - 1, CV_64F);
  cv::Mat b(static_cast<int>(byPosition.size()), 1, CV_64F);
  for (size_t j = 0; j < byPosition.size(); ++j) {
    const double intercept = robustModel.Sum(byPosition[j].legendre, robust);
    const double target =
        model.camera.fx > 0 ? std::atan((model.camera.cx - intercept) / model.camera.fx) : intercept;
    for (int k = 0; k <= model.degree; ++k) a.at<double>(static_cast<int>(j), k) = byPosition[j].legendre[static_cast<size_t>(k)];
    b.at<double>(static_cast<int>(j)) = target;
  }
  cv::Mat x;
  std::vector<double> theta(p, 0.0);
  if (cv::solve(a, b, x, cv::DECOMP_SVD)) {
    for (size_t k = 0; k + 1 < p; ++k) theta[k] = x.at<double>(static_cast<int>(k));
  }
  theta.back() = robust.back();
  return theta;
}

}  // namespace

FitSample FitSampleOfColumn(int laserPos, double cm, int column) {
  return FitSample{laserPos, cm, column + kSampleStep - 1, column + kSampleStep};
}

std::vector<FitSample> FitSamplesOfTable(const CalMap& table) {
  std::vector<FitSample> samples;
  for (const auto& [laserPos, column] : table) {
    if (!column) continue;
    for (const CalPoint& point : *column) {
      if (point.y > 0) samples.push_back(FitSampleOfColumn(laserPos, point.y, point.x));
    }
  }
  // The table's iteration order is not its own: the fit's answers do not
  // depend on it.
  std::sort(samples.begin(), samples.end(), [](const FitSample& a, const FitSample& b) {
    if (a.laserPos != b.laserPos) return a.laserPos > b.laserPos;
    if (a.cm != b.cm) return a.cm < b.cm;
    return a.lo < b.lo;
  });
  return samples;
}

namespace {

Model ModelOf(const TableFit& fit) {
  return Model{FitCamera{fit.cx, fit.fx}, static_cast<int>(fit.coefficients.size()) - 1};
}

std::vector<double> ThetaOf(const TableFit& fit) {
  std::vector<double> theta = fit.coefficients;
  theta.push_back(fit.slope / fit.nearCm);
  return theta;
}

std::vector<double> LegendreAt(const TableFit& fit, double servo) {
  std::vector<double> terms(static_cast<size_t>(kRobustDegree) + 1, 0.0);
  Legendre((servo - fit.servoCentre) / fit.servoHalfRange, kRobustDegree, terms.data());
  return terms;
}

// The least and greatest of g . d over the (linearised) models that keep
// every point in the fit within `level` half widths of its interval.
bool Bounds(const TableFit& fit, const std::vector<double>& g, double& lo, double& hi) {
  const Model model = ModelOf(fit);
  const std::vector<double> theta = ThetaOf(fit);
  std::vector<Point> points;
  for (const FitSample& s : fit.fitted) {
    points.push_back({LegendreAt(fit, s.laserPos), fit.nearCm / s.cm, (s.lo + s.hi) / 2, (s.hi - s.lo) / 2, 0});
  }
  std::vector<std::vector<double>> coeffs;
  std::vector<double> rhs;
  LinearRows(model, points, std::vector<bool>(points.size(), true), theta, false, fit.level, coeffs, rhs);
  const size_t p = theta.size();
  std::vector<double> objective(2 * p);
  lo = hi = 0;
  for (int sign : {1, -1}) {
    for (size_t k = 0; k < p; ++k) {
      objective[k] = sign * g[k];
      objective[p + k] = -sign * g[k];
    }
    std::vector<double> z;
    if (!Simplex(objective, coeffs, rhs, z)) return false;
    double moved = 0;
    for (size_t k = 0; k < p; ++k) moved += g[k] * (z[k] - z[p + k]);
    (sign > 0 ? hi : lo) = moved;
  }
  return true;
}

}  // namespace

double TableFit::Intercept(double servo) const {
  if (coefficients.empty()) return 0;
  std::vector<double> theta = ThetaOf(*this);
  theta.back() = 0;
  return ModelOf(*this).Value(LegendreAt(*this, servo), 0.0, theta);
}

FittedPosition TableFit::At(double servo) const {
  FittedPosition at;
  if (status != Status::Fitted || !(servo >= minServo && servo <= maxServo)) return at;
  const double nearInverse = 1.0 / nearCm;
  const double farInverse = 1.0 / farCm;
  const double reach = kReach * (nearInverse - farInverse);
  at.valid = true;
  at.intercept = Intercept(servo);
  at.slope = slope;
  at.minInverse = std::max(farInverse - reach, 1e-6);
  at.maxInverse = nearInverse + reach;
  return at;
}

bool TableFit::SlopeBounds(double& lo, double& hi) const {
  if (status != Status::Fitted) return false;
  std::vector<double> g(coefficients.size() + 1, 0.0);
  g.back() = nearCm;
  if (!Bounds(*this, g, lo, hi)) return false;
  lo += slope;
  hi += slope;
  return true;
}

bool TableFit::ColumnBounds(double servo, double cm, double& lo, double& hi) const {
  if (status != Status::Fitted || !(cm > 0)) return false;
  std::vector<double> g;
  const double column = ModelOf(*this).Value(LegendreAt(*this, servo), nearCm / cm, ThetaOf(*this), &g);
  if (!Bounds(*this, g, lo, hi)) return false;
  lo += column;
  hi += column;
  return true;
}

TableFit FitTable(const std::vector<FitSample>& input, FitCamera camera) {
  TableFit fit;
  fit.samples = input.size();
  if (input.size() > kMaxFitPoints) {
    fit.status = TableFit::Status::TooMany;
    fit.problem = "holds " + std::to_string(input.size()) + " points, more than the fitted model takes (" +
                  std::to_string(kMaxFitPoints) + ")";
    return fit;
  }
  std::vector<FitSample> samples;
  for (const FitSample& s : input) {
    if (s.cm > 0 && std::isfinite(s.cm) && std::isfinite(s.lo) && std::isfinite(s.hi) && s.hi > s.lo) {
      samples.push_back(s);
    }
  }
  std::set<int> positions;
  std::vector<double> distances;
  for (const FitSample& s : samples) {
    positions.insert(s.laserPos);
    distances.push_back(s.cm);
  }
  std::sort(distances.begin(), distances.end());
  distances.erase(std::unique(distances.begin(), distances.end()), distances.end());
  if (distances.size() < 3) {
    fit.problem = "holds points at only " + std::to_string(distances.size()) +
                  (distances.size() == 1 ? " distance" : " distances");
    return fit;
  }
  fit.minServo = *positions.begin();
  fit.maxServo = *positions.rbegin();
  fit.servoCentre = (fit.minServo + fit.maxServo) / 2.0;
  fit.servoHalfRange = std::max((fit.maxServo - fit.minServo) / 2.0, 1.0);
  const double scale = distances.front();
  fit.nearCm = static_cast<int>(scale);  // for ThetaOf until the fit is done
  std::vector<Point> points;
  for (const FitSample& s : samples) {
    Point pt;
    pt.legendre = LegendreAt(fit, s.laserPos);
    pt.w = scale / s.cm;
    pt.mid = (s.lo + s.hi) / 2;
    pt.half = (s.hi - s.lo) / 2;
    pt.group = static_cast<int>(std::lower_bound(distances.begin(), distances.end(), s.cm) - distances.begin());
    points.push_back(std::move(pt));
  }
  const Model robustModel{FitCamera(), std::min(kRobustDegree, static_cast<int>(positions.size()) - 1)};
  if (points.size() < 3 * robustModel.Size()) {
    fit.problem = "holds too few points (" + std::to_string(points.size()) + ") for its model";
    return fit;
  }

  // The robust pass: least squares from every point, from the points of all
  // distances but one, and (for a calibration of a few distances) from
  // those of every three, each refined on its inliers; the most inliers
  // win. A table of two rigs has a start of one rig's distances alone.
  const int groups = static_cast<int>(distances.size());
  std::vector<std::vector<bool>> starts;
  for (int left = -1; left < (groups <= kMaxLeaveOutDistances ? groups : 0); ++left) {
    std::vector<bool> take(distances.size(), true);
    if (left >= 0) take[static_cast<size_t>(left)] = false;
    starts.push_back(take);
  }
  if (groups <= kMaxTripleDistances) {
    for (int a = 0; a < groups; ++a) {
      for (int b = a + 1; b < groups; ++b) {
        for (int d = b + 1; d < groups; ++d) {
          std::vector<bool> take(distances.size(), false);
          take[static_cast<size_t>(a)] = take[static_cast<size_t>(b)] = take[static_cast<size_t>(d)] = true;
          starts.push_back(take);
        }
      }
    }
  }
  std::vector<bool> best;
  std::vector<double> robust;
  for (const std::vector<bool>& take : starts) {
    std::vector<bool> use(points.size());
    for (size_t i = 0; i < points.size(); ++i) use[i] = take[static_cast<size_t>(points[i].group)];
    std::vector<double> theta;
    const std::vector<bool> in = Refine(robustModel, points, use, theta);
    if (!theta.empty() && Count(in) > Count(best)) {
      best = in;
      robust = theta;
    }
  }
  fit.status = TableFit::Status::NotOneRig;
  if (robust.empty()) {
    fit.problem = "does not determine a model (too few laser positions or distances)";
    return fit;
  }

  // A distance with most of its points off the model is a sweep that was not
  // where it was typed; one such is left out, more are two tables.
  std::vector<size_t> total(distances.size(), 0);
  std::vector<size_t> off(distances.size(), 0);
  for (size_t i = 0; i < points.size(); ++i) {
    ++total[static_cast<size_t>(points[i].group)];
    if (!best[i]) ++off[static_cast<size_t>(points[i].group)];
  }
  std::vector<int> dropped;
  for (size_t g = 0; g < distances.size(); ++g) {
    if (2 * off[g] > total[g]) dropped.push_back(static_cast<int>(g));
  }
  if (dropped.size() > 1) {
    // The first few distances named; a file is outside input.
    constexpr size_t kNamed = 4;
    const size_t named = std::min(dropped.size(), kNamed);
    std::string list;
    for (size_t k = 0; k < named; ++k) {
      const bool last = k + 1 == named && named == dropped.size();
      list += (k == 0 ? "" : (last ? " and " : ", ")) +
              std::to_string(static_cast<int>(distances[static_cast<size_t>(dropped[k])]));
    }
    const std::string more = named < dropped.size() ? " and " + std::to_string(dropped.size() - named) + " more" : "";
    fit.problem = "has sweeps at " + list + " cm" + more + " that fit no one model with the others";
    return fit;
  }
  if (!dropped.empty()) {
    fit.droppedCm = static_cast<int>(distances[static_cast<size_t>(dropped[0])]);
    if (distances.size() - 1 < 3) {
      fit.problem = "has a sweep that fits no one model with the others, and too few distances to tell which";
      return fit;
    }
  }
  std::vector<bool> use(points.size());
  size_t kept = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const bool inDropped = !dropped.empty() && points[i].group == dropped[0];
    use[i] = best[i] && !inDropped;
    if (!inDropped) ++kept;
  }
  fit.strays = kept - Count(use);
  if (static_cast<double>(fit.strays) > std::max(2.0, kMaxStrayShare * static_cast<double>(kept))) {
    fit.problem = "has " + std::to_string(fit.strays) + " of " + std::to_string(kept) +
                  " points more than a column off the best model";
    return fit;
  }

  // The minimax model of the lowest degree that keeps every point within its
  // interval, or as nearly as the highest degree does (a sample's noise
  // beyond the truncation's is no reason for a higher one).
  std::vector<Point> byPosition;
  for (int s : positions) byPosition.push_back({LegendreAt(fit, s), 0, 0, 1, 0});
  const int maxDegree = std::min(camera.fx > 0 ? kMaxAngleDegree : kRobustDegree,
                                 static_cast<int>(positions.size()) - 1);
  struct Candidate {
    Model model;
    std::vector<double> theta;
    double excess;
  };
  std::vector<Candidate> candidates;
  // Without a camera the intercept is itself the polynomial, which follows
  // a tangent closely only at its highest degree.
  for (int degree = camera.fx > 0 ? std::min(1, maxDegree) : maxDegree; degree <= maxDegree; ++degree) {
    const Model candidate{camera, degree};
    std::vector<double> t = Start(candidate, robustModel, robust, byPosition);
    double e = 0;
    if (LeastSquares(candidate, points, use, t) && Minimax(candidate, points, use, t, e)) {
      candidates.push_back({candidate, t, e});
    }
  }
  double least = 1e300;
  for (const Candidate& c : candidates) least = std::min(least, c.excess);
  Model model{camera, 0};
  std::vector<double> theta;
  double excess = 0;
  bool solved = false;
  for (const Candidate& c : candidates) {
    if (c.excess <= std::max(1.0, least) + kDegreeSlack) {
      model = c.model;
      theta = c.theta;
      excess = c.excess;
      solved = true;
      break;
    }
  }
  if (!solved) {
    fit.problem = "could not be fitted (the solver failed)";
    return fit;
  }
  // The minimax model answers to the few points at the intervals' ends; the
  // centre just beyond it to them all.
  Centre(model, points, use, kCentreLevel * std::max(1.0, excess), theta);
  excess = Excess(model, points, use, theta);
  if (excess > kMaxExcess) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "has points %.2f columns off the best model, more than truncation to whole columns explains",
                  excess * 0.5);
    fit.problem = text;
    return fit;
  }

  fit.status = TableFit::Status::Fitted;
  fit.excess = excess;
  fit.level = std::max(1.0, excess) + kBoundMargin;
  fit.cx = camera.cx;
  fit.fx = camera.fx;
  fit.coefficients.assign(theta.begin(), theta.end() - 1);
  fit.slope = theta.back() * scale;
  fit.used = Count(use);
  double sum = 0;
  int nearest = 0;
  int farthest = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    if (!use[i]) continue;
    const double r = model.Residual(points[i], theta);
    sum += r * r;
    const int cm = static_cast<int>(distances[static_cast<size_t>(points[i].group)]);
    nearest = nearest == 0 ? cm : std::min(nearest, cm);
    farthest = std::max(farthest, cm);
    fit.fitted.push_back(samples[i]);
  }
  fit.rms = std::sqrt(sum / static_cast<double>(fit.used));
  fit.nearCm = nearest;
  fit.farCm = farthest;
  // The slope is kept as B; the bounds' rows scale by the nearest distance.
  return fit;
}
