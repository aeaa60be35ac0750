// The Model menu and File > Export Mesh on the virtual rig, through the
// keyboard and the real worker: the turntable's box scanned, turned and
// scanned again, each sweep added to the model, the model exported and
// cleared.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <wx/menu.h>
#include <wx/uiaction.h>

#include "DialogAnswers.h"
#include "RanveltSimFixture.h"
#include "ScanModel.h"
#include "ScanWriter.h"

namespace {

class ModelMenuTest : public RanveltSimTest {
 protected:
  void SetUp() override {
    RanveltSimTest::SetUp();
    WriteRigCalibrationTable();
  }
  wxMenuItem* Item(const wxString& menu, const wxString& item) {
    wxMenuBar* bar = frame->GetMenuBar();
    return bar->FindItem(bar->FindMenuItem(menu, item));
  }
  void Press(int key, int modifiers) {
    frame->Raise();
    frame->SetFocus();
    PumpEvents();
    wxUIActionSimulator keyboard;
    keyboard.Char(key, modifiers);
    PumpEvents();
  }
  // Waits until the scan has completed a whole sweep after now (the one
  // under way may have begun before the rig changed).
  void AwaitFreshSweep() {
    const int now = Summaries();
    ASSERT_TRUE(PumpUntil([&] { return Summaries() >= now + 2; }, std::chrono::seconds(60))) << LogText();
  }
  DialogAnswers dialogs;
};

TEST_F(ModelMenuTest, TheTurntablesBoxFromTwoSidesBecomesOneModel) {
  Click("ID_BUTTON2");
  Rig().SetScene(TurntableScene(TurntableObject::Box, 0));
  EXPECT_FALSE(Item(wxT("Model"), wxT("Add Scan"))->IsEnabled());
  EXPECT_FALSE(Item(wxT("Model"), wxT("Export Model..."))->IsEnabled());
  Click("ID_BUTTON3");
  AwaitFreshSweep();
  ASSERT_TRUE(Item(wxT("Model"), wxT("Add Scan"))->IsEnabled());

  Press('M', wxMOD_CONTROL);
  ASSERT_TRUE(PumpUntil([this] { return LogText().Contains(wxT("is its first (")); },
                        std::chrono::seconds(30))) << LogText();
  EXPECT_TRUE(Item(wxT("Model"), wxT("Export Model..."))->IsEnabled());

  // Turned by hand on the rig, scanned again, added without a word of how.
  Rig().SetScene(TurntableScene(TurntableObject::Box, 30));
  AwaitFreshSweep();
  Press('M', wxMOD_CONTROL);
  ASSERT_TRUE(PumpUntil([this] { return LogText().Contains(wxT(" added, turned by ")); },
                        std::chrono::seconds(30))) << LogText();
  const wxString log = LogText();
  const wxString added = log.Mid(log.Find(wxT(" added, turned by ")) + 18);
  double turned = 0;
  ASSERT_TRUE(added.BeforeFirst(' ').ToCDouble(&turned)) << added;
  EXPECT_NEAR(turned, 30, 2) << log;
  EXPECT_TRUE(added.Contains(wxT("fitness "))) << added;
  EXPECT_TRUE(added.Contains(wxT("RMSE "))) << added;
  EXPECT_TRUE(added.Contains(wxT("(2 scans, "))) << added;

  // Exported through the dialog: four files, the surface closed.
  const std::string base = workDir->Path() + "/box";
  dialogs.Then(DialogAnswers::ChooseFile(wxString::FromUTF8(base + ".ply")));
  Press('E', wxMOD_CONTROL);
  ASSERT_TRUE(PumpUntil([this] { return LogText().Contains(wxT("\nModel exported to")) ||
                                        LogText().Contains(wxT("not exported")); },
                        std::chrono::seconds(60))) << LogText();
  EXPECT_EQ(dialogs.Seen().at(0).title, wxT("Export Model"));
  for (const std::string& name : ModelFileNames(base)) {
    EXPECT_TRUE(std::filesystem::is_regular_file(name)) << name << "\n" << LogText();
  }

  // Clear starts over: the next Add Scan is a first scan again.
  Press('M', wxMOD_CONTROL | wxMOD_SHIFT);
  EXPECT_TRUE(LogText().Contains(wxT("\nModel: cleared"))) << LogText();
  EXPECT_FALSE(Item(wxT("Model"), wxT("Export Model..."))->IsEnabled());
  const auto firsts = [this] {
    const wxString text = LogText();
    int n = 0;
    for (size_t at = text.find(wxT("is its first (")); at != wxString::npos; at = text.find(wxT("is its first ("), at + 1)) ++n;
    return n;
  };
  Press('M', wxMOD_CONTROL);
  ASSERT_TRUE(PumpUntil([&] { return firsts() == 2; }, std::chrono::seconds(30))) << LogText();
}

TEST_F(ModelMenuTest, ExportMeshWritesThreeFormats) {
  Click("ID_BUTTON2");
  Rig().SetScene(BoxOnWallScene());
  wxMenuItem* exportMesh = Item(wxT("File"), wxT("Export Mesh..."));
  EXPECT_FALSE(exportMesh->IsEnabled());
  Click("ID_BUTTON3");
  ASSERT_TRUE(PumpUntil([&] { return exportMesh->IsEnabled(); }, std::chrono::seconds(60)));
  const std::string base = workDir->Path() + "/wall";
  dialogs.Then(DialogAnswers::ChooseFile(wxString::FromUTF8(base + ".stl")));
  Press('S', wxMOD_CONTROL | wxMOD_SHIFT);
  ASSERT_TRUE(PumpUntil([this] { return LogText().Contains(wxT("\nMesh of sweep ")); },
                        std::chrono::seconds(10))) << LogText();
  EXPECT_EQ(dialogs.Seen().at(0).title, wxT("Export Mesh"));
  for (const std::string& name : MeshFileNames(base)) {
    EXPECT_GT(std::filesystem::file_size(name), 10000u) << name;
  }
}

}  // namespace
