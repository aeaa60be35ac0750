#ifndef RANVELT_WINDOW_RANVELTMAIN_H
#define RANVELT_WINDOW_RANVELTMAIN_H

// The main window: the log, the laser and scan commands, the handling of the
// worker's events, and the window side of calibration.

#include <memory>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/spinctrl.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>

#include <wx/weakref.h>

#include "BoundedLog.h"

class Cameras;
class CalibrationPlotFrame;
struct SweepResult;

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

  // File > Save Scan...: writes the last complete scan sweep to files a
  // user chooses (RanveltSave.cpp).
  void OnSaveScan(wxCommandEvent& event);
  // A scan sweep is complete: keeps its result and enables Save Scan.
  void KeepSweepResult(wxCommandEvent& event);

  // Calibration > Check Calibration: checks calibration.dat as it stands,
  // in the log and in the plot window.
  void OnCheckCalibration(wxCommandEvent& event);
  // After a calibration sweep at `distance` was written: the check of the
  // table so far, in one or two log lines.
  void LogSweepCheck(int distance);
  // When a scan starts: one line if calibration.dat has flags.
  void LogTableFlags();

  // The window manager's close of the frame (its close box, its close
  // command) closes it also while a dialog of ours is open, which neither
  // GTK nor the toolkit would pass on then.
  void HandleWindowManagerClose();
  // Closing: stops and waits for the worker, ends a dialog of ours that is
  // open, and destroys the frame once no handler of it is still running.
  void OnClose(wxCloseEvent& event);
  // Appends to the log, keeping it bounded.
  void Log(const wxString& text);
  // Appends `text` (UTF-8) to the regular file `name`. False when it cannot
  // be opened or is not written in full; the file then keeps the length it
  // had, so that no part of the text is left at its end.
  static bool AppendToFile(const char* name, const wxString& text);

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
  static const long idMenuSaveScan;
  static const long idMenuCheckCalibration;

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
  int calibrateDistance;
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
  Cameras* cam;

  // Calibration samples of the sweep in progress.
  int calibrationSamples = 0;
  // The calibration check's plot window, while it is open.
  wxWeakRef<CalibrationPlotFrame> calibrationPlot;

  // The last complete scan sweep, which Save Scan writes; null before one.
  std::shared_ptr<const SweepResult> lastSweep;

  // The first line of a calibration run goes on a line of its own when
  // calibration.dat already holds text that does not end with an LF.
  bool calibrationRunStarts = false;
  // Runs `dialog` modally, as the one dialog of ours that is open, with the
  // frame disabled; the close handler can end it, and Alt+F4 in it quits.
  int ShowOurModal(wxDialog& dialog);
  // The end of a handler that may have shown a dialog: destroys the frame
  // if it was closed meanwhile and no dialog of ours is still open.
  void DestroyIfClosed();

  // The window is closing; a handler with a dialog open finishes without
  // starting anything, and destroys the frame when `destroyAfterDialog`.
  bool closing = false;
  bool destroyAfterDialog = false;
  // Modal dialogs of ours open (nested), and the one the close handler can
  // end (the About box is the toolkit's native one, which it cannot).
  int modalDepth = 0;
  wxDialog* openDialog = nullptr;

 public:
  // The log keeps at most about this many characters: older lines are
  // dropped first.
  static constexpr long kLogLimit = kBoundedLogLimit;
  static constexpr long kLogKeep = kBoundedLogKeep;

 private:

  wxDECLARE_EVENT_TABLE();
};

#endif
