// Start-up as the program does it: the toolkit's entry with a RanveltApp,
// OnInit, then the main loop until the main window closes.

#include "RanveltApp.h"

#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/toplevel.h>

#include "GuiTest.h"
#include "ImageWindow.h"
#include "RanveltMain.h"
#include "VirtualRig.h"

namespace {

std::vector<RanveltFrame*> MainWindows() {
  std::vector<RanveltFrame*> frames;
  for (wxWindow* window : wxTopLevelWindows) {
    if (auto* frame = dynamic_cast<RanveltFrame*>(window)) {
      if (!frame->IsBeingDeleted()) frames.push_back(frame);
    }
  }
  return frames;
}

TEST(RanveltApp, StartsWithOneMainWindowAndEndsWhenItIsClosed) {
  ASSERT_TRUE(wxTheApp->CallOnInit());
  const std::vector<RanveltFrame*> frames = MainWindows();
  ASSERT_EQ(frames.size(), 1u);
  RanveltFrame* frame = frames[0];
  EXPECT_TRUE(frame->IsShown());
  EXPECT_EQ(wxTheApp->GetTopWindow(), frame);
  EXPECT_EQ(frame->GetTitle(), wxT("Ranvelt"));
  EXPECT_TRUE(IsImageWindowOpen("Output1"));
  EXPECT_TRUE(IsImageWindowOpen("Output2"));
  // Nothing reaches the board or the camera before a command asks for it.
  EXPECT_EQ(VirtualRig::Instance().Board().TotalOpens(), 0u);
  EXPECT_TRUE(VirtualRig::Instance().Board().Requests().empty());
  EXPECT_EQ(VirtualRig::Instance().FrameCount(), 0u);
  EXPECT_FALSE(IsImageWindowOpen("My Camera"));

  // Closed as by the window manager's close button: the default close path.
  EXPECT_TRUE(MainLoopEnds([frame] { frame->Close(); }))
      << "the program did not end when its main window closed";
  PumpEvents();
  EXPECT_TRUE(MainWindows().empty());
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  FailTestsOnToolkitAsserts();
  wxApp::SetInstance(new RanveltApp);
  if (!wxEntryStart(argc, argv)) {
    fprintf(stderr, "Cannot start the toolkit: is there a display (DISPLAY)?\n");
    return 1;
  }
  const int result = RUN_ALL_TESTS();
  wxTheApp->OnExit();
  wxEntryCleanup();
  return result;
}
