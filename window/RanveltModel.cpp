// The main window's Model menu: scans of one object from several sides
// merged into one model. Add Scan aligns the last complete sweep to the
// model on a thread of its own (the window stays live; the alignment is
// bounded), the result comes back to the window's thread, and the 3D view
// shows the model; Export Model... writes the merged points and a closed
// surface; Clear starts over.

#include <filesystem>

#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/menu.h>

#include "FileSet.h"
#include "RanveltMain.h"
#include "ScanModel.h"
#include "ScanWriter.h"
#include "SweepResult.h"
#include "View3DWindow.h"

namespace {

// Turns the bytes of a file name into text with wxConvFileName, so names with non-ASCII characters
// read properly in the log.
wxString FromFileName(const std::string& name) { return wxString(name.c_str(), *wxConvFileName); }

}  // namespace

// The bar owns the menu once appended. The three handlers are bound to the frame by item id, which
// menu events reach from the bar.
void RanveltFrame::AppendModelMenu(wxMenuBar* bar) {
  auto* menu = new wxMenu();
  menu->Append(new wxMenuItem(menu, idMenuModelAdd, _("Add Scan\tCtrl+M"),
                              _("Add the last complete scan sweep to the model, aligned to it"),
                              wxITEM_NORMAL));
  menu->Append(new wxMenuItem(menu, idMenuModelExport, _("Export Model...\tCtrl+E"),
                              _("Export the model's merged points and its closed surface"),
                              wxITEM_NORMAL));
  menu->Append(new wxMenuItem(menu, idMenuModelClear, _("Clear\tCtrl+Shift+M"),
                              _("Start a new model"), wxITEM_NORMAL));
  bar->Append(menu, _("Model"));
  // Nothing can be added, exported or cleared yet; EnableModelItems turns the items on as a sweep
  // or a model comes in.
  for (const long id : {idMenuModelAdd, idMenuModelExport, idMenuModelClear}) menu->Enable(id, false);
  Bind(wxEVT_COMMAND_MENU_SELECTED, &RanveltFrame::OnModelAddScan, this, idMenuModelAdd);
  Bind(wxEVT_COMMAND_MENU_SELECTED, &RanveltFrame::OnModelExport, this, idMenuModelExport);
  Bind(wxEVT_COMMAND_MENU_SELECTED, &RanveltFrame::OnModelClear, this, idMenuModelClear);
}

// Sets the items from the present state, so it has to be called after each change of `lastSweep`
// or `model`. After a Clear, for example, Add Scan stays enabled while Export and Clear go grey.
void RanveltFrame::EnableModelItems() {
  wxMenuBar* bar = GetMenuBar();
  if (bar == nullptr) return;
  const bool hasModel = model && !model->scans.empty();
  bar->Enable(idMenuModelAdd, lastSweep != nullptr);
  bar->Enable(idMenuModelExport, hasModel);
  bar->Enable(idMenuModelClear, hasModel);
}

// More than a query: it logs a line while work is running, and drops finished work so that the
// caller can start its own. Add Scan and Export share the one `modelWork`, so they never run side
// by side. Callers test it last, after the reasons to return silently.
bool RanveltFrame::ModelBusy() {
  if (!modelWork) return false;
  if (!modelWork->Done()) {
    Log(wxT("\nModel: still at work on the last command; try again when it has ended."));
    return true;
  }
  modelWork.reset();
  return false;
}

// Lets go of the work whether or not it is done, unlike ModelBusy, which keeps a running one.
void RanveltFrame::EndModelWork() { modelWork.reset(); }

// Takes its own pointers to the sweep and the model, both const, so the thread goes on reading the
// same data when a new sweep or a Clear changes the members.
void RanveltFrame::OnModelAddScan(wxCommandEvent&) {
  const std::shared_ptr<const SweepResult> scan = lastSweep;
  if (!scan || closing || ModelBusy()) return;
  const std::shared_ptr<const Model> before = model;
  // Tells a late result from a current one: started at generation 3, with a Clear meanwhile making
  // it 4, the result no longer matches and is dropped.
  const int generation = modelGeneration;
  Log(wxString::Format(before ? _("\nModel: aligning the scan of sweep %d to the model...")
                              : _("\nModel: starting with the scan of sweep %d..."),
                       scan->sweepNumber));
  // Runs off the window's thread, so it works on the captured values alone and uses the frame just
  // to queue the result with CallAfter.
  modelWork = std::make_unique<BackgroundWork>([this, scan, before, generation] {
    const ModelScan entering = ScanForModel(scan->points, scan->sweepNumber);
    Added added = AddScan(before, entering);
    const size_t points = entering.points.size();
    // From here on the window's thread runs again, where the log, the menus, the view and `model`
    // may be touched.
    CallAfter([this, added = std::move(added), generation, points, sweep = scan->sweepNumber] {
      if (closing) return;
      if (generation != modelGeneration) {
        Log(wxString::Format(_("\nModel: the scan of sweep %d was not added: the model was cleared meanwhile."),
                             sweep));
        return;
      }
      const Alignment& a = added.alignment;
      // No model means the scan was refused: `model` stays as it was, and the log gives the
      // reason. Fitness is a fraction, so 0.87 is shown as 87 %.
      if (!added.model) {
        Log(wxString::Format(
            _("\nModel: the scan of sweep %d was not added: %s (fitness %.0f %%, RMSE %.2f cm, %.1f s)."),
            sweep, wxString::FromUTF8(a.reason), 100 * a.fitness, a.rmseCm, a.seconds));
        return;
      }
      model = added.model;
      // A first scan had nothing to be aligned to, so no turn or fitness is given.
      if (model->scans.size() == 1) {
        Log(wxString::Format(_("\nModel: the scan of sweep %d is its first (%zu points)."), sweep,
                             points));
      } else {
        Log(wxString::Format(_("\nModel: the scan of sweep %d added, turned by %.1f degrees%s: fitness "
                               "%.0f %%, RMSE %.2f cm, in %.1f s (%zu scans, %zu points)."),
                             sweep, a.turnDeg, a.onAxis ? _(" about the turntable's axis") : wxString(),
                             100 * a.fitness, a.rmseCm, a.seconds, model->scans.size(), model->PointCount()));
      }
      EnableModelItems();
      // The view may be missing, as on a display without OpenGL; the model is kept all the same.
      if (View3DWindow* view = The3DView()) view->ShowModel(model);
    });
  });
}

// Holds on to the model as it was when the command was given, through the dialogs and the writing,
// so a later Clear does not change what is exported.
void RanveltFrame::OnModelExport(wxCommandEvent&) {
  const std::shared_ptr<const Model> exported = model;
  if (!exported || exported->scans.empty() || closing || ModelBusy()) return;
  const std::optional<std::string> path =
      AskSavePath(_("Export Model"), wxT("model.ply"), _("PLY point clouds (*.ply)|*.ply"));
  // Empty after a cancel or a close of the window; AskSavePath has already called DestroyIfClosed
  // for the close.
  if (!path) return;
  const std::string base = ScanBaseName(*path);
  const std::vector<std::string> names = ModelFileNames(base);
  // False for a Cancel and for a window closed during the question alike; unlike AskSavePath,
  // MayReplace leaves the DestroyIfClosed call to its caller.
  if (!MayReplace(names, _("Export Model"), _("These files of the model are there already:"))) {
    DestroyIfClosed();
    return;
  }
  // As Save Scan: the next start finds an export that a kill cut short.
  const std::string directory = std::filesystem::path(base).parent_path().string();
  // A base without a directory, such as "model", has an empty parent path, and "." stands for it;
  // "/tmp/model" gives "/tmp".
  RememberSaveDirectory(directory.empty() ? "." : directory);
  Log(_("\nModel: making its surface..."));
  modelWork = std::make_unique<BackgroundWork>([this, exported, base, names] {
    ModelExport written;
    std::string error;
    const bool ok = ExportModel(*exported, base, written, error);
    // The outcome is copied into the queued call, because the thread's locals are gone by the time
    // it runs.
    CallAfter([this, ok, written, error, names] {
      if (closing) return;
      if (!ok) {
        Log(wxT("\nThe model was not exported. ") + FromFileName(error) + wxT("."));
        return;
      }
      // Reads names[0] to names[3], so ModelFileNames has to give at least four, the point cloud
      // first.
      Log(wxString::Format(_("\nModel exported to %s (%zu points), %s, %s and %s (a %s surface of %zu "
                             "triangles)."),
                           FromFileName(names[0]), written.points, FromFileName(names[1]),
                           FromFileName(names[2]), FromFileName(names[3]),
                           written.closed ? _("closed") : _("not closed"), written.triangles));
    });
  });
}

// Does not ask ModelBusy, so it works during an alignment or an export. The new generation makes a
// running Add Scan's result void; a running export finishes with the model it holds.
void RanveltFrame::OnModelClear(wxCommandEvent&) {
  if (closing) return;
  model.reset();
  ++modelGeneration;
  Log(_("\nModel: cleared; the next Add Scan starts a new one."));
  EnableModelItems();
  if (view3d != nullptr) view3d->ShowModel(nullptr);
}
