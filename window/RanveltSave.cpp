// The main window's Save Scan: the last complete scan sweep to a point
// cloud, a metric depth image, the grey depth image and their description.

#include <string>

#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/intl.h>
#include <wx/menu.h>

#include "RanveltMain.h"
#include "View3DWindow.h"
#include "ScanWriter.h"
#include "SweepEvent.h"

void RanveltFrame::KeepSweepResult(wxCommandEvent& event) {
  auto* sweep = dynamic_cast<SweepResultEvent*>(&event);
  if (sweep == nullptr || !sweep->GetResult() || closing) return;
  lastSweep = sweep->GetResult();
  if (!lastSweep->intrinsicsNote.empty()) Log(wxString::FromUTF8(lastSweep->intrinsicsNote));
  if (GetMenuBar() != nullptr) GetMenuBar()->Enable(idMenuSaveScan, true);
  if (View3DWindow* view = The3DView()) view->CompleteSweep(*lastSweep);
}

void RanveltFrame::OnSaveScan(wxCommandEvent&) {
  // The sweep as it is now: sweeps that end while the dialog is open do not
  // change what is saved.
  const std::shared_ptr<const SweepResult> scan = lastSweep;
  if (!scan || closing) return;
  wxFileDialog dialog(this, _("Save Scan"), wxFileName::GetCwd(), wxT("scan.ply"),
                      _("PLY point clouds (*.ply)|*.ply"), wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
  const int answer = ShowOurModal(dialog);
  if (closing) {
    DestroyIfClosed();
    return;
  }
  if (answer != wxID_OK) return;

  const std::string base = ScanBaseName(std::string(dialog.GetPath().fn_str()));
  std::string error;
  if (SaveScan(*scan, base, error)) {
    const std::vector<std::string> names = ScanFileNames(base);
    Log(wxString::Format(wxT("\nScan saved to %s (%zu points), %s, %s and %s."),
                         wxString(names[0].c_str(), *wxConvFileName), scan->points.size(),
                         wxString(names[1].c_str(), *wxConvFileName),
                         wxString(names[2].c_str(), *wxConvFileName),
                         wxString(names[3].c_str(), *wxConvFileName)));
    return;
  }
  const wxString reason(error.c_str(), *wxConvFileName);
  Log(wxT("\nThe scan was not saved. ") + reason + wxT("."));
  wxGenericMessageDialog box(this, _("The scan was not saved.") + wxT("\n\n") + reason + wxT("."),
                             _("Save Scan"), wxOK | wxICON_ERROR);
  ShowOurModal(box);
  DestroyIfClosed();
}
