#ifndef RANVELT_INTRINSICS_WINDOW_INTRINSICSWINDOW_H
#define RANVELT_INTRINSICS_WINDOW_INTRINSICSWINDOW_H

// "Camera Intrinsics": the camera's focal lengths, principal point and lens
// distortion measured with a printed checkerboard, saved as camera.yml in
// the working directory for the scans' 3D points.
//
// The live picture shows the board's inner corners where they are found.
// "Capture" keeps the view shown when the board is found and unlike every
// view kept; the count and the coverage picture show what is kept.
// "Compute" calibrates and shows the RMS reprojection error, each view's
// error (a far worse one is marked and can be dropped), fx, fy, cx, cy, the
// distortion and the field of view; "Save" writes camera.yml.
//
// One reader of the camera at a time: the window borrows the camera while
// it is open and nothing else reads it. While a scan or calibration worker
// has it, the window is disabled and says so, and takes the camera once
// the worker has stopped.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/listbox.h>
#include <wx/spinctrl.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "Checkerboard.h"
#include "CornerPreview.h"
#include "FrameSource.h"
#include "IntrinsicsCalibration.h"

// Who owns the camera: lends it to the window and takes it back.
struct CameraLender {
  // The camera, or null while another reader has it (or there is none);
  // `whyNot` then says so in a sentence for the window.
  std::function<std::shared_ptr<FrameSource>(wxString& whyNot)> borrow;
  // The window no longer reads the camera.
  std::function<void()> giveBack;
  // How to show the camera a board, said when none is in view ("hold the
  // printed board ..."); empty: nothing more is said.
  wxString showBoardHint;
};

class IntrinsicsWindow : public wxFrame {
 public:
  // The file that Save writes, in the working directory.
  static constexpr const char* kCameraFile = "camera.yml";

  IntrinsicsWindow(wxWindow* parent, CameraLender lender);
  ~IntrinsicsWindow() override;

  // Stops the live picture and gives the camera back (closing does this).
  void ReleaseCamera();
  // Shows the live picture at `scale` of its size, the window fitted to it
  // (for a screen short of room).
  void ShowPictureAt(double scale);
  // When the frame the live picture shows was asked of the camera (a frame
  // asked for after a change in front of the camera shows it).
  std::chrono::steady_clock::time_point ShownAskedAt() const { return shown.asked; }

 private:
  void OnTimer(wxTimerEvent& event);
  void OnBoardSettings(wxCommandEvent& event);
  void OnCapture(wxCommandEvent& event);
  void OnClear(wxCommandEvent& event);
  void OnCompute(wxCommandEvent& event);
  void OnDrop(wxCommandEvent& event);
  void OnSave(wxCommandEvent& event);
  void OnClose(wxCloseEvent& event);

  BoardSettings Board() const;
  void TakeCameraIfFree();
  void EnableControls(bool withCamera);
  void ShowShot(const CornerPreview::Shot& shot);
  void ShowViews();
  void ShowResult();
  void Say(const wxString& text);
  // The result no longer matches the views or the board.
  void ForgetResult();

  CameraLender lender;
  std::shared_ptr<FrameSource> camera;
  std::unique_ptr<CornerPreview> preview;
  CornerPreview::Shot shown;  ///< the frame on screen and what was found in it
  CalibrationViews views;
  IntrinsicsResult result;

  wxStaticBitmap* picture;
  wxSize pictureBox;          ///< the live picture's size on the screen
  wxStaticText* pictureText;  ///< what the live picture shows
  wxSpinCtrl* across;
  wxSpinCtrl* down;
  wxSpinCtrlDouble* square;   ///< mm
  wxButton* captureButton;
  wxButton* clearButton;
  wxStaticText* countText;
  wxStaticBitmap* coverage;
  wxButton* computeButton;
  wxListBox* viewList;
  wxButton* dropButton;
  wxTextCtrl* resultText;
  wxButton* saveButton;
  wxStaticText* message;      ///< the last command's outcome
  wxTimer timer;
};

#endif
