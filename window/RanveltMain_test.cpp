/*
 * Builds the main frame and checks it from outside: first each control, menu item, style and
 * identifier as built, then how the layout and the spin control react, then the About box and the
 * ways to quit. Controls are looked up by window name and menu items by position. Keys are sent as
 * simulated input to whatever has the focus, so tests raise and focus a window first and then let
 * events run. The tests that end the program act from inside a running main loop and then expect
 * the frame reference to have become empty.
 */
#include "RanveltMain.h"

#include <gtest/gtest.h>

#include <iterator>

#include <wx/app.h>
#include <wx/menu.h>
#include <wx/uiaction.h>
#include <wx/weakref.h>

#include "BuildInfo.h"
#include "DialogAnswers.h"
#include "FrameTest.h"
#include "GuiTest.h"
#include "ImageWindow.h"

namespace {

// Yields null both when no window has that name and when the window found is not a T, so a wrong
// name and a wrong control type look the same to the caller.
template <typename T>
T* Find(wxWindow* parent, const char* name) {
  return dynamic_cast<T*>(wxWindow::FindWindowByName(name, parent));
}

class RanveltFrameTest : public FrameTest {
 protected:
  // Image windows outlive a frame unless destroyed, and AsBuilt expects both to be open. Closing
  // them and handling the pending events before the base set-up keeps a window left by an earlier
  // test from satisfying that check.
  void SetUp() override {
    DestroyImageWindow("Output1");
    DestroyImageWindow("Output2");
    PumpEvents();
    FrameTest::SetUp();
  }

  wxButton* Button(const char* name) { return Find<wxButton>(frame, name); }
  wxSpinCtrl* Spin() { return Find<wxSpinCtrl>(frame, "ID_SPINCTRL1"); }

  // Presses `key` with `modifiers` on the focused frame, as the user would.
  void PressKey(int key, int modifiers = wxMOD_NONE) {
    // The simulator names no target window: the key goes to whichever window has the focus. The
    // events are handled once so that the raise and focus take effect before the key is sent, and
    // again afterwards so that the frame gets to see it.
    frame->Raise();
    frame->SetFocus();
    PumpEvents();
    wxUIActionSimulator keyboard;
    keyboard.Char(key, modifiers);
    PumpEvents();
  }
};

TEST_F(RanveltFrameTest, AsBuilt) {
  EXPECT_EQ(frame->GetTitle(), wxT("Ranvelt"));
  EXPECT_EQ(frame->GetName(), wxT("id"));
  EXPECT_EQ(frame->GetClientSize(), wxSize(652, 302));
  EXPECT_EQ(frame->GetIcons().GetIconCount(), 1u);

  struct Control {
    const char* name;
    const wxChar* label;
    bool enabled;
  };
  // Only "Configure Laser" starts enabled; the other three buttons and the spin control wait for a
  // board to be configured.
  const Control buttons[] = {{"ID_BUTTON2", wxT("Configure Laser"), true},
                             {"ID_BUTTON1", wxT("Move Laser"), false},
                             {"ID_BUTTON4", wxT("Calibrate"), false},
                             {"ID_BUTTON3", wxT("Start Scan"), false}};
  for (const Control& c : buttons) {
    wxButton* button = Button(c.name);
    // Ends the test here on a missing button, before the next line would dereference null.
    ASSERT_NE(button, nullptr) << c.name;
    EXPECT_EQ(button->GetLabel(), c.label) << c.name;
    EXPECT_EQ(button->IsEnabled(), c.enabled) << c.name;
  }
  ASSERT_NE(Spin(), nullptr);
  EXPECT_FALSE(Spin()->IsEnabled());
  EXPECT_EQ(Spin()->GetMin(), 50);
  EXPECT_EQ(Spin()->GetMax(), 150);

  wxTextCtrl* log = Log();
  ASSERT_NE(log, nullptr);
  EXPECT_TRUE(log->IsEmpty());
  EXPECT_TRUE(log->IsEnabled());
  EXPECT_FALSE(log->IsEditable());
  EXPECT_TRUE(log->IsMultiLine());
  EXPECT_TRUE(log->HasFlag(wxTE_WORDWRAP));
  EXPECT_EQ(log->GetMinSize(), wxSize(390, 154));

  wxMenuBar* menus = frame->GetMenuBar();
  ASSERT_NE(menus, nullptr);
  ASSERT_EQ(menus->GetMenuCount(), 6u);
  EXPECT_EQ(menus->GetMenuLabel(0), wxT("&File"));
  EXPECT_EQ(menus->GetMenuLabel(1), wxT("&View"));
  EXPECT_EQ(menus->GetMenuLabel(2), wxT("&Scan"));
  EXPECT_EQ(menus->GetMenuLabel(3), wxT("Calibration"));
  EXPECT_EQ(menus->GetMenuLabel(4), wxT("Model"));
  EXPECT_EQ(menus->GetMenuLabel(5), wxT("Help"));
  // File holds Save Scan and Export Mesh above Quit; they stay disabled
  // until a scan sweep has completed, as Add Scan does; Export Model and
  // Clear until the model has a scan.
  ASSERT_EQ(menus->GetMenu(0)->GetMenuItemCount(), 3u);
  // The counts are fatal checks because the table below fetches items by position and uses them
  // without a null check. They add up to 13 items, and the table has a row for each, so a new menu
  // item needs both a higher count and a row.
  ASSERT_EQ(menus->GetMenu(1)->GetMenuItemCount(), 2u);
  ASSERT_EQ(menus->GetMenu(2)->GetMenuItemCount(), 1u);
  ASSERT_EQ(menus->GetMenu(3)->GetMenuItemCount(), 3u);
  ASSERT_EQ(menus->GetMenu(4)->GetMenuItemCount(), 3u);
  ASSERT_EQ(menus->GetMenu(5)->GetMenuItemCount(), 1u);
  struct Item {
    size_t menu;
    size_t position;
    bool enabled;
    const wxChar* text;
    const wxChar* help;
    int key;
    int flags;
  };
  // Key and flags are what wxWidgets parses from the text after the tab: "Ctrl+Shift+S" gives 'S'
  // with both modifiers, and a plain "F1" gives WXK_F1 with wxACCEL_NORMAL.
  const Item items[] = {
      {0, 0, false, wxT("Save Scan...\tCtrl+S"), wxT("Save the last complete scan sweep"), 'S',
       wxACCEL_CTRL},
      {0, 1, false, wxT("Export Mesh...\tCtrl+Shift+S"),
       wxT("Export the last complete scan sweep's mesh as PLY, STL and OBJ"), 'S',
       wxACCEL_CTRL | wxACCEL_SHIFT},
      {0, 2, true, wxT("Quit\tAlt-F4"), wxT("Quit the application"), WXK_F4, wxACCEL_ALT},
      {1, 0, true, wxT("3D View\tCtrl+3"), wxT("Show the scan's points in 3D"), '3',
       wxACCEL_CTRL},
      {1, 1, true, wxT("Camera Preview\tCtrl+P"),
       wxT("Show what the camera sees in \"My Camera\" (no servo board needed)"), 'P', wxACCEL_CTRL},
      {2, 0, true, wxT("Stop\tCtrl+T"), wxT("Stop the running scan or calibration"), 'T',
       wxACCEL_CTRL},
      {3, 0, true, wxT("Check Calibration\tCtrl+K"), wxT("Check calibration.dat and plot it"), 'K',
       wxACCEL_CTRL},
      {3, 1, true, wxT("Camera Intrinsics...\tCtrl+I"),
       wxT("Measure the camera with a printed checkerboard and save camera.yml"), 'I', wxACCEL_CTRL},
      {3, 2, true, wxT("New Table...\tCtrl+N"),
       wxT("Keep calibration.dat aside under a dated name; the next Calibrate starts afresh"), 'N',
       wxACCEL_CTRL},
      {4, 0, false, wxT("Add Scan\tCtrl+M"),
       wxT("Add the last complete scan sweep to the model, aligned to it"), 'M', wxACCEL_CTRL},
      {4, 1, false, wxT("Export Model...\tCtrl+E"),
       wxT("Export the model's merged points and its closed surface"), 'E', wxACCEL_CTRL},
      {4, 2, false, wxT("Clear\tCtrl+Shift+M"), wxT("Start a new model"), 'M',
       wxACCEL_CTRL | wxACCEL_SHIFT},
      {5, 0, true, wxT("About\tF1"), wxT("Show info about this application"), WXK_F1,
       wxACCEL_NORMAL}};
  for (const Item& i : items) {
    wxMenu* menu = menus->GetMenu(i.menu);
    wxMenuItem* item = menu->FindItemByPosition(i.position);
    EXPECT_EQ(item->GetItemLabel(), i.text);
    EXPECT_EQ(item->IsEnabled(), i.enabled) << i.text;
    EXPECT_EQ(item->GetHelp(), i.help);
    EXPECT_EQ(item->GetKind(), wxITEM_NORMAL);
    // GetAccel returns a new object that the caller owns, or null if the label has no shortcut;
    // hence the unique_ptr and the check before it is used.
    std::unique_ptr<wxAcceleratorEntry> accel(item->GetAccel());
    ASSERT_TRUE(accel) << i.text;
    EXPECT_EQ(accel->GetKeyCode(), i.key);
    EXPECT_EQ(accel->GetFlags(), i.flags);
  }

  wxStatusBar* status = frame->GetStatusBar();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->GetName(), wxT("ID_STATUSBAR1"));
  EXPECT_EQ(status->GetFieldsCount(), 1);
  EXPECT_EQ(status->GetStatusText(), wxT("Idle"));

  EXPECT_TRUE(IsImageWindowOpen("Output1"));
  EXPECT_TRUE(IsImageWindowOpen("Output2"));
  // Before they show an image they say what will show there.
  EXPECT_TRUE(ImageWindowNote("Output1").Contains(wxT("Output2"))) << ImageWindowNote("Output1");
  EXPECT_TRUE(ImageWindowNote("Output2").Contains(wxT("depth image")));

  // Styles as created.
  EXPECT_EQ(frame->GetWindowStyleFlag(), wxDEFAULT_FRAME_STYLE);
  EXPECT_TRUE(Find<wxPanel>(frame, "ID_PANEL1")->HasFlag(wxTAB_TRAVERSAL));
  EXPECT_EQ(log->GetWindowStyleFlag(), wxTE_MULTILINE | wxTE_READONLY | wxTE_WORDWRAP);
  EXPECT_EQ(Spin()->GetWindowStyleFlag(), 0);
  for (const Control& c : buttons) EXPECT_EQ(Button(c.name)->GetWindowStyleFlag(), 0) << c.name;
  // A negative width is a proportional share, so the single field takes all the width there is.
  EXPECT_EQ(status->GetStatusWidth(0), -1);
  EXPECT_EQ(status->GetStatusStyle(0), wxSB_NORMAL);

  // The identifiers, allocated in this order.
  const int ids[] = {log->GetId(),
                     Button("ID_BUTTON2")->GetId(),
                     Spin()->GetId(),
                     Button("ID_BUTTON1")->GetId(),
                     Button("ID_BUTTON4")->GetId(),
                     Button("ID_BUTTON3")->GetId(),
                     Find<wxPanel>(frame, "ID_PANEL1")->GetId(),
                     menus->GetMenu(0)->FindItemByPosition(menus->GetMenu(0)->GetMenuItemCount() - 1)->GetId(),
                     menus->GetMenu(menus->FindMenu(wxT("Help")))->FindItemByPosition(0)->GetId(),
                     status->GetId(),
                     menus->GetMenu(0)->FindItemByPosition(0)->GetId(),
                     menus->GetMenu(menus->FindMenu(wxT("Calibration")))->FindItemByPosition(0)->GetId(),
                     menus->GetMenu(menus->FindMenu(wxT("Scan")))->FindItemByPosition(0)->GetId(),
                     menus->GetMenu(menus->FindMenu(wxT("View")))->FindItemByPosition(0)->GetId()};
  // Only the order counts, so gaps between identifiers are fine. Quit comes before Save Scan in
  // the list although it stands below it in the menu: an identifier allocated earlier must be
  // smaller, wherever its item is placed.
  for (size_t i = 1; i < std::size(ids); ++i) EXPECT_GT(ids[i], ids[i - 1]) << i;
}

TEST_F(RanveltFrameTest, ExtraHeightGoesToTheLog) {
  // Both rectangles are copies taken before the resize, to compare with afterwards.
  const wxRect log = Log()->GetRect();
  const wxRect button = Button("ID_BUTTON2")->GetRect();
  // The same width and 100 pixels more than the 302 the frame is built with.
  frame->SetClientSize(wxSize(652, 402));
  // The new layout may arrive only with later events, so this waits for it instead of checking at
  // once.
  ASSERT_TRUE(PumpUntil([&] { return Log()->GetRect().height == log.height + 100; },
                        std::chrono::seconds(2)))
      << Log()->GetRect().height;
  EXPECT_EQ(Button("ID_BUTTON2")->GetRect().height, button.height);
  // The button moves down by the full 100 while keeping its height, so none of the extra height
  // went to its row.
  EXPECT_EQ(Button("ID_BUTTON2")->GetRect().y, button.y + 100);
}

TEST_F(RanveltFrameTest, SpinControlStaysWithin50To150) {
  wxSpinCtrl* spin = Spin();
  EXPECT_EQ(spin->GetValue(), 50);  // "0" is below the range
  spin->Enable();
  struct Case {
    const wxChar* typed;
    int value;
  };
  for (const Case& c : {Case{wxT("200"), 150}, Case{wxT("10"), 50}, Case{wxT("-5"), 50},
                        Case{wxT("99"), 99}, Case{wxT("150"), 150}}) {
    // This is the text overload, which has to parse and then clamp: "200" ends as 150 and "-5" as
    // 50.
    spin->SetValue(c.typed);
    PumpEvents();
    EXPECT_EQ(spin->GetValue(), c.value) << c.typed;
  }
  spin->SetValue(wxT("abc"));
  PumpEvents();
  // Text that is no number has no single expected result here; the value just has to stay in
  // range.
  EXPECT_GE(spin->GetValue(), 50);
  EXPECT_LE(spin->GetValue(), 150);
  // The integer overload is checked without handling events, so the clamping must be immediate.
  spin->SetValue(1000);
  EXPECT_EQ(spin->GetValue(), 150);
  spin->SetValue(-1000);
  EXPECT_EQ(spin->GetValue(), 50);
}

TEST_F(RanveltFrameTest, F1ShowsTheBuildInformation) {
  DialogAnswers dialogs;
  PressKey(WXK_F1);
  // The simulated key can arrive after PressKey has returned, so the box is awaited for up to 3 s.
  ASSERT_TRUE(PumpUntil([&] { return !dialogs.Seen().empty(); }, std::chrono::seconds(3)));
  ASSERT_EQ(dialogs.Seen().size(), 1u);
  const SeenDialog& about = dialogs.Seen()[0];
  EXPECT_TRUE(about.isMessageBox);
  EXPECT_EQ(about.title, wxT("Welcome to..."));
  EXPECT_EQ(about.message, wxbuildinfo(long_f));
  // Compared a second time with text assembled from the version macros, so that a mistake in
  // wxbuildinfo itself cannot pass by agreeing with itself.
  EXPECT_EQ(about.message, wxT("wxWidgets " wxSTRINGIZE_T(wxMAJOR_VERSION) "." wxSTRINGIZE_T(
                               wxMINOR_VERSION) "." wxSTRINGIZE_T(wxRELEASE_NUMBER)) wxT(
                               "-Linux-Unicode build"));
  // One OK button and nothing else.
  EXPECT_TRUE(about.style & wxOK);
  EXPECT_FALSE(about.style & (wxCANCEL | wxYES_NO | wxHELP));
}

TEST_F(RanveltFrameTest, AltF4ClosesTheFrameAndEndsTheProgram) {
  EXPECT_TRUE(MainLoopEnds([this] { PressKey(WXK_F4, wxMOD_ALT); }));
  // A closed top-level window is deleted later, while events are handled; only then does the frame
  // reference turn false.
  PumpEvents();
  EXPECT_FALSE(frame);
}

// With the distance dialog open the dialog has the keyboard (a window
// manager that binds Alt+F4 itself closes the dialog instead, which asks
// again).
TEST_F(RanveltFrameTest, AltF4InTheDistanceDialogEndsTheProgram) {
  // "Calibrate" is disabled until a board is configured, so without this step the click below
  // would open no dialog.
  ASSERT_TRUE(ClickButton(frame, "ID_BUTTON2"));  // the virtual board
  DialogAnswers dialogs;
  // This runs as the dialog is about to open, too early for it to take a key. CallAfter postpones
  // the key press until the dialog's own event loop is running.
  dialogs.Then([](wxDialog* dialog) {
    // The dialog may be gone by the time the postponed call runs; the weak reference then tests
    // false and the call does nothing.
    wxWeakRef<wxDialog> open(dialog);
    wxTheApp->CallAfter([open] {
      if (!open) return;
      open->Raise();
      open->SetFocus();
      PumpEvents();
      wxUIActionSimulator keyboard;
      keyboard.Char(WXK_F4, wxMOD_ALT);
    });
    // wxID_NONE supplies no answer, so the dialog really opens and stays open until the key ends
    // it.
    return static_cast<int>(wxID_NONE);
  });
  EXPECT_TRUE(MainLoopEnds([this] { ClickButton(frame, "ID_BUTTON4"); }));
  PumpEvents();
  EXPECT_FALSE(frame);
  // A cancelled distance dialog is normally asked again; a count of one shows that closing the
  // program breaks that cycle.
  EXPECT_EQ(dialogs.Seen().size(), 1u);
}

TEST_F(RanveltFrameTest, QuitClosesTheFrameAndEndsTheProgram) {
  EXPECT_TRUE(MainLoopEnds([this] {
    wxMenu* file = frame->GetMenuBar()->GetMenu(0);
    // Sent straight to the frame with the identifier of File's last item, so this path depends on
    // neither keyboard focus nor a window manager, unlike the Alt+F4 tests. An item added below
    // Quit would be triggered instead.
    wxCommandEvent quit(wxEVT_MENU, file->FindItemByPosition(file->GetMenuItemCount() - 1)->GetId());
    frame->GetEventHandler()->ProcessEvent(quit);
  }));
  PumpEvents();
  EXPECT_FALSE(frame);
}

}  // namespace
