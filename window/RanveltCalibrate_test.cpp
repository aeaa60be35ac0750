// Calibrating as a person steers it, on the virtual rig with the real
// worker: a Stop at each point of a sweep's end keeps exactly the sweeps
// that finished; Ctrl+T in the distance dialog stops calibrating; a worker
// that ended by itself or was stopped leaves every press working.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/uiaction.h>

#include "DialogAnswers.h"
#include "GrabThread.h"
#include "RanveltSimFixture.h"
#include "ScanThread.h"
#include "SweepEvent.h"

namespace {

// The main window, watched as the worker posts to it (on the worker's
// thread): the last step queued and the prompts queued; a prompt can be
// kept from it, as if the worker were still in its pause before it.
class WatchedFrame : public RanveltFrame {
 public:
  using RanveltFrame::RanveltFrame;
  void QueueEvent(wxEvent* event) override {
    bool drop = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (auto* done = dynamic_cast<StepDoneEvent*>(event)) {
        lastSweep = done->GetProgress().sweep;
        lastStep = done->GetProgress().step;
      } else if (event->GetEventType() == CALIBRATE_MOVE_OBJECT_EVENT) {
        ++prompts;
        drop = lastSweep >= dropPromptsFrom;
      }
    }
    changed.notify_all();
    if (drop) {
      delete event;
      return;
    }
    RanveltFrame::QueueEvent(event);
  }
  // Waits (handling no events) until `done` holds.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), done);
  }

  std::mutex mutex;
  std::condition_variable changed;
  int lastSweep = 0;
  int lastStep = 0;
  int prompts = 0;
  int dropPromptsFrom = 1 << 30;  ///< prompts of this sweep on are not posted
};

class CalibrateTest : public RanveltSimTest {
 protected:
  void SetUp() override {
    RanveltSimTest::SetUp();
    frame->Destroy();
    PumpEvents();
    watched = new WatchedFrame(nullptr, wxID_ANY);
    frame = watched;
    frame->Show();
    PumpEvents();
  }
  wxString Status() { return frame->GetStatusBar()->GetStatusText(); }
  // The distances of calibration.dat's lines.
  std::vector<int> TableDistances() {
    std::vector<int> distances;
    const std::string table = ReadFile("calibration.dat");
    size_t start = 0;
    while (start < table.size()) {
      distances.push_back(std::stoi(table.substr(start)));
      const size_t end = table.find('\n', start);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return distances;
  }
  // Samples of calibrationMat.dat at `distance`.
  int ListingLines(int distance) {
    const std::string listing = ReadFile("calibrationMat.dat");
    const std::string key = "array(" + std::to_string(distance) + ",";
    int n = 0;
    for (size_t at = listing.find(key); at != std::string::npos; at = listing.find(key, at + 1)) ++n;
    return n;
  }
  // The next distance dialog: `whileOpen` notes the status bar and moves
  // the object there, then types `distance` and presses OK.
  void AnswerDistance(int distance) {
    dialogs.Then(DialogAnswers::EnterNumber(distance, [this, distance] {
      statusesInDialog.push_back(Status());
      Rig().SetCalibrationObject(distance);
    }));
  }
  // Calibrates at 60 cm, answers 80 after it, and waits until the sweep at
  // 80 cm is under way (the first sweep's summary shown).
  void CalibrateAt60Then80() {
    Click("ID_BUTTON2");
    Rig().SetCalibrationObject(60);
    AnswerDistance(60);
    AnswerDistance(80);
    Click("ID_BUTTON4");
    ASSERT_TRUE(PumpUntil(
        [this] {
          return dialogs.Seen().size() == 2 && Status().StartsWith(wxT("Calibrating at 80 cm")) &&
                 Summaries() == 1;
        },
        std::chrono::seconds(60)))
        << Status();
  }
  void ChooseStop() { Choose(wxT("Scan"), wxT("Stop")); }
  // "Start Scan" scans: a sweep completes.
  void StartScanScans() {
    const int summaries = Summaries();
    Click("ID_BUTTON3");
    EXPECT_TRUE(PumpUntil([&] { return Summaries() > summaries; }, std::chrono::seconds(60)))
        << LogText();
    EXPECT_TRUE(Status().StartsWith(wxT("Scanning: sweep "))) << Status();
  }

  WatchedFrame* watched = nullptr;
  DialogAnswers dialogs;
  std::vector<wxString> statusesInDialog;
};

// A grab the test holds, and lets go.
struct Held {
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool released = false;
};

enum class StopAt { MidSweep, AfterLastStep, PromptQueued, PromptOpen };

struct StopCase {
  const char* name;
  StopAt at;
  bool secondKept;  ///< the sweep at 80 cm had finished
};

class StopAtTheEndOfASweep : public CalibrateTest,
                             public testing::WithParamInterface<StopCase> {};

// The sweep at 60 cm is done and answered; the one at 80 cm is stopped at
// a point of its end. Its line and listing are written exactly when its
// steps were all done, also when the window had not yet handled them.
TEST_P(StopAtTheEndOfASweep, KeepsExactlyTheSweepsThatFinished) {
  const StopCase& c = GetParam();
  if (c.at == StopAt::AfterLastStep) {
    std::lock_guard<std::mutex> lock(watched->mutex);
    watched->dropPromptsFrom = 2;
  }
  // Mid-sweep: the camera holds the grab of the second sweep's tenth step
  // (laser at 174) until the Stop is done.
  auto held = std::make_shared<Held>();
  if (c.at == StopAt::MidSweep) {
    Rig().SetFrameHook([this, held](const FrameInfo& info) {
      {
        std::lock_guard<std::mutex> lock(watched->mutex);
        if (watched->lastSweep != 2 || std::lround(info.servo) != 174) return true;
      }
      std::unique_lock<std::mutex> lock(held->mutex);
      held->holding = true;
      held->changed.notify_all();
      held->changed.wait(lock, [&] { return held->released; });
      return true;
    });
  }
  ASSERT_NO_FATAL_FAILURE(CalibrateAt60Then80());
  const int summaries = Summaries();
  switch (c.at) {
    case StopAt::MidSweep: {
      {
        std::unique_lock<std::mutex> lock(held->mutex);
        ASSERT_TRUE(held->changed.wait_for(lock, std::chrono::seconds(60), [&] { return held->holding; }));
      }
      ChooseStop();
      {
        std::lock_guard<std::mutex> lock(held->mutex);
        held->released = true;
      }
      held->changed.notify_all();
      // The grab the stopped worker left behind returns.
      ASSERT_TRUE(PumpUntil([] { return GrabThread::Running() == 0; }));
      break;
    }
    case StopAt::AfterLastStep:
      // The window handles nothing meanwhile: the steps are all queued.
      ASSERT_TRUE(watched->WaitFor([this] { return watched->lastSweep == 2 && watched->lastStep == 40; }));
      ChooseStop();
      break;
    case StopAt::PromptQueued:
      ASSERT_TRUE(watched->WaitFor([this] { return watched->prompts == 2; }));
      ChooseStop();
      break;
    case StopAt::PromptOpen:
      dialogs.Then(DialogAnswers::WhileOpen([this] {
        statusesInDialog.push_back(Status());
        ChooseStop();
      }));
      ASSERT_TRUE(PumpUntil([this] { return dialogs.Seen().size() == 3; }, std::chrono::seconds(60)));
      break;
  }
  PumpUntil([] { return false; }, std::chrono::milliseconds(300));
  const std::vector<int> expected = c.secondKept ? std::vector<int>{60, 80} : std::vector<int>{60};
  EXPECT_EQ(TableDistances(), expected) << ReadFile("calibration.dat");
  EXPECT_GT(ListingLines(60), 0);
  EXPECT_EQ(ListingLines(80) > 0, c.secondKept);
  EXPECT_EQ(dialogs.Seen().size(), c.at == StopAt::PromptOpen ? 3u : 2u) << "no prompt after Stop";
  if (c.secondKept) {
    EXPECT_TRUE(LogText().Contains(wxT("\nStopped. Sweep 2 was finished and is kept."))) << LogText();
    EXPECT_EQ(Summaries(), summaries + 1) << "the finished sweep's summary";
  } else {
    EXPECT_TRUE(LogText().Contains(wxT("\nStopped. Sweep 2 was not finished and is not kept.")))
        << LogText();
    EXPECT_EQ(Summaries(), summaries);
  }
  EXPECT_EQ(Status(), wxT("Stopped"));
  StartScanScans();
}

INSTANTIATE_TEST_SUITE_P(
    Points, StopAtTheEndOfASweep,
    testing::Values(StopCase{"MidSweep", StopAt::MidSweep, false},
                    StopCase{"AfterItsLastStep", StopAt::AfterLastStep, true},
                    StopCase{"AfterItsPromptWasQueued", StopAt::PromptQueued, true},
                    StopCase{"WhileItsPromptIsOpen", StopAt::PromptOpen, true}),
    [](const testing::TestParamInfo<StopCase>& param) { return std::string(param.param.name); });

// Ctrl+T, typed in the distance dialog for the third distance, closes it
// and stops calibrating; the two sweeps made are kept and a scan runs.
TEST_F(CalibrateTest, CtrlTInTheDistanceDialogStopsCalibrating) {
  Click("ID_BUTTON2");
  Rig().SetCalibrationObject(60);
  AnswerDistance(60);
  AnswerDistance(80);
  dialogs.Then([this](wxDialog* dialog) {
    wxWeakRef<wxDialog> open(dialog);
    wxTheApp->CallAfter([this, open] {
      statusesInDialog.push_back(Status());
      if (!open) return;
      open->Raise();
      open->SetFocus();
      PumpEvents();
      wxUIActionSimulator keyboard;
      keyboard.Char('T', wxMOD_CONTROL);
    });
    return static_cast<int>(wxID_NONE);
  });
  Click("ID_BUTTON4");
  ASSERT_TRUE(PumpUntil([this] { return Status() == wxT("Stopped"); }, std::chrono::seconds(60)))
      << Status() << LogText();
  EXPECT_EQ(dialogs.Seen().size(), 3u);
  ASSERT_EQ(statusesInDialog.size(), 3u);
  EXPECT_EQ(statusesInDialog[0], wxT("Waiting for the first distance: Ctrl+T stops calibrating"));
  EXPECT_EQ(statusesInDialog[1], wxT("Waiting for the next distance: Ctrl+T stops calibrating"));
  EXPECT_EQ(statusesInDialog[2], wxT("Waiting for the next distance: Ctrl+T stops calibrating"));
  PumpUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(dialogs.Seen().size(), 3u) << "the dialog does not come back";
  EXPECT_EQ(TableDistances(), (std::vector<int>{60, 80})) << ReadFile("calibration.dat");
  EXPECT_TRUE(LogText().Contains(wxT("\nStopped. Sweep 2 was finished and is kept."))) << LogText();
  StartScanScans();
}

// Ctrl+T in the first distance dialog (Calibrate pressed by mistake):
// nothing starts.
TEST_F(CalibrateTest, CtrlTInTheFirstDistanceDialogStartsNothing) {
  Click("ID_BUTTON2");
  dialogs.Then(DialogAnswers::WhileOpen([this] {
    statusesInDialog.push_back(Status());
    ChooseStop();
  }));
  Click("ID_BUTTON4");
  EXPECT_EQ(dialogs.Seen().size(), 1u);
  EXPECT_TRUE(LogText().EndsWith(wxT("\nCalibration not started."))) << LogText();
  EXPECT_EQ(Status(), wxT("Idle")) << "as at the start";
  EXPECT_FALSE(std::ifstream("calibration.dat").good());
}

// A scan that ended by itself (no table), then Calibrate: the dialog comes
// and a sweep runs; the same after a Stop.
TEST_F(CalibrateTest, CalibrateWorksAfterAScanEndedByItselfAndAfterStop) {
  Click("ID_BUTTON2");
  Click("ID_BUTTON3");
  ASSERT_TRUE(PumpUntil([this] { return Status() == wxT("Idle"); })) << Status() << LogText();
  EXPECT_TRUE(LogText().Contains(wxT("\nFailed to read calibration data.")));
  Rig().SetCalibrationObject(70);
  for (int round = 0; round < 2; ++round) {
    AnswerDistance(70);
    const size_t seen = dialogs.Seen().size();
    Click("ID_BUTTON4");
    EXPECT_EQ(dialogs.Seen().size(), seen + 1) << "the dialog came";
    EXPECT_TRUE(PumpUntil([this] { return Status().StartsWith(wxT("Calibrating at 70 cm: step 3")); },
                          std::chrono::seconds(60)))
        << round << Status() << LogText();
    ChooseStop();
    EXPECT_EQ(Status(), wxT("Stopped"));
  }
  EXPECT_FALSE(LogText().Contains(wxT("Nothing started"))) << LogText();
}

// Files of the working directory whose names begin with `stem` and a dash
// (the dated names files are kept under).
std::vector<std::string> KeptAs(const std::string& stem) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(stem + "-", 0) == 0) names.push_back(name);
  }
  return names;
}

// "Adding to" only when there is a table to add to; New Table keeps the old
// files under dated names and the next Calibrate writes a new table.
TEST_F(CalibrateTest, NewTableKeepsTheOldFilesAndTheNextCalibrateStartsAfresh) {
  Click("ID_BUTTON2");
  Rig().SetCalibrationObject(60);
  AnswerDistance(60);
  dialogs.Then(DialogAnswers::WhileOpen([this] { ChooseStop(); }));
  Click("ID_BUTTON4");
  ASSERT_TRUE(PumpUntil([this] { return Status() == wxT("Stopped"); }, std::chrono::seconds(60)));
  EXPECT_FALSE(LogText().Contains(wxT("Adding to"))) << LogText();
  const std::string firstTable = ReadFile("calibration.dat");
  const std::string firstListing = ReadFile("calibrationMat.dat");
  ASSERT_EQ(TableDistances(), (std::vector<int>{60}));

  AnswerDistance(70);
  Click("ID_BUTTON4");
  EXPECT_TRUE(LogText().Contains(wxT(
      "\nAdding to calibration.dat: 1 distance, 60 to 60 cm (Calibration > New Table... starts afresh).")))
      << LogText();
  ChooseStop();

  dialogs.Then([](wxDialog* dialog) {
    auto* box = dynamic_cast<wxMessageDialogBase*>(dialog);
    return box != nullptr && (box->GetMessageDialogStyle() & wxYES_NO) ? wxID_YES : wxID_CANCEL;
  });
  Choose(wxT("Calibration"), wxT("New Table..."));
  EXPECT_EQ(dialogs.Seen().back().title, wxT("New Calibration Table"));
  EXPECT_FALSE(std::ifstream("calibration.dat").good());
  EXPECT_FALSE(std::ifstream("calibrationMat.dat").good());
  EXPECT_FALSE(std::ifstream("calibrationLens.txt").good()) << "the table's lens goes with it";
  const std::vector<std::string> tables = KeptAs("calibration");
  const std::vector<std::string> listings = KeptAs("calibrationMat");
  ASSERT_EQ(listings.size(), 1u);
  ASSERT_EQ(tables.size(), 1u);
  const std::string& keptTable = tables[0];
  EXPECT_EQ(ReadFile(keptTable.c_str()), firstTable);
  EXPECT_EQ(ReadFile(listings[0].c_str()), firstListing);
  EXPECT_TRUE(LogText().Contains(wxString::FromUTF8(" calibration.dat is kept as " + keptTable + ".")))
      << LogText();

  const size_t logged = LogText().length();
  Rig().SetCalibrationObject(90);
  AnswerDistance(90);
  dialogs.Then(DialogAnswers::WhileOpen([this] { ChooseStop(); }));
  Click("ID_BUTTON4");
  ASSERT_TRUE(PumpUntil([this] { return Status() == wxT("Stopped"); }, std::chrono::seconds(60)));
  EXPECT_FALSE(LogText().Mid(logged).Contains(wxT("Adding to"))) << LogText();
  EXPECT_EQ(TableDistances(), (std::vector<int>{90})) << "a new table";
}

// With the object at 100 cm and 140 typed, the check's flag shows beside
// the next distance dialog, and dropping it takes the line out of
// calibration.dat (the earlier file kept) and its samples out of the
// listing.
TEST_F(CalibrateTest, AFlaggedSweepIsSeenBesideTheDialogAndCanBeDropped) {
  Click("ID_BUTTON2");
  Rig().SetCalibrationObject(60);
  AnswerDistance(60);
  for (int distance : {80, 100, 120}) AnswerDistance(distance);
  // Then 140 typed with the object left at 100.
  dialogs.Then(DialogAnswers::EnterNumber(140, [this] { Rig().SetCalibrationObject(100); }));
  wxString shownText;
  bool shownBesideTheDialog = false;
  dialogs.Then([&](wxDialog* dialog) {
    wxWeakRef<wxDialog> open(dialog);
    wxTheApp->CallAfter([&, open] {
      // Once the window has placed it beside the dialog.
      PumpUntil([&] {
        wxWindow* flagged = wxWindow::FindWindowByName(wxT("flaggedSweep"));
        return flagged != nullptr && flagged->IsShown();
      });
      wxWindow* flagged = wxWindow::FindWindowByName(wxT("flaggedSweep"));
      if (flagged != nullptr && open) {
        shownBesideTheDialog =
            flagged->IsShown() && !flagged->GetScreenRect().Intersects(open->GetScreenRect());
        if (auto* text = dynamic_cast<wxStaticText*>(wxWindow::FindWindowByName(wxT("flagText"), flagged))) {
          shownText = text->GetLabel();
          shownText.Replace(wxT("\n"), wxT(" "));
        }
        if (const char* shot = std::getenv("RANVELT_FLAGGED_SWEEP_SCREENSHOT")) {
          // The dialog and the flag beside it, for the README.
          PumpUntil([] { return false; }, std::chrono::milliseconds(500));
          const wxRect r = open->GetScreenRect().Union(flagged->GetScreenRect()).Inflate(20);
          const std::string crop = std::to_string(r.width) + "x" + std::to_string(r.height) + "+" +
                                   std::to_string(std::max(0, r.x)) + "+" + std::to_string(std::max(0, r.y));
          EXPECT_EQ(std::system(("import -window root -crop " + crop + " +repage " + shot).c_str()), 0);
        }
        ClickButton(flagged, "dropSweep");
      }
      ChooseStop();
    });
    return static_cast<int>(wxID_NONE);
  });
  Click("ID_BUTTON4");
  ASSERT_TRUE(PumpUntil([this] { return Status() == wxT("Stopped"); }, std::chrono::seconds(60)))
      << Status() << LogText();
  EXPECT_TRUE(shownBesideTheDialog);
  EXPECT_TRUE(shownText.Contains(wxT("typed as 140 cm"))) << shownText;
  EXPECT_TRUE(shownText.Contains(wxT("100 cm"))) << shownText;
  EXPECT_EQ(TableDistances(), (std::vector<int>{60, 80, 100, 120})) << ReadFile("calibration.dat");
  EXPECT_EQ(ListingLines(140), 0);
  EXPECT_GT(ListingLines(120), 0);
  const std::vector<std::string> kept = KeptAs("calibration");
  ASSERT_EQ(kept.size(), 1u);
  const std::string backup = ReadFile(kept[0].c_str());
  EXPECT_NE(backup.find("\n140>"), std::string::npos) << "the backup holds the dropped line";
  EXPECT_EQ(backup.rfind(ReadFile("calibration.dat"), 0), 0u) << "and all before it";
  EXPECT_TRUE(LogText().Contains(wxString::FromUTF8(
      "\nDropped the sweep typed as 140 cm: calibration.dat no longer holds it (the earlier file is "
      "kept as " + kept[0] + ").")))
      << LogText();
}

// The lens a table is made with is recorded beside it; a Start Scan with
// another lens in force (the rig's lens switched on, camera.yml written)
// says so once, and one with the same lens says nothing.
struct LensCase {
  const char* name;
  std::function<void(VirtualRig&)> change;
  const char* said;  ///< the clause logged, null for none
};

class LensAfterCalibrating : public CalibrateTest, public ::testing::WithParamInterface<LensCase> {};

TEST_P(LensAfterCalibrating, StartScanNamesAChangedLens) {
  const LensCase& c = GetParam();
  Click("ID_BUTTON2");
  Rig().SetCalibrationObject(60);
  AnswerDistance(60);
  dialogs.Then(DialogAnswers::WhileOpen([this] { ChooseStop(); }));
  Click("ID_BUTTON4");
  ASSERT_TRUE(PumpUntil([this] { return Status() == wxT("Stopped"); }, std::chrono::seconds(60)))
      << Status() << LogText();
  ASSERT_EQ(TableDistances(), (std::vector<int>{60}));
  ASSERT_TRUE(std::ifstream("calibrationLens.txt").good()) << "the lens is recorded beside the table";

  c.change(Rig());
  const size_t logged = LogText().length();
  StartScanScans();
  const wxString said = LogText().Mid(logged);
  const wxString line = wxT("\nThe calibration table was made with another lens (");
  if (c.said == nullptr) {
    EXPECT_FALSE(said.Contains(line)) << said;
  } else {
    EXPECT_TRUE(said.Contains(line + wxString::FromUTF8(c.said) +
                              wxT("): its distances may be off; calibrate again (Calibration > New Table...).")))
        << said;
    EXPECT_EQ(said.Find(line), said.rfind(line)) << "said once";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LensAfterCalibrating,
    ::testing::Values(
        LensCase{"Unchanged", [](VirtualRig&) {}, nullptr},
        LensCase{"LensSwitchedOn", [](VirtualRig& rig) { rig.SetLens(RigLens::Distorting()); },
                 "the camera's lens model changed since"},
        LensCase{"CameraYmlWritten", [](VirtualRig&) { std::ofstream("camera.yml") << "%YAML:1.0\n"; },
                 "camera.yml changed since"}),
    [](const ::testing::TestParamInfo<LensCase>& p) { return std::string(p.param.name); });

}  // namespace
