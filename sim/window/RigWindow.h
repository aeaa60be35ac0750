#ifndef RANVELT_SIM_RIGWINDOW_H
#define RANVELT_SIM_RIGWINDOW_H

// The "Virtual rig" window of the program that scans on the virtual rig:
// the user chooses the scene, stands the calibration object at a distance
// (as they would move a real one), switches the laser, plugs the board in
// or out, and sees where the laser points. For the camera's intrinsics the
// user holds up the printed checkerboard, moves and turns it (a preset pose
// or the sliders), and switches the lens's distortion on. For a model of
// several views, the user puts an object on the turntable and turns it by
// any angle.
//
// It stands for the hardware, so it stays in the user's hands while the
// main window shows a modal dialog (the distance prompt, a laser prompt):
// the window is in a GTK window group of its own, out of reach of those
// dialogs' grab (the toolkit disables no other window for a modal dialog
// on GTK; the grab alone keeps input from them). Closing it hides it;
// ShowAgain() brings it back where it was.

#include <functional>
#include <vector>

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/modalhook.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include "Scene.h"
#include "VirtualRig.h"

class RigWindow : public wxFrame {
 public:
  explicit RigWindow(VirtualRig& rig, const wxPoint& position = wxDefaultPosition);
  ~RigWindow() override;

  // The program ends when its main window closes, whatever this one does.
  bool ShouldPreventAppExit() const override { return false; }

  // Shows the board's current laser position.
  void ShowLaserPosition();
  // Shows the window again (where it was) and brings it to the front.
  void ShowAgain();

 private:
  void OnScene(wxCommandEvent& event);
  void OnCalibrationObject(wxCommandEvent& event);
  void OnLaserSwitch(wxCommandEvent& event);
  void OnBoardPlugged(wxCommandEvent& event);
  void OnLens(wxCommandEvent& event);
  void OnCheckerboard(wxCommandEvent& event);
  void OnBoardPose(wxCommandEvent& event);
  // The turntable: its object stood in place of the scene, or taken away
  // (the chosen scene again), and turned by the angle typed.
  void OnTurntable(wxCommandEvent& event);
  // The board as the sliders set it.
  Checkerboard BoardFromSliders() const;
  void OnClose(wxCloseEvent& event);

  VirtualRig& rig;
  std::vector<Scene> scenes;
  wxChoice* sceneChoice;
  wxCheckBox* objectInPlace;
  wxSpinCtrl* objectDistance;  ///< cm
  wxCheckBox* laserOn;
  wxCheckBox* boardPlugged;
  wxCheckBox* lensDistorts;
  wxCheckBox* checkerboardUp;
  std::vector<Checkerboard> poses;
  wxChoice* poseChoice;
  wxSlider* boardX;      ///< board centre, cm
  wxSlider* boardY;      ///< cm
  wxSlider* boardZ;      ///< cm
  wxSlider* boardYaw;    ///< deg
  wxSlider* boardPitch;  ///< deg
  wxSlider* boardRoll;   ///< deg
  std::vector<std::function<void()>> sliderLabels;  ///< each shows its slider's value
  wxCheckBox* turntableOn;
  wxChoice* turntableObject;
  wxSpinCtrlDouble* turntableAngle;  ///< deg
  wxStaticText* laserText;
  wxGauge* laserGauge;         ///< servo value - 20 (0..200)
  wxTimer refresh;
};

// Moves `window` to the top left corner of its display's client area.
void MoveToTopLeft(wxTopLevelWindow* window);

// Adds "Rig" > "Show Virtual Rig" (Ctrl+R) to `mainWindow`'s menu bar,
// before its last menu (Help): it brings the rig window back.
void AddRigMenu(wxFrame* mainWindow, RigWindow* rigWindow);

// While registered: the distance prompt and a laser prompt ask the user to
// act on the rig, so the rig window, if the user had closed it, comes back
// before either opens.
class RigWindowForPrompts : public wxModalDialogHook {
 public:
  explicit RigWindowForPrompts(RigWindow* window) : rigWindow(window) {}

 protected:
  int Enter(wxDialog* dialog) override;
  void Exit(wxDialog*) override {}

 private:
  wxWeakRef<RigWindow> rigWindow;
};

#endif
