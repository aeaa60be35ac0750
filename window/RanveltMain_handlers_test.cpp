// The main window's handlers of worker events, and calibration capture, fed
// with events posted by the test as a worker would post them. No camera:
// "Calibrate" starts no worker here.

#include "RanveltMain.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <fstream>
#include <sstream>

#include <wx/msgdlg.h>
#include <wx/weakref.h>

#include "BoardHint.h"
#include "DialogAnswers.h"
#include "FrameTest.h"
#include "GuiTest.h"
#include "ImageWindow.h"
#include "OpenCamera.h"
#include "CalibrationTable.h"
#include "ScanThread.h"
#include "VirtualRig.h"
#include "WorkDir.h"

std::unique_ptr<FrameSource> OpenCamera() { return nullptr; }
std::string CameraOpenHint() { return {}; }

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const char* name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class HandlersTest : public FrameTest {
 protected:
  void SetUp() override {
    cv::setNumThreads(0);  // OpenCV's thread pool is not instrumented for the race checks
    VirtualRig::Instance().Reset();
    workDir.emplace("ranvelt-window");
    FrameTest::SetUp();
  }
  void TearDown() override {
    FrameTest::TearDown();
    workDir.reset();
  }

  // As the worker posts them.
  void Sample(int column, int laserPos) {
    auto* event = new WorkerEvent(CALIBRATE_EVENT, 1);
    event->SetInt(column);
    event->SetExtraLong(laserPos);
    wxQueueEvent(frame, event);
  }
  std::shared_ptr<PromptAck> MoveObjectPrompt() {
    auto ack = std::make_shared<PromptAck>();
    PostPrompt(frame, 1, CALIBRATE_MOVE_OBJECT_EVENT,
               wxT("\nWaiting for user to move calibration object..."), ack);
    return ack;
  }
  void Number(double number) { PostText(frame, 1, wxT(""), number); }

  // Runs `script` on a thread of its own, as a worker posting to the frame
  // (a prompt waits for its acknowledgement), while this thread handles
  // the events; true when the script ended within 10 s.
  bool RunAsWorker(const std::function<void()>& script) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      script();
      done = true;
    });
    const bool ended = PumpUntil([&] { return done.load(); });
    if (!ended) {
      for (auto& ack : prompts) ack->Abandon();
    }
    worker.join();
    PumpEvents();
    return ended;
  }
  // Posts the move-object prompt and waits as the worker does.
  void PromptAndWait() {
    auto ack = MoveObjectPrompt();
    {
      std::lock_guard<std::mutex> lock(promptsMutex);
      prompts.push_back(ack);
    }
    ack->WaitUntilAcknowledged();
  }
  std::mutex promptsMutex;
  std::vector<std::shared_ptr<PromptAck>> prompts;

  // "Calibrate" pressed with `distance` typed in, and a calibration sweep
  // with one sample (`column` at position 219) whose prompt is answered
  // with `next`; true when the sweep ended.
  bool CalibrateOnce(DialogAnswers& dialogs, long distance, int column, long next) {
    dialogs.Then(DialogAnswers::EnterNumber(distance));
    Click("ID_BUTTON4");
    dialogs.Then(DialogAnswers::EnterNumber(next));
    return RunAsWorker([this, column] {
      Sample(column, 219);
      PromptAndWait();
    });
  }

  std::optional<WorkDir> workDir;
};

// ---- Statistics -------------------------------------------------------------

struct StatsCase {
  const char* name;
  std::vector<double> numbers;  // posted in order; -2 ends a sweep
  const char* summaryTail;      // the log's end after the last summary
};

class StatisticsTest : public HandlersTest, public testing::WithParamInterface<StatsCase> {};

TEST_P(StatisticsTest, SummaryAtTheEndOfEachSweep) {
  for (double number : GetParam().numbers) Number(number);
  PumpEvents();
  // The not-a-number text may carry a sign.
  wxString log = LogText();
  log.Replace(wxT("-nan"), wxT("nan"));
  wxString tail = wxString::FromUTF8(GetParam().summaryTail);
  tail.Replace(wxT("-nan"), wxT("nan"));
  EXPECT_TRUE(log.EndsWith(tail)) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Sweeps, StatisticsTest,
    testing::Values(
        StatsCase{"SamplesAndAFailure", {50, -1, 70, 60, -2},
                  "\n-----------\nSummary --\nMax: 70\nMin: 50\nAverage: 60"},
        // A sweep without a distance says so (no "Average: -nan").
        StatsCase{"SecondEndOfSweepInARow", {50, -2, -2},
                  "\n-----------\nSummary --\nNo step of this sweep gave a distance."},
        StatsCase{"ZeroAndNearlyMinusTwoAreNotSamples", {0, -2.0000001, 30, -2},
                  "\nMax: 30\nMin: 30\nAverage: 30"},
        StatsCase{"TinyPositiveIsASample", {1e-9, -2}, "\nMax: 1e-09\nMin: 1e-09\nAverage: 1e-09"},
        StatsCase{"EqualSamples", {80, 80, 40, 40, -2}, "\nMax: 80\nMin: 40\nAverage: 60"}),
    [](const testing::TestParamInfo<StatsCase>& param) { return std::string(param.param.name); });

TEST_F(HandlersTest, WorkerLinesAreLoggedAndLinesWithoutNumberLeaveTheStatistics) {
  PostText(frame, 1, wxT("\nCenter: (320, 240) Laser: 219 -- Distance = 88cm"), 88);
  PostText(frame, 1, wxT(" done."));
  PostText(frame, 1, wxT("\nLaser is on."));
  PostText(frame, 1, wxT("\nFailed to read calibration data."), -1);
  Number(-2);
  PumpEvents();
  EXPECT_EQ(LogText(), wxT("\nCenter: (320, 240) Laser: 219 -- Distance = 88cm done.\nLaser is on."
                           "\nFailed to read calibration data."
                           "\n-----------\nSummary --\nMax: 88\nMin: 88\nAverage: 88"));
}

TEST_F(HandlersTest, LogStaysBoundedAndKeepsTheLatestLines) {
  for (int i = 0; i < 3000; ++i) {
    PostText(frame, 1, wxString::Format(wxT("\nCenter: (%d, 240) Laser: 219 -- Distance = 90cm"), i),
             90);
  }
  PumpEvents();
  const wxString log = LogText();
  EXPECT_LE(static_cast<long>(log.length()), RanveltFrame::kLogLimit);
  EXPECT_GE(static_cast<long>(log.length()), RanveltFrame::kLogKeep / 2);
  EXPECT_TRUE(log.EndsWith(wxT("\nCenter: (2999, 240) Laser: 219 -- Distance = 90cm")));
  EXPECT_TRUE(log.StartsWith(wxT("\nCenter: ("))) << "whole lines are dropped";
}

// ---- Images and the laser prompt -------------------------------------------

TEST_F(HandlersTest, ImageIsShownAsItWasPosted) {
  cv::Mat depth(480, 640, CV_8UC1, cv::Scalar(0));
  depth(cv::Rect(100, 0, 5, 480)).setTo(cv::Scalar(200));
  PostImage(frame, 1, depth, wxT("Output2"));
  depth.setTo(cv::Scalar(7));  // the worker paints on
  PumpEvents();
  cv::Mat shown = ShownImage("Output2");
  ASSERT_EQ(shown.size(), cv::Size(640, 480));
  EXPECT_EQ(shown.at<uchar>(10, 102), 200);
  EXPECT_EQ(shown.at<uchar>(10, 50), 0);
}

TEST_F(HandlersTest, LaserPromptIsAcknowledgedOnceTheBoxCloses) {
  DialogAnswers dialogs;
  auto ack = std::make_shared<PromptAck>();
  PostPrompt(frame, 1, WAIT_FOR_LASER_EVENT, wxT("\nPlease turn the laser on."), ack);
  PumpEvents();
  ASSERT_EQ(dialogs.Seen().size(), 1u);
  EXPECT_EQ(dialogs.Seen()[0].message, wxT("\nPlease turn the laser on."));
  EXPECT_EQ(dialogs.Seen()[0].title, wxString(wxMessageBoxCaptionStr));
  // What wxMessageBox(text, wxMessageBoxCaptionStr, wxOK | wxCENTRE) shows.
  EXPECT_EQ(dialogs.Seen()[0].style, wxOK | wxCENTRE | wxICON_INFORMATION);
  EXPECT_TRUE(ack->WaitUntilAcknowledged());
  EXPECT_FALSE(LogText().Contains(wxT("Don't own mutex.")));

  // The same prompt again: already acknowledged.
  PostPrompt(frame, 1, WAIT_FOR_LASER_EVENT, wxT("\nPlease turn the laser off."), ack);
  PumpEvents();
  EXPECT_EQ(LogText(), wxT("\nDon't own mutex."));
}

// ---- Commands ------------------------------------------------------------------

TEST_F(HandlersTest, ConfigureLaserResults) {
  struct Case {
    const char* name;
    bool attached;
    bool openFails;
    BoardResponse response;
    const wxChar* line;
    bool enabled;
  };
  constexpr BoardResponse kAccept = BoardResponse::Accept;
  const Case cases[] = {
      {"NoBoard", false, false, kAccept, wxT("\nConfiguring...  no matching device found."), false},
      {"NotOpened", true, true, kAccept, wxT("\nConfiguring...  unable to open device."), false},
      {"Stall", true, false, BoardResponse::Stall,
       wxT("\nConfiguring...  unable to send SET_CONFIGURATION standard request."), false},
      {"Board", true, false, kAccept, wxT("\nConfiguring...  success."), true},
      {"UnpluggedLater", false, false, kAccept, wxT("\nConfiguring...  no matching device found."),
       true},
  };
  wxString expected;
  for (const Case& c : cases) {
    VirtualRig::Instance().Board().SetAttached(c.attached);
    VirtualRig::Instance().Board().SetOpenFails(c.openFails);
    VirtualRig::Instance().Board().SetResponse(c.response);
    Click("ID_BUTTON2");
    expected += c.line;
    // A board not found: one more line saying what to check.
    if (!c.attached) expected += wxString::FromUTF8(MissingBoardHint());
    EXPECT_EQ(LogText(), expected) << c.name;
    for (const char* name : {"ID_SPINCTRL1", "ID_BUTTON1", "ID_BUTTON4", "ID_BUTTON3"}) {
      EXPECT_EQ(wxWindow::FindWindowByName(name, frame)->IsEnabled(), c.enabled)
          << c.name << " " << name;
    }
  }
}

TEST_F(HandlersTest, MoveLaserBeforeTheSpinControlIsTouchedSends50) {
  Click("ID_BUTTON2");
  Click("ID_BUTTON1");
  EXPECT_TRUE(LogText().EndsWith(wxT("\nMoving laser... success."))) << LogText();
  EXPECT_EQ(VirtualRig::Instance().Board().Position(), 50);
  VirtualRig::Instance().Board().SetAttached(false);
  Click("ID_BUTTON1");
  EXPECT_TRUE(LogText().EndsWith(wxT("\nMoving laser... no matching device found.")));
  EXPECT_TRUE(wxWindow::FindWindowByName("ID_BUTTON1", frame)->IsEnabled());

  // The board's other answers.
  VirtualRig::Instance().Board().SetAttached(true);
  VirtualRig::Instance().Board().SetResponse(BoardResponse::Stall);
  Click("ID_BUTTON1");
  EXPECT_TRUE(LogText().EndsWith(wxT("\nMoving laser... unable to send request."))) << LogText();
  VirtualRig::Instance().Board().SetResponse(BoardResponse::Accept);
  VirtualRig::Instance().Board().SetOpenFails(true);
  Click("ID_BUTTON1");
  EXPECT_TRUE(LogText().EndsWith(wxT("\nMoving laser... unable to open device."))) << LogText();
}

// Whichever of "Start Scan" and "Calibrate" comes first creates the camera
// controller (which reports the missing camera once); the others reuse it.
TEST_F(HandlersTest, OneCameraControllerForStartScanAndCalibrate) {
  DialogAnswers dialogs;
  dialogs.Then(DialogAnswers::EnterNumber(100));
  Click("ID_BUTTON3");
  Click("ID_BUTTON3");
  Click("ID_BUTTON4");
  EXPECT_EQ(dialogs.Seen().size(), 1u) << "Calibrate asks for the distance without a camera";
  EXPECT_EQ(LogText(), wxT("\n\nFAILED to get capture from camera!!\nCamera not initialized."
                           "\nCamera not initialized.\nCamera not initialized."));
  EXPECT_FALSE(fs::exists("calibration.dat"));
}

// ---- Calibration capture ---------------------------------------------------------

TEST_F(HandlersTest, CalibrationFilesAfterThreeSweepsTheLastWithoutSamples) {
  DialogAnswers dialogs;
  dialogs.ThenReturn(wxID_CANCEL);  // asked again
  dialogs.Then(DialogAnswers::EnterNumber(100));
  Click("ID_BUTTON4");
  // No camera: the controller says so; the sweeps are posted by hand here.
  dialogs.Then(DialogAnswers::EnterNumber(120));
  dialogs.Then(DialogAnswers::EnterNumber(140));
  dialogs.Then(DialogAnswers::EnterNumber(160));
  ASSERT_TRUE(RunAsWorker([this] {
    Sample(412, 219);
    Sample(400, 214);
    PromptAndWait();
    Sample(300, 219);
    PromptAndWait();
    PromptAndWait();
  }));

  ASSERT_EQ(dialogs.Seen().size(), 5u);
  const long offered[] = {100, 100, 100, 120, 140};
  const std::vector<wxString> texts = {
      wxT("Please enter the distance to the calibration object in centimetres."),
      wxT("Distance to object (cm):")};
  for (size_t i = 0; i < 5; ++i) {
    const SeenDialog& seen = dialogs.Seen()[i];
    EXPECT_TRUE(seen.isNumberEntry);
    EXPECT_EQ(seen.title, wxT("Ranvelt Calibration"));
    EXPECT_EQ(seen.texts, texts) << i;
    EXPECT_EQ(seen.number, offered[i]) << i;
    EXPECT_EQ(seen.min, 1) << i;
    EXPECT_EQ(seen.max, 10000) << i;
    EXPECT_EQ(seen.parent, frame.get()) << i;
  }
  EXPECT_EQ(ReadFile("calibration.dat"), "100>219,412|214,400|\n120>219,300|\n140>");
  const std::string s1 = "\narray(100,219) = 412;\narray(100,214) = 400;";
  const std::string s2 = "\narray(120,219) = 300;";
  EXPECT_EQ(ReadFile("calibrationMat.dat"), s1 + s1 + s2 + s1 + s2);
  ASSERT_EQ(prompts.size(), 3u);
  for (auto& ack : prompts) EXPECT_FALSE(ack->Acknowledge()) << "released by the window";
  EXPECT_FALSE(LogText().Contains(wxT("Failed to write")));
}

struct EarlierFile {
  const char* name;
  const char* before;
  const char* after;
};

void PrintTo(const EarlierFile& file, std::ostream* out) { *out << file.name; }

class CalibrationOnEarlierFile : public HandlersTest,
                                 public testing::WithParamInterface<EarlierFile> {};

// A run, and "Calibrate" pressed again during it, start on a line of their
// own; the earlier text stays as it was.
TEST_P(CalibrationOnEarlierFile, StartsOnALineOfItsOwn) {
  { std::ofstream("calibration.dat", std::ios::binary) << GetParam().before; }
  DialogAnswers dialogs;
  ASSERT_TRUE(CalibrateOnce(dialogs, 100, 410, 110));
  ASSERT_TRUE(CalibrateOnce(dialogs, 70, 500, 80));
  EXPECT_EQ(ReadFile("calibration.dat"), GetParam().after);
  CalMap table;
  EXPECT_TRUE(LoadCalibrationData("calibration.dat", table));
  ASSERT_EQ(table.count(219), 1u);
  EXPECT_EQ(table[219]->back().x, 500);
}

INSTANTIATE_TEST_SUITE_P(
    Files, CalibrationOnEarlierFile,
    testing::Values(EarlierFile{"Absent", "", "100>219,410|\n70>219,500|"},
                    EarlierFile{"EndsWithoutLineBreak", "90>219,450|",
                                "90>219,450|\n100>219,410|\n70>219,500|"},
                    EarlierFile{"EndsWithLineBreak", "90>219,450|\n",
                                "90>219,450|\n100>219,410|\n70>219,500|"},
                    // No text at all once decoded: the run starts the text.
                    EarlierFile{"ByteOrderMarkAlone", "\xEF\xBB\xBF",
                                "\xEF\xBB\xBF" "100>219,410|\n70>219,500|"}),
    [](const testing::TestParamInfo<EarlierFile>& param) { return std::string(param.param.name); });

TEST_F(HandlersTest, FailedWritesAreLoggedAndTheCycleGoesOn) {
  fs::create_directory("calibration.dat");
  fs::create_directory("calibrationMat.dat");
  DialogAnswers dialogs;
  ASSERT_TRUE(CalibrateOnce(dialogs, 100, 410, 110));
  EXPECT_TRUE(LogText().Contains(
      wxT("\nFailed to write calibration.dat.\nFailed to write calibrationMat.dat.")))
      << LogText();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_FALSE(prompts[0]->Acknowledge()) << "the worker was released";
  EXPECT_EQ(dialogs.Seen().back().number, 100);
}

struct CutAppend {
  const char* name;
  const char* file;  // the file whose append is cut short
  size_t allowed;    // bytes of that append that fit under the file size limit
};

void PrintTo(const CutAppend& cut, std::ostream* out) { *out << cut.name; }

class FailedAppend : public HandlersTest, public testing::WithParamInterface<CutAppend> {
 protected:
  // While it lives, no file of the process grows beyond `bytes`; a write
  // past that fails (EFBIG) instead of raising SIGXFSZ.
  class FileSizeLimit {
   public:
    explicit FileSizeLimit(rlim_t bytes) {
      getrlimit(RLIMIT_FSIZE, &previous_);
      previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{bytes, previous_.rlim_max};
      EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit() {
      setrlimit(RLIMIT_FSIZE, &previous_);
      std::signal(SIGXFSZ, previousHandler_);
    }

   private:
    rlimit previous_{};
    void (*previousHandler_)(int) = SIG_DFL;
  };
};

// A full disk as a file size limit: the append writes only its first bytes
// and then fails. The file is cut back to what it held, the failure is
// logged, and the table written before still loads, all of it.
TEST_P(FailedAppend, LeavesTheFileAsItWas) {
  const std::string table = "100>219,412|214,398|\n150>219,380|214,371|";
  std::string listing;
  while (listing.size() < 300) listing += "\narray(100,219) = 412;";
  { std::ofstream("calibration.dat", std::ios::binary) << table; }
  const bool cutsTheListing = std::string(GetParam().file) == "calibrationMat.dat";
  if (cutsTheListing) std::ofstream("calibrationMat.dat", std::ios::binary) << listing;

  DialogAnswers dialogs;
  dialogs.Then(DialogAnswers::EnterNumber(120));
  Click("ID_BUTTON4");
  dialogs.Then(DialogAnswers::EnterNumber(130));
  // The run's first line, "\n120>219,390|214,377|209,360|" (29 bytes), and
  // the sweep's listing (66 bytes).
  const size_t before = cutsTheListing ? listing.size() : table.size();
  {
    FileSizeLimit limit(before + GetParam().allowed);
    ASSERT_TRUE(RunAsWorker([this] {
      Sample(390, 219);
      Sample(377, 214);
      Sample(360, 209);
      PromptAndWait();
    }));
  }

  EXPECT_EQ(ReadFile(GetParam().file), cutsTheListing ? listing : table);
  EXPECT_TRUE(LogText().Contains(wxT("\nFailed to write ") + wxString(GetParam().file) + wxT(".")))
      << LogText();
  CalMap loaded;
  EXPECT_TRUE(LoadCalibrationData("calibration.dat", loaded));
  ASSERT_EQ(loaded.count(214), 1u);
  EXPECT_GE(loaded[214]->size(), 2u);
  EXPECT_EQ((*loaded[214])[1].x, 371);
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_FALSE(prompts[0]->Acknowledge()) << "the cycle went on";
  if (cutsTheListing) {
    EXPECT_EQ(ReadFile("calibration.dat"), table + "\n120>219,390|214,377|209,360|");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, FailedAppend,
    testing::Values(CutAppend{"AfterTheLineBreak", "calibration.dat", 1},
                    CutAppend{"InsideTheDistance", "calibration.dat", 3},
                    CutAppend{"AfterAnAngle", "calibration.dat", 9},
                    CutAppend{"InsideAColumn", "calibration.dat", 11},
                    CutAppend{"BeforeTheLastBar", "calibration.dat", 28},
                    CutAppend{"NothingFits", "calibration.dat", 0},
                    CutAppend{"ListingInsideALine", "calibrationMat.dat", 8},
                    CutAppend{"ListingBeforeItsLastByte", "calibrationMat.dat", 65}),
    [](const testing::TestParamInfo<CutAppend>& param) { return std::string(param.param.name); });

// ---- Closing ---------------------------------------------------------------------

TEST_F(HandlersTest, ClosingDuringTheDistanceDialogEndsItAndClosesTheFrame) {
  DialogAnswers dialogs;
  dialogs.Then(DialogAnswers::EnterNumber(100));
  Click("ID_BUTTON4");
  Sample(410, 219);
  dialogs.Then(DialogAnswers::WhileOpen([this] { frame->Close(); }));
  auto ack = MoveObjectPrompt();
  ASSERT_TRUE(PumpUntil([this] { return !frame; }, std::chrono::seconds(2)));
  EXPECT_EQ(dialogs.Seen().size(), 2u) << "Cancel by closing does not ask again";
  // The finished sweep was kept.
  EXPECT_EQ(ReadFile("calibration.dat"), "100>219,410|");
  EXPECT_EQ(ReadFile("calibrationMat.dat"), "\narray(100,219) = 410;");
}

TEST_F(HandlersTest, ClosingDuringTheLaserPromptEndsItAndClosesTheFrame) {
  DialogAnswers dialogs;
  dialogs.Then(DialogAnswers::WhileOpen([this] { frame->Close(); }));
  // The generic message box opens as a dialog within (the hook sees both).
  dialogs.ThenReturn(wxID_NONE);
  auto ack = std::make_shared<PromptAck>();
  PostPrompt(frame, 1, WAIT_FOR_LASER_EVENT, wxT("\nPlease turn the laser off."), ack);
  ASSERT_TRUE(PumpUntil([this] { return !frame; }, std::chrono::seconds(2)));
  ASSERT_GE(dialogs.Seen().size(), 1u);
  EXPECT_EQ(dialogs.Seen()[0].message, wxT("\nPlease turn the laser off."));
  // Not acknowledged by a closing window (its worker is abandoned instead).
  EXPECT_TRUE(ack->Acknowledge());
}

TEST_F(HandlersTest, ClosingWithAPromptQueuedDropsIt) {
  DialogAnswers dialogs;
  std::weak_ptr<PromptAck> queued = MoveObjectPrompt();
  PostImage(frame, 1, cv::Mat(4, 4, CV_8UC1, cv::Scalar(1)), wxT("Output2"));
  frame->Close();
  ASSERT_TRUE(PumpUntil([this] { return !frame; }, std::chrono::seconds(2)));
  EXPECT_TRUE(dialogs.Seen().empty());
  EXPECT_TRUE(queued.expired());
  EXPECT_FALSE(fs::exists("calibration.dat"));
}

}  // namespace
