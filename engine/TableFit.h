#ifndef RANVELT_ENGINE_TABLEFIT_H
#define RANVELT_ENGINE_TABLEFIT_H

// One model of the camera and the sheet of light, fitted to the whole
// calibration table. A pinhole camera sees the sheet, turned to its laser
// position s, at the column
//     u = a(s) + B / Z
// on a surface at depth Z (cm): B is the focal length times the laser's
// baseline (px cm), the same at every position, and the intercept
//     a(s) = cx - fx tan(phi(s))
// (px) follows the sheet's angle phi, which a servo turns smoothly with its
// value: phi is a polynomial of the lowest degree that explains the table.
// Without a camera (fx 0) a(s) is itself the polynomial. Every sample of the
// table constrains the same few numbers, so the fit reads a distance far
// more closely than the two samples of a position that the table's own
// lookups rest on.
//
// A sample of the table is a stripe centre truncated to a whole column, so
// it does not say where the centre was, only an interval a column wide.
// The fit takes that noise as it is: it finds the model whose largest
// excursion from the intervals is smallest (a minimax fit, the estimate
// that noise of bounded width calls for), then the model deepest inside the
// intervals about it (their analytic centre, so that no single extreme
// sample decides), after a robust least-squares pass has set aside what
// cannot be noise: a sweep whose points lie elsewhere (the object not where
// it was typed) and single stray points. A table that no one model
// explains within its intervals is not of one rig, and the fit says so.
//
// Plain C++: no toolkit, no thread.

#include <string>
#include <vector>

#include "CalibrationTable.h"

// One sample as the fit takes it: the interval (px, in the fit's columns)
// in which the true stripe centre lay at a laser position, with the object
// at a known depth.
struct FitSample {
  int laserPos = 0;  ///< servo value
  double cm = 0;     ///< the object's depth, cm
  double lo = 0;     ///< the centre lay in [lo, hi], px
  double hi = 0;     ///< px
};

// The sample of a recorded column `column` at `laserPos` with the object
// at `cm`: the stripe centre in [column + kSampleStep - 1, column +
// kSampleStep) (see DistanceModels.h).
FitSample FitSampleOfColumn(int laserPos, double cm, int column);
// The samples of a table, in an order of their own (not the table's).
std::vector<FitSample> FitSamplesOfTable(const CalMap& table);

// The fitted model at one laser position.
struct FittedPosition {
  bool valid = false;
  double intercept = 0;  ///< a(s), px
  double slope = 0;      ///< B, px cm
  double minInverse = 0;  ///< 1 / cm: depths it answers for
  double maxInverse = 0;
  // Depth in cm of a stripe centre at column `u` (px, the fit's columns),
  // or -1.0 outside the depths it answers for.
  double Distance(double u) const {
    const double inverse = (u - intercept) / slope;
    if (!valid || !(inverse >= minInverse && inverse <= maxInverse)) return -1.0;
    return 1.0 / inverse;
  }
};

struct TableFit {
  enum class Status {
    Fitted,     ///< the model explains the table within its noise
    TooFew,     ///< too few distances or points to fit and check a model
    TooMany,    ///< more points than the fit takes (kMaxFitPoints)
    NotOneRig,  ///< no one model explains the table within its noise
  };
  Status status = Status::TooFew;
  // Why the model is not used, a predicate for a log line ("holds points
  // at only 2 distances"); empty when fitted.
  std::string problem;

  double slope = 0;  ///< B, px cm
  // phi(s) (radians; or a(s), px, without a camera) = sum_k coefficients[k]
  // P_k((s - servoCentre) / servoHalfRange), P_k the Legendre polynomials.
  std::vector<double> coefficients;
  double cx = 0;  ///< the camera's principal point, px
  double fx = 0;  ///< and focal length, px; 0: none
  double servoCentre = 0;
  double servoHalfRange = 1;
  int minServo = 0;  ///< the table's laser positions span these
  int maxServo = 0;
  int nearCm = 0;  ///< the distances of the points in the fit span these
  int farCm = 0;

  size_t samples = 0;  ///< points of the table
  size_t used = 0;     ///< points in the fit
  // The distance typed for a sweep whose points were left out as a whole
  // (they fit another distance), or 0.
  int droppedCm = 0;
  size_t strays = 0;  ///< single points left out
  // Largest distance of a point in the fit from its interval, in half
  // widths of the interval: at most 1 when the truncation is all its noise.
  double excess = 0;
  double rms = 0;  ///< px: the points' centres (mid-interval) off the fit

  // The intercept a(s), px.
  double Intercept(double servo) const;
  // The column the fit gives for depth `cm` at `servo`, px.
  double Column(double servo, double cm) const { return Intercept(servo) + slope / cm; }
  // The model at `servo`; not valid unless fitted and within the table's
  // positions. It answers for depths within the calibrated range and a
  // tenth of that range (in inverse depth) beyond each end.
  FittedPosition At(double servo) const;
  // Depth of a stripe centre at column `u` (px) at `servo`, cm, or -1.0.
  double Distance(double servo, double u) const { return At(servo).Distance(u); }

  // The stated error: the least and the greatest value of B (px cm), and of
  // the column at (`servo`, `cm`) (px), among all models that keep every
  // point in the fit within its interval (widened to the fit's own excess
  // where that is larger, and by a twentieth of a half width), the model
  // linearised about the fit. False when not fitted.
  bool SlopeBounds(double& lo, double& hi) const;
  bool ColumnBounds(double servo, double cm, double& lo, double& hi) const;

  // The points in the fit, for the bounds.
  std::vector<FitSample> fitted;
  double level = 1;  ///< the intervals' widening for the bounds, in half widths
};

// The camera the fit's columns are of: its principal point's column and its
// focal length, px. A focal length of 0 fits the intercept as a polynomial
// of the servo value.
struct FitCamera {
  double cx = 0;
  double fx = 0;
};

// The most points the fit takes: a calibration holds a few sweeps of 40
// points (200 fit in 3 ms, 2000 in 40 ms: ranvelt_table_fit_bench), and a
// file is outside input.
constexpr size_t kMaxFitPoints = 2000;

// Fits the model to `samples`.
TableFit FitTable(const std::vector<FitSample>& samples, FitCamera camera = FitCamera());

#endif
