// The main window's steering of a calibration: what a new run adds to,
// Calibration > New Table..., and the flagged sweep shown beside the
// distance dialog, which can be dropped.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/display.h>
#include <wx/gdicmn.h>
#include <wx/panel.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

#include "CalibrationTable.h"
#include "Cameras.h"
#include "FileSet.h"
#include "RanveltMain.h"

namespace {

const char* const kTable = "calibration.dat";
const char* const kListing = "calibrationMat.dat";

// "calibration.dat" as "calibration-20270103-114200.dat", with "-2", "-3"
// ... when that name is taken.
std::string DatedName(const std::string& name, std::time_t when) {
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = stem + "-" + stamp;
  std::string candidate = base + extension;
  for (int n = 2; access(candidate.c_str(), F_OK) == 0 || errno != ENOENT; ++n) {
    candidate = base + "-" + std::to_string(n) + extension;
    if (n > 1000) break;  // a directory that cannot be looked at: the link fails
  }
  return candidate;
}

bool Exists(const char* name) { return access(name, F_OK) == 0; }

// Moves `from` to the new name `to`, never over a file: a second link, then
// the old name goes.
bool MoveAside(const std::string& from, const std::string& to, std::string& why) {
  if (link(from.c_str(), to.c_str()) != 0) {
    why = to + ": " + std::strerror(errno);
    return false;
  }
  if (unlink(from.c_str()) != 0) {
    why = from + ": " + std::strerror(errno);
    unlink(to.c_str());
    return false;
  }
  return true;
}

bool ReadWhole(const char* name, std::string& text) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return false;
  std::stringstream all;
  all << in.rdbuf();
  text = all.str();
  return !in.bad();
}

// "5 distances, 60 to 140 cm" for a table that loads; empty otherwise.
std::string TableSummary(const char* name) {
  CalMap table;
  if (!LoadCalibrationData(name, table)) return {};
  std::set<int> distances;
  for (const auto& entry : table) {
    for (const CalPoint& p : *entry.second) distances.insert(p.y);
  }
  if (distances.empty()) return {};
  char text[96];
  std::snprintf(text, sizeof text, "%zu distance%s, %d to %d cm", distances.size(),
                distances.size() == 1 ? "" : "s", *distances.begin(), *distances.rbegin());
  return text;
}

}  // namespace

// The sweep that the check flagged, beside the distance dialog: one plain
// sentence, and the choice to drop the sweep or keep it.
class FlaggedSweepWindow : public wxFrame {
 public:
  FlaggedSweepWindow(RanveltFrame* owner, const wxString& sentence)
      : wxFrame(owner, wxID_ANY, _("Calibration check"), wxDefaultPosition, wxDefaultSize,
                wxCAPTION | wxFRAME_TOOL_WINDOW | wxFRAME_FLOAT_ON_PARENT, wxT("flaggedSweep")) {
    auto* panel = new wxPanel(this);
    auto* column = new wxBoxSizer(wxVERTICAL);
    text = new wxStaticText(panel, wxID_ANY, sentence, wxDefaultPosition, wxDefaultSize, 0,
                            wxT("flagText"));
    text->Wrap(FromDIP(360));
    column->Add(text, 0, wxALL, FromDIP(10));
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    drop = new wxButton(panel, wxID_ANY, _("Drop This Sweep"), wxDefaultPosition, wxDefaultSize, 0,
                        wxDefaultValidator, wxT("dropSweep"));
    keep = new wxButton(panel, wxID_ANY, _("Keep It"), wxDefaultPosition, wxDefaultSize, 0,
                        wxDefaultValidator, wxT("keepSweep"));
    row->Add(drop, 0, wxRIGHT, FromDIP(8));
    row->Add(keep, 0);
    column->Add(row, 0, wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(10));
    panel->SetSizer(column);
    column->SetSizeHints(this);
    drop->Bind(wxEVT_BUTTON, [owner](wxCommandEvent&) { owner->DropFlaggedSweep(); });
    keep->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Hide(); });
#ifdef __WXGTK__
    // The distance dialog's grab holds for the windows of its own group
    // only: this one takes clicks while the dialog is open.
    GtkWindowGroup* group = gtk_window_group_new();
    gtk_window_group_add_window(group, GTK_WINDOW(GetHandle()));
    g_object_unref(group);
#endif
  }
  void Say(const wxString& sentence) {
    text->SetLabel(sentence);
    text->Wrap(FromDIP(360));
    drop->Enable();
    text->GetParent()->GetSizer()->SetSizeHints(this);
  }
  void Dropped(const wxString& sentence) {
    Say(sentence);
    drop->Disable();
  }

 private:
  wxStaticText* text;
  wxButton* drop;
  wxButton* keep;
};

void RanveltFrame::LogAddingTo() {
  if (!Exists(kTable)) return;
  const std::string summary = TableSummary(kTable);
  if (summary.empty()) {
    Log(_("\nAdding to calibration.dat, which cannot serve as it stands (Calibration > New Table... "
          "starts afresh)."));
    return;
  }
  Log(wxString::Format(_("\nAdding to calibration.dat: %s (Calibration > New Table... starts afresh)."),
                       wxString::FromUTF8(summary)));
}

void RanveltFrame::OnNewTable(wxCommandEvent&) {
  if (closing) return;
  if (cam != nullptr && cam->WorkerRunning() && cam->WorkerCalibrates()) {
    Log(_("\nA calibration is running: Scan > Stop (Ctrl+T) ends it before a new table."));
    return;
  }
  const bool table = Exists(kTable);
  const bool listing = Exists(kListing);
  if (!table && !listing) {
    Log(_("\nThere is no calibration table yet: the next Calibrate starts one."));
    return;
  }
  const std::time_t now = std::time(nullptr);
  const std::string tableAside = DatedName(kTable, now);
  const std::string listingAside = DatedName(kListing, now);
  const std::string summary = TableSummary(kTable);
  wxString question = _("Start a new calibration table?");
  question << wxT("\n\n")
           << wxString::Format(_("calibration.dat (%s) is kept as %s, and calibrationMat.dat as %s, "
                                 "beside them; nothing is deleted."),
                               summary.empty() ? wxString(_("not a usable table"))
                                               : wxString::FromUTF8(summary),
                               wxString::FromUTF8(tableAside), wxString::FromUTF8(listingAside));
  wxGenericMessageDialog ask(this, question, _("New Calibration Table"),
                             wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
  const int answer = ShowOurModal(ask);
  if (closing) {
    DestroyIfClosed();
    return;
  }
  if (answer != wxID_YES) return;
  std::string why;
  if (table && !MoveAside(kTable, tableAside, why)) {
    Log(wxString::Format(_("\nNo new table: calibration.dat could not be moved aside (%s)."),
                         wxString::FromUTF8(why)));
    return;
  }
  if (listing && !MoveAside(kListing, listingAside, why)) {
    std::string back;
    if (table) MoveAside(tableAside, kTable, back);  // the table as it was
    Log(wxString::Format(_("\nNo new table: calibrationMat.dat could not be moved aside (%s)."),
                         wxString::FromUTF8(why)));
    return;
  }
  // The lens the old table was made with goes with it; one that cannot be
  // kept is not left to speak for the new table.
  if (Exists(kLensRecordFile) && !MoveAside(kLensRecordFile, DatedName(kLensRecordFile, now), why)) {
    unlink(kLensRecordFile);
  }
  wxString said = _("\nNew table: the next Calibrate starts afresh.");
  if (table) said << wxString::Format(_(" calibration.dat is kept as %s."), wxString::FromUTF8(tableAside));
  if (listing) {
    said << wxString::Format(_(" calibrationMat.dat is kept as %s."), wxString::FromUTF8(listingAside));
  }
  Log(said);
}

void RanveltFrame::ShowFlaggedSweep() {
  if (flaggedSweep.empty()) {
    if (flaggedSweepWindow) flaggedSweepWindow->Hide();
    return;
  }
  const wxString sentence =
      wxString::Format(_("The sweep just made was flagged: %s\n\nDrop it to calibrate that distance again, "
                         "or keep it."),
                       flaggedSweep);
  if (auto* window = dynamic_cast<FlaggedSweepWindow*>(flaggedSweepWindow.get())) {
    window->Say(sentence);
  } else {
    flaggedSweepWindow = new FlaggedSweepWindow(this, sentence);
  }
}

void RanveltFrame::PlaceFlaggedSweepBeside(wxWindow* dialog) {
  if (!flaggedSweepWindow || flaggedSweep.empty()) return;
  // To the right of the dialog where the screen has room, else to its left.
  const wxRect beside = dialog->GetScreenRect();
  const wxSize size = flaggedSweepWindow->GetSize();
  const wxRect screen = wxGetClientDisplayRect();
  const int gap = FromDIP(12);
  wxPoint at(beside.GetRight() + gap, beside.GetTop());
  if (at.x + size.x > screen.GetRight()) at.x = std::max(screen.GetLeft(), beside.GetLeft() - gap - size.x);
  flaggedSweepWindow->Move(at);
  flaggedSweepWindow->ShowWithoutActivating();
}

void RanveltFrame::DropFlaggedSweep() {
  if (!calibrationLineWritten || flaggedSweep.empty()) return;
  // The sweep just made is the last line of calibration.dat.
  std::string text;
  if (!ReadWhole(kTable, text)) {
    Log(_("\nThe sweep was not dropped: calibration.dat cannot be read."));
    return;
  }
  const size_t lastLf = text.rfind('\n');
  const std::string last = lastLf == std::string::npos ? text : text.substr(lastLf + 1);
  const std::string expected = std::to_string(flaggedDistance) + ">";
  if (last.compare(0, expected.size(), expected) != 0) {
    Log(_("\nThe sweep was not dropped: calibration.dat's last line is not that sweep's."));
    return;
  }
  const std::string without = lastLf == std::string::npos ? std::string() : text.substr(0, lastLf);
  const std::string backup = DatedName(kTable, std::time(nullptr));
  std::string error;
  if (!ReplaceFiles({kTable, backup}, {without, text}, error)) {
    Log(wxString::Format(_("\nThe sweep was not dropped: %s"), wxString::FromUTF8(error)));
    return;
  }
  // Its samples never reach calibrationMat.dat: the listing is written
  // after this dialog, from the run's samples less this sweep's.
  calString2.Truncate(calString2SweepStart);
  Log(wxString::Format(_("\nDropped the sweep typed as %d cm: calibration.dat no longer holds it "
                         "(the earlier file is kept as %s)."),
                       flaggedDistance, wxString::FromUTF8(backup)));
  if (auto* window = dynamic_cast<FlaggedSweepWindow*>(flaggedSweepWindow.get())) {
    window->Dropped(wxString::Format(
        _("The sweep typed as %d cm was dropped (the earlier calibration.dat is kept as %s). "
          "Place the object, type its distance and press OK."),
        flaggedDistance, wxString::FromUTF8(backup)));
  }
  flaggedSweep.clear();
}
