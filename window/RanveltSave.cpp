// The main window's Save Scan: the last complete scan sweep to a point
// cloud, a metric depth image, the grey depth image and their description.

#include <filesystem>
#include <string>
#include <system_error>

#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/intl.h>
#include <wx/menu.h>

#include "RanveltMain.h"
#include "View3DWindow.h"
#include "FileSet.h"
#include "ScanWriter.h"
#include "SweepEvent.h"

namespace {

constexpr size_t kBoxLineChars = 60;  ///< a message box's lines at most, so it fits any screen

// `text` with every line longer than a box's broken, after a "/" or a
// blank where there is one: a long path wraps instead of widening the box.
wxString WrapForBox(const wxString& text) {
  wxString out;
  size_t column = 0;
  size_t lastBreak = wxString::npos;  // in `out`, after a "/" or a blank of this line
  for (const wxUniChar c : text) {
    out += c;
    if (c == '\n') {
      column = 0;
      lastBreak = wxString::npos;
      continue;
    }
    ++column;
    if (c == '/' || c == ' ') lastBreak = out.size();
    if (column > kBoxLineChars) {
      const size_t at = lastBreak != wxString::npos ? lastBreak : out.size();
      out.insert(at, wxT("\n"));
      column = out.size() - at - 1;
      lastBreak = wxString::npos;
    }
  }
  return out;
}

wxString FromFileName(const std::string& name) { return wxString(name.c_str(), *wxConvFileName); }

}  // namespace

void RanveltFrame::KeepSweepResult(wxCommandEvent& event) {
  auto* sweep = dynamic_cast<SweepResultEvent*>(&event);
  if (sweep == nullptr || !sweep->GetResult() || closing) return;
  lastSweep = sweep->GetResult();
  if (!lastSweep->intrinsicsNote.empty()) Log(wxString::FromUTF8(lastSweep->intrinsicsNote));
  if (!lastSweep->modelNote.empty()) Log(wxString::FromUTF8(lastSweep->modelNote));
  if (GetMenuBar() != nullptr) {
    GetMenuBar()->Enable(idMenuSaveScan, true);
    GetMenuBar()->Enable(idMenuExportMesh, true);
  }
  EnableModelItems();
  if (View3DWindow* view = The3DView()) view->CompleteSweep(*lastSweep);
}

void RanveltFrame::OnSaveScan(wxCommandEvent&) {
  // The sweep as it is now: sweeps that end while the dialog is open do not
  // change what is saved.
  const std::shared_ptr<const SweepResult> scan = lastSweep;
  if (!scan || closing) return;
  const std::optional<std::string> path =
      AskSavePath(_("Save Scan"), wxT("scan.ply"), _("PLY point clouds (*.ply)|*.ply"));
  if (!path) return;

  const std::string base = ScanBaseName(*path);
  // One question before any of the files is replaced, naming those there.
  if (!MayReplace(ScanFileNames(base), _("Save Scan"), _("These files of the scan are there already:"))) {
    DestroyIfClosed();
    return;
  }
  std::string error;
  // Noted before anything changes, so that the next start finds a save
  // that a kill cuts short.
  const std::string saveDirectory = std::filesystem::path(base).parent_path().string();
  RememberSaveDirectory(saveDirectory.empty() ? "." : saveDirectory);
  if (SaveScan(*scan, base, error)) {
    const std::vector<std::string> names = ScanFileNames(base);
    Log(wxString::Format(wxT("\nScan saved to %s (%zu points), %s, %s, %s and %s."),
                         FromFileName(names[0]), scan->points.size(), FromFileName(names[1]),
                         FromFileName(names[2]), FromFileName(names[3]), FromFileName(names[4])));
    return;
  }
  const wxString reason = FromFileName(error);
  // In full in the log; wrapped in the box.
  Log(wxT("\nThe scan was not saved. ") + reason + wxT("."));
  wxGenericMessageDialog box(
      this, _("The scan was not saved.") + wxT("\n\n") + WrapForBox(reason + wxT(".")),
      _("Save Scan"), wxOK | wxICON_ERROR);
  ShowOurModal(box);
  DestroyIfClosed();
}

bool RanveltFrame::MayReplace(const std::vector<std::string>& names, const wxString& title,
                              const wxString& heading) {
  wxString there;
  for (const std::string& name : names) {
    std::error_code ec;
    if (std::filesystem::symlink_status(name, ec).type() != std::filesystem::file_type::not_found &&
        !ec) {
      there << wxT("\n") << FromFileName(std::filesystem::path(name).filename().string());
    }
  }
  if (there.empty()) return !closing;
  wxGenericMessageDialog question(
      this, WrapForBox(heading + wxT("\n") + there + wxT("\n\n") + _("Replace them?")),
      title, wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
  question.SetYesNoLabels(_("Replace"), _("Cancel"));
  const int replace = ShowOurModal(question);
  return !closing && replace == wxID_YES;
}

std::optional<std::string> RanveltFrame::AskSavePath(const wxString& title, const wxString& name,
                                                     const wxString& wildcard) {
  wxFileDialog dialog(this, title, wxFileName::GetCwd(), name, wildcard, wxFD_SAVE);
  const int answer = ShowOurModal(dialog);
  if (closing) {
    DestroyIfClosed();
    return std::nullopt;
  }
  if (answer != wxID_OK) return std::nullopt;
  return std::string(dialog.GetPath().fn_str());
}

void RanveltFrame::OnExportMesh(wxCommandEvent&) {
  const std::shared_ptr<const SweepResult> scan = lastSweep;
  if (!scan || closing) return;
  const std::optional<std::string> path = AskSavePath(
      _("Export Mesh"), wxT("scan-mesh.ply"), _("Meshes (*.ply, *.stl, *.obj)|*.ply;*.stl;*.obj"));
  if (!path) return;
  // The name chosen, without its extension and a final "-mesh".
  std::string base = *path;
  for (const char* ending : {".ply", ".stl", ".obj", "-mesh"}) {
    const std::string e(ending);
    if (base.size() > e.size() && base.compare(base.size() - e.size(), e.size(), e) == 0 &&
        base[base.size() - e.size() - 1] != '/') {
      base.resize(base.size() - e.size());
    }
  }
  const std::vector<std::string> names = MeshFileNames(base);
  if (!MayReplace(names, _("Export Mesh"), _("These files of the mesh are there already:"))) {
    DestroyIfClosed();
    return;
  }
  std::string error;
  // As Save Scan: the next start finds an export that a kill cut short.
  const std::string directory = std::filesystem::path(base).parent_path().string();
  RememberSaveDirectory(directory.empty() ? "." : directory);
  if (ExportMesh(*scan, base, error)) {
    Log(wxString::Format(wxT("\nMesh of sweep %d exported to %s, %s and %s."), scan->sweepNumber,
                         FromFileName(names[0]), FromFileName(names[1]), FromFileName(names[2])));
    return;
  }
  const wxString reason = FromFileName(error);
  Log(wxT("\nThe mesh was not exported. ") + reason + wxT("."));
  wxGenericMessageDialog box(
      this, _("The mesh was not exported.") + wxT("\n\n") + WrapForBox(reason + wxT(".")),
      _("Export Mesh"), wxOK | wxICON_ERROR);
  ShowOurModal(box);
  DestroyIfClosed();
}

void RanveltFrame::RecoverEarlierSaves() {
  std::vector<std::string> notes = RecoverFileSets(".");
  const std::string last = RememberedSaveDirectory();
  std::error_code ec;
  if (!last.empty() && !std::filesystem::equivalent(last, ".", ec)) {
    for (std::string& note : RecoverFileSets(last)) notes.push_back(std::move(note));
  }
  for (const std::string& note : notes) Log(wxT("\n") + FromFileName(note));
}
