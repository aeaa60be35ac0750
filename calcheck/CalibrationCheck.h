#ifndef RANVELT_CALCHECK_CALIBRATIONCHECK_H
#define RANVELT_CALCHECK_CALIBRATIONCHECK_H

// The check of a calibration table, made from the table itself. At one laser
// position the stripe's column is, to within the lens's distortion, linear
// in the inverse of the distance (column = a + b / Z, with b the focal
// length times the laser's baseline), so every position with points at 3 or
// more distances tells how well its points agree, and the sweeps tell which
// of them was not where it was typed. Plain C++: no toolkit, no thread.

#include <string>
#include <vector>

#include "CalibrationTable.h"
#include "DistanceModels.h"
#include "TableFit.h"

// One calibration sweep: the distance typed for it and the stripe columns
// it recorded, as one line of calibration.dat holds them.
struct CalSample {
  int laserPos;  ///< servo value
  int column;    ///< stripe centre, truncated, px
};
struct CalSweep {
  int distance = 0;  ///< cm, as typed
  std::vector<CalSample> samples;
};

// The sweeps of a loaded table. The table keeps each position's points in
// file order, so the k-th point at distance D of a position comes from the
// k-th line typed as D (exact while every line has a sample at every
// position; a line typed twice that misses a position shifts the later
// one's points there). Ordered by distance, then by line.
std::vector<CalSweep> SweepsOfTable(const CalMap& table);

enum class CalFlagKind {
  Point,          ///< one point further from its position's fit than the bound
  NotMonotonic,   ///< a position whose columns do not move one way with distance
  WrongDistance,  ///< a sweep whose points fit another distance than the one typed
  Lagging,        ///< a sweep whose frames show the laser where the step before put it
  Moved,          ///< a sweep in which the object moved part way through
  SameColumns,    ///< sweeps typed as different distances that show the same columns
  Disagree,       ///< sweeps that disagree when no fourth distance can tell which is wrong
  StepOff,        ///< points scattered over the table that show a neighbouring step's stripe
};

struct CalFlag {
  CalFlagKind kind;
  int sweep = -1;     ///< index into CalibrationCheck::sweeps, or -1
  int laserPos = -1;  ///< servo value, or -1
  int distance = 0;   ///< the sweep's (or point's) typed distance, cm, or 0
  double fitsCm = 0;  ///< WrongDistance, Moved: the distance its points fit, cm
  double plusMinusCm = 0;  ///< and how closely they agree on it, cm
  std::string text;   ///< the sentence for the log, without a line break
};

// One point of the table against its position's fit.
struct CalPointCheck {
  int laserPos = 0;
  int sweep = 0;     ///< index into CalibrationCheck::sweeps
  int distance = 0;  ///< cm
  int column = 0;    ///< px
  double residual = 0;  ///< column less the fit's column there, px (0 when not fitted)
  double bound = 0;     ///< px; 0 when its position has no fit
  bool fitted = false;  ///< its position has a fit
  bool inFit = false;   ///< it took part in the fit (not a flagged sweep's, not flagged itself)
  bool flagged = false;
};

// One laser position's fit: column = a + b / Z (Z in cm).
struct CalPositionFit {
  int laserPos = 0;
  int distances = 0;     ///< distinct distances with points, in the fit
  bool fitted = false;   ///< 3 or more of them: checked
  double a = 0;          ///< px
  double b = 0;          ///< px cm
  bool monotonic = true;
  double ColumnAt(double cm) const { return a + b / cm; }
};

struct CalCoverage {
  int distance;   ///< cm
  int positions;  ///< laser positions with a point at it
};

// What a lookup at `distance` reads between calibrations, from the fit.
struct CalExpectedError {
  int distance;      ///< cm, at 10 cm steps over the calibrated range
  double tableCm;    ///< the table's lookup (linear in distance) at the fit's column: median |error|, cm
  double pointsCm;   ///< the points' inverse-distance model there: median |error|, cm
  double noiseCm;    ///< one column's spread (the table's) carried to distance there, cm
};

struct CalibrationCheck {
  // With points at fewer than 3 distances the table cannot be checked yet;
  // coverage is still given.
  bool checkable = false;
  // More sweeps or positions than the check takes (then nothing else is
  // filled in but the note).
  bool tooLarge = false;
  int distances = 0;  ///< distinct distances with points
  int positionCount = 0;  ///< laser positions with points
  std::vector<CalSweep> sweeps;
  std::vector<bool> sweepUsed;  ///< in the fit (not flagged as a whole)
  std::vector<CalPositionFit> positions;  ///< descending laser position (sweep order)
  std::vector<CalPointCheck> points;      ///< position by position, in sweep order
  std::vector<CalFlag> flags;

  // The bound on a point's residual is kBoundFactor x scale x sqrt(1 - h),
  // h the point's leverage in its fit (sqrt(1 + h) for a point left out).
  double scale = 0;      ///< px: the table's residual spread (see boundNote)
  std::string boundNote;  ///< how the bound was chosen, for the log

  int minDistance = 0;  ///< calibrated range, cm (the sweeps in the fit)
  int maxDistance = 0;
  std::vector<CalCoverage> coverage;  ///< per distance, ascending
  std::vector<CalExpectedError> expected;
  // The model fitted to the whole table, as the 3D points take their
  // depths from it (here without a camera: its intercept a polynomial of
  // the servo value; the points fit it with their camera's intrinsics).
  TableFit fit;

  // Residuals of the points in the fit: largest |residual| and largest
  // |residual| / bound.
  double MaxResidual() const;
  // Lines for the log, each beginning with a line break: a summary, the
  // flags, the coverage and the expected error.
  std::vector<std::string> Report() const;
  // One or two lines for the log after a calibration sweep at `distance`
  // (the last sweep typed as it): its coverage and residuals and the
  // table's state, then a flag, the sweep's own first.
  std::vector<std::string> SweepReport(int distance) const;
};

// Bound factor on a point's standardised residual.
constexpr double kBoundFactor = 4.0;
// Smallest residual spread the bound assumes, px: the spread of stripe
// centres truncated to whole columns, 1 / sqrt(12).
constexpr double kTruncationSpread = 0.2886751345948129;

// The largest table the check takes: a calibration has a few sweeps of the
// 40 laser positions of a sweep.
constexpr size_t kMaxCheckedSweeps = 64;
constexpr size_t kMaxCheckedPositions = 1000;

// The last image column the table's lookup takes, px: a column beyond it
// (or below 0) is out of any camera's image.
constexpr int kLastColumn = 9999;

// Checks the sweeps; `lines` (when known, else 0) is the number of lines of
// the file they came from, which the note on a table too large counts.
CalibrationCheck CheckCalibration(const std::vector<CalSweep>& sweeps, size_t lines = 0);
// Loads the calibration file at `path` as a scan does and checks it; false
// (with the loader's reason line) when it cannot be loaded.
bool CheckCalibrationFile(const std::string& path, CalibrationCheck& check, std::string* reason);

#endif
