// SIGTERM, SIGINT and SIGHUP close the program as its window's close does:
// during a scan (the worker ends), during Save Scan (the files are written
// whole, or none of them) and while the distance dialog is open (nothing of
// the calibration written); the program then exits with status 0.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <wx/app.h>
#include <wx/filedlg.h>

#include "DialogAnswers.h"
#include "RanveltSimFixture.h"

extern char** environ;

namespace {

class Signals : public RanveltSimTest {
 protected:
  // Runs the program's main loop, doing `start` in it; true when the
  // program ended.
  bool EndsOn(const std::function<void()>& start) { return MainLoopEnds(start, std::chrono::seconds(30)); }
  DialogAnswers dialogs;
};

TEST_F(Signals, EachClosesTheProgramDuringAScan) {
  WriteRigCalibrationTable();
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    if (!frame) OpenFrame();
    Click("ID_BUTTON2");
    Click("ID_BUTTON3");
    ASSERT_TRUE(PumpUntil([this] { return Summaries() >= 1; }, std::chrono::seconds(60)));
    ASSERT_TRUE(EndsOn([signal] { kill(getpid(), signal); }));
    EXPECT_FALSE(frame);
    EXPECT_TRUE(GrabThreadsEnded()) << "the worker has ended";
  }
}

TEST_F(Signals, DuringSaveScanTheFilesAreWrittenWhole) {
  WriteRigCalibrationTable();
  Click("ID_BUTTON2");
  Click("ID_BUTTON3");
  wxMenuItem* save = frame->GetMenuBar()->GetMenu(0)->FindItemByPosition(0);
  ASSERT_TRUE(PumpUntil([save] { return save->IsEnabled(); }, std::chrono::seconds(60)));
  const std::string base = (std::filesystem::current_path() / "wall").string();
  // The signal comes as Save is pressed in the file dialog.
  dialogs.Then([base](wxDialog* dialog) {
    wxWeakRef<wxDialog> open(dialog);
    wxTheApp->CallAfter([open, base] {
      auto* files = dynamic_cast<wxFileDialog*>(open.get());
      if (files == nullptr || !files->IsModal()) return;
      files->SetPath(wxString::FromUTF8(base + ".ply"));
      kill(getpid(), SIGTERM);
      gtk_dialog_response(GTK_DIALOG(files->GetHandle()), GTK_RESPONSE_ACCEPT);
    });
    return static_cast<int>(wxID_NONE);
  });
  ASSERT_TRUE(EndsOn([this, id = save->GetId()] {
    wxCommandEvent choose(wxEVT_MENU, id);
    frame->GetEventHandler()->ProcessEvent(choose);
  }));
  EXPECT_FALSE(frame);
  ASSERT_EQ(dialogs.Seen().size(), 1u);
  // All four files, or none.
  int present = 0;
  for (const char* suffix : {".ply", "-depth.png", ".png", ".yml"}) {
    present += std::filesystem::exists(base + suffix) ? 1 : 0;
  }
  EXPECT_TRUE(present == 0 || present == 4) << present;
  if (present == 4) {
    EXPECT_GT(std::filesystem::file_size(base + ".ply"), 1000u);
  }
}

TEST_F(Signals, DuringTheDistanceDialogNothingIsWritten) {
  Click("ID_BUTTON2");
  dialogs.Then(DialogAnswers::WhileOpen([] { kill(getpid(), SIGTERM); }));
  ASSERT_TRUE(EndsOn([this] { Click("ID_BUTTON4"); }));
  EXPECT_FALSE(frame);
  EXPECT_EQ(dialogs.Seen().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists("calibration.dat"));
}

// The program itself: SIGTERM once its window shows, exit status 0.
TEST(SignalsEndTheProgram, WithExitStatusZero) {
  WorkDir dir("ranvelt-signal");
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    std::string program = RANVELT_SIM_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    // Its window on the display, as xdotool finds it.
    std::string search = "xdotool search --sync --onlyvisible --pid " + std::to_string(pid) +
                         " --name '^Ranvelt$' >/dev/null";
    const std::string wait = "timeout 30 " + search;
    EXPECT_EQ(std::system(wait.c_str()), 0);
    kill(pid, signal);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // only ends a hang
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the program did not end";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
