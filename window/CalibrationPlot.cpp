/*
 * Plots a calibration check as stripe column against distance and lets the user pick one laser
 * position or all of them. SetCheck copies the check, refills the choice, rewrites the summary and
 * then asks for a drawing; the frame's Draw turns the selected entry into a laser position and
 * passes it to the plot area. A drawing attempted too early returns false, which leaves `drawn_`
 * false, and the idle handler tries again until one succeeds. The choice's entries follow the
 * order of `check_.positions` shifted by one, and both FillChoice and Draw rely on that.
 */
#include "CalibrationPlot.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include <wx/choice.h>
#include <wx/intl.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include <plplot.h>
#include <wxPLplotwindow.h>

namespace {

// PLplot's colour map 0 as the plot uses it.
enum Colour { kBackground, kAxes, kFit, kPoint, kFlagged, kLeftOut, kModel, kColours };
// The three arrays are read side by side with a Colour as index: kFlagged takes 215, 25 and 30
// from them. A new colour needs its value at the same place in each; one left out would silently
// be 0.
const PLINT kRed[kColours] = {255, 0, 60, 70, 215, 230, 30};
const PLINT kGreen[kColours] = {255, 0, 110, 70, 25, 135, 150};
const PLINT kBlue[kColours] = {255, 0, 180, 70, 30, 0, 60};

// PLplot's line styles.
constexpr PLINT kSolid = 1;
constexpr PLINT kDashed = 3;

// PLplot's point symbols.
constexpr PLINT kCircle = 4;
constexpr PLINT kCross = 5;

// PLplot reports a call it cannot carry out (a range it cannot draw) on
// standard error and goes on; it is not ours to end the program for it.
void IgnoreAbort(PLCHAR_VECTOR) {}

}  // namespace

// Keeps no copy of the check: each Draw builds the whole picture from its arguments, so the frame
// must call it again after any change.
class CalibrationPlotFrame::Plot : public wxPLplotwindow<wxPanel> {
 public:
  explicit Plot(wxWindow* parent) : wxPLplotwindow<wxPanel>(true, wxSize(720, 520)) {
    Create(parent, wxID_ANY, wxDefaultPosition, wxSize(720, 520), wxTAB_TRAVERSAL,
           wxT("CalibrationPlotArea"));
  }

  // Draws `check`, all positions (`laserPos` -1) or one; false while the
  // plot's window does not exist yet.
  bool Draw(const CalibrationCheck& check, int laserPos) {
    wxPLplotstream* pls = GetStream();
    if (pls == nullptr) return false;
    plsabort(IgnoreAbort);
    pls->scmap0(kRed, kGreen, kBlue, kColours);
    pls->adv(0);

    // Pointers into `check.points`, valid only while the caller's check stays unchanged; they are
    // not kept past this call.
    std::vector<const CalPointCheck*> shown;
    for (const CalPointCheck& p : check.points) {
      if (laserPos < 0 || p.laserPos == laserPos) shown.push_back(&p);
    }
    // The bounds start inverted, so the first point sets all four. With no point they stay
    // inverted, which is why the empty case returns before they are used.
    double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
    for (const CalPointCheck* p : shown) {
      x0 = std::min(x0, static_cast<double>(p->distance));
      x1 = std::max(x1, static_cast<double>(p->distance));
      y0 = std::min(y0, static_cast<double>(p->column));
      y1 = std::max(y1, static_cast<double>(p->column));
    }
    pls->col0(kAxes);
    pls->schr(0, 0.85);
    if (shown.empty()) {
      pls->env(0, 1, 0, 1, 0, 0);
      pls->lab("Distance (cm)", "Stripe column (px)", "No points");
      RenewPlot();
      return true;
    }
    // The margin is 5% of the span but at least 5, so a single point still gives an axis with some
    // width: one at 100 cm is drawn from 95 to 105. The floor of 1 cm below keeps the curves'
    // division by distance away from zero.
    const double padX = std::max(5.0, 0.05 * (x1 - x0));
    const double padY = std::max(5.0, 0.05 * (y1 - y0));
    x0 = std::max(1.0, x0 - padX);
    x1 += padX;
    y0 -= padY;
    y1 += padY;
    pls->env(x0, x1, y0, y1, 0, 0);
    const std::string title =
        laserPos < 0 ? "Stripe column against distance, every laser position"
                     : "Stripe column against distance, laser position " + std::to_string(laserPos);
    pls->lab("Distance (cm)", "Stripe column (px)", title.c_str());

    // Each position's fit, column = a + b / distance.
    constexpr int kSamples = 80;
    PLFLT zs[kSamples], cs[kSamples];
    pls->col0(kFit);
    for (const CalPositionFit& fit : check.positions) {
      if (!fit.fitted || (laserPos >= 0 && fit.laserPos != laserPos)) continue;
      int n = 0;
      for (int i = 0; i < kSamples; ++i) {
        // The product is a double before it is divided, so the samples run evenly from exactly
        // `x0` at i = 0 to `x1` at i = 79.
        const double z = x0 + (x1 - x0) * i / (kSamples - 1);
        const double c = fit.ColumnAt(z);
        // Samples above or below the axes are dropped and the rest joined. The curve only rises or
        // only falls over positive distances, so those kept are neighbours and no line bridges a
        // gap.
        if (c < y0 || c > y1) continue;
        zs[n] = z;
        cs[n] = c;
        ++n;
      }
      if (n >= 2) pls->line(n, zs, cs);
    }

    // The model fitted to the whole table, at each position shown, as the
    // column a sample records for it: a sample c stands for a centre in
    // [c + kSampleStep - 1, c + kSampleStep), so it lies on average
    // kSampleStep - 0.5 columns left of the centre.
    if (check.fit.status == TableFit::Status::Fitted) {
      pls->col0(kModel);
      pls->lsty(kDashed);
      // No test of `fit.fitted` here: the curve comes from the whole table's model, so a position
      // without a fit of its own gets one too.
      for (const CalPositionFit& fit : check.positions) {
        if (laserPos >= 0 && fit.laserPos != laserPos) continue;
        int n = 0;
        for (int i = 0; i < kSamples; ++i) {
          const double z = x0 + (x1 - x0) * i / (kSamples - 1);
          const double c = check.fit.Column(fit.laserPos, z) - (kSampleStep - 0.5);
          if (c < y0 || c > y1) continue;
          zs[n] = z;
          cs[n] = c;
          ++n;
        }
        if (n >= 2) pls->line(n, zs, cs);
      }
      // The line style stays set on the stream, so it is put back before anything else is drawn.
      pls->lsty(kSolid);
    }

    // The points: in the fit, of a sweep left out of it, flagged.
    const auto draw = [&](Colour colour, PLINT symbol, double scale, auto&& pick) {
      std::vector<PLFLT> x, y;
      for (const CalPointCheck* p : shown) {
        if (!pick(*p)) continue;
        x.push_back(p->distance);
        y.push_back(p->column);
      }
      if (x.empty()) return;
      pls->col0(colour);
      pls->ssym(0, scale);
      pls->poin(static_cast<PLINT>(x.size()), x.data(), y.data(), symbol);
    };
    // Symbols are halved when all positions share the plot: circles 0.6 and crosses 1.2 and 1.5,
    // against 1.2, 2.4 and 3 for one position.
    const double size = laserPos < 0 ? 0.6 : 1.2;
    draw(kPoint, kCircle, size, [&](const CalPointCheck& p) {
      return !p.flagged && check.sweepUsed[static_cast<size_t>(p.sweep)];
    });
    draw(kLeftOut, kCross, 2 * size, [&](const CalPointCheck& p) {
      return !check.sweepUsed[static_cast<size_t>(p.sweep)];
    });
    // Drawn last and largest, so a flagged point of a left-out sweep shows its red cross over the
    // orange one.
    draw(kFlagged, kCross, 2.5 * size, [](const CalPointCheck& p) { return p.flagged; });
    RenewPlot();
    return true;
  }
};

bool CalibrationPlotFrame::PlotterAvailable() {
  constexpr int kMaxDevices = 64;
  PLCHAR_VECTOR menus[kMaxDevices];
  PLCHAR_VECTOR names[kMaxDevices];
  PLCHAR_VECTOR* menuList = menus;
  PLCHAR_VECTOR* nameList = names;
  // Goes in as the room in the arrays and comes back as the number of devices listed.
  int count = kMaxDevices;
  plgDevs(&menuList, &nameList, &count);
  for (int i = 0; i < count && i < kMaxDevices; ++i) {
    if (nameList[i] != nullptr && std::strcmp(nameList[i], "wxwidgets") == 0) return true;
  }
  return false;
}

CalibrationPlotFrame::CalibrationPlotFrame(wxWindow* parent, const CalibrationCheck& check,
                                           const std::string& path)
    : wxFrame(parent, wxID_ANY, _("Calibration Check"), wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE, wxString::FromAscii(kName)) {
  auto* panel = new wxPanel(this, wxID_ANY);
  auto* column = new wxBoxSizer(wxVERTICAL);
  position_ = new wxChoice(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0,
                           wxDefaultValidator, wxT("CalibrationPlotPosition"));
  position_->SetMinSize(wxSize(320, -1));
  column->Add(position_, 0, wxALL, 5);
  summary_ = new wxStaticText(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                              wxT("CalibrationPlotSummary"));
  column->Add(summary_, 0, wxLEFT | wxRIGHT | wxEXPAND, 5);
  plot_ = new Plot(panel);
  column->Add(plot_, 1, wxALL | wxEXPAND, 5);

  position_->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) {
    drawn_ = false;
    Draw();
  });
  // The plot draws once its window exists; until then, at every idle time.
  plot_->Bind(wxEVT_IDLE, [this](wxIdleEvent& event) {
    if (!drawn_) Draw();
    event.Skip();
  });
  // Needs the choice, the summary and the plot, so it comes after all three are made. The sizer is
  // attached afterwards, and the frame's size then takes the filled summary into account.
  SetCheck(check, path);
  panel->SetSizer(column);
  column->SetSizeHints(this);
}

void CalibrationPlotFrame::SetCheck(const CalibrationCheck& check, const std::string& path) {
  check_ = check;
  path_ = path;
  FillChoice();
  int flagged = 0, leftOut = 0;
  for (const CalPointCheck& p : check_.points) {
    flagged += p.flagged;
    // Counts points, not sweeps, and a point can count in both totals; the summary only asks
    // whether each is above zero.
    leftOut += !check_.sweepUsed[static_cast<size_t>(p.sweep)];
  }
  wxString text = wxString::FromUTF8(path_) << wxT(": ");
  text << wxString::Format(check_.flags.size() == 1 ? _("%d distances, %zu flag.") : _("%d distances, %zu flags."),
                           check_.distances, check_.flags.size());
  text << wxT(" ") << _("Grey circles: points; blue: each position's fit (column = a + b / distance)");
  if (flagged > 0) text << wxT("; ") << _("red crosses: flagged points");
  if (leftOut > 0) text << wxT("; ") << _("orange crosses: sweeps left out of the fit");
  if (check_.fit.status == TableFit::Status::Fitted) {
    text << wxT("; ") << _("green dashes: the model fitted to the whole table, which the 3D points use");
  } else if (check_.fit.status == TableFit::Status::NotOneRig) {
    text << wxT(". ") << _("No one model fits the whole table") << wxT(" (") << wxString::FromUTF8(check_.fit.problem)
         << wxT("): ") << _("the 3D points use the table's own lookup");
  }
  text << wxT(".");
  summary_->SetLabel(text);
  // Wrap puts line breaks into the label itself, so it must follow SetLabel with the full text.
  // 720 is the plot's initial width.
  summary_->Wrap(720);
  if (GetSizer() != nullptr || (summary_->GetParent()->GetSizer() != nullptr)) {
    summary_->GetParent()->Layout();
  }
  drawn_ = false;
  Draw();
}

void CalibrationPlotFrame::FillChoice() {
  std::set<int> flaggedAt;
  for (const CalPointCheck& p : check_.points) {
    if (p.flagged || !check_.sweepUsed[static_cast<size_t>(p.sweep)]) flaggedAt.insert(p.laserPos);
  }
  // A flag with a negative laser position belongs to no single entry, so it marks none.
  for (const CalFlag& f : check_.flags) {
    if (f.laserPos >= 0) flaggedAt.insert(f.laserPos);
  }
  position_->Clear();
  position_->Append(_("All laser positions"));
  for (const CalPositionFit& fit : check_.positions) {
    wxString entry = wxString::Format(_("Laser position %d"), fit.laserPos);
    // Having no fit takes precedence: such a position reads "not checked" even if it is also in
    // `flaggedAt`.
    if (!fit.fitted) {
      entry << wxT(" (") << _("not checked") << wxT(")");
    } else if (flaggedAt.count(fit.laserPos) > 0) {
      entry << wxT(" (") << _("flagged") << wxT(")");
    }
    position_->Append(entry);
  }
  // Goes back to all positions for each new check. SetSelection sends no choice event, so the
  // caller has to draw.
  position_->SetSelection(0);
}

void CalibrationPlotFrame::Draw() {
  // Entry 0, or no selection (-1), means all positions; entry 3 means `positions[2]`.
  const int selection = position_->GetSelection();
  const int laserPos = selection <= 0 || selection > static_cast<int>(check_.positions.size())
                           ? -1
                           : check_.positions[static_cast<size_t>(selection - 1)].laserPos;
  drawn_ = plot_->Draw(check_, laserPos);
}
