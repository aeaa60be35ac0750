#ifndef RANVELT_ENGINE_DISTANCEMODELS_H
#define RANVELT_ENGINE_DISTANCEMODELS_H

// How a stripe's image column becomes a distance: one place for each of the
// two models the scanner uses (beside the model fitted to the whole table,
// TableFit.h, which the 3D points take where it explains the table).
//
// - The table's own lookup (PixelToDistance, CalibrationTable.h) on whole
//   columns, as DepthLookup gives it to a step: the depth image's grey
//   levels and the step's text line.
// - The inverse-distance model on a stripe centre's fractional column
//   (InterpolateInverseDistance, InverseDistanceColumn, a CentreDistance as
//   the sweep's recorder takes it): the 3D points and the sweep's metric
//   depth map where no fitted model serves, and what the calibration check
//   holds the table against.

#include <vector>

#include "CalibrationTable.h"

// Grey level for a distance in cm: 255 below 75, linear down to 0 at 110.
int DistanceToColor(double dist);

// What one step looks its distances up with: the distance of a whole image
// column at the step's laser position and the grey level of a distance. The
// finder asks for each column's once per step, when its stripe first
// reaches it.
class DepthLookup {
 public:
  virtual ~DepthLookup() = default;
  // cm for image column `xPos` (px), or exactly -1.0 for none.
  virtual double Distance(int xPos) const = 0;
  // 0 to 255 for `cm`.
  virtual int Grey(double cm) const = 0;
};

// A calibration table's at one laser position: PixelToDistance and
// DistanceToColor. The table must outlive it.
class TableDepthLookup final : public DepthLookup {
 public:
  TableDepthLookup(const CalMap& table, int laserPos);
  double Distance(int xPos) const override { return PixelToDistance(column_, xPos); }
  int Grey(double cm) const override { return DistanceToColor(cm); }

 private:
  const ArrayOfPoints* column_;  ///< the laser position's points; null: none
};

// What the 3D points and the metric depth of one step look a stripe
// centre's distance up with: the distance of a centre at fractional column
// `u` (px) in image row `v` at the step's laser position.
class CentreDistance {
 public:
  virtual ~CentreDistance() = default;
  // cm, or -1.0 for none.
  virtual double Distance(double u, int v) = 0;
};

// Columns of a stripe's centre past the truncated centre that the
// calibration recorded, on average, px: what the inverse-distance model
// shifts a centre by (the rig's table: 0.23). A calibration sample is the
// centroid of the stripe's mask truncated toward zero (see kSampleStep for
// where that leaves the centre).
constexpr double kCalibratedColumnShift = 0.25;

// Where a calibration sample c leaves the stripe's true centre t, as the
// fitted model takes it: t in [c + kSampleStep - 1, c + kSampleStep). On a
// board square to the camera the mask's run in a row is centred on the
// whole column nearest t when the run is an odd number of columns (the
// laser's stripe: 5) and on the half column when it is even. Near a half
// column the dimmer rows' runs are a column shorter (even), so the whole
// stripe's centroid lies a little below the nearest whole column c + 1
// until t is past the half by as much as the narrowest row's half-width
// allows: truncated, the sample stays c up to t = c + 0.7 on the rig (every
// sample of its table: t - c from -0.32 to 0.72), not c + 0.75 as an even
// share of whole- and half-column centres would give. With every run odd
// the step would be at 0.5, with runs from 4 to 6 columns nearer 1.
constexpr double kSampleStep = 0.7;

// The inverse-distance model: the distance in cm of a stripe centre at
// fractional column `u` (px) in a laser position's column of the table
// (null: none), or -1.0.
//
// The centre is looked up as u - kCalibratedColumnShift, at the truncated
// column the calibration would have recorded for it. The table's rules then
// hold: a point whose column equals it gives its own distance (the first in
// column order); otherwise the nearest calibrated columns strictly on each
// side are used. A centre beyond the outermost calibrated column of the
// position by no more than one column takes the distance of the 1/Z line
// through the two outermost points on that side (an object standing at the
// nearest or farthest calibrated distance has half its centres a fraction
// of a column beyond it); farther out there is none. Between them the distance is
// interpolated linearly in its inverse, which is what a column is linear in
// for a camera and a sheet of light (u = cx + f b / Z - f tan(angle));
// interpolating the distance itself errs by up to 1.4 cm between
// calibrations at 60 and 80 cm.
double InterpolateInverseDistance(const ArrayOfPoints* column, double u);

// The same model for the many centres of one step: the line that a centre
// between two whole columns is read from is worked out once per step. Not
// shared between threads.
class InverseDistanceColumn final : public CentreDistance {
 public:
  // A new step: its laser position's column (null: none; it must stay as it
  // is until the next Begin), for images `width` px wide.
  void Begin(const ArrayOfPoints* column, int width);
  // The same with the table's column at `laserPos` (the table must stay as
  // it is until the next Begin).
  void Begin(const CalMap& table, int laserPos, int width);
  // InterpolateInverseDistance(column, u).
  double Distance(double u);
  // The same in any row.
  double Distance(double u, int /*v*/) override { return Distance(u); }

 private:
  // Per column k: the lookup of a centre between k and k + 1 (strictly),
  // valid when the column's stamp is the step's: 1 / (a + b x), or none
  // (a = 0), or the general way (a < 0).
  struct Between {
    double a = 0;
    double b = 0;
  };
  const ArrayOfPoints* column_ = nullptr;
  std::vector<Between> between_;
  std::vector<unsigned> stamps_;
  unsigned stamp_ = 0;
};

#endif
