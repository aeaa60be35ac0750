#include "ImageWindow.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <map>

#include <opencv2/imgproc.hpp>
#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/display.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/weakref.h>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

namespace {

// Client size of a window that has shown nothing yet (px).
const wxSize kEmptySize(200, 150);

class ImageFrame;
std::map<std::string, ImageFrame*>& OpenWindows() {
  static std::map<std::string, ImageFrame*> windows;
  return windows;
}

// Space between windows placed side by side (px).
constexpr int kGap = 8;

// A window kept beside the anchor, where it was last put, and whether the
// user has moved it since (it then stays where the user put it).
struct Companion {
  wxWeakRef<wxTopLevelWindow> window;
  wxPoint placedAt;
  // Where it was put before: a move reaches the window manager and comes
  // back only later, so the window may still report one of these.
  std::vector<wxPoint> placedBefore;
  bool placed = false;
  // Its outer size when it was put there: the window manager moves a
  // window that grows past the screen's edge itself.
  wxSize sizeWhenPlaced;
  // The outer size the layout gave it.
  wxSize placedSize;
  bool movedByUser = false;
  // It has controls a person uses (the rig): the others keep clear of it.
  bool keepClear = false;
  // What it shows can be shown smaller where the room is short: its client
  // size at full scale (wxDefaultSize while it keeps its size), and how to
  // show it at a scale.
  std::function<wxSize()> fullClientSize;
  std::function<void(double)> showAtScale;
  double scale = 1;
  // A window the user can resize: the client sizes it was given (a size
  // the user chose stays, as a place does).
  bool resizable = false;
  std::vector<wxSize> sizedTo;

  bool Scalable() const { return fullClientSize && fullClientSize() != wxDefaultSize; }

  bool WasPlacedAt(const wxPoint& point) const {
    return point == placedAt ||
           std::find(placedBefore.begin(), placedBefore.end(), point) != placedBefore.end();
  }
  // Puts it at `point` from `from`, where it may still report to be.
  void PlaceAt(const wxPoint& point, const wxPoint& from) {
    std::vector<wxPoint> earlier = {from};
    if (placed) earlier.push_back(placedAt);
    for (const wxPoint& before : earlier) {
      if (before != point &&
          std::find(placedBefore.begin(), placedBefore.end(), before) == placedBefore.end()) {
        placedBefore.push_back(before);
      }
    }
    while (placedBefore.size() > 8) placedBefore.erase(placedBefore.begin());
    placedAt = point;
    placed = true;
  }
};

std::vector<Companion>& Companions() {
  static std::vector<Companion> companions;
  return companions;
}

wxWeakRef<wxTopLevelWindow>& Anchor() {
  static wxWeakRef<wxTopLevelWindow> anchor;
  return anchor;
}

long long OverlapArea(const wxRect& a, const wxRect& b) {
  const long long w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const long long h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return (w > 0 && h > 0) ? w * h : 0;
}

// What covering one pixel of the anchor, or of another window's title bar,
// costs against one pixel of another window's body.
constexpr long long kAnchorWeight = 1000;
constexpr long long kTitleWeight = 8;

// The top of a window's outer rectangle, where its title bar is.
wxRect TitleStrip(const wxRect& window) {
  return wxRect(window.x, window.y, window.width, std::min(window.height, 32));
}

// The client area (without panels and docks) of the display that shows
// `window`, or of the first display.
wxRect ClientAreaFor(const wxWindow* window) {
  int index = window != nullptr ? wxDisplay::GetFromWindow(window) : wxNOT_FOUND;
  if (index == wxNOT_FOUND) index = 0;
  return wxDisplay(static_cast<unsigned>(index)).GetClientArea();
}

// A window's outer rectangle: its frame as the window manager drew it, once
// it has one, else the toolkit's estimate.
wxRect OuterRect(wxTopLevelWindow* window) {
#ifdef __WXGTK__
  GdkWindow* gdk = gtk_widget_get_window(window->GetHandle());
  if (gdk != nullptr && window->IsShownOnScreen()) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    if (frame.width > 0 && frame.height > 0) {
      return wxRect(frame.x, frame.y, frame.width, frame.height);
    }
  }
#endif
  return window->GetRect();
}

// What the window manager's frame adds to a window's size (title bar and
// borders): the extents it announces on the window, else the toolkit's
// estimate.
wxSize FrameAddsTo(wxTopLevelWindow* window) {
#ifdef __WXGTK__
  GdkWindow* gdk = gtk_widget_get_window(window->GetHandle());
  if (gdk != nullptr && window->IsShownOnScreen()) {
    GdkAtom type = GDK_NONE;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    const bool got = gdk_property_get(gdk, gdk_atom_intern_static_string("_NET_FRAME_EXTENTS"),
                                      gdk_atom_intern_static_string("CARDINAL"), 0, 4, FALSE,
                                      &type, &format, &length, &data) == TRUE;
    wxSize adds(-1, -1);
    // Left, right, top and bottom, as longs of 32 bits each.
    if (got && data != nullptr && format == 32 && length >= static_cast<gint>(4 * sizeof(long))) {
      const long* extents = reinterpret_cast<const long*>(data);
      adds = wxSize(static_cast<int>(extents[0] + extents[1]), static_cast<int>(extents[2] + extents[3]));
    }
    g_free(data);
    if (adds.x >= 0 && adds.y >= 0) return adds;
  }
#endif
  return window->GetSize() - window->GetClientSize();
}

// Moves `window`'s frame to `point`, also where the toolkit believes it is
// there already (a move by the window manager reaches it late).
void MoveTo(wxTopLevelWindow* window, const wxPoint& point) {
#ifdef __WXGTK__
  if (GtkWidget* widget = window->GetHandle()) {
    gtk_window_move(GTK_WINDOW(widget), point.x, point.y);
    return;
  }
#endif
  window->Move(point);
}

// The scales a window that can be shown smaller is tried at, largest first.
constexpr double kScales[] = {1.0, 0.9, 0.8, 0.75, 0.7, 0.65, 0.6, 0.55, 0.5, 0.45, 0.4, 0.35};

// A companion to place, with its outer rectangle now and what its frame adds
// to its size (asked of the window manager once a layout).
struct ToPlace {
  Companion* c;
  wxRect outer;
  wxSize frameAdds;

  // Its outer size at `scale`.
  wxSize SizeAt(double scale) const {
    if (!c->Scalable()) return outer.GetSize();
    const wxSize full = c->fullClientSize();
    return frameAdds + wxSize(static_cast<int>(full.x * scale), static_cast<int>(full.y * scale));
  }
};

// Places every companion that the user has not moved: those with controls
// first (the others keep clear of them), then the larger before the
// smaller, in the order they opened among equals. A window that can be
// shown smaller is, where it would cover another window at its full size.
void LayOutCompanions() {
  static bool busy = false;
  if (busy) return;
  busy = true;
  wxTopLevelWindow* anchor = Anchor().get();
  if (anchor != nullptr && anchor->IsBeingDeleted()) anchor = nullptr;
  const wxRect area = ClientAreaFor(anchor);
  const wxRect anchorRect =
      anchor != nullptr ? OuterRect(anchor) : wxRect(area.GetTopLeft(), wxSize(0, 0));

  auto& companions = Companions();
  companions.erase(std::remove_if(companions.begin(), companions.end(),
                                  [](const Companion& c) {
                                    return !c.window || c.window->IsBeingDeleted();
                                  }),
                   companions.end());
  std::vector<wxRect> taken;
  std::vector<wxRect> clear;
  std::vector<ToPlace> toPlace;
  for (Companion& c : companions) {
    if (!c.window->IsShown()) continue;
    const wxRect outer = OuterRect(c.window);
    // Seen where it was put: the size it has there is the one to compare.
    if (c.placed && outer.GetTopLeft() == c.placedAt) c.sizeWhenPlaced = outer.GetSize();
    if (c.placed && outer.GetSize() == c.sizeWhenPlaced && !c.WasPlacedAt(outer.GetTopLeft())) {
      c.movedByUser = true;
    }
    if (c.resizable && !c.sizedTo.empty() &&
        std::find(c.sizedTo.begin(), c.sizedTo.end(), c.window->GetClientSize()) == c.sizedTo.end()) {
      c.movedByUser = true;
    }
    if (c.movedByUser) {
      (c.keepClear ? clear : taken).push_back(outer);
    } else {
      toPlace.push_back({&c, outer, c.Scalable() ? FrameAddsTo(c.window) : wxSize()});
    }
  }
  std::stable_sort(toPlace.begin(), toPlace.end(), [](const ToPlace& a, const ToPlace& b) {
    if (a.c->keepClear != b.c->keepClear) return a.c->keepClear;
    const wxSize sa = a.SizeAt(1), sb = b.SizeAt(1);
    return static_cast<long long>(sa.x) * sa.y > static_cast<long long>(sb.x) * sb.y;
  });
  for (const ToPlace& item : toPlace) {
    Companion* c = item.c;
    const wxRect& outer = item.outer;
    // The largest scale at which it covers nothing; else the largest at
    // which it covers none of the windows to keep clear; else the smallest.
    double scale = 1;
    wxSize size = item.SizeAt(1);
    wxPoint place = PlaceBeside(area, anchorRect, taken, size, clear);
    if (c->Scalable()) {
      bool found = false;
      for (const bool coverOthers : {false, true}) {
        for (const double s : kScales) {
          const wxSize sized = item.SizeAt(s);
          const wxPoint at = PlaceBeside(area, anchorRect, taken, sized, clear);
          const wxRect there(at, sized);
          bool covers = !area.Contains(there) || there.Intersects(anchorRect);
          for (const wxRect& r : clear) covers = covers || there.Intersects(r);
          if (!coverOthers) {
            for (const wxRect& r : taken) covers = covers || there.Intersects(r);
          }
          scale = s;
          size = sized;
          place = at;
          if (!covers) {
            found = true;
            break;
          }
        }
        if (found) break;
      }
      if (scale != c->scale || (c->resizable && c->sizedTo.empty())) {
        c->scale = scale;
        if (c->resizable) {
          const wxSize full = c->fullClientSize();
          c->sizedTo.push_back(wxSize(static_cast<int>(full.x * scale), static_cast<int>(full.y * scale)));
          if (c->sizedTo.size() > 8) c->sizedTo.erase(c->sizedTo.begin());
        }
        c->showAtScale(scale);
      }
    }
    const wxPoint from = outer.GetTopLeft();
    if (from != place || c->window->GetPosition() != place) MoveTo(c->window, place);
    c->PlaceAt(place, from);
    c->sizeWhenPlaced = outer.GetSize();
    c->placedSize = size;
    (c->keepClear ? clear : taken).emplace_back(place, size);
  }
  busy = false;
}

bool& LayOutPending() {
  static bool pending = false;
  return pending;
}

// Lays the companions out again once the events in hand are handled (a
// window's outer size is known only when the window manager has framed it).
void LayOutSoon() {
  if (LayOutPending() || wxTheApp == nullptr) return;
  LayOutPending() = true;
  wxTheApp->CallAfter([] {
    LayOutPending() = false;
    LayOutCompanions();
  });
}

void KeepBeside(wxTopLevelWindow* window, bool keepClear,
                std::function<wxSize()> fullClientSize = {},
                std::function<void(double)> showAtScale = {}) {
  for (const Companion& c : Companions()) {
    if (c.window.get() == window) return;
  }
  Companion companion;
  companion.window = window;
  companion.keepClear = keepClear;
  companion.fullClientSize = std::move(fullClientSize);
  companion.showAtScale = std::move(showAtScale);
  // A window that can be resized can be made smaller than it opens (what
  // it shows then takes less room), unless it has controls to keep whole.
  if (!keepClear && !companion.fullClientSize && window->HasFlag(wxRESIZE_BORDER)) {
    const wxSize full = window->GetClientSize();
    wxWeakRef<wxTopLevelWindow> weak(window);
    companion.resizable = true;
    companion.fullClientSize = [full] { return full; };
    companion.showAtScale = [weak, full](double scale) {
      if (!weak) return;
      const wxSize size(static_cast<int>(full.x * scale), static_cast<int>(full.y * scale));
      // Its least size (that of what it holds when it opened) goes first.
      const wxSize least = weak->GetMinClientSize();
      if (least.x > size.x || least.y > size.y) {
        weak->SetMinClientSize(wxSize(std::min(least.x, size.x), std::min(least.y, size.y)));
      }
      weak->SetClientSize(size);
    };
  }
  Companions().push_back(companion);
  window->Bind(wxEVT_SIZE, [](wxSizeEvent& event) {
    event.Skip();
    LayOutSoon();
  });
  // A hidden window takes no room; shown again, it is placed again.
  window->Bind(wxEVT_SHOW, [](wxShowEvent& event) {
    event.Skip();
    LayOutSoon();
  });
  LayOutCompanions();
}

// Writes `image` (8-bit, or converted to it; 1, 3 or 4 channels, BGR
// order) as RGB into `rgb`, which has the image's size; a one-channel
// image is shown as grey.
void ToRgb(const cv::Mat& image, cv::Mat& rgb) {
  cv::Mat eight = image;
  if (image.depth() != CV_8U) image.convertTo(eight, CV_8U);
  switch (eight.channels()) {
    case 1: cv::cvtColor(eight, rgb, cv::COLOR_GRAY2RGB); break;
    case 3: cv::cvtColor(eight, rgb, cv::COLOR_BGR2RGB); break;
    case 4: cv::cvtColor(eight, rgb, cv::COLOR_BGRA2RGB); break;
    default: {
      cv::Mat first;
      cv::extractChannel(eight, first, 0);
      cv::cvtColor(first, rgb, cv::COLOR_GRAY2RGB);
    }
  }
}

class ImageFrame : public wxFrame {
 public:
  explicit ImageFrame(const std::string& name)
      : wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(name.c_str()), wxDefaultPosition, wxDefaultSize,
                wxDEFAULT_FRAME_STYLE & ~(wxRESIZE_BORDER | wxMAXIMIZE_BOX),
                wxString::FromUTF8(name.c_str())),
        name_(name) {
    bitmap_ = new wxStaticBitmap(this, wxID_ANY, wxNullBitmap);
    note_ = new wxStaticText(this, wxID_ANY, wxEmptyString, wxPoint(8, 8),
                             wxSize(kEmptySize.x - 16, kEmptySize.y - 16));
    note_->Hide();
    SetClientSize(kEmptySize);
    OpenWindows()[name_] = this;
    // Nothing in it takes the keyboard: the window itself does once it is
    // active, so that the program's shortcuts reach it.
    SetCanFocus(true);
    Bind(wxEVT_ACTIVATE, [this](wxActivateEvent& event) {
      event.Skip();
      if (event.GetActive()) SetFocus();
    });
    // Closed by the user, the window is only hidden: it opens again where
    // it was, and keeps its place among the others meanwhile.
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
      if (!event.CanVeto() || !ProgramGoesOnWithout(this)) {
        event.Skip();
        return;
      }
      event.Veto();
      Hide();
    });
  }

  ~ImageFrame() override {
    auto& windows = OpenWindows();
    auto it = windows.find(name_);
    if (it != windows.end() && it->second == this) windows.erase(it);
  }

  // Image windows do not keep the program running once its main window has
  // gone.
  bool ShouldPreventAppExit() const override { return false; }

  // Keeps `image` itself (its pixels are shared, not copied): the one copy
  // is its conversion into the bitmap's pixels.
  void ShowMat(cv::Mat image) {
    shown_ = std::move(image);
    if (shown_.empty()) return;
    note_->Hide();
    Render();
  }

  // The client size of the image at full scale (wxDefaultSize while the
  // window shows none).
  wxSize FullSize() const {
    return shown_.empty() ? wxDefaultSize : wxSize(shown_.cols, shown_.rows);
  }
  // Shows the whole image at `scale` of its size (where the screen is short
  // of room).
  void SetScale(double scale) {
    if (scale == scale_) return;
    scale_ = scale;
    if (!shown_.empty()) Render();
  }

  const cv::Mat& Shown() const { return shown_; }

  // What the window says while it has shown no image.
  void SetNote(const wxString& text) {
    note_->SetLabel(text);
    note_->Wrap(kEmptySize.x - 16);
    note_->Show(shown_.empty() && !text.empty());
  }
  wxString Note() const { return note_->IsShown() ? note_->GetLabel() : wxString(); }

 private:
  void Render() {
    const wxSize size(std::max(1, static_cast<int>(shown_.cols * scale_)),
                      std::max(1, static_cast<int>(shown_.rows * scale_)));
    wxImage wximage(size.x, size.y, false);
    // The wxImage's own buffer, written in place (RGB, rows back to back).
    cv::Mat rgb(size.y, size.x, CV_8UC3, wximage.GetData());
    if (size.x == shown_.cols && size.y == shown_.rows) {
      ToRgb(shown_, rgb);
    } else {
      cv::Mat smaller;
      cv::resize(shown_, smaller, cv::Size(size.x, size.y), 0, 0, cv::INTER_AREA);
      ToRgb(smaller, rgb);
    }
    bitmap_->SetBitmap(wxBitmap(wximage));
    bitmap_->SetMinSize(size);
    bitmap_->SetSize(size);
    if (GetClientSize() != size) {
      // The old maximum goes first: a minimum above it (a larger image) is
      // refused by the toolkit.
      SetMaxSize(wxDefaultSize);
      SetMinClientSize(size);
      SetMaxClientSize(size);
      SetClientSize(size);
      LayOutCompanions();
      // A window that shows its first image of this size comes to the front
      // over those it may have to overlap, without taking the focus.
      if (IsShown()) RaiseWithoutFocus(this);
    }
  }

  std::string name_;
  wxStaticBitmap* bitmap_;
  wxStaticText* note_;
  cv::Mat shown_;
  double scale_ = 1;
};

ImageFrame* Find(const std::string& name) {
  auto& windows = OpenWindows();
  auto it = windows.find(name);
  if (it == windows.end() || it->second->IsBeingDeleted()) return nullptr;
  return it->second;
}

ImageFrame* FindOrOpen(const std::string& name) {
  ImageFrame* frame = Find(name);
  if (frame == nullptr) {
    frame = new ImageFrame(name);
    wxWeakRef<ImageFrame> weak(frame);
    KeepBeside(
        frame, false, [weak] { return weak ? weak->FullSize() : wxDefaultSize; },
        [weak](double scale) {
          if (weak) weak->SetScale(scale);
        });
    ShowWithoutFocus(frame);
  } else if (!frame->IsShown()) {
    ShowWithoutFocus(frame);
  }
  return frame;
}

}  // namespace

void NamedImageWindow(const std::string& name, const wxString& note) {
  ImageFrame* frame = FindOrOpen(name);
  if (!note.empty()) frame->SetNote(note);
}

wxString ImageWindowNote(const std::string& name) {
  ImageFrame* frame = Find(name);
  return frame == nullptr ? wxString() : frame->Note();
}

void ShowImage(const std::string& name, const cv::Mat& image) {
  FindOrOpen(name)->ShowMat(image.clone());
}

void ShowImage(const std::string& name, cv::Mat&& image) {
  FindOrOpen(name)->ShowMat(std::move(image));
}

void ShowWithoutFocus(wxTopLevelWindow* window) {
  if (window == nullptr || window->IsShown()) return;
  window->ShowWithoutActivating();
}

void RaiseWithoutFocus(wxTopLevelWindow* window) {
  if (window == nullptr || !window->IsShown()) return;
#ifdef __WXGTK__
  // The toolkit's Raise() presents the window, which also gives it the
  // keyboard focus; a raise of the X window leaves the focus where it is.
  if (GdkWindow* gdk = gtk_widget_get_window(window->GetHandle())) {
    gdk_window_raise(gdk);
    return;
  }
#endif
  window->Raise();
}

void DestroyImageWindow(const std::string& name) {
  ImageFrame* frame = Find(name);
  if (frame == nullptr) return;
  OpenWindows().erase(name);
  frame->Destroy();
}

bool IsImageWindowOpen(const std::string& name) {
  const ImageFrame* frame = Find(name);
  return frame != nullptr && frame->IsShown();
}

cv::Mat ShownImage(const std::string& name) {
  ImageFrame* frame = Find(name);
  return frame == nullptr ? cv::Mat() : frame->Shown().clone();
}

bool ProgramGoesOnWithout(const wxTopLevelWindow* closing) {
  for (wxWindow* window : wxTopLevelWindows) {
    auto* other = dynamic_cast<wxTopLevelWindow*>(window);
    if (other != nullptr && other != closing && !other->IsBeingDeleted() &&
        other->ShouldPreventAppExit()) {
      return true;
    }
  }
  return false;
}

void SetImageWindowAnchor(wxTopLevelWindow* anchor) {
  if (Anchor().get() == anchor) return;
  Anchor() = anchor;
  if (anchor != nullptr) {
    // The window manager places (and the user moves) the main window after
    // it was built: its companions follow.
    anchor->Bind(wxEVT_MOVE, [](wxMoveEvent& event) {
      event.Skip();
      LayOutCompanions();
    });
    anchor->Bind(wxEVT_SIZE, [](wxSizeEvent& event) {
      event.Skip();
      LayOutCompanions();
    });
  }
  LayOutCompanions();
}

void KeepBesideAnchor(wxTopLevelWindow* window, bool withControls) {
  if (window != nullptr) KeepBeside(window, withControls);
}

// The screen rectangles of the controls a person works in `window`.
void ControlRects(wxWindow* window, std::vector<wxRect>& rects) {
  for (wxWindow* child : window->GetChildren()) {
    if (!child->IsShown() || child->IsTopLevel()) continue;
    if (!child->GetChildren().empty()) {
      ControlRects(child, rects);
    } else if (child->AcceptsFocus()) {
      rects.push_back(child->GetScreenRect());
    }
  }
}

int PlaceClearOfControls(wxTopLevelWindow* window) {
  if (window == nullptr) return 0;
  wxTopLevelWindow* anchor = Anchor().get();
  if (anchor != nullptr && anchor->IsBeingDeleted()) anchor = nullptr;
  const wxRect area = ClientAreaFor(anchor != nullptr ? anchor : window);
  // The windows with controls count as the others do; their controls are
  // what must stay clear.
  std::vector<wxRect> others;
  std::vector<wxRect> controls;
  if (anchor != nullptr && anchor != window && anchor->IsShown()) others.push_back(OuterRect(anchor));
  for (const Companion& c : Companions()) {
    if (!c.window || c.window == window || c.window->IsBeingDeleted() || !c.window->IsShown()) continue;
    others.push_back(OuterRect(c.window));
    if (c.keepClear) ControlRects(c.window, controls);
  }
  // No larger than the area (what it holds then scrolls).
  wxSize size = window->GetSize();
  if (size.x > area.width || size.y > area.height) {
    size = wxSize(std::min(size.x, area.width), std::min(size.y, area.height));
    window->SetSize(size);
  }
  const wxPoint at = PlaceBeside(area, wxRect(area.GetTopLeft(), wxSize(0, 0)), others, size, controls);
  window->Move(at);
  const wxRect placed(at, size);
  return static_cast<int>(std::count_if(controls.begin(), controls.end(),
                                        [&](const wxRect& r) { return r.Intersects(placed); }));
}

bool CompanionsInPlace() {
  if (LayOutPending()) return false;
  for (const Companion& c : Companions()) {
    if (!c.window || c.window->IsBeingDeleted() || !c.window->IsShown() || c.movedByUser) continue;
    if (!c.placed || OuterRect(c.window) != wxRect(c.placedAt, c.placedSize)) {
      return false;
    }
  }
  return true;
}

wxPoint PlaceBeside(const wxRect& area, const wxRect& anchor, const std::vector<wxRect>& others,
                    const wxSize& size, const std::vector<wxRect>& keepClear) {
  const auto clampX = [&](int x) {
    if (size.x >= area.width) return area.x;
    return std::clamp(x, area.x, area.x + area.width - size.x);
  };
  const auto clampY = [&](int y) {
    if (size.y >= area.height) return area.y;
    return std::clamp(y, area.y, area.y + area.height - size.y);
  };
  // Candidate edges: beside, below, left of and above the anchor and every
  // other window, and the area's own edges.
  std::vector<int> xs = {anchor.x + anchor.width + kGap, anchor.x, anchor.x - kGap - size.x,
                         area.x, area.x + area.width - size.x};
  std::vector<int> ys = {anchor.y, anchor.y + anchor.height + kGap, anchor.y - kGap - size.y,
                         area.y, area.y + area.height - size.y};
  for (const std::vector<wxRect>* rects : {&others, &keepClear}) {
    for (const wxRect& o : *rects) {
      xs.insert(xs.end(), {o.x + o.width + kGap, o.x, o.x - kGap - size.x});
      ys.insert(ys.end(), {o.y + o.height + kGap, o.y, o.y - kGap - size.y});
    }
  }
  const wxPoint corner(anchor.x + anchor.width + kGap, anchor.y);
  wxPoint best = corner;
  long long bestCovered = std::numeric_limits<long long>::max();
  long long bestDistance = std::numeric_limits<long long>::max();
  for (int x : xs) {
    for (int y : ys) {
      const wxRect candidate(clampX(x), clampY(y), size.x, size.y);
      // Covering the anchor costs most; then covering a title bar (a
      // window whose title bar shows can still be raised and moved).
      long long covered = kAnchorWeight * OverlapArea(candidate, anchor);
      for (const wxRect& c : keepClear) covered += kAnchorWeight * OverlapArea(candidate, c);
      for (const wxRect& o : others) {
        covered += OverlapArea(candidate, o) + kTitleWeight * OverlapArea(candidate, TitleStrip(o));
      }
      // Right of and below the corner before left of and above it.
      const long long dx = candidate.x - corner.x;
      const long long dy = candidate.y - corner.y;
      const long long distance = (dx < 0 ? -2 * dx : dx) + (dy < 0 ? -2 * dy : dy);
      if (covered < bestCovered || (covered == bestCovered && distance < bestDistance)) {
        best = candidate.GetTopLeft();
        bestCovered = covered;
        bestDistance = distance;
      }
    }
  }
  return best;
}
