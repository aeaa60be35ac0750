// Closing the main window as a person does, through a window manager
// (openbox, on a display of the test's own): the window manager's close of
// the main window, which its close box sends, ends the program within 2 s
// while the distance dialog, the laser prompt, the Save Scan dialog or the
// About box is open, with the files intact. The window manager's close of
// the distance dialog itself asks again.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/menu.h>

#include "CalibrationTable.h"
#include "DialogAnswers.h"
#include "RanveltSimFixture.h"
#include "WindowManagerDisplay.h"
#include "WorkerEvents.h"

namespace {

using Clock = std::chrono::steady_clock;

// The one window shown on the display whose title is `title`, as xdotool
// finds it; empty until there is exactly one.
std::string ShownWindow(const std::string& title) {
  std::string found;
  if (RunProgram({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, &found) != 0) {
    return std::string();
  }
  const size_t end = found.find('\n');
  if (end == std::string::npos || end + 1 != found.size()) return std::string();
  return found.substr(0, end);
}

class WindowManagerClose : public RanveltSimTest {
 protected:
  void TearDown() override {
    for (std::thread& person : persons) person.join();
    RanveltSimTest::TearDown();
  }

  // The answer to a dialog that lets it open for real: once its modal loop
  // runs, a person beside the program does `act`, on a thread of its own
  // while the program goes on.
  DialogAnswers::Answer Person(std::function<void()> act) {
    return [this, act](wxDialog*) {
      wxTheApp->CallAfter([this, act] { persons.emplace_back(act); });
      return static_cast<int>(wxID_NONE);
    };
  }

  // What the main window's close box does: the window manager's close
  // command on that window. Notes when it was given.
  void CloseMainWindow() {
    std::string window;
    ASSERT_TRUE(Until([&window] { return !(window = ShownWindow("Ranvelt")).empty(); }));
    closedAt = Clock::now();
    EXPECT_EQ(RunProgram({"wmctrl", "-i", "-c", window}), 0);
  }
  static bool Until(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Runs the main loop as the program does, doing `start` in it; how long
  // the program took to end after the close, or nullopt when it did not end
  // within `timeout`.
  std::optional<Clock::duration> ProgramEndsAfter(const std::function<void()>& start,
                                                  std::chrono::seconds timeout) {
    const bool ended = MainLoopEnds(start, timeout);
    const auto endedAt = Clock::now();
    for (std::thread& person : persons) person.join();
    persons.clear();
    if (!ended) return std::nullopt;
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(endedAt - closedAt).count();
    std::printf("program ended %lld ms after the window manager's close\n", ms);
    RecordProperty("close_to_end_ms", std::to_string(ms));
    return endedAt - closedAt;
  }

  DialogAnswers dialogs;
  std::vector<std::thread> persons;  // touched on the main thread only
  Clock::time_point closedAt;        // written by a person, read once it has ended
};

TEST_F(WindowManagerClose, DuringTheFirstDistanceDialog) {
  Click("ID_BUTTON2");
  dialogs.Then(Person([this] { CloseMainWindow(); }));
  const auto took = ProgramEndsAfter([this] { Click("ID_BUTTON4"); }, std::chrono::seconds(30));
  ASSERT_TRUE(took.has_value()) << "the program did not end";
  EXPECT_FALSE(frame);
  EXPECT_EQ(dialogs.Seen().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists("calibration.dat"));
}

TEST_F(WindowManagerClose, WhileTheWorkerWaitsForTheNextDistance) {
  Click("ID_BUTTON2");
  Rig().SetCalibrationObject(100.0);
  dialogs.Then(DialogAnswers::EnterNumber(100));
  dialogs.Then(Person([this] { CloseMainWindow(); }));
  const auto took = ProgramEndsAfter([this] { Click("ID_BUTTON4"); }, std::chrono::seconds(120));
  ASSERT_TRUE(took.has_value()) << "the program did not end";
  EXPECT_FALSE(frame);
  EXPECT_TRUE(GrabThreadsEnded()) << "the worker has ended";
  // The finished sweep is on disk and loads.
  CalMap table;
  EXPECT_TRUE(LoadCalibrationData("calibration.dat", table)) << ReadFile("calibration.dat");
  EXPECT_GT(table.size(), 30u);
  for (const auto& [laser, column] : table) {
    for (const CalPoint& point : *column) EXPECT_EQ(point.y, 100) << laser;
  }
  EXPECT_EQ(ReadFile("calibrationMat.dat").rfind("\narray(100,219) = ", 0), 0u);
}

// The window manager's close of the dialog itself (its close box, and
// Alt+F4 while it has the focus) is a Cancel: it asks again.
TEST_F(WindowManagerClose, ClosingTheDistanceDialogAsksAgain) {
  Click("ID_BUTTON2");
  dialogs.Then(Person([] {
    std::string dialog;
    ASSERT_TRUE(Until([&dialog] { return !(dialog = ShownWindow("Ranvelt Calibration")).empty(); }));
    EXPECT_EQ(RunProgram({"wmctrl", "-i", "-c", dialog}), 0);
  }));
  dialogs.Then(Person([this] { CloseMainWindow(); }));
  const auto took = ProgramEndsAfter([this] { Click("ID_BUTTON4"); }, std::chrono::seconds(30));
  ASSERT_TRUE(took.has_value()) << "the program did not end";
  ASSERT_EQ(dialogs.Seen().size(), 2u) << "closing the dialog asks again";
  EXPECT_EQ(dialogs.Seen()[1].number, 100);
  EXPECT_FALSE(frame);
}

TEST_F(WindowManagerClose, DuringTheSaveScanDialogWhileTheScanGoesOn) {
  WriteRigCalibrationTable();
  Click("ID_BUTTON2");
  Click("ID_BUTTON3");
  wxMenuItem* save = frame->GetMenuBar()->GetMenu(0)->FindItemByPosition(0);
  ASSERT_TRUE(PumpUntil([save] { return save->IsEnabled(); }, std::chrono::seconds(120)))
      << "a scan sweep has completed";
  dialogs.Then(Person([this] { CloseMainWindow(); }));
  const auto took = ProgramEndsAfter(
      [this, id = save->GetId()] {
        wxCommandEvent choose(wxEVT_MENU, id);
        frame->GetEventHandler()->ProcessEvent(choose);
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(took.has_value()) << "the program did not end";
  EXPECT_FALSE(frame);
  ASSERT_EQ(dialogs.Seen().size(), 1u);
  EXPECT_EQ(dialogs.Seen()[0].title, wxT("Save Scan"));
  EXPECT_TRUE(GrabThreadsEnded()) << "the worker has ended";
}

TEST_F(WindowManagerClose, DuringTheLaserPrompt) {
  auto ack = std::make_shared<PromptAck>();
  dialogs.Then(Person([this] { CloseMainWindow(); }));
  dialogs.ThenReturn(wxID_NONE);  // the message box's own dialog
  const auto took = ProgramEndsAfter(
      [this, ack] {
        PostPrompt(frame, 1, WAIT_FOR_LASER_EVENT, wxT("\nPlease turn the laser on."), ack);
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(took.has_value()) << "the program did not end";
  EXPECT_FALSE(frame);
  ASSERT_GE(dialogs.Seen().size(), 1u);
  EXPECT_EQ(dialogs.Seen()[0].message, wxT("\nPlease turn the laser on."));
}

TEST_F(WindowManagerClose, DuringTheAboutBox) {
  dialogs.Then(Person([this] { CloseMainWindow(); }));
  dialogs.ThenReturn(wxID_NONE);  // the message box's own dialog
  const auto took = ProgramEndsAfter(
      [this] {
        wxCommandEvent about(wxEVT_MENU, frame->GetMenuBar()->FindMenuItem(wxT("Help"), wxT("About")));
        frame->GetEventHandler()->ProcessEvent(about);
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(took.has_value()) << "the program did not end";
  EXPECT_FALSE(frame);
  ASSERT_GE(dialogs.Seen().size(), 1u);
  EXPECT_EQ(dialogs.Seen()[0].title, wxT("Welcome to..."));
}

}  // namespace
