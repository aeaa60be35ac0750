/*
 * Puts the cloud canvas, the colour legend, a status line and the key help into a frame, and
 * decides what the canvas draws. Scan steps and finished sweeps go into cloud_, a finished sweep's
 * points are also kept for meshing, and a model can be set beside them. Changes of data, colouring
 * or mode end in Redraw(), which tries RedrawModelOrMesh() first and falls back to the live cloud.
 * So a shown model comes before the shaded mesh, and the mesh before the points. Keys reach the
 * window through the two callbacks it gives the canvas.
 */
#include "View3DWindow.h"

#include <algorithm>

#include <wx/dcbuffer.h>
#include <wx/intl.h>
#include <wx/sizer.h>

namespace {

// The legend's colour bar and its labels, px.
constexpr int kLegendWidth = 90;
constexpr int kBarWidth = 18;

}  // namespace

// Returns null when no OpenGL context can be had, so callers must test the result. The display is
// asked before a canvas is built; the context is checked after, since it is made by the canvas's
// constructor. The frame is freed with Destroy(), the toolkit's way for windows, not with delete.
View3DWindow* View3DWindow::Create(wxWindow* parent) {
  if (!CloudCanvas::DisplaySupported()) return nullptr;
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
  // wxAutoBufferedPaintDC requires this style; the handler then clears the background itself.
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
      // Row 0 has the nearest distance and row height - 1 the farthest, so red is at the top and
      // blue at the bottom. The inner max() avoids dividing by zero when the bar is one pixel
      // high.
      DistanceColour(nearCm + (farCm - nearCm) * y / std::max(height - 1, 1), nearCm, farCm, rgb);
      dc.SetPen(wxPen(wxColour(rgb[0], rgb[1], rgb[2])));
      dc.DrawLine(6, top + y, 6 + kBarWidth, top + y);
    }
    dc.SetTextForeground(legend_->GetForegroundColour());
    // Five labels, at the ends and the quarters: 20 to 60 cm gives 20, 30, 40, 50 and 60. Each is
    // centred on its row of the bar.
    for (int i = 0; i <= 4; ++i) {
      const double cm = nearCm + (farCm - nearCm) * i / 4;
      const int y = top + (height - 1) * i / 4;
      const wxString label = wxString::Format(wxT("%.1f cm"), cm);
      dc.DrawText(label, 10 + kBarWidth, y - dc.GetCharHeight() / 2);
    }
  });
  line_ = new wxStaticText(panel, wxID_ANY, _("No scan yet."), wxDefaultPosition, wxDefaultSize,
                           0, wxT("3D View line"));
  const wxString keysText =
      _("Drag: turn; right or middle drag: move; wheel: zoom; double click or R: reset; "
        "F, T, S: front, top, side; + and -: point size; C: colours; H: shaded mesh; M: model");
  auto* keys = new wxStaticText(panel, wxID_ANY, keysText);
  keys->SetForegroundColour(wxColour(110, 110, 110));
  // On lines as wide as the picture: the window stays narrow enough to sit
  // beside the others.
  keys->Wrap(canvas_->GetSize().x + kLegendWidth - 12);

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
  // The window may be made smaller than it opens (on a small screen, or by
  // the user): the picture shrinks, and the keys take as many lines as the
  // window's width needs.
  // (Lowered once it is on the screen: the toolkit would show it at its
  // least size otherwise.)
  Bind(wxEVT_SHOW, [this](wxShowEvent& event) {
    event.Skip();
    if (!event.IsShown()) return;
    CallAfter([this] {
      canvas_->SetMinSize(wxSize(160, 120));
      SetMinClientSize(wxSize(320, 280));
    });
  });
  Bind(wxEVT_SIZE, [this, keys, keysText, wrappedAt = -1](wxSizeEvent& event) mutable {
    event.Skip();
    const int width = std::max(GetClientSize().x - 12, 100);
    if (width == wrappedAt) return;
    wrappedAt = width;
    // Wrap() puts line breaks into the label, so the whole text is set again first; otherwise the
    // breaks from a narrower width would stay after widening.
    keys->SetLabel(keysText);
    keys->Wrap(width);
  });

  canvas_->OnColourToggle([this] {
    SetColouring(colour_ == CloudColour::Scene ? CloudColour::Distance : CloudColour::Scene);
  });
  canvas_->OnOtherKey([this](int key) {
    if (key == 'h' || key == 'H') {
      SetShaded(!shaded_);
      return true;
    }
    if ((key == 'm' || key == 'M') && model_ && !model_->scans.empty()) {
      showModel_ = !showModel_;
      Redraw();
      return true;
    }
    return false;
  });
  legend_->Hide();  // shown with the colours by distance
  Bind(wxEVT_CLOSE_WINDOW, &View3DWindow::OnClose, this);
}

void View3DWindow::OnClose(wxCloseEvent& event) {
  // Hidden, to come back from View > 3D View; gone with the main window.
  if (event.CanVeto()) {
    Hide();
    event.Veto();
    return;
  }
  Destroy();
}

void View3DWindow::SetColouring(CloudColour colour) {
  colour_ = colour;
  legend_->Show(colour_ == CloudColour::Distance);
  legend_->GetParent()->Layout();
  Redraw();
}

void View3DWindow::ShowAgain() {
  Show();
  Raise();
}

void View3DWindow::AddStep(int sweep, int step, int steps, int laserPos,
                           const std::shared_ptr<const std::vector<RowPoint>>& points) {
  // A null pointer counts as a step without points. It is still passed on, since reaching the
  // position hides the complete sweep's points there. cloud_ is filled also while a model or mesh
  // is shown, so going back shows the current state.
  static const std::vector<RowPoint> none;
  cloud_.AddStep(sweep, step, steps, laserPos, points ? *points : none);
  Redraw();
}

void View3DWindow::CompleteSweep(const SweepResult& result) {
  cloud_.CompleteSweep(result.sweepNumber, result.points);
  // A copy, because meshing takes the points as RowPoint, and cloud_ keeps them as vertices.
  completePoints_ = result.points;
  completeSweep_ = result.sweepNumber;
  Redraw();
}

void View3DWindow::ShowModel(std::shared_ptr<const Model> model) {
  model_ = std::move(model);
  // A null or empty model brings back the scan; a model with scans is shown at once, whatever was
  // shown before.
  showModel_ = model_ && !model_->scans.empty();
  Redraw();
}

void View3DWindow::SetShaded(bool shaded) {
  shaded_ = shaded;
  Redraw();
}

namespace {

// `rgb` lit from the viewer's side: a light along the camera's axis and a
// little from above, half of it ambient.
CloudVertex ShadedVertex(const cv::Point3f& p, const cv::Point3f& normal, const std::uint8_t rgb[3]) {
  const cv::Point3f light(0.2f, -0.4f, -0.89f);
  // abs() lights a surface the same whichever way its normal points. A unit normal of (0, 0, -1)
  // gives 0.89 and lit = 0.94, so 200 becomes 187; one at right angles to the light keeps 0.45, so
  // 200 becomes 90.
  const float lit = 0.45f + 0.55f * std::abs(normal.dot(light));
  CloudVertex v{p.x, p.y, p.z, 0, 0, 0, 255, 0};
  v.r = static_cast<std::uint8_t>(std::min(255.0f, rgb[0] * lit));
  v.g = static_cast<std::uint8_t>(std::min(255.0f, rgb[1] * lit));
  v.b = static_cast<std::uint8_t>(std::min(255.0f, rgb[2] * lit));
  return v;
}

CloudBounds BoundsOf(const std::vector<CloudVertex>& vertices) {
  CloudBounds b;
  if (vertices.empty()) return b;
  b.lo = b.hi = cv::Vec3d(vertices[0].x, vertices[0].y, vertices[0].z);
  for (const CloudVertex& v : vertices) {
    const cv::Vec3d p(v.x, v.y, v.z);
    for (int k = 0; k < 3; ++k) {
      b.lo[k] = std::min(b.lo[k], p[k]);
      b.hi[k] = std::max(b.hi[k], p[k]);
    }
  }
  return b;
}

// A colour for each scan of a model, far apart around the hue circle.
void ScanColour(size_t scan, std::uint8_t rgb[3]) {
  static const std::uint8_t palette[][3] = {{230, 90, 70},  {80, 170, 230}, {120, 210, 90},
                                            {235, 190, 60}, {190, 110, 220}, {70, 200, 190},
                                            {240, 140, 180}, {160, 160, 160}};
  // The palette has eight colours and starts over: scan 8 has the colour of scan 0 again.
  const std::uint8_t* c = palette[scan % (sizeof palette / sizeof palette[0])];
  rgb[0] = c[0];
  rgb[1] = c[1];
  rgb[2] = c[2];
}

}  // namespace

bool View3DWindow::RedrawModelOrMesh() {
  std::vector<CloudVertex> vertices;
  std::vector<unsigned> triangles;
  wxString text;
  if (showModel_ && model_) {
    for (size_t s = 0; s < model_->scans.size(); ++s) {
      const ModelScan& scan = model_->scans[s];
      std::uint8_t rgb[3];
      ScanColour(s, rgb);
      for (size_t i = 0; i < scan.points.size(); ++i) {
        // Points and normals are read by the same index, so a scan needs a normal for each point.
        // No triangles are added for a model, so the canvas draws it as points.
        vertices.push_back(ShadedVertex(scan.points[i], scan.normals[i], rgb));
      }
    }
    text = wxString::Format(_("Model: %zu scans, %zu points, each scan in its own colour (M: the scan)"),
                            model_->scans.size(), model_->PointCount());
  } else if (shaded_ && !completePoints_.empty()) {
    const ScanMesh mesh = MeshOfPoints(completePoints_, kMaxEdgePerDepth, kSmoothingRows);
    for (size_t i = 0; i < mesh.vertices.size(); ++i) {
      const std::uint8_t grey[3] = {200, 200, 190};
      vertices.push_back(ShadedVertex(mesh.vertices[i], mesh.normals[i], grey));
    }
    triangles.reserve(mesh.triangles.size() * 3);
    for (const cv::Vec3i& t : mesh.triangles) {
      // The indices count from the mesh's first vertex, which holds because the vertices were
      // added above in the mesh's order to an empty vector.
      for (int k = 0; k < 3; ++k) triangles.push_back(static_cast<unsigned>(t[k]));
    }
    text = wxString::Format(_("Sweep %d, shaded: %zu triangles over %zu points (H: the points)"),
                            completeSweep_, mesh.triangles.size(), mesh.vertices.size());
  } else {
    return false;
  }
  const CloudBounds bounds = BoundsOf(vertices);
  canvas_->SetPoints(std::move(vertices), bounds);
  // Both calls just ask for a repaint, so the next paint has the new points and their triangles
  // together.
  canvas_->SetTriangles(std::move(triangles));
  if (line_->GetLabel() != text) line_->SetLabel(text);
  legend_->Refresh(false);
  return true;
}

void View3DWindow::NewWorker() {
  cloud_.NewWorker();
  Redraw();
}

void View3DWindow::Redraw() {
  if (RedrawModelOrMesh()) return;
  canvas_->ShowCloud(&cloud_, colour_, cloud_.DrawnNearestCm(), cloud_.DrawnFarthestCm());
  // The triangles of a mesh shown before belong to other vertices and would be drawn in place of
  // the cloud's points.
  canvas_->SetTriangles({});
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
  if (line_->GetLabel() != text) line_->SetLabel(text);
  legend_->Refresh(false);
}
