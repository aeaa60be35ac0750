#ifndef RANVELT_POINTS_SWEEPRESULT_H
#define RANVELT_POINTS_SWEEPRESULT_H

// What one scan sweep measured, kept beyond the screen: the metric depth of
// every painted stripe pixel, and one 3D point per image row and step where
// the stripe shows, taken at the stripe's sub-pixel centre in that row. Both
// come from one model: a run of stripe pixels in a row has the depth of its
// centre.
// Plain C++ over cv::Mat.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "CalibrationTable.h"
#include "CameraIntrinsics.h"
#include "DistanceModels.h"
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
  // The same for the model the depths come from (PointsDistance::LogLine).
  std::string modelNote;
  cv::Size size;  ///< of the depth map and the grey image, px
  cv::Mat grey;   ///< the grey depth image as it was shown at the end of the sweep
  std::vector<RowPoint> points;

  // Paints the metric depth map by the grey image's rule: `n` distances (cm;
  // -1 for none, which keeps what the map holds) from column x0 of row y.
  void PaintDepth(int y, int x0, const float* cm, int n);
  // The map: CV_32F of `size`, cm, 0 where no distance is known.
  cv::Mat DepthMapCm() const;

 private:
  // The map as painted: a dense map (none while the stripes are thin: making
  // and clearing one per sweep costs more than the painting), then runs in
  // painting order, until they hold more distances than the dense map.
  struct DepthRun {
    int y;         ///< row, px
    int x0, x1;    ///< columns [x0, x1), px
    size_t first;  ///< index of the run's first distance in depthValues_
  };
  cv::Mat dense_;
  std::vector<DepthRun> runs_;
  std::vector<float> values_;
  friend class SweepRecorder;
};

// Builds a sweep's result step by step on the worker's thread, from each
// step's measurement (the rows of its stripe mask). Not shared between
// threads; the finished result is immutable and may be.
class SweepRecorder {
 public:
  SweepRecorder();

  // The intrinsics the sweeps' points will have. With a lens distortion a
  // row point's depth is looked up at its lens column (LensColumn), not at
  // its own; without one nothing changes. Takes effect at the next Begin.
  void UseIntrinsics(const CameraIntrinsics& intrinsics);
  // A new sweep with frames of `size` (the even-rounded working size).
  void Begin(cv::Size size);
  // One step at laser position `laserPos` (servo value): paints the metric
  // depth of the stripe pixels of each of the step's rows and adds the
  // row's point. Every pixel of a run takes the depth of the run's centre
  // by `distance` (the row's point is the centre of its brightest run;
  // another run in the row is taken at its middle), so the depth map agrees
  // with the points (the grey image keeps the table's own lookup). The
  // colours come from the step's laser-off frame `noLaser`.
  void AddStep(const StripeMeasurement& step, const cv::Mat& noLaser, int laserPos,
               CentreDistance& distance);
  // The same by the table's inverse-distance model at `laserPos`
  // (InverseDistanceColumn).
  void AddStep(const StripeMeasurement& step, const cv::Mat& noLaser, int laserPos,
               const CalMap& table);
  // The points of the sweep so far, in the order they were found.
  size_t PointCount() const { return building_ ? building_->points.size() : 0; }
  const RowPoint* Points() const { return building_ ? building_->points.data() : nullptr; }
  // The sweep's result, with its 3D points; the recorder is empty after it.
  std::shared_ptr<const SweepResult> Finish(const cv::Mat& grey,
                                            const CameraIntrinsics& intrinsics,
                                            int sweepNumber,
                                            const std::string& calibrationPath,
                                            const std::string& intrinsicsNote,
                                            const std::string& modelNote = std::string());

 private:
  // One row of the step: its depth and point.
  void AddRow(const StripeRow& row);
  // The stripe's centre in the columns [a, b) of a run and a margin, px,
  // and the light it rests on (0: none), from the row's difference.
  static double RunCentre(const StripeRow& row, int a, int b, double& light);

  // The column at which the calibration table holds the depth of the stripe
  // centred at (u, v). A calibration sample is the centroid column of the
  // whole stripe on a flat wall, and a lens bends that straight stripe: a
  // row away from the middle sees the same light sheet some columns off.
  // Undistorted, the sheet's stripe is the line of one normalised x, so
  // (u, v) is undistorted to its x, and the line of that x distorted again
  // gives its mean column over the image's rows, as a sample's centroid
  // takes it. Linear between the map's columns of row v; u itself where
  // there is no map.
  double LensColumn(double u, int v) const;
  // lensColumns_ for frames of `size` and intrinsics_.
  void BuildLensColumns(cv::Size size);

  struct Pool;
  // A result to build in: one handed back, or a new one.
  std::shared_ptr<SweepResult> Take();

  // The sweep's result in the making.
  std::shared_ptr<SweepResult> building_;
  std::shared_ptr<Pool> pool_;
  std::vector<cv::Point2f> uv_;           ///< the points' image points, px
  std::vector<cv::Point2d> normalised_;   ///< and undistorted
  CameraIntrinsics intrinsics_;           ///< UseIntrinsics'
  bool lensStale_ = false;                ///< lensColumns_ is not yet intrinsics_'
  // LensColumn of every pixel (CV_32F, the frames' size), or empty with no
  // lens distortion.
  cv::Mat lensColumns_;
  // The step's.
  int laserPos_ = 0;
  const cv::Mat* noLaser_ = nullptr;
  CentreDistance* distance_ = nullptr;    ///< the points' model at the step's position
  InverseDistanceColumn tableDistance_;   ///< the table's, for AddStep with a table
  std::vector<float> runDepth_;           ///< one run's depths, cm
  std::vector<std::pair<int, int>> rowRuns_;  ///< one row's runs of the mask, [start, end) px
};

#endif
