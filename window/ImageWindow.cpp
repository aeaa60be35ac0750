#include "ImageWindow.h"

#include <cstring>
#include <map>

#include <opencv2/imgproc.hpp>
#include <wx/bitmap.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/statbmp.h>

namespace {

// Client size of a window that has shown nothing yet (px).
const wxSize kEmptySize(200, 150);

class ImageFrame;
std::map<std::string, ImageFrame*>& OpenWindows() {
  static std::map<std::string, ImageFrame*> windows;
  return windows;
}

// Where the n-th image window opens: to the right of the main window, which
// opens at the left, instead of on top of it (for 640 x 480 images on a
// desktop of 1600 x 1000 or more). A window manager may place it elsewhere.
wxPoint PlaceFor(size_t n) {
  static const wxPoint places[] = {{670, 0}, {900, 0}, {900, 520}, {670, 520}};
  return places[n % 4];
}

// RGB pixels for wxImage from an 8-bit image of 1, 3 or 4 channels (BGR
// order); a one-channel image is shown as grey.
cv::Mat ToRgb(const cv::Mat& image) {
  cv::Mat eight = image;
  if (image.depth() != CV_8U) image.convertTo(eight, CV_8U);
  cv::Mat rgb;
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
  return rgb;
}

class ImageFrame : public wxFrame {
 public:
  explicit ImageFrame(const std::string& name)
      : wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(name.c_str()), PlaceFor(OpenWindows().size()),
                wxDefaultSize,
                wxDEFAULT_FRAME_STYLE & ~(wxRESIZE_BORDER | wxMAXIMIZE_BOX),
                wxString::FromUTF8(name.c_str())),
        name_(name) {
    bitmap_ = new wxStaticBitmap(this, wxID_ANY, wxNullBitmap);
    SetClientSize(kEmptySize);
    OpenWindows()[name_] = this;
  }

  ~ImageFrame() override {
    auto& windows = OpenWindows();
    auto it = windows.find(name_);
    if (it != windows.end() && it->second == this) windows.erase(it);
  }

  // Image windows do not keep the program running once its main window has
  // gone.
  bool ShouldPreventAppExit() const override { return false; }

  void ShowMat(const cv::Mat& image) {
    shown_ = image.clone();
    if (shown_.empty()) return;
    cv::Mat rgb = ToRgb(shown_);
    // wxImage copies the pixels it is given (static data false would free
    // them), so the window keeps nothing but its own bitmap.
    wxImage wximage(rgb.cols, rgb.rows, false);
    for (int y = 0; y < rgb.rows; ++y) {
      memcpy(wximage.GetData() + static_cast<size_t>(y) * rgb.cols * 3, rgb.ptr(y),
             static_cast<size_t>(rgb.cols) * 3);
    }
    bitmap_->SetBitmap(wxBitmap(wximage));
    const wxSize size(rgb.cols, rgb.rows);
    bitmap_->SetMinSize(size);
    bitmap_->SetSize(size);
    if (GetClientSize() != size) {
      SetMinClientSize(size);
      SetMaxClientSize(size);
      SetClientSize(size);
    }
  }

  const cv::Mat& Shown() const { return shown_; }

 private:
  std::string name_;
  wxStaticBitmap* bitmap_;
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
    frame->Show(true);
  }
  return frame;
}

}  // namespace

void NamedImageWindow(const std::string& name) { FindOrOpen(name); }

void ShowImage(const std::string& name, const cv::Mat& image) {
  FindOrOpen(name)->ShowMat(image);
}

void DestroyImageWindow(const std::string& name) {
  ImageFrame* frame = Find(name);
  if (frame == nullptr) return;
  OpenWindows().erase(name);
  frame->Destroy();
}

bool IsImageWindowOpen(const std::string& name) { return Find(name) != nullptr; }

cv::Mat ShownImage(const std::string& name) {
  ImageFrame* frame = Find(name);
  return frame == nullptr ? cv::Mat() : frame->Shown().clone();
}
