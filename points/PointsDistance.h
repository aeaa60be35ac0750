#ifndef RANVELT_POINTS_POINTSDISTANCE_H
#define RANVELT_POINTS_POINTSDISTANCE_H

// The distance model of the 3D points and the metric depth: the model fitted
// to the whole calibration table (TableFit.h) where it explains the table,
// else the table's inverse-distance lookup (InverseDistanceColumn), which
// the calibration check also holds the fit against. Made once per table and
// camera on the worker's thread, then used step by step; not shared between
// threads.

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "CalibrationTable.h"
#include "CameraIntrinsics.h"
#include "DistanceModels.h"
#include "TableFit.h"

// Where a lens puts the stripe of the sheet of light that holds the points
// of one normalised x (the undistorted x / z): its mean column over the
// image's rows (every fourth; in each, the column at which the lens images
// that x in that row), as a calibration sample's centroid takes it. The
// sweep's row points are taken to the same mean columns (SweepRecorder). On
// a grid of x two samples a column wide; empty without a lens distortion.
struct SheetColumns {
  double lo = 0;  ///< the grid's first normalised x
  double dx = 0;  ///< and its spacing
  std::vector<double> columns;  ///< px, increasing
  std::vector<double> spans;    ///< how many columns the line crosses over the rows, px
  // The line's column in each of the rows, px: Rows() per grid point.
  std::vector<float> rowColumns;

  bool Empty() const { return columns.size() < 2; }
  size_t Rows() const { return columns.empty() ? 0 : rowColumns.size() / columns.size(); }
  // The mean column of the line of normalised x `x`, px.
  double Column(double x) const;
  // The columns it crosses, px.
  double Span(double x) const;
  // The normalised x whose line's mean column is `column` (px): Column
  // undone; NaN outside the grid.
  double NormalisedX(double column) const;
  // Where the finder's centroid of the line of normalised x `x` falls, px:
  // each row's run of the stripe mask as the finder makes it about the
  // line's column in that row (see kSampleStep), the runs' centroid over
  // the rows. A calibration sample is this truncated.
  double SampleCentroid(double x) const;
  // The normalised x of the lines whose samples are `column`: [lo, hi).
  // False outside the grid.
  bool SampleRange(int column, double& xLo, double& xHi) const;
};

// The grid for normalised x from `lo` to `hi` of frames of `size` through
// `intrinsics`; empty when they do not distort, or the lens folds the grid
// over (its columns do not increase).
SheetColumns SheetColumnsOf(const CameraIntrinsics& intrinsics, cv::Size size, double lo, double hi);

class PointsDistance final : public CentreDistance {
 public:
  // Fits `table` (it must stay as it is while the model is used) for frames
  // of `size` through `intrinsics`: with a lens, the table's columns are
  // taken back to the pinhole's before the fit.
  void Prepare(const CalMap& table, const CameraIntrinsics& intrinsics, cv::Size size);
  // Whether the fit serves (else the table's inverse-distance lookup does).
  bool UsesFit() const { return fit_.status == TableFit::Status::Fitted; }
  const TableFit& Fit() const { return fit_; }
  // The lens's sheet columns (empty without a distortion).
  const SheetColumns& Sheet() const { return sheet_; }
  // The log line that says which model the points use and how well the fit
  // explains the table (beginning with a line break).
  std::string LogLine() const;

  // A new step at laser position `laserPos`, for images `width` px wide.
  void Begin(int laserPos, int width);
  // The depth (cm, or -1.0) of a stripe centre whose column, as a
  // calibration sample would have it, is `u` (px; with a lens, the column
  // that the row's centre maps to) in row `v`.
  double Distance(double u, int v) override;

 private:
  const CalMap* table_ = nullptr;
  TableFit fit_;
  SheetColumns sheet_;  ///< empty: the fit's columns are the image's
  double cx_ = 0;       ///< px
  double fx_ = 0;       ///< px
  FittedPosition at_;   ///< the step's, when the fit serves
  InverseDistanceColumn fallback_;
};

#endif
