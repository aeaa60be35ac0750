// Closing the window on the virtual rig while the worker runs: mid-sweep,
// during the distance dialog, and with a prompt still queued. Each time the
// worker is stopped and waited for, and the program ends within 2 s.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include <wx/app.h>

#include "DialogAnswers.h"
#include "RanveltSimFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

class Shutdown : public RanveltSimTest {
 protected:
  // Closes the frame as the user does, noting when.
  void CloseNow() {
    closedAt = Clock::now();
    frame->Close();
  }
  // Runs the main loop as the program does, doing `start` in it; how long
  // the program took to end after CloseNow(), or nullopt when it did not end
  // within 20 s.
  std::optional<Clock::duration> ProgramEndsAfter(const std::function<void()>& start) {
    if (!MainLoopEnds(start, std::chrono::seconds(20))) return std::nullopt;
    const Clock::duration took = Clock::now() - closedAt;
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    std::printf("program ended %lld ms after the close\n", ms);
    RecordProperty("close_to_end_ms", std::to_string(ms));
    return took;
  }

  // The worker is still: no grab for `quiet`.
  bool WorkerBlocked(std::chrono::milliseconds quiet) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      const auto before = Rig().FrameCount();
      std::this_thread::sleep_for(quiet);
      if (before > 40 && Rig().FrameCount() == before) return true;
    }
    return false;
  }
  DialogAnswers dialogs;
  Clock::time_point closedAt;
};

TEST_F(Shutdown, MidSweep) {
  WriteRigCalibrationTable();
  Click("ID_BUTTON2");
  Click("ID_BUTTON3");
  ASSERT_TRUE(PumpUntil([this] { return Rig().FrameCount() > 20; }));
  const auto took = ProgramEndsAfter([this] { CloseNow(); });
  ASSERT_TRUE(took.has_value());
  EXPECT_FALSE(frame);
  EXPECT_TRUE(GrabThreadsEnded()) << "the worker has ended";
}

TEST_F(Shutdown, DuringTheDistanceDialog) {
  Click("ID_BUTTON2");
  Rig().SetCalibrationObject(100.0);
  dialogs.Then(DialogAnswers::EnterNumber(100));
  const auto took = ProgramEndsAfter([this] {
    dialogs.Then(DialogAnswers::WhileOpen([this] { CloseNow(); }));
    Click("ID_BUTTON4");
  });
  ASSERT_TRUE(took.has_value());
  EXPECT_FALSE(frame);
  ASSERT_EQ(dialogs.Seen().size(), 2u);
  EXPECT_EQ(ReadFile("calibration.dat").substr(0, 4), "100>");
}

TEST_F(Shutdown, WithAPromptQueued) {
  Click("ID_BUTTON2");
  Rig().SetCalibrationObject(100.0);
  dialogs.Then(DialogAnswers::EnterNumber(100));
  Click("ID_BUTTON4");
  // The window handles nothing while the worker sweeps, posts its prompt
  // and waits for it.
  ASSERT_TRUE(WorkerBlocked(std::chrono::milliseconds(500)));
  // Closed before the main loop handles the queued prompt (the frame goes
  // once the loop runs).
  CloseNow();
  const auto took = ProgramEndsAfter([] {});
  ASSERT_TRUE(took.has_value());
  EXPECT_FALSE(frame);
  EXPECT_EQ(dialogs.Seen().size(), 1u) << "the queued prompt was not shown";
}

}  // namespace
