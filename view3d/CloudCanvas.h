#ifndef RANVELT_VIEW3D_CLOUDCANVAS_H
#define RANVELT_VIEW3D_CLOUDCANVAS_H

// The OpenGL picture of a point cloud (wxGLCanvas, one context, made current
// in the paint handler): the points from one vertex buffer, uploaded when
// they change and not at every redraw, and the scanner (camera and laser
// fan) drawn small at the origin. Left drag orbits, right or middle drag
// pans, the wheel zooms towards the pointer, a double click or R (Home)
// resets; F, T and S give the front, top and side views, + and - the point
// size, C switches between the scene's colours and colours by distance.

#include <functional>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <wx/glcanvas.h>

#include "CloudCamera.h"
#include "LiveCloud.h"

class CloudCanvas : public wxGLCanvas {
 public:
  // Whether this display can give the canvas an OpenGL context (GLX).
  static bool DisplaySupported();

  explicit CloudCanvas(wxWindow* parent, const wxSize& size = wxSize(640, 480));
  ~CloudCanvas() override;

  // The points to draw from now on; the view is fitted to `bounds` unless
  // the user has turned, panned or zoomed it since the last reset.
  void SetPoints(std::vector<CloudVertex> points, const CloudBounds& bounds);
  // Fits the view to the points again (the first picture).
  void ResetView();
  CloudCamera& Camera() { return camera_; }
  // The view stays as it is when the points change (as after the user
  // moved it), until the next reset.
  void KeepView() { fitted_ = false; }
  float PointSize() const { return pointSize_; }
  void SetPointSize(float px);
  // Said when the user switches the colouring (C).
  void OnColourToggle(std::function<void()> toggled) { colourToggled_ = std::move(toggled); }
  // Offered the keys the canvas has no use for; true when it took one.
  void OnOtherKey(std::function<bool(int key)> handler) { otherKey_ = std::move(handler); }
  // Triangles over the points (three indices each) drawn in place of the
  // points; empty draws the points.
  void SetTriangles(std::vector<unsigned> indices);

  // Draws now and reads the picture back (BGR, top row first); empty when
  // there is no context.
  cv::Mat RenderAndRead();
  // Draws now (to the back buffer, glFinish included); false without a
  // context.
  bool DrawNow();
  // The time of the last redraw's drawing, glFinish included, ms.
  double LastDrawMs() const { return lastDrawMs_; }
  // Whether a context could be made.
  bool HasContext() const { return context_ != nullptr && context_->IsOK(); }

 private:
  void OnPaint(wxPaintEvent& event);
  void OnMouse(wxMouseEvent& event);
  void OnKey(wxKeyEvent& event);
  void Render();
  void Touched() { KeepView(); }
  // The view as the drag under way began is the view now (after a change
  // that is not the drag's).
  void RebaseDrag();
  // The drag under way with the pointer at `at`: an orbit or a pan by the
  // pointer's travel since the press.
  void DragTo(wxPoint at, bool orbit);

  std::unique_ptr<wxGLContext> context_;
  CloudCamera camera_;
  CloudBounds bounds_;
  bool fitted_ = true;  ///< the view follows the cloud until the user moves it
  std::vector<CloudVertex> points_;
  bool dirty_ = false;  ///< points_ not yet in the buffer
  unsigned buffer_ = 0;
  std::size_t uploaded_ = 0;
  float pointSize_ = 2;
  bool dragging_ = false;   ///< a button went down on the canvas and is held
  wxPoint pressAt_;         ///< where the drag under way is measured from
  CloudCamera pressCamera_; ///< the view then
  wxPoint dragAt_;          ///< the pointer's last position in the drag
  double lastDrawMs_ = 0;
  std::function<void()> colourToggled_;
  std::function<bool(int)> otherKey_;
  std::vector<unsigned> triangles_;
  unsigned trianglesNeed_ = 0;  ///< points the triangles index: the largest index + 1
};

#endif
