// "Start Scan" with a calibration.dat that cannot serve, through the window
// on the virtual rig: the log says what is wrong with the file, and closing
// then ends the program at once.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include "BadCalibrationFiles.h"
#include "RanveltSimFixture.h"

namespace {


class BadFileScan : public RanveltSimTest,
                    public ::testing::WithParamInterface<BadCalibrationFile> {};

INSTANTIATE_TEST_SUITE_P(Kinds, BadFileScan, ::testing::ValuesIn(BadCalibrationFiles()),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST_P(BadFileScan, LogSaysWhyAndClosingEndsTheProgram) {
  GetParam().make("calibration.dat");
  Click("ID_BUTTON2");
  Click("ID_BUTTON3");
  const wxString reason =
      wxString::FromUTF8("\n" + workDir->Path() + "/calibration.dat" + GetParam().reason);
  ASSERT_TRUE(PumpUntil([&] { return LogText().EndsWith(reason); })) << LogText();
  EXPECT_TRUE(LogText().EndsWith("\nFailed to read calibration data." + reason));
  // No sweep: the laser never moved (the live preview may read the idle
  // camera meanwhile, at the parked laser).
  for (const FrameInfo& grabbed : Rig().Frames()) {
    EXPECT_EQ(std::lround(grabbed.servo), rig::kParkServo) << "no sweep";
  }

  ASSERT_TRUE(MainLoopEnds([&] { frame->Close(); }, std::chrono::seconds(30)));
  EXPECT_FALSE(frame);
}

}  // namespace
