// The servo board unplugged during a scan and plugged in again, on the
// virtual rig with the real worker: the log says what the failure means
// and what to do, and a sweep whose moves failed is said to be incomplete
// instead of passing for a complete one.

#include <gtest/gtest.h>

#include "RanveltSimFixture.h"

namespace {

class BoardFaultTest : public RanveltSimTest {
 protected:
  size_t Count(const wxString& text) {
    const wxString log = LogText();
    size_t n = 0;
    for (size_t at = log.find(text); at != wxString::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
};

TEST_F(BoardFaultTest, UnpluggedAndPluggedInAgainDuringAScan) {
  WriteRigCalibrationTable();
  Click("ID_BUTTON2");
  Click("ID_BUTTON3");
  ASSERT_TRUE(PumpUntil([this] { return Summaries() >= 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(Count(wxT("Moving laser to")), 0u);

  Rig().Board().SetAttached(false);
  ASSERT_TRUE(PumpUntil([this] { return Count(wxT("this sweep is not complete")) >= 1; },
                        std::chrono::seconds(60)))
      << LogText();
  const wxString log = LogText();
  EXPECT_TRUE(log.Contains(wxT("failed (code -1).\nNo servo board answers: check its USB cable. "
                               "Once it is plugged in again, press Configure Laser.")))
      << log;
  // The incomplete sweep is said to be so before its summary.
  const size_t incomplete = log.rfind(wxT("\nThe laser did not move at "));
  ASSERT_NE(incomplete, wxString::npos);
  EXPECT_TRUE(log.Mid(incomplete).StartsWith(wxT("\nThe laser did not move at 40 of the 40 steps")))
      << log.Mid(incomplete);
  EXPECT_NE(log.find(wxT("Summary --"), incomplete), wxString::npos);

  // Plugged in again: either the moves work again or the log says that
  // Configure Laser is needed.
  Rig().Board().SetAttached(true);
  const int before = Summaries();
  ASSERT_TRUE(PumpUntil([&] { return Summaries() >= before + 2; }, std::chrono::seconds(60)));
  const wxString after = LogText();
  if (Count(wxT("this sweep is not complete")) > 1) {
    EXPECT_TRUE(after.Contains(wxT("needs Configure Laser first"))) << after;
  }
}

}  // namespace
