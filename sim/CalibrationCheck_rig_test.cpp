// The check of the calibration table against what goes wrong on the rig:
// every distance of a 60 to 140 cm calibration typed as each other one, the
// object moved in the middle of a sweep, a sweep whose frames lag the laser
// (the camera's queue deeper than the frames a step throws away), and no
// flag on clean calibrations, the four scenes' and the stored fixture's.
// Calibration sweeps run the worker's sequence directly (no thread, no
// window): park at 220, five frames thrown away, the reference, then 219
// down to 24 in fives with one frame thrown away at each step.
//
// The test prints the table of cases with what the check said (Markdown).

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CalibrationCheck.h"
#include "LaserFinder.h"
#include "RigGeometry.h"
#include "Scene.h"
#include "SetHorz.h"
#include "VirtualCamera.h"
#include "VirtualRig.h"

namespace {

// One calibration sweep with the object at `cm`, typed as `typed`; `during`
// is called before each step (the step's laser position).
CalSweep CalibrationSweep(VirtualCamera& camera, int typed, double cm,
                          const std::function<void(int)>& during = nullptr) {
  VirtualRig& rig = VirtualRig::Instance();
  rig.SetCalibrationObject(cm);
  SetHorz(rig::kParkServo);
  for (int i = 0; i < 5; ++i) camera.QueryFrame();
  const cv::Mat reference = camera.QueryFrame()->clone();
  cv::Mat depth(reference.rows & ~1, reference.cols & ~1, CV_8UC1, cv::Scalar(0));
  StripeFinder finder;
  const CalMap empty;
  CalSweep sweep;
  sweep.distance = typed;
  for (int pos = 219; pos > 19; pos -= 5) {
    if (during) during(pos);
    SetHorz(pos);
    camera.QueryFrame();
    const cv::Mat* frame = camera.QueryFrame();
    if (frame == nullptr) continue;
    const LaserStep step = finder.FindAndPaint(reference, frame->clone(), depth, pos, empty, true);
    if (step.sendSample) sweep.samples.push_back({pos, step.sampleColumn});
  }
  return sweep;
}

struct Outcome {
  std::string name;
  std::string said;  // the flags, or "no flag"
};

std::vector<Outcome>& Table() {
  static std::vector<Outcome> table;
  return table;
}

std::string Said(const CalibrationCheck& check) {
  if (!check.checkable) return check.Report().front().substr(1);
  if (check.flags.empty()) {
    return "no flag (residuals up to " + std::to_string(check.MaxResidual()).substr(0, 4) + " px)";
  }
  std::string out;
  for (const CalFlag& f : check.flags) out += (out.empty() ? "" : " / ") + f.text;
  return out;
}

class CheckOnTheRig : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    cv::setNumThreads(0);
    VirtualRig::Instance().Reset(2021);
    VirtualCamera camera;
    sweeps_ = new std::vector<CalSweep>;
    for (int cm : {60, 80, 100, 120, 140}) sweeps_->push_back(CalibrationSweep(camera, cm, cm));
    VirtualRig::Instance().SetCalibrationObject(std::nullopt);
  }
  static void TearDownTestSuite() {
    delete sweeps_;
    sweeps_ = nullptr;
    std::printf("\n| Case | What the check said |\n|---|---|\n");
    for (const Outcome& o : Table()) std::printf("| %s | %s |\n", o.name.c_str(), o.said.c_str());
  }
  static CalibrationCheck Record(const std::string& name, const std::vector<CalSweep>& sweeps) {
    CalibrationCheck check = CheckCalibration(sweeps);
    Table().push_back({name, Said(check)});
    return check;
  }
  static std::vector<CalSweep>* sweeps_;
};

std::vector<CalSweep>* CheckOnTheRig::sweeps_ = nullptr;

TEST_F(CheckOnTheRig, CleanFiveDistancesRaiseNoFlag) {
  const CalibrationCheck check = Record("clean, 60 to 140 cm in 20s", *sweeps_);
  EXPECT_TRUE(check.checkable);
  EXPECT_TRUE(check.flags.empty()) << Said(check);
  EXPECT_EQ(check.coverage.size(), 5u);
}

TEST_F(CheckOnTheRig, EveryDistanceTypedAsEveryOtherIsNamed) {
  for (size_t actual = 0; actual < sweeps_->size(); ++actual) {
    for (int typed : {60, 80, 100, 120, 140}) {
      const int cm = (*sweeps_)[actual].distance;
      if (typed == cm) continue;
      std::vector<CalSweep> table = *sweeps_;
      table[actual].distance = typed;
      const std::string name = std::to_string(cm) + " cm typed as " + std::to_string(typed);
      const CalibrationCheck check = Record(name, table);
      ASSERT_FALSE(check.flags.empty()) << name;
      const CalFlag& flag = check.flags.front();
      EXPECT_EQ(flag.kind, CalFlagKind::WrongDistance) << name << ": " << flag.text;
      EXPECT_EQ(flag.sweep, static_cast<int>(actual)) << name;
      EXPECT_EQ(flag.distance, typed) << name;
      EXPECT_NEAR(flag.fitsCm, cm, 1.0) << name << ": " << flag.text;
      EXPECT_EQ(check.flags.size(), 1u) << name << ": " << Said(check);
    }
  }
}

TEST_F(CheckOnTheRig, ObjectMovedMidSweep) {
  VirtualCamera camera;
  std::vector<CalSweep> table = *sweeps_;
  table[2] = CalibrationSweep(camera, 100, 100, [](int pos) {
    if (pos == 114) VirtualRig::Instance().SetCalibrationObject(85.0);
  });
  VirtualRig::Instance().SetCalibrationObject(std::nullopt);
  const CalibrationCheck check = Record("100 cm, the object moved to 85 cm at laser position 114", table);
  ASSERT_EQ(check.flags.size(), 1u) << Said(check);
  EXPECT_EQ(check.flags[0].kind, CalFlagKind::Moved) << check.flags[0].text;
  EXPECT_NEAR(check.flags[0].fitsCm, 85, 1.0);
}

TEST_F(CheckOnTheRig, SweepWhoseFramesLag) {
  VirtualRig& rig = VirtualRig::Instance();
  VirtualCamera camera;
  std::vector<CalSweep> table = *sweeps_;
  // Four capture buffers filled faster than a step reads them: the frame a
  // step uses after throwing one away was captured before its move.
  rig.SetTiming({0, 2000, 4});
  VirtualCamera lagging;
  table[2] = CalibrationSweep(lagging, 100, 100);
  rig.SetTiming(RigTiming::Off());
  rig.SetCalibrationObject(std::nullopt);
  const CalibrationCheck check = Record("100 cm with a 4-frame queue (frames lag the laser)", table);
  ASSERT_FALSE(check.flags.empty()) << Said(check);
  EXPECT_EQ(check.flags[0].kind, CalFlagKind::Lagging) << Said(check);
}

TEST_F(CheckOnTheRig, ScenesAndFixturesRaiseNoFlag) {
  VirtualRig& rig = VirtualRig::Instance();
  const std::vector<Scene> scenes = ScenePresets();
  for (size_t i = 0; i < scenes.size(); ++i) {
    rig.Reset(100 + i);
    rig.SetScene(scenes[i]);
    VirtualCamera camera;
    std::vector<CalSweep> table;
    for (int cm : {60, 80, 100, 120, 140}) table.push_back(CalibrationSweep(camera, cm, cm));
    rig.SetCalibrationObject(std::nullopt);
    const CalibrationCheck check = Record("calibration before the scene \"" + scenes[i].name + "\"", table);
    EXPECT_TRUE(check.flags.empty()) << scenes[i].name << ": " << Said(check);
  }
  // Through a lens that distorts (the columns are then a + b / Z only to
  // within its distortion).
  {
    rig.Reset(77);
    rig.SetLens(RigLens::Distorting());
    VirtualCamera camera;
    std::vector<CalSweep> table;
    for (int cm : {60, 80, 100, 120, 140}) table.push_back(CalibrationSweep(camera, cm, cm));
    const CalibrationCheck check = Record("60 to 140 cm through the rig's distorting lens", table);
    EXPECT_TRUE(check.flags.empty()) << Said(check);
    // And a distance typed wrong is still named.
    table[1].distance = 100;
    const CalibrationCheck wrong = Record("the same, 80 cm typed as 100", table);
    ASSERT_FALSE(wrong.flags.empty());
    EXPECT_EQ(wrong.flags[0].kind, CalFlagKind::WrongDistance) << Said(wrong);
    rig.SetLens(RigLens());
  }
  // The newcomer's: 70 and 130 cm, and with 100 cm between.
  rig.Reset(7);
  VirtualCamera camera;
  const CalibrationCheck two = Record("70 and 130 cm", {CalibrationSweep(camera, 70, 70), CalibrationSweep(camera, 130, 130)});
  EXPECT_FALSE(two.checkable);
  // The object left at 100 cm while 60, 100 and 140 were typed.
  const CalibrationCheck stayed = Record(
      "the object left at 100 cm, typed 60, 100, 140",
      {CalibrationSweep(camera, 60, 100), CalibrationSweep(camera, 100, 100), CalibrationSweep(camera, 140, 100)});
  ASSERT_EQ(stayed.flags.size(), 1u) << Said(stayed);
  EXPECT_EQ(stayed.flags[0].kind, CalFlagKind::SameColumns);
  rig.SetCalibrationObject(std::nullopt);
  // The table the window tests write: the rig's geometry at 60 to 140 cm.
  std::vector<CalSweep> fixture;
  for (int cm = 60; cm <= 140; cm += 20) {
    CalSweep sweep;
    sweep.distance = cm;
    for (int s = 219; s > 19; s -= 5) sweep.samples.push_back({s, static_cast<int>(rig::StripeColumn(s, cm))});
    fixture.push_back(sweep);
  }
  const CalibrationCheck stored = Record("the window tests' stored table (the rig's geometry)", fixture);
  EXPECT_TRUE(stored.flags.empty()) << Said(stored);
}

}  // namespace
