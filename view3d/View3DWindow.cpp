/*
 * Feeds arriving scan steps and finished sweeps into a LiveCloud and shows the result in three
 * places: the canvas, the legend and the line of text. AddStep(), CompleteSweep() and
 * SetColouring() change the state first and then call Redraw(), which passes it on to all three.
 * The canvas gets vertices with the colours already in them, while the legend's paint handler
 * reads the cloud's range itself.
 */
#include "View3DWindow.h"

#include <wx/dcbuffer.h>
#include <wx/intl.h>
#include <wx/sizer.h>

namespace {

// The legend's colour bar and its labels, px.
constexpr int kLegendWidth = 90;
constexpr int kBarWidth = 18;

}  // namespace

View3DWindow* View3DWindow::Create(wxWindow* parent) {
  if (!CloudCanvas::DisplaySupported()) return nullptr;
  // The display check does not prove that a context can be made, so the canvas is asked again once
  // it exists. Destroy() also deletes the child windows.
  auto* window = new View3DWindow(parent);
  if (!window->canvas_->HasContext()) {
    window->Destroy();
    return nullptr;
  }
  return window;
}

View3DWindow::View3DWindow(wxWindow* parent)
    : wxFrame(parent, wxID_ANY, _("3D View"), wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE, wxT("3D View")) {
  auto* panel = new wxPanel(this);
  canvas_ = new CloudCanvas(panel, wxSize(640, 480));
  legend_ = new wxPanel(panel, wxID_ANY, wxDefaultPosition, wxSize(kLegendWidth, -1));
  // wxAutoBufferedPaintDC requires this style. The system then no longer erases the background, so
  // the handler clears it even when it draws nothing else.
  legend_->SetBackgroundStyle(wxBG_STYLE_PAINT);
  legend_->Bind(wxEVT_PAINT, [this](wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(legend_);
    dc.SetBackground(wxBrush(legend_->GetBackgroundColour()));
    dc.Clear();
    if (colour_ != CloudColour::Distance || cloud_.DrawnCount() == 0) return;
    const wxSize size = legend_->GetClientSize();
    const int top = 10, bottom = size.y - 10, height = std::max(bottom - top, 1);
    const double nearCm = cloud_.DrawnNearestCm(), farCm = cloud_.DrawnFarthestCm();
    for (int y = 0; y < height; ++y) {
      std::uint8_t rgb[3];
      // The divisor is height - 1, so the last row gets exactly farCm; the limit of 1 covers a bar
      // one pixel high.
      DistanceColour(nearCm + (farCm - nearCm) * y / std::max(height - 1, 1), nearCm, farCm, rgb);
      dc.SetPen(wxPen(wxColour(rgb[0], rgb[1], rgb[2])));
      dc.DrawLine(6, top + y, 6 + kBarWidth, top + y);
    }
    dc.SetTextForeground(legend_->GetForegroundColour());
    for (int i = 0; i <= 4; ++i) {
      const double cm = nearCm + (farCm - nearCm) * i / 4;
      // Multiplied before the integer division to keep the spacing even. In a legend 480 px high
      // the bar has 460 rows, and the five labels are centred at 10, 124, 239, 354 and 469; for 80
      // to 120 cm they go up by 10 cm.
      const int y = top + (height - 1) * i / 4;
      const wxString label = wxString::Format(wxT("%.1f cm"), cm);
      dc.DrawText(label, 10 + kBarWidth, y - dc.GetCharHeight() / 2);
    }
  });
  line_ = new wxStaticText(panel, wxID_ANY, _("No scan yet."), wxDefaultPosition, wxDefaultSize,
                           0, wxT("3D View line"));
  auto* keys = new wxStaticText(
      panel, wxID_ANY,
      _("Drag: turn; right or middle drag: move; wheel: zoom; double click or R: reset; "
        "F, T, S: front, top, side; + and -: point size; C: colours"));
  keys->SetForegroundColour(wxColour(110, 110, 110));

  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(canvas_, 1, wxEXPAND);
  row->Add(legend_, 0, wxEXPAND);
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(row, 1, wxEXPAND);
  column->Add(line_, 0, wxLEFT | wxRIGHT | wxTOP, 6);
  column->Add(keys, 0, wxALL, 6);
  panel->SetSizer(column);
  auto* frameSizer = new wxBoxSizer(wxVERTICAL);
  frameSizer->Add(panel, 1, wxEXPAND);
  SetSizerAndFit(frameSizer);

  canvas_->OnColourToggle([this] {
    SetColouring(colour_ == CloudColour::Scene ? CloudColour::Distance : CloudColour::Scene);
  });
  // Hidden after the fitting above, so the fitted size already has room for the legend.
  legend_->Hide();  // shown with the colours by distance
  Bind(wxEVT_CLOSE_WINDOW, &View3DWindow::OnClose, this);
}

void View3DWindow::OnClose(wxCloseEvent& event) {
  // Hidden, to come back from View > 3D View; gone with the main window.
  if (event.CanVeto()) {
    // The window and its cloud live on, so steps that arrive while it is hidden are there when it
    // is shown again.
    Hide();
    event.Veto();
    return;
  }
  Destroy();
}

void View3DWindow::SetColouring(CloudColour colour) {
  colour_ = colour;
  legend_->Show(colour_ == CloudColour::Distance);
  // Showing or hiding the legend does not move its neighbours; the layout gives its width to the
  // canvas or takes it back.
  legend_->GetParent()->Layout();
  // The colours are part of the vertices, so they must be built again.
  Redraw();
}

void View3DWindow::ShowAgain() {
  Show();
  Raise();
}

void View3DWindow::AddStep(int sweep, int step, int steps, int laserPos,
                           const std::shared_ptr<const std::vector<RowPoint>>& points) {
  // Stands in for a null pointer: the step still counts, and clears its laser position in the
  // picture.
  static const std::vector<RowPoint> none;
  cloud_.AddStep(sweep, step, steps, laserPos, points ? *points : none);
  Redraw();
}

void View3DWindow::CompleteSweep(const SweepResult& result) {
  cloud_.CompleteSweep(result.sweepNumber, result.points);
  Redraw();
}

void View3DWindow::Redraw() {
  cloud_.Vertices(colour_, vertices_);
  // SetPoints() takes its vector by value, so vertices_ is copied and keeps its memory for the
  // next redraw.
  canvas_->SetPoints(vertices_, cloud_.Bounds());
  const LiveCloud::Summary s = cloud_.Line();
  wxString text;
  if (s.sweep == 0) {
    text = _("No scan yet.");
  } else {
    text = s.running ? wxString::Format(_("Sweep %d, step %d of %d"), s.sweep, s.step, s.steps)
                     : wxString::Format(_("Sweep %d"), s.sweep);
    text += wxString::Format(_(": %zu points"), s.points);
    if (s.points > 0) {
      text += wxString::Format(_(", nearest %.1f cm, farthest %.1f cm"), s.nearestCm,
                               s.farthestCm);
    }
  }
  // Setting an unchanged label would cost a needless layout and repaint.
  if (line_->GetLabel() != text) line_->SetLabel(text);
  // Repainted even when the text is the same, as the drawn range also covers the complete sweep's
  // points, which the line leaves out while a sweep runs.
  legend_->Refresh(false);
}
