// Scan > Stop and the status bar on the virtual rig, through the keyboard
// and the real worker: Stop during a scan sweep, during the parking pauses
// and just after a calibration distance was answered ends the worker at
// once, keeps nothing of the unfinished sweep, and a new "Start Scan"
// scans; the status bar follows a calibration and a scan sweep; a press
// that starts nothing says so.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <wx/statusbr.h>
#include <wx/uiaction.h>

#include "DialogAnswers.h"
#include "RanveltSimFixture.h"

namespace {


class StopTest : public RanveltSimTest {
 protected:
  void SetUp() override {
    RanveltSimTest::SetUp();
    // The servo's travel and the camera's frame rate as on the real rig:
    // the window keeps up with the worker as it does for a person.
    Rig().SetTiming(RigTiming::RealWorld());
  }
  // The step of the sweep the status bar shows (0 while parking), or -1.
  int StatusStep(int sweep) {
    const std::string text = Status().ToStdString();
    std::smatch m;
    static const std::regex scanning(R"(Scanning: sweep (\d+), step (\d+) of 40)");
    if (!std::regex_match(text, m, scanning) || std::stoi(m[1]) != sweep) return -1;
    return std::stoi(m[2]);
  }
  // Ctrl+T with the main window active, until the log answers (a deadline
  // that only ends a hang: how fast Stop ends the worker is measured by
  // scan/bench/ScanThread_benchmark.cpp).
  void PressStop() {
    frame->Raise();
    frame->SetFocus();
    PumpEvents();
    const size_t logged = LogText().size();
    wxUIActionSimulator keyboard;
    keyboard.Char('T', wxMOD_CONTROL);
    ASSERT_TRUE(PumpUntil(
        [&] {
          const wxString added = LogText().Mid(logged);
          return added.Contains(wxT("\nStopped.")) || added.Contains(wxT("\nNothing to stop"));
        },
        std::chrono::seconds(60)))
        << LogText();
  }
  wxString Status() { return frame->GetStatusBar()->GetStatusText(); }
  // Pumps until `done`, noting each status text that shows.
  bool PumpNotingStatus(const std::function<bool()>& done, std::chrono::seconds timeout) {
    return PumpUntil(
        [&] {
          const wxString now = Status();
          if (statuses.empty() || statuses.back() != now) statuses.push_back(now);
          return done();
        },
        timeout);
  }
  int Position() { return Rig().Board().Position(); }
  // A new "Start Scan" after the stop scans: a sweep completes.
  void StartScanScans() {
    WriteRigCalibrationTable();
    const int summaries = Summaries();
    Click("ID_BUTTON3");
    EXPECT_TRUE(PumpUntil([&] { return Summaries() > summaries; }, std::chrono::seconds(60)))
        << LogText();
    EXPECT_TRUE(Status().StartsWith(wxT("Scanning: sweep "))) << Status();
  }
  std::vector<wxString> statuses;
  DialogAnswers dialogs;
};

bool IsParking(int position) { return position == 55 || position == 110 || position == 165; }

TEST_F(StopTest, DuringAScanSweep) {
  WriteRigCalibrationTable();
  Rig().SetScene(BoxOnWallScene());
  Click("ID_BUTTON2");
  Click("ID_BUTTON3");
  // Halfway through the second sweep.
  ASSERT_TRUE(PumpUntil([this] { return StatusStep(2) >= 10; }, std::chrono::seconds(60)));
  PressStop();
  const int stoodAt = Position();
  EXPECT_TRUE(LogText().Contains(wxT("\nStopped. Sweep 2 was not finished and is not kept.")))
      << LogText();
  EXPECT_EQ(Status(), wxT("Stopped"));
  // Nothing more of the stopped worker: no summary, no move of the servo.
  PumpEvents();  // what was queued before the Stop (the worker ended with it)
  EXPECT_EQ(Summaries(), 1);
  EXPECT_EQ(Position(), stoodAt) << "the servo stays where it stands";
  StartScanScans();
}

TEST_F(StopTest, DuringTheParkingPauses) {
  WriteRigCalibrationTable();
  Click("ID_BUTTON2");
  Click("ID_BUTTON3");
  ASSERT_TRUE(PumpUntil([this] { return Summaries() == 1 && IsParking(Position()); },
                        std::chrono::seconds(60)));
  PressStop();
  const int stoodAt = Position();
  EXPECT_TRUE(IsParking(stoodAt)) << stoodAt;
  EXPECT_TRUE(LogText().Contains(wxT("\nStopped. Sweep 2 was not finished"))) << LogText();
  PumpEvents();  // what was queued before the Stop (the worker ended with it)
  EXPECT_EQ(Position(), stoodAt);
  StartScanScans();
}

TEST_F(StopTest, CalibrationJustAfterTheDistanceWasAnswered) {
  Click("ID_BUTTON2");
  Rig().SetCalibrationObject(100);
  dialogs.Then(DialogAnswers::EnterNumber(100));
  dialogs.Then(DialogAnswers::EnterNumber(120, [this] {
    statuses.push_back(Status());  // while the prompt is open
    Rig().SetCalibrationObject(120);
  }));
  Click("ID_BUTTON4");
  ASSERT_TRUE(PumpNotingStatus([this] { return dialogs.Seen().size() == 2 && Status().StartsWith(wxT("Calibrating at 120 cm")); },
                               std::chrono::seconds(60)));
  const std::string tableBefore = ReadFile("calibration.dat");
  const std::string listingBefore = ReadFile("calibrationMat.dat");
  PressStop();
  EXPECT_TRUE(LogText().Contains(wxT("\nStopped. Sweep 2 was not finished"))) << LogText();
  PumpEvents();  // what was queued before the Stop (the worker ended with it)
  // The first sweep's line and listing, once; nothing of the second.
  EXPECT_EQ(ReadFile("calibration.dat"), tableBefore);
  EXPECT_EQ(ReadFile("calibrationMat.dat"), listingBefore);
  EXPECT_EQ(tableBefore.rfind("100>", 0), 0u) << tableBefore;
  EXPECT_EQ(tableBefore.find('\n'), std::string::npos) << tableBefore;
  EXPECT_EQ(dialogs.Seen().size(), 2u) << "no prompt after Stop";
  // Status texts in order: the first sweep's steps, the wait, the second.
  const std::regex calibrating(R"(Calibrating at (\d+) cm: step (\d+) of 40)");
  int lastDistance = 0;
  int lastStep = -1;
  bool waited = false;
  for (const wxString& text : statuses) {
    std::smatch m;
    const std::string s = text.ToStdString();
    if (s == "Waiting for the next distance: Ctrl+T stops calibrating") {
      waited = true;
      lastStep = -1;
      continue;
    }
    ASSERT_TRUE(std::regex_match(s, m, calibrating)) << s;
    const int distance = std::stoi(m[1]);
    EXPECT_EQ(distance, waited ? 120 : 100) << s;
    if (distance != lastDistance) lastStep = -1;
    EXPECT_GE(std::stoi(m[2]), lastStep) << s;
    lastStep = std::stoi(m[2]);
    lastDistance = distance;
  }
  EXPECT_TRUE(waited);
  EXPECT_EQ(Status(), wxT("Stopped"));
  StartScanScans();
}

TEST_F(StopTest, StatusOverAScanSweepThenIdleAfterAWorkerThatEnds) {
  WriteRigCalibrationTable();
  Click("ID_BUTTON2");
  EXPECT_TRUE(Status().empty());
  Click("ID_BUTTON3");
  ASSERT_TRUE(PumpNotingStatus([this] { return Summaries() == 1; }, std::chrono::seconds(60)));
  const std::regex scanning(R"(Scanning: sweep (\d+), step (\d+) of 40)");
  int last = -1;
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), wxT("Scanning: sweep 1, step 0 of 40"));
  for (size_t i = 0; i < statuses.size(); ++i) {
    std::smatch m;
    const std::string s = statuses[i].ToStdString();
    ASSERT_TRUE(std::regex_match(s, m, scanning)) << s;
    const int at = (std::stoi(m[1]) - 1) * 40 + std::stoi(m[2]);
    EXPECT_GE(at, last) << s;
    last = at;
  }
  EXPECT_GT(statuses.size(), 5u) << "a few updates a second";
  PressStop();
  EXPECT_EQ(Status(), wxT("Stopped"));
  // A worker that ends by itself (no table) leaves the status "Idle".
  ASSERT_EQ(std::remove("calibration.dat"), 0);
  Click("ID_BUTTON3");
  ASSERT_TRUE(PumpUntil([this] { return Status() == wxT("Idle"); }, std::chrono::seconds(10)))
      << Status();
}

TEST_F(StopTest, PressesThatStartNothingSaySo) {
  WriteRigCalibrationTable();
  Click("ID_BUTTON2");
  PressStop();
  EXPECT_TRUE(LogText().Contains(wxT("\nNothing to stop: no scan or calibration is running.")));
  Click("ID_BUTTON3");
  Click("ID_BUTTON3");
  EXPECT_TRUE(LogText().Contains(
      wxT("\nNothing started: a scan is running. Scan > Stop (Ctrl+T) ends it.")))
      << LogText();
  // "Calibrate" keeps its prompt, then says the same.
  dialogs.Then(DialogAnswers::EnterNumber(90));
  Click("ID_BUTTON4");
  ASSERT_TRUE(PumpUntil([this] { return dialogs.Seen().size() == 1; }));
  PumpEvents();
  const wxString log = LogText();
  size_t count = 0;
  for (size_t at = log.find(wxT("Nothing started: a scan is running.")); at != wxString::npos;
       at = log.find(wxT("Nothing started: a scan is running."), at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u) << log;
  PressStop();
  EXPECT_TRUE(LogText().Contains(wxT("\nStopped.")));
}

}  // namespace

namespace {

// A menu opened from the keyboard while a scan runs: its item's help text
// stays in the status bar until the menu closes; then the progress returns.
TEST_F(StopTest, MenuHelpTextsShowWhileAScanRuns) {
  WriteRigCalibrationTable();
  Click("ID_BUTTON2");
  Click("ID_BUTTON3");
  ASSERT_TRUE(PumpUntil([this] { return StatusStep(1) >= 2; }, std::chrono::seconds(30)));
  frame->Raise();
  frame->SetFocus();
  PumpEvents();
  wxUIActionSimulator keyboard;
  bool opened = false;
  const auto noteOpen = [&opened](wxMenuEvent& event) {
    opened = true;
    event.Skip();
  };
  frame->Bind(wxEVT_MENU_OPEN, noteOpen);
  keyboard.Char(WXK_F10);  // opens File
  std::vector<wxString> shown;
  const auto note = [&] {
    if (shown.empty() || shown.back() != Status()) shown.push_back(Status());
  };
  const auto isHelp = [](const wxString& s) {
    return s == wxT("Quit the application") || s == wxT("Save the last complete scan sweep");
  };
  ASSERT_TRUE(PumpUntil([&] { note(); return opened; }, std::chrono::seconds(30)));
  frame->Unbind(wxEVT_MENU_OPEN, noteOpen);
  keyboard.Char(WXK_DOWN);
  ASSERT_TRUE(PumpUntil([&] { note(); return isHelp(Status()); }, std::chrono::seconds(30)))
      << Status();
  // The scan's steps go on meanwhile: a dozen more frames.
  const auto frames = Rig().FrameCount();
  ASSERT_TRUE(PumpUntil([&] { note(); return Rig().FrameCount() >= frames + 12; },
                        std::chrono::seconds(60)));
  keyboard.Char(WXK_ESCAPE);
  keyboard.Char(WXK_ESCAPE);
  // Once a help text shows, no progress text replaces it while the menu is
  // open (the scan's steps go on meanwhile).
  const auto help = std::find_if(shown.begin(), shown.end(), isHelp);
  ASSERT_NE(help, shown.end()) << (shown.empty() ? wxString() : shown.back());
  for (auto it = help; it != shown.end(); ++it) {
    EXPECT_FALSE(it->StartsWith(wxT("Scanning"))) << *it;
  }
  EXPECT_TRUE(PumpUntil([this] { return Status().StartsWith(wxT("Scanning: sweep ")); },
                        std::chrono::seconds(30)))
      << Status();
  PressStop();
}

}  // namespace
