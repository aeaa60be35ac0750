// The buffer object calls (OpenGL 1.5) are declared by glext.h with this.
#define GL_GLEXT_PROTOTYPES 1
#include "CloudCanvas.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <opencv2/imgproc.hpp>
#include <wx/dcclient.h>

namespace {

const int kAttributes[] = {WX_GL_RGBA, WX_GL_DOUBLEBUFFER, WX_GL_DEPTH_SIZE, 16, 0};

void LoadMatrix(GLenum mode, const cv::Matx44d& m) {
  GLdouble columnMajor[16];
  for (int c = 0; c < 4; ++c) {
    // cv::Matx is stored by rows and OpenGL reads its matrices by columns, so element (r, c) goes
    // to c * 4 + r: the translation's x, m(0, 3), lands at index 12.
    for (int r = 0; r < 4; ++r) columnMajor[c * 4 + r] = m(r, c);
  }
  glMatrixMode(mode);
  glLoadMatrixd(columnMajor);
}

// The scanner at the origin, a few centimetres in size: the camera as a
// small pyramid looking along +z, the laser's fan of light as a thin red
// triangle beside it.
void DrawScanner() {
  const float s = 0.03f;  // m
  glLineWidth(1);
  glBegin(GL_LINES);
  glColor3ub(220, 220, 220);
  // Half sizes of the pyramid's base: 0.03 m across and 0.0225 m down, at z = 2 * s = 0.06 m. The
  // (i + 1) % 4 below closes the base from the last corner to the first.
  const float corners[4][2] = {{-s, -s * 0.75f}, {s, -s * 0.75f}, {s, s * 0.75f}, {-s, s * 0.75f}};
  for (int i = 0; i < 4; ++i) {
    glVertex3f(0, 0, 0);
    glVertex3f(corners[i][0], corners[i][1], 2 * s);
    glVertex3f(corners[i][0], corners[i][1], 2 * s);
    glVertex3f(corners[(i + 1) % 4][0], corners[(i + 1) % 4][1], 2 * s);
  }
  glEnd();
  glBegin(GL_TRIANGLES);
  glColor4ub(255, 40, 40, 255);
  glVertex3f(-0.5f * s, 0, 0);
  glVertex3f(-0.5f * s, -1.5f * s, 4 * s);
  glVertex3f(-0.5f * s, 1.5f * s, 4 * s);
  glEnd();
}

}  // namespace

bool CloudCanvas::DisplaySupported() {
  // The toolkit's own check insists on GLX being there: it is asked first.
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  int errorBase = 0, eventBase = 0;
  if (!glXQueryExtension(gdk_x11_display_get_xdisplay(display), &errorBase, &eventBase)) {
    return false;
  }
  return wxGLCanvas::IsDisplaySupported(kAttributes);
}

CloudCanvas::CloudCanvas(wxWindow* parent, const wxSize& size)
    : wxGLCanvas(parent, wxID_ANY, kAttributes, wxDefaultPosition, size,
                 wxFULL_REPAINT_ON_RESIZE | wxWANTS_CHARS, wxT("CloudCanvas")) {
  context_ = std::make_unique<wxGLContext>(this);
  Bind(wxEVT_PAINT, &CloudCanvas::OnPaint, this);
  Bind(wxEVT_LEFT_DOWN, &CloudCanvas::OnMouse, this);
  Bind(wxEVT_RIGHT_DOWN, &CloudCanvas::OnMouse, this);
  Bind(wxEVT_MIDDLE_DOWN, &CloudCanvas::OnMouse, this);
  Bind(wxEVT_LEFT_UP, &CloudCanvas::OnMouse, this);
  Bind(wxEVT_RIGHT_UP, &CloudCanvas::OnMouse, this);
  Bind(wxEVT_MIDDLE_UP, &CloudCanvas::OnMouse, this);
  Bind(wxEVT_MOTION, &CloudCanvas::OnMouse, this);
  Bind(wxEVT_MOUSEWHEEL, &CloudCanvas::OnMouse, this);
  Bind(wxEVT_LEFT_DCLICK, &CloudCanvas::OnMouse, this);
  Bind(wxEVT_CHAR, &CloudCanvas::OnKey, this);
  Bind(wxEVT_MOUSE_CAPTURE_LOST, [](wxMouseCaptureLostEvent&) {});
  camera_.Fit(bounds_);
}

CloudCanvas::~CloudCanvas() {
  // glDeleteBuffers acts on the current context, so it is called only once this one is current.
  // Otherwise the buffer goes with the context, which is freed after this body.
  if (buffer_ != 0 && HasContext() && IsShownOnScreen() && SetCurrent(*context_)) {
    glDeleteBuffers(1, &buffer_);
  }
}

void CloudCanvas::SetTriangles(std::vector<unsigned> indices) {
  triangles_ = std::move(indices);
  trianglesNeed_ = 0;
  // Render() compares this with the uploaded vertex count. Indices 0, 1 and 11 need 12 vertices;
  // with no indices it stays 0.
  for (const unsigned i : triangles_) trianglesNeed_ = std::max(trianglesNeed_, i + 1);
  Refresh(false);
}

void CloudCanvas::SetPoints(std::vector<CloudVertex> points, const CloudBounds& bounds) {
  points_ = std::move(points);
  bounds_ = bounds;
  // The upload waits for Render(), where the context is current; several calls before the next
  // redraw cost one upload.
  dirty_ = true;
  if (fitted_) {
    camera_.Fit(bounds_);
    // A drag may be under way: without this its next motion would bring back the camera from
    // before the new fit.
    RebaseDrag();
  }
  Refresh(false);
}

void CloudCanvas::ResetView() {
  fitted_ = true;
  camera_.Fit(bounds_);
  RebaseDrag();
  Refresh(false);
}

void CloudCanvas::RebaseDrag() {
  pressAt_ = dragAt_;
  pressCamera_ = camera_;
}

void CloudCanvas::DragTo(wxPoint at, bool orbit) {
  // A press and release on the same spot ends here, so a plain click does not count as moving the
  // view and fitted_ stays as it was.
  if (at == dragAt_) return;
  dragAt_ = at;
  const wxPoint d = at - pressAt_;
  // Starts from the camera at the press and applies the whole travel. Pressed at x = 100, then at
  // 130 and 110, Orbit() gets 30 and then 10, so nothing adds up from motion to motion.
  camera_ = pressCamera_;
  if (orbit) {
    camera_.Orbit(d.x, d.y);
  } else {
    camera_.Pan(d.x, d.y, GetClientSize().y);
  }
  Touched();
  Refresh(false);
}

void CloudCanvas::SetPointSize(float px) {
  pointSize_ = std::clamp(px, 1.0f, 10.0f);
  Refresh(false);
}

void CloudCanvas::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);  // the paint is done, also when nothing can be drawn
  if (!HasContext() || !SetCurrent(*context_)) return;
  Render();
  SwapBuffers();
}

void CloudCanvas::Render() {
  const auto began = std::chrono::steady_clock::now();
  const wxSize px = GetClientSize() * GetContentScaleFactor();
  const cv::Size size(std::max(px.x, 1), std::max(px.y, 1));
  glViewport(0, 0, size.width, size.height);
  glClearColor(0.08f, 0.08f, 0.1f, 1);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glEnable(GL_DEPTH_TEST);
  LoadMatrix(GL_PROJECTION, camera_.Projection(size));
  LoadMatrix(GL_MODELVIEW, camera_.View());

  if (dirty_) {
    if (buffer_ == 0) glGenBuffers(1, &buffer_);
    glBindBuffer(GL_ARRAY_BUFFER, buffer_);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(points_.size() * sizeof(CloudVertex)),
                 points_.data(), GL_STATIC_DRAW);
    uploaded_ = points_.size();
    dirty_ = false;
  }
  if (buffer_ != 0 && uploaded_ > 0) {
    glBindBuffer(GL_ARRAY_BUFFER, buffer_);
    glPointSize(pointSize_);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_COLOR_ARRAY);
    glVertexPointer(3, GL_FLOAT, sizeof(CloudVertex), nullptr);
    glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(CloudVertex),
                   reinterpret_cast<const void*>(offsetof(CloudVertex, r)));
    // Triangles set for another set of points could index past the buffer's end; the points are
    // drawn instead.
    if (triangles_.empty() || trianglesNeed_ > uploaded_) {
      glDrawArrays(GL_POINTS, 0, static_cast<GLsizei>(uploaded_));
    } else {
      glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(triangles_.size()), GL_UNSIGNED_INT,
                     triangles_.data());
    }
    glDisableClientState(GL_COLOR_ARRAY);
    glDisableClientState(GL_VERTEX_ARRAY);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
  }
  DrawScanner();
  // Waits until the drawing is done; the time taken below would otherwise cover little more than
  // queuing the commands.
  glFinish();
  lastDrawMs_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
                    .count();
}

bool CloudCanvas::DrawNow() {
  if (!HasContext() || !IsShownOnScreen() || !SetCurrent(*context_)) return false;
  Render();
  return true;
}

cv::Mat CloudCanvas::RenderAndRead() {
  if (!HasContext() || !IsShownOnScreen() || !SetCurrent(*context_)) return cv::Mat();
  Render();
  const wxSize px = GetClientSize() * GetContentScaleFactor();
  cv::Mat rgb(px.y, px.x, CV_8UC3);
  // Rows of rgb follow each other without padding, while OpenGL pads to 4 bytes by default: 641
  // pixels are 1923 bytes and would be written as 1924.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  // Read before SwapBuffers(), after which the back buffer's content is undefined.
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, px.x, px.y, GL_RGB, GL_UNSIGNED_BYTE, rgb.data);
  SwapBuffers();
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  cv::flip(bgr, bgr, 0);  // OpenGL's rows start at the bottom
  return bgr;
}

void CloudCanvas::OnMouse(wxMouseEvent& event) {
  const wxPoint at = event.GetPosition();
  if (event.GetEventType() == wxEVT_LEFT_DCLICK) {
    // The button's release still follows the double click; with dragging_ cleared it does not turn
    // the view just reset.
    dragging_ = false;
    ResetView();
    return;
  }
  // A drag is measured from where its button went down, so the view after
  // it depends only on the press and the pointer's last position, not on
  // how many of the motions in between were delivered.
  if (event.ButtonDown()) {
    SetFocus();
    dragging_ = true;
    dragAt_ = at;
    RebaseDrag();
    // Captured, so that motions and the release arrive from outside the canvas too. A second
    // button pressed meanwhile must not capture again, as one ReleaseMouse() follows when the last
    // button is up.
    if (!HasCapture()) CaptureMouse();
    return;
  }
  if (event.ButtonUp()) {
    if (dragging_) DragTo(at, event.GetButton() == wxMOUSE_BTN_LEFT);
    if (!event.LeftIsDown() && !event.RightIsDown() && !event.MiddleIsDown()) {
      dragging_ = false;
      if (HasCapture()) ReleaseMouse();
    }
    return;
  }
  if (event.GetEventType() == wxEVT_MOUSEWHEEL) {
    // A rotation of 120 with a delta of 120 is one notch, -60 half a notch back; the cast keeps
    // the fractions that smooth wheels send. The lower limit of 1 avoids dividing by zero.
    const double notches =
        static_cast<double>(event.GetWheelRotation()) / std::max(event.GetWheelDelta(), 1);
    const wxSize px = GetClientSize();
    camera_.Zoom(notches, at.x, at.y, cv::Size(px.x, px.y));
    // The wheel may turn during a drag: the drag then goes on from the zoomed view, which DragTo()
    // would otherwise replace with the one at the press.
    RebaseDrag();
    Touched();
    Refresh(false);
    return;
  }
  if (event.Dragging()) {
    if (!dragging_) {  // the press went elsewhere: the drag starts here
      dragging_ = true;
      dragAt_ = at;
      RebaseDrag();
    }
    DragTo(at, event.LeftIsDown());
  }
}

void CloudCanvas::OnKey(wxKeyEvent& event) {
  // Cases that move the camera break to the shared lines at the end, which stop the view from
  // following the cloud; the others return. A reset must return, as it sets fitted_ again.
  switch (event.GetKeyCode()) {
    case 'r': case 'R': case WXK_HOME: ResetView(); return;
    case 'f': case 'F': camera_.Front(); break;
    case 't': case 'T': camera_.Top(); break;
    case 's': case 'S': camera_.Side(); break;
    case '+': case '=': case WXK_NUMPAD_ADD: SetPointSize(pointSize_ + 1); return;
    case '-': case WXK_NUMPAD_SUBTRACT: SetPointSize(pointSize_ - 1); return;
    case 'c': case 'C':
      if (colourToggled_) colourToggled_();
      return;
    default:
      if (otherKey_ && otherKey_(event.GetKeyCode())) return;
      event.Skip();
      return;
  }
  RebaseDrag();
  Touched();
  Refresh(false);
}
