#ifndef RANVELT_WINDOW_RANVELTMAIN_H
#define RANVELT_WINDOW_RANVELTMAIN_H

// The main window: the log, the laser and scan commands, the handling of the
// worker's events, and the window side of calibration.

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/spinctrl.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>

class Cameras;

class RanveltFrame : public wxFrame {
 public:
  RanveltFrame(wxWindow* parent, wxWindowID id = -1);
  virtual ~RanveltFrame();

 private:
  void OnQuit(wxCommandEvent& event);
  void OnAbout(wxCommandEvent& event);
  void OnButGoClick(wxCommandEvent& event);
  void OnButSetConfigClick(wxCommandEvent& event);
  void OnButCaptureClick(wxCommandEvent& event);
  void OnButCalibrateClick(wxCommandEvent& event);
  void UpdateImage(wxCommandEvent& event);
  void DisplayText(wxCommandEvent& event);
  void WaitForLaser(wxCommandEvent& event);
  void CalibrateEvent(wxCommandEvent& event);
  void MoveCalibrateObject(wxCommandEvent& event);
  // The modal distance prompt (cm, 1..10000), offering lastDistance first.
  int GetCalibrateDistance(int lastDistance);

  static const long ID_TEXTCTRL1;
  static const long ID_BUTTON2;
  static const long ID_SPINCTRL1;
  static const long ID_BUTTON1;
  static const long ID_BUTTON4;
  static const long ID_BUTTON3;
  static const long ID_PANEL1;
  static const long idMenuQuit;
  static const long idMenuAbout;
  static const long ID_STATUSBAR1;

  // The controls belong to the toolkit's window tree.
  wxButton* butSetConfig;
  wxButton* butCapture;
  wxPanel* Panel1;
  wxTextCtrl* txtLog;
  wxButton* butCalibrate;
  wxStatusBar* StatusBar1;
  wxSpinCtrl* spinLaser;
  wxButton* butGo;

  // Distance of the calibration object for the sweep in progress (cm).
  [[maybe_unused]] int calibrateDistance;
  // The current, unwritten line of calibration.dat.
  wxString calString;
  // The calibrationMat.dat listing since "Calibrate" was pressed.
  wxString calString2;
  // Distance statistics since the last sweep summary (cm); statMax 0 and
  // statMin -1 while there is no sample.
  double statMax;
  double statMin;
  double averageSum;
  int averageNum;
  // The camera controller, created on the first "Start Scan" or "Calibrate".
  [[maybe_unused]] Cameras* cam;

  wxDECLARE_EVENT_TABLE();
};

#endif
