#ifndef RANVELT_SIM_RIGSCAN_H
#define RANVELT_SIM_RIGSCAN_H

// Calibrating and scanning on the virtual rig in the worker's sequence,
// without the worker: for the reports and tests that set a sweep's result
// against the rig's truth. The laser parks at 220, five frames are thrown
// away, the reference is taken, then 219 down to 24 in fives with one frame
// thrown away at each step.

#include <cmath>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "CalibrationTable.h"
#include "LaserFinder.h"
#include "PointsDistance.h"
#include "RigGeometry.h"
#include "Scene.h"
#include "SetHorz.h"
#include "SweepResult.h"
#include "VirtualCamera.h"
#include "VirtualRig.h"

namespace rigscan {

struct Swept {
  std::shared_ptr<const SweepResult> result;
  std::vector<int> laserPos;     // per step
  std::vector<LaserStep> steps;  // per step
};

// The points take `intrinsics` (null: the camera's) and their depths from
// `model` (null: the table's inverse-distance lookup).
inline Swept Sweep(FrameSource& camera, const CalMap& table, bool calibrate,
                   const CameraIntrinsics* intrinsics = nullptr, PointsDistance* model = nullptr) {
  Swept swept;
  SetHorz(rig::kParkServo);
  for (int i = 0; i < 5; ++i) camera.QueryFrame();
  const cv::Mat reference = camera.QueryFrame()->clone();
  cv::Mat scanOutput(reference.rows & ~1, reference.cols & ~1, CV_8UC1, cv::Scalar(0));
  StripeFinder finder;
  SweepRecorder recorder;
  const CameraIntrinsics use = intrinsics != nullptr ? *intrinsics : *camera.Intrinsics();
  recorder.UseIntrinsics(use);
  recorder.Begin(scanOutput.size());
  for (int pos = 219; pos > 19; pos -= 5) {
    SetHorz(pos);
    camera.QueryFrame();
    const cv::Mat withLaser = camera.QueryFrame()->clone();
    swept.steps.push_back(finder.FindAndPaint(reference, withLaser, scanOutput, pos, table, calibrate));
    if (model != nullptr) {
      model->Begin(pos, scanOutput.cols);
      recorder.AddStep(finder.Measurement(), reference, pos, *model);
    } else {
      recorder.AddStep(finder.Measurement(), reference, pos, table);
    }
    swept.laserPos.push_back(pos);
  }
  swept.result = recorder.Finish(scanOutput, use, 1, "calibration.dat", "");
  return swept;
}

// The table a calibration at `distances` (cm) gives, the object stood at
// each in turn.
inline CalMap Calibrate(const std::vector<int>& distances) {
  VirtualRig& rig = VirtualRig::Instance();
  VirtualCamera camera(rig);
  const CalMap empty;
  CalMap table;
  for (int cm : distances) {
    rig.SetCalibrationObject(static_cast<double>(cm));
    const Swept swept = Sweep(camera, empty, true);
    for (size_t i = 0; i < swept.steps.size(); ++i) {
      if (!swept.steps[i].sendSample) continue;
      auto& column = table[swept.laserPos[i]];
      if (!column) column = std::make_unique<ArrayOfPoints>();
      column->push_back({swept.steps[i].sampleColumn, cm});
    }
  }
  rig.SetCalibrationObject(std::nullopt);
  return table;
}

// The surface of `scene` seen at image point (u, v) (the rig's pinhole, no
// lens) and its depth in cm; -1 when none.
inline int SurfaceAt(const Scene& scene, double u, double v, double& depth) {
  const cv::Vec3d ray((u - rig::kPrincipalX) / rig::kFocalLength,
                      (v - rig::kPrincipalY) / rig::kFocalLength, 1.0);
  int nearest = -1;
  depth = 0;
  for (size_t i = 0; i < scene.surfaces.size(); ++i) {
    const Surface& s = scene.surfaces[i];
    double z = -1;
    if (s.kind == Surface::Kind::Rectangle) {
      const double x = ray[0] * s.depth;
      const double y = ray[1] * s.depth;
      if (x >= s.left && x <= s.right && y >= s.top && y <= s.bottom) z = s.depth;
    } else if (std::abs(s.normal.dot(ray)) > 1e-12) {
      z = s.offset / s.normal.dot(ray);
    }
    if (z > 0 && (nearest < 0 || z < depth)) {
      nearest = static_cast<int>(i);
      depth = z;
    }
  }
  return nearest;
}

}  // namespace rigscan

#endif
