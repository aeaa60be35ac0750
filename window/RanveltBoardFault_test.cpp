// The servo board unplugged during a scan and plugged in again, on the
// virtual rig with the real worker and window: the log says what the
// failure means and what to do, and a sweep whose moves failed is said to be
// incomplete just before its summary instead of passing for a complete one.

#include <gtest/gtest.h>

#include "RanveltSimFixture.h"

namespace {

using BoardFaultTest = RanveltSimTest;

TEST_F(BoardFaultTest, UnpluggedAndPluggedInAgainDuringAScan) {
  const wxString incomplete = wxT("this sweep is not complete and is not kept as a scan.");
  const wxString summary = wxT("\n-----------\nSummary --");
  WriteRigCalibrationTable();
  Click("ID_BUTTON2");
  Click("ID_BUTTON3");
  ASSERT_TRUE(PumpUntil([this] { return Summaries() >= 1; }, std::chrono::seconds(60)));
  EXPECT_FALSE(LogText().Contains(wxT("Moving laser to")));

  Rig().Board().SetAttached(false);
  ASSERT_TRUE(PumpUntil([&] { return LogText().Contains(incomplete) && Summaries() >= 2; },
                        std::chrono::seconds(60)))
      << LogText();
  const wxString log = LogText();
  EXPECT_TRUE(log.Matches(wxT("*failed (code -1).\nNo servo board answers: check its USB cable. "
                              "Once it is plugged in again, press Configure Laser.*")))
      << log;
  // The incomplete sweep is said to be so right before its summary.
  const size_t said = log.find(wxT("\nThe laser did not move at "));
  ASSERT_NE(said, wxString::npos) << log;
  const size_t end = log.find(incomplete, said);
  ASSERT_NE(end, wxString::npos) << log.Mid(said);
  EXPECT_TRUE(log.Mid(said).Matches(wxT("\nThe laser did not move at * of the 40 steps: *")));
  EXPECT_EQ(log.find(summary, said), end + incomplete.size()) << log.Mid(said);

  // Plugged in again: the next whole sweep moves and is summarised as
  // before, with no failure in it.
  Rig().Board().SetAttached(true);
  const int before = Summaries();
  ASSERT_TRUE(PumpUntil([&] { return Summaries() >= before + 2; }, std::chrono::seconds(60)));
  const wxString after = LogText();
  const size_t last = after.rfind(summary);
  const size_t previous = after.rfind(summary, last - 1);
  ASSERT_NE(previous, wxString::npos);
  const wxString lastSweep = after.Mid(previous + 1, last - previous - 1);
  EXPECT_FALSE(lastSweep.Contains(wxT("Moving laser to"))) << lastSweep;
  EXPECT_FALSE(lastSweep.Contains(incomplete)) << lastSweep;
}

}  // namespace
