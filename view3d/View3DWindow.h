#ifndef RANVELT_VIEW3D_VIEW3DWINDOW_H
#define RANVELT_VIEW3D_VIEW3DWINDOW_H

// The "3D View" window: the scan's points in 3D as the steps arrive (the
// last complete sweep, and the running sweep over it), a legend in cm when
// coloured by distance, and a line under the picture with the sweep, its
// points and its nearest and farthest distance. Closing it hides it.

#include <memory>
#include <vector>

#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/stattext.h>

#include "CloudCanvas.h"
#include "LiveCloud.h"
#include "ScanModel.h"
#include "SweepResult.h"

class View3DWindow : public wxFrame {
 public:
  // Null when the display has no OpenGL context to give (no GLX).
  static View3DWindow* Create(wxWindow* parent);

  // A step of the running sweep, with its points (may be null).
  void AddStep(int sweep, int step, int steps, int laserPos,
               const std::shared_ptr<const std::vector<RowPoint>>& points);
  // A sweep has completed.
  void CompleteSweep(const SweepResult& result);
  // The model of merged scans, each scan in its own colour, in place of the
  // scan (M switches between them); null shows the scan again.
  void ShowModel(std::shared_ptr<const Model> model);
  bool ShowsModel() const { return showModel_; }
  // The last complete sweep as its shaded mesh instead of points (H).
  void SetShaded(bool shaded);
  bool Shaded() const { return shaded_; }
  // Shows the window and brings it to the front.
  void ShowAgain();

  // The program ends when its main window closes, whatever this one does.
  bool ShouldPreventAppExit() const override { return false; }

  CloudCanvas* Canvas() { return canvas_; }
  wxString Line() const { return line_->GetLabel(); }
  CloudColour Colouring() const { return colour_; }
  // The scene's colours, or colours by distance with the legend beside.
  void SetColouring(CloudColour colour);

 private:
  explicit View3DWindow(wxWindow* parent);
  void Redraw();
  // Draws the model or the shaded mesh when one is to be shown; false
  // otherwise.
  bool RedrawModelOrMesh();
  void OnClose(wxCloseEvent& event);

  LiveCloud cloud_;
  CloudColour colour_ = CloudColour::Scene;
  CloudCanvas* canvas_;
  wxPanel* legend_;
  wxStaticText* line_;
  std::vector<CloudVertex> vertices_;
  std::shared_ptr<const Model> model_;
  bool showModel_ = false;
  bool shaded_ = false;
  std::vector<RowPoint> completePoints_;  ///< the last complete sweep's, for its mesh
  int completeSweep_ = 0;
};

#endif
