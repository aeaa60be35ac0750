// Calibration > Camera Intrinsics...: the intrinsics window, lent the
// window's camera while nothing else reads it.

#include "RanveltMain.h"

#include "Cameras.h"
#include "ImageWindow.h"
#include "IntrinsicsWindow.h"

void RanveltFrame::OnCameraIntrinsics(wxCommandEvent&) {
  if (intrinsicsWindow) {
    intrinsicsWindow->Show();
    intrinsicsWindow->Raise();
    return;
  }
  // The camera is opened as "Start Scan" opens it.
  if (cam == nullptr) cam = new Cameras(txtLog, this);
  CameraLender lender;
  lender.borrow = [this](wxString& whyNot) -> std::shared_ptr<FrameSource> {
    if (cam == nullptr) return nullptr;
    if (cam->WorkerRunning()) {
      whyNot = cam->WorkerCalibrates() ? _("A calibration is reading the camera: Scan > Stop frees it.")
                                       : _("A scan is reading the camera: Scan > Stop frees it.");
      return nullptr;
    }
    std::shared_ptr<FrameSource> camera = cam->Borrow(_("Camera Intrinsics"));
    if (!camera) {
      whyNot = _("There is no camera: camera 0 could not be opened.");
      if (!cam->NoCameraHint().empty()) whyNot += "\n" + cam->NoCameraHint();
    }
    return camera;
  };
  lender.giveBack = [this] {
    if (cam != nullptr) cam->GiveBack();
  };
  lender.showBoardHint = showBoardHint;
  auto* window = new IntrinsicsWindow(this, std::move(lender));
  intrinsicsWindow = window;
  // Clear of the rig's controls (a click in the window raises it, and the
  // board is set up there), with a smaller picture where there is no room
  // for the whole one.
  int covered = PlaceClearOfControls(window);
  double best = 1, tried = 1;
  for (const double scale : {0.75, 0.6, 0.5}) {
    if (covered == 0) break;
    window->ShowPictureAt(tried = scale);
    const int coveredNow = PlaceClearOfControls(window);
    if (coveredNow < covered) {
      covered = coveredNow;
      best = scale;
    }
  }
  if (best != tried) {
    window->ShowPictureAt(best);
    PlaceClearOfControls(window);
  }
  window->Show();
}

// The close handler and the destructor call this before they shut the worker down, so the camera
// is handed back while cam still exists. Without an intrinsics window the cast gives null and
// nothing happens.
void RanveltFrame::ReleaseIntrinsicsCamera() {
  if (auto* window = dynamic_cast<IntrinsicsWindow*>(intrinsicsWindow.get())) window->ReleaseCamera();
}

void RanveltFrame::SetShowBoardHint(const wxString& hint) { showBoardHint = hint; }
