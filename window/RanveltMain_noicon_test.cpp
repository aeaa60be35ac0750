// The main window built where no laserIcon.png can be found.

#include <gtest/gtest.h>

#include "GuiTest.h"
#include "IconDirectories.h"
#include "RanveltMain.h"

std::vector<std::string> IconDirectories() { return {RANVELT_NO_ICON_DIR}; }

TEST(RanveltFrameWithoutIcon, IsBuiltAndShownWithoutAnIcon) {
  auto* frame = new RanveltFrame(nullptr, wxID_ANY);
  frame->Show();
  PumpEvents();
  EXPECT_TRUE(frame->IsShown());
  EXPECT_EQ(frame->GetIcons().GetIconCount(), 0u);
  EXPECT_EQ(frame->GetClientSize(), wxSize(652, 302));
  EXPECT_NE(wxWindow::FindWindowByName(wxT("ID_BUTTON2"), frame), nullptr);
  // Destroy() on a top-level window only queues the deletion, which is carried out once events are
  // processed again, so without the pump that follows the frame would outlive the test body.
  frame->Destroy();
  PumpEvents();
}
