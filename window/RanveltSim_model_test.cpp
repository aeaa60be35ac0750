// The Model menu and File > Export Mesh on the virtual rig, through the
// keyboard and the real worker: the turntable's box scanned, turned and
// scanned again, each sweep added to the model, the model exported and
// cleared; and the box turned in the rig window's own controls to four
// sides, merged, seen in the 3D View and exported as a closed surface.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <wx/checkbox.h>
#include <wx/menu.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>

#include <open3d/geometry/BoundingVolume.h>
#include <open3d/geometry/TriangleMesh.h>
#include <open3d/io/TriangleMeshIO.h>

#include "DialogAnswers.h"
#include "RanveltSimFixture.h"
#include "RigWindow.h"
#include "ScanModel.h"
#include "ScanWriter.h"
#include "View3DWindow.h"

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
  // Model > Export Model... by its shortcut, the dialog answered with
  // `base`.ply; true once the log says how it ended.
  bool ExportThroughTheDialog(const std::string& base) {
    dialogs.Then(DialogAnswers::ChooseFile(wxString::FromUTF8(base + ".ply")));
    Press('E', wxMOD_CONTROL);
    return PumpUntil([this] { return LogText().Contains(wxT("\nModel exported to")) ||
                                     LogText().Contains(wxT("not exported")); },
                     std::chrono::seconds(60));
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
  ASSERT_TRUE(ExportThroughTheDialog(base)) << LogText();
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

// A window's text shown anywhere inside it that begins with `start`.
wxString ShownText(wxWindow* window, const wxString& start) {
  for (wxWindow* child : window->GetChildren()) {
    if (auto* text = dynamic_cast<wxStaticText*>(child)) {
      if (text->GetLabel().StartsWith(start)) return text->GetLabel();
    }
    const wxString inner = ShownText(child, start);
    if (!inner.empty()) return inner;
  }
  return wxString();
}

// As a person does it: the box stood on the turntable and turned to each
// side in the rig window, each sweep added with Model > Add Scan, the
// merged model in the 3D View, exported as a closed surface that Open3D
// reads.
TEST_F(ModelMenuTest, TheBoxTurnedToFourSidesInTheRigWindowIsExportedClosed) {
  wxWeakRef<RigWindow> rigWindow = new RigWindow(Rig(), wxPoint(700, 0));
  rigWindow->Show();
  PumpEvents();
  wxUIActionSimulator input;
  const auto typeInto = [&](wxWindow* field, const std::string& keys) {
    rigWindow->Raise();
    field->SetFocus();
    PumpEvents();
    input.Char('a', wxMOD_CONTROL);
    input.Text(keys.c_str());
    input.Char(WXK_RETURN);
    PumpEvents();
  };
  auto* onTable = dynamic_cast<wxCheckBox*>(wxWindow::FindWindowByName(wxT("turntable"), rigWindow));
  auto* angle = dynamic_cast<wxSpinCtrlDouble*>(wxWindow::FindWindowByName(wxT("turntableAngle"), rigWindow));
  ASSERT_TRUE(onTable && angle);
  rigWindow->Raise();
  onTable->SetFocus();
  PumpEvents();
  input.Char(' ');
  ASSERT_TRUE(PumpUntil([this] { return Rig().GetScene().turntable.has_value(); }, std::chrono::seconds(10)));
  EXPECT_EQ(Rig().GetScene().turntable->object, TurntableObject::Box);

  Click("ID_BUTTON2");
  Click("ID_BUTTON3");
  for (const int deg : {0, 90, 180, 270}) {
    if (deg != 0) {
      typeInto(angle, std::to_string(deg));
      ASSERT_TRUE(PumpUntil([&] { return Rig().GetScene().turntable->angleDeg == deg; }, std::chrono::seconds(10)))
          << deg;
    }
    AwaitFreshSweep();
    Press('M', wxMOD_CONTROL);
    const wxString done = deg == 0 ? wxString(wxT("is its first (")) : wxString::Format(wxT("(%d scans, "), deg / 90 + 1);
    ASSERT_TRUE(PumpUntil([&] { return LogText().Contains(done) || LogText().Contains(wxT("was not added")); },
                          std::chrono::seconds(60))) << LogText();
    ASSERT_FALSE(LogText().Contains(wxT("was not added"))) << LogText();
  }
  Choose(wxT("Scan"), wxT("Stop"));
  // The last two turned about the axis the second one showed.
  const wxString log = LogText();
  EXPECT_NE(log.Find(wxT("about the turntable's axis")), wxNOT_FOUND) << log;

  View3DWindow* view = nullptr;
  for (wxWindow* w : frame->GetChildren()) {
    if (auto* v = dynamic_cast<View3DWindow*>(w)) view = v;
  }
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(ShownText(view, wxT("Model: 4 scans, ")).Contains(wxT("each scan in its own colour")))
      << ShownText(view, wxT("Model"));

  const std::string base = workDir->Path() + "/box";
  ASSERT_TRUE(ExportThroughTheDialog(base)) << LogText();
  EXPECT_TRUE(LogText().Contains(wxT("(a closed surface of "))) << LogText();
  const std::vector<std::string> names = ModelFileNames(base);
  for (size_t i = 1; i < names.size(); ++i) {
    open3d::geometry::TriangleMesh mesh;
    ASSERT_TRUE(open3d::io::ReadTriangleMesh(names[i], mesh)) << names[i];
    // Closed: every edge has two triangles (STL repeats each triangle's
    // corners; the PLY and the OBJ share them).
    if (names[i].substr(names[i].size() - 4) != ".stl") {
      EXPECT_TRUE(mesh.IsEdgeManifold(false)) << names[i];
    }
    // The box's 24 x 16 cm turned by 45 degrees on the table.
    const Eigen::Vector3d size = mesh.GetAxisAlignedBoundingBox().GetExtent();
    EXPECT_NEAR(size.x(), (0.24 + 0.16) / std::sqrt(2.0), 0.01) << names[i];
  }
  if (rigWindow) rigWindow->Destroy();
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
