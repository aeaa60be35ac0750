// File > Save Scan on the virtual rig, through the real worker, menu and
// keyboard: disabled until a scan sweep has completed, saving the last
// complete sweep while the next one runs, and a failed save shown to the
// user.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include <opencv2/core.hpp>
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/uiaction.h>

#include "DialogAnswers.h"
#include "RanveltSimFixture.h"
#include "FileSet.h"
#include "ScanWriter.h"

namespace {

// Frames per scan sweep: five thrown away and the reference, then two per
// step.
constexpr std::uint64_t kFramesPerSweep = 6 + 2 * 40;

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

class SaveScanTest : public RanveltSimTest {
 protected:
  void SetUp() override {
    RanveltSimTest::SetUp();
    WriteRigCalibrationTable();
  }
  void TearDown() override {
    Release();
    Rig().SetFrameHook(nullptr);
    RanveltSimTest::TearDown();
  }

  wxMenuItem* SaveItem() { return frame->GetMenuBar()->GetMenu(0)->FindItemByPosition(0); }
  // Ctrl+S on the keyboard, with the main window active.
  void PressCtrlS() {
    frame->Raise();
    frame->SetFocus();
    PumpEvents();
    wxUIActionSimulator keyboard;
    keyboard.Char('S', wxMOD_CONTROL);
    PumpEvents();
  }
  // Holds the worker's camera at the grab of frame `index` until Release().
  void HoldAtFrame(std::uint64_t index) {
    Rig().SetFrameHook([this, index](const FrameInfo& info) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (info.index == index) {
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
      }
      return true;
    });
  }
  bool Held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  DialogAnswers dialogs;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

TEST_F(SaveScanTest, SavesTheLastCompleteSweepWhileTheNextRuns) {
  Click("ID_BUTTON2");
  Rig().SetScene(BoxOnWallScene());
  ASSERT_FALSE(SaveItem()->IsEnabled());
  PressCtrlS();
  EXPECT_TRUE(dialogs.Seen().empty()) << "a disabled Save Scan opens nothing";

  // Hold the camera halfway through the second sweep.
  HoldAtFrame(kFramesPerSweep + kFramesPerSweep / 2);
  Click("ID_BUTTON3");
  ASSERT_TRUE(PumpUntil([this] { return Held() && SaveItem()->IsEnabled(); },
                        std::chrono::seconds(60)));
  PumpEvents();
  EXPECT_TRUE(LogText().Contains(
      wxT("\nCamera intrinsics from the virtual rig camera (exact): fx 600, fy 600, cx 320, cy 240.")))
      << LogText();

  const std::string base = workDir->Path() + "/box";
  dialogs.Then(DialogAnswers::ChooseFile(wxString::FromUTF8(base + ".ply")));
  PressCtrlS();
  ASSERT_TRUE(PumpUntil([this] { return LogText().Contains(wxT("\nScan saved to")); },
                        std::chrono::seconds(5))) << LogText();
  ASSERT_EQ(dialogs.Seen().size(), 1u);
  EXPECT_EQ(dialogs.Seen()[0].title, wxT("Save Scan"));
  Release();

  cv::FileStorage description(base + ".yml", cv::FileStorage::READ);
  ASSERT_TRUE(description.isOpened()) << LogText();
  EXPECT_EQ(static_cast<int>(description["sweep_number"]), 1) << "the sweep that had completed";
  const int points = description["point_count"];
  EXPECT_GT(points, 40 * 400);
  const std::string ply = ReadFile((base + ".ply").c_str());
  EXPECT_NE(ply.find("element vertex " + std::to_string(points) + "\n"), std::string::npos);
  EXPECT_EQ(ply.size(), ply.find("end_header\n") + 11 + 15u * static_cast<size_t>(points));
  for (const char* suffix : {"-depth.png", ".png", "-mesh.ply"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(base + suffix)) << suffix;
  }
  EXPECT_TRUE(LogText().Contains(wxString::Format(wxT("\nScan saved to %s.ply (%d points), "),
                                                  wxString::FromUTF8(base), points)))
      << LogText();
}

TEST_F(SaveScanTest, AFailedReplaceKeepsTheEarlierScanAndShowsWhy) {
  Click("ID_BUTTON2");
  Click("ID_BUTTON3");
  ASSERT_TRUE(PumpUntil([this] { return SaveItem()->IsEnabled(); }, std::chrono::seconds(60)));
  // A path long enough to be wrapped in the box.
  const std::string dir = workDir->Path() + "/" + std::string(60, 'd');
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  const std::string base = dir + "/X";
  const std::vector<std::string> names = ScanFileNames(base);
  dialogs.Then(DialogAnswers::ChooseFile(wxString::FromUTF8(base + ".ply")));
  PressCtrlS();
  ASSERT_TRUE(PumpUntil([this] { return LogText().Contains(wxT("\nScan saved to")); },
                        std::chrono::seconds(5))) << LogText();
  std::vector<std::string> earlier;
  for (const std::string& name : names) earlier.push_back(ReadFile(name.c_str()));

  // The depth image's name is taken by a directory: that file cannot be
  // written, so none of the four is, and the earlier ones stay.
  std::filesystem::remove(names[1]);
  ASSERT_TRUE(std::filesystem::create_directory(names[1]));
  const auto before = Entries(dir);
  dialogs.Then(DialogAnswers::ChooseFile(wxString::FromUTF8(base + ".ply")));
  dialogs.ThenReturn(wxID_YES);  // replace them
  dialogs.ThenReturn(wxID_OK);
  PressCtrlS();
  ASSERT_TRUE(PumpUntil([this] { return dialogs.Seen().size() >= 4; }, std::chrono::seconds(10)));
  const SeenDialog& box = dialogs.Seen()[3];
  EXPECT_TRUE(box.isMessageBox);
  EXPECT_EQ(box.title, wxT("Save Scan"));
  const wxString reason =
      wxT("Could not write ") + wxString::FromUTF8(names[1]) + wxT(": it is a directory, not a file.");
  EXPECT_TRUE(LogText().Contains(wxT("\nThe scan was not saved. ") + reason)) << LogText();
  // In the box the path wraps: no line is wider than a box's.
  EXPECT_TRUE(box.message.StartsWith(wxT("The scan was not saved.\n\n"))) << box.message;
  wxString joined = box.message.Mid(25);
  joined.Replace(wxT("\n"), wxT(""));
  EXPECT_EQ(joined, reason);
  for (const wxString& line : wxSplit(box.message, '\n')) EXPECT_LE(line.length(), 61u) << line;
  EXPECT_TRUE(box.style & wxICON_ERROR);
  EXPECT_EQ(Entries(dir), before);
  for (size_t i : {0, 2, 3}) EXPECT_EQ(ReadFile(names[i].c_str()), earlier[i]) << names[i];
}

// One question before any of the four files is replaced, naming those that
// are there; Cancel keeps them as they were.
TEST_F(SaveScanTest, AsksOnceBeforeReplacingNamingTheFilesThere) {
  Click("ID_BUTTON2");
  Click("ID_BUTTON3");
  ASSERT_TRUE(PumpUntil([this] { return SaveItem()->IsEnabled(); }, std::chrono::seconds(60)));
  const std::string base = workDir->Path() + "/scan";
  const std::vector<std::string> names = ScanFileNames(base);
  dialogs.Then(DialogAnswers::ChooseFile(wxString::FromUTF8(base + ".ply")));
  PressCtrlS();
  ASSERT_TRUE(PumpUntil([this] { return LogText().Contains(wxT("\nScan saved to")); },
                        std::chrono::seconds(5))) << LogText();
  ASSERT_EQ(dialogs.Seen().size(), 1u) << "nothing to replace, no question";
  std::filesystem::remove(names[2]);
  const std::string ply = ReadFile(names[0].c_str());
  const auto before = Entries(workDir->Path());

  for (const int answer : {wxID_NO, wxID_YES}) {
    const size_t seen = dialogs.Seen().size();
    dialogs.Then(DialogAnswers::ChooseFile(wxString::FromUTF8(base + ".ply")));
    dialogs.ThenReturn(answer);
    PressCtrlS();
    ASSERT_TRUE(PumpUntil([&] { return dialogs.Seen().size() >= seen + 2; },
                          std::chrono::seconds(10)));
    PumpEvents();
    ASSERT_EQ(dialogs.Seen().size(), seen + 2) << "one question, no second one";
    const SeenDialog& question = dialogs.Seen()[seen + 1];
    EXPECT_EQ(question.title, wxT("Save Scan"));
    EXPECT_EQ(question.message,
              wxT("These files of the scan are there already:\n\nscan.ply\nscan-depth.png\n"
                  "scan.yml\nscan-mesh.ply\n\nReplace them?"));
    EXPECT_TRUE(question.style & wxYES_NO);
    if (answer == wxID_NO) {
      EXPECT_EQ(Entries(workDir->Path()), before);
      EXPECT_EQ(ReadFile(names[0].c_str()), ply);
    }
  }
  ASSERT_TRUE(PumpUntil([this] { return std::filesystem::exists(workDir->Path() + "/scan.png"); },
                        std::chrono::seconds(5))) << LogText();
  for (const std::string& name : names) EXPECT_TRUE(std::filesystem::is_regular_file(name)) << name;
}

// Closing the window while the save dialog is open ends the program's
// window without saving.
TEST_F(SaveScanTest, ClosingWithTheSaveDialogOpenSavesNothing) {
  Click("ID_BUTTON2");
  Click("ID_BUTTON3");
  ASSERT_TRUE(PumpUntil([this] { return SaveItem()->IsEnabled(); }, std::chrono::seconds(60)));
  const auto before = Entries(workDir->Path());
  dialogs.Then(DialogAnswers::WhileOpen([this] { frame->Close(); }));
  PressCtrlS();
  ASSERT_TRUE(PumpUntil([this] { return !frame; }, std::chrono::seconds(10)));
  EXPECT_EQ(dialogs.Seen().size(), 1u);
  EXPECT_EQ(Entries(workDir->Path()), before);
}

}  // namespace

namespace {

// A save cut short (as by a kill, once its journal is in place) in the
// directory of the last save: the program's start completes it and says so.
TEST_F(SaveScanTest, TheStartCompletesASaveThatWasCutShortInTheLastSaveDirectory) {
  const std::string dir = workDir->Path() + "/scans";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  ASSERT_TRUE(RememberSaveDirectory(dir));
  const std::vector<std::string> names = ScanFileNames(dir + "/x");
  const std::vector<std::string> earlier = {"old ply", "old depth", "old png", "old yml", "old mesh"};
  const std::vector<std::string> later = {"new ply", "new depth", "new png", "new yml", "new mesh"};
  std::string error;
  ASSERT_TRUE(ReplaceFiles(names, earlier, error)) << error;
  struct Cut {};
  bool journalled = false;
  try {
    ReplaceFiles(names, later, error, [&](int, const std::string& what) {
      if (journalled) throw Cut{};  // the process gone, its journal in place
      journalled = what.find(".journal") != std::string::npos;
      return true;
    });
  } catch (const Cut&) {
  }
  ASSERT_TRUE(journalled);
  ASSERT_EQ(ReadFile(names[0].c_str()), "old ply") << "cut before any name changed";

  frame->RecoverEarlierSaves();
  EXPECT_TRUE(LogText().Contains(wxT("\nAn earlier save of x.ply and 4 more files in ") +
                                 wxString::FromUTF8(dir) + wxT(" was cut short: it was completed.")))
      << LogText();
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(ReadFile(names[i].c_str()), later[i]);
  EXPECT_EQ(Entries(dir).size(), names.size());
}

}  // namespace
