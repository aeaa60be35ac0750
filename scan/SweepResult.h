#ifndef RANVELT_SCAN_SWEEPRESULT_H
#define RANVELT_SCAN_SWEEPRESULT_H

// What one scan sweep measured, kept beyond the screen: the metric depth of
// every painted stripe pixel, and one 3D point per image row and step where
// the stripe shows, taken at the stripe's sub-pixel centre in that row.
// Plain C++ over cv::Mat.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "CalibrationTable.h"
#include "CameraIntrinsics.h"
#include "LaserFinder.h"

// The stripe in one image row of one step.
struct RowPoint {
  float u = 0;         ///< the stripe's centre column in this row, px (sub-pixel)
  int v = 0;           ///< the row, px
  int laserPos = 0;    ///< the step's laser position, servo value
  float distance = 0;  ///< depth along the optical axis, cm
  cv::Vec3b colour;    ///< blue, green, red of the laser-off frame at the centre
  cv::Point3f xyz;     ///< m, camera frame (x right, y down, z forward)
};

struct SweepResult {
  int sweepNumber = 0;  ///< 1 for the worker's first sweep
  std::chrono::system_clock::time_point time;  ///< when the sweep ended
  std::string calibrationPath;  ///< the calibration file the distances came from
  CameraIntrinsics intrinsics;
  // A log line saying where the intrinsics come from, on a worker's first
  // sweep; empty on the others.
  std::string intrinsicsNote;
  // CV_32F, cm; 0 where no distance is known. Painted by the grey image's
  // rule: a stripe pixel whose column has a distance takes it, one without
  // keeps what the map holds.
  cv::Mat depthCm;
  cv::Mat grey;  ///< the grey depth image as it was shown at the end of the sweep
  std::vector<RowPoint> points;
};

// Columns of a stripe's centre past the truncated centre that the
// calibration recorded, on average, px. A calibration sample is the centre
// of the stripe's mask truncated toward zero. On a calibration board square
// to the camera the mask's run is alike from row to row, so its centre falls
// on the whole or half column nearest to the stripe's true centre t, and
// truncating that gives c for t in [c - 0.25, c + 0.75): c + 0.25 on
// average. (A centre spread evenly between columns would give c + 0.5.)
constexpr double kCalibratedColumnShift = 0.25;

// Distance in cm of a stripe centre at fractional column `u` (px) in a laser
// position's column of the table (null: none), or -1.0.
//
// The centre is looked up as u - kCalibratedColumnShift, at the truncated
// column the calibration would have recorded for it. The table's rules then
// hold: a point whose column equals it gives its own distance (the first in
// column order); otherwise the nearest calibrated columns strictly on each
// side are used, with no extrapolation. Between them the distance is
// interpolated linearly in its inverse, which is what a column is linear in
// for a camera and a sheet of light (u = cx + f b / Z - f tan(angle));
// interpolating the distance itself errs by up to 1.4 cm between
// calibrations at 60 and 80 cm.
double RowPointDistance(const ArrayOfPoints* column, double u);

// Builds a sweep's result step by step on the worker's thread. Not shared
// between threads; the finished result is immutable and may be.
class SweepRecorder {
 public:
  // A new sweep with frames of `size` (the even-rounded working size).
  void Begin(cv::Size size);
  // After `finder` has run on the step's frames: paints the metric depth of
  // the mask's pixels and adds the step's row points.
  void AddStep(const StripeFinder& finder, const cv::Mat& noLaser, const cv::Mat& withLaser,
               int laserPos, const CalMap& table);
  // The sweep's result, with its 3D points; the recorder is empty after it.
  std::shared_ptr<const SweepResult> Finish(const cv::Mat& grey,
                                            const CameraIntrinsics& intrinsics,
                                            int sweepNumber,
                                            const std::string& calibrationPath,
                                            const std::string& intrinsicsNote);

 private:
  float ColumnDistance(const ArrayOfPoints* column, int x);

  cv::Mat depth_;
  std::vector<RowPoint> points_;
  // Per column: its distance this step (cm, -1 for none), valid when the
  // column's stamp is the step's.
  std::vector<float> columnDistance_;
  std::vector<unsigned> columnStamp_;
  unsigned stamp_ = 0;
};

#endif
