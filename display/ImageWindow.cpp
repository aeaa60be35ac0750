#include "ImageWindow.h"

#include <algorithm>
#include <cstring>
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
  bool movedByUser = false;
  // It has controls a person uses (the rig): the others keep clear of it.
  bool keepClear = false;

  bool WasPlacedAt(const wxPoint& point) const {
    return point == placedAt ||
           std::find(placedBefore.begin(), placedBefore.end(), point) != placedBefore.end();
  }
  void PlaceAt(const wxPoint& point) {
    if (placed && point != placedAt) {
      placedBefore.push_back(placedAt);
      if (placedBefore.size() > 8) placedBefore.erase(placedBefore.begin());
    }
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

// Places every companion that the user has not moved, in the order they
// opened: an earlier one keeps the better place.
void LayOutCompanions() {
  static bool busy = false;
  if (busy) return;
  busy = true;
  wxTopLevelWindow* anchor = Anchor().get();
  if (anchor != nullptr && anchor->IsBeingDeleted()) anchor = nullptr;
  const wxRect area = ClientAreaFor(anchor);
  const wxRect anchorRect = anchor != nullptr ? anchor->GetRect() : wxRect(area.GetTopLeft(), wxSize(0, 0));

  auto& companions = Companions();
  companions.erase(std::remove_if(companions.begin(), companions.end(),
                                  [](const Companion& c) {
                                    return !c.window || c.window->IsBeingDeleted();
                                  }),
                   companions.end());
  std::vector<wxRect> taken;
  std::vector<wxRect> clear;
  for (Companion& c : companions) {
    if (!c.window->IsShown()) continue;
    if (c.placed && !c.WasPlacedAt(c.window->GetPosition())) c.movedByUser = true;
    if (c.movedByUser) (c.keepClear ? clear : taken).push_back(c.window->GetRect());
  }
  // Those with controls first: the others keep clear of them.
  for (const bool withControls : {true, false}) {
    for (Companion& c : companions) {
      if (c.movedByUser || c.keepClear != withControls || !c.window->IsShown()) continue;
      const wxSize size = c.window->GetSize();
      const wxPoint place = PlaceBeside(area, anchorRect, taken, size, clear);
      if (c.window->GetPosition() != place) c.window->Move(place);
      c.PlaceAt(place);
      (c.keepClear ? clear : taken).emplace_back(place, size);
    }
  }
  busy = false;
}

// Lays the companions out again once the events in hand are handled (a
// window's outer size is known only when the window manager has framed it).
void LayOutSoon() {
  static bool pending = false;
  if (pending || wxTheApp == nullptr) return;
  pending = true;
  wxTheApp->CallAfter([] {
    pending = false;
    LayOutCompanions();
  });
}

void KeepBeside(wxTopLevelWindow* window, bool keepClear) {
  for (const Companion& c : Companions()) {
    if (c.window.get() == window) return;
  }
  Companion companion;
  companion.window = window;
  companion.keepClear = keepClear;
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
    wxImage wximage(shown_.cols, shown_.rows, false);
    // The wxImage's own buffer, written in place (RGB, rows back to back).
    cv::Mat rgb(shown_.rows, shown_.cols, CV_8UC3, wximage.GetData());
    ToRgb(shown_, rgb);
    bitmap_->SetBitmap(wxBitmap(wximage));
    const wxSize size(shown_.cols, shown_.rows);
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

  const cv::Mat& Shown() const { return shown_; }

  // What the window says while it has shown no image.
  void SetNote(const wxString& text) {
    note_->SetLabel(text);
    note_->Wrap(kEmptySize.x - 16);
    note_->Show(shown_.empty() && !text.empty());
  }
  wxString Note() const { return note_->IsShown() ? note_->GetLabel() : wxString(); }

 private:
  std::string name_;
  wxStaticBitmap* bitmap_;
  wxStaticText* note_;
  cv::Mat shown_;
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
    KeepBeside(frame, false);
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
