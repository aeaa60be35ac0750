#ifndef RANVELT_WINDOW_RANVELTMAIN_H
#define RANVELT_WINDOW_RANVELTMAIN_H

// The main window: the log, the laser and scan commands, the handling of the
// worker's events, and the window side of calibration.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/spinctrl.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <wx/intl.h>
#include <wx/weakref.h>

#include "BackgroundWork.h"
#include "BoundedLog.h"

class Cameras;
class CalibrationPlotFrame;
class View3DWindow;
struct SweepResult;
struct Model;

class RanveltFrame : public wxFrame {
 public:
  RanveltFrame(wxWindow* parent, wxWindowID id = -1);
  virtual ~RanveltFrame();
  // Finishes or undoes the saves that a kill cut short in the working
  // directory and in the directory of the last save, a log line for each
  // (RanveltSave.cpp).
  void RecoverEarlierSaves();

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

  // Scan > Stop: ends the running scan or calibration worker; nothing of
  // its unfinished sweep is kept (RanveltWorker.cpp). While the distance
  // dialog is open, it ends the dialog and stops calibrating.
  void OnStop(wxCommandEvent& event);
  // Stops the running worker and handles what it posted before the stop:
  // the sweeps it finished are kept (their summaries shown, a calibration
  // sweep's line and listing written), only the stopped sweep's are
  // dropped. Says so in the log; false when nothing ran.
  bool StopRunningWorker();
  // Events queued for this frame and not yet handled.
  bool EventsPending();
  // The distance dialog is open: Ctrl+T (or Scan > Stop) ends it, and the
  // handler that opened it stops calibrating.
  void StopFromDistanceDialog();
  // A worker ended by itself: the camera is idle again.
  void WorkerEnded(wxCommandEvent& event);
  // The line of the calibration sweep that has just ended, appended to
  // calibration.dat and checked; and the listing, to calibrationMat.dat.
  void WriteCalibrationLine();
  void WriteCalibrationListing();
  // The sweep summary of the statistics so far, which it resets.
  void LogSweepSummary();
  // Calibration steering (RanveltCalibration.cpp): when "Calibrate" starts
  // on a table, what it adds to; Calibration > New Table...; the flagged
  // sweep just made, in a window beside the distance dialog.
  void LogAddingTo();
  void OnNewTable(wxCommandEvent& event);
  void ShowFlaggedSweep();
  void PlaceFlaggedSweepBeside(wxWindow* dialog);

 public:
  // How the "Camera Intrinsics" window tells a person to show it the board
  // when none is in view (the virtual rig's program says its own).
  void SetShowBoardHint(const wxString& hint);
  // Drops the flagged sweep just made: its line leaves calibration.dat
  // (the earlier file kept under a dated name, both in one set), its
  // samples the listing still to be written.
  void DropFlaggedSweep();

 private:
  // "Start Scan" or "Calibrate" found a worker running: says so.
  void SayNothingStarted();
  // "Start Scan" or "Calibrate" started a worker.
  void WorkerStarted();
  // A worker's step is done: the status bar and the 3D view follow it.
  void StepDone(wxCommandEvent& event);
  // The menus between File and Help: View and Scan.
  void AppendWorkerMenus(wxMenuBar* bar);
  // View > 3D View: shows the 3D view.
  void OnShow3DView(wxCommandEvent& event);
  // View > Camera Preview: opens the camera when it is not open and shows
  // its live picture in "My Camera" (no servo board needed), or says who
  // reads the camera meanwhile.
  void OnCameraPreview(wxCommandEvent& event);
  // The 3D view, made on first use; null where this display has no OpenGL
  // (said once in the log).
  View3DWindow* The3DView();
  // Shows `text` in the status bar, at most a few times a second unless
  // `now` (a change of state), and not while a menu shows its help texts
  // there.
  void SetWorkerStatus(const wxString& text, bool now = false);
  void OnStatusTimer(wxTimerEvent& event);
  void WriteStatus();

  // File > Save Scan...: writes the last complete scan sweep to files a
  // user chooses (RanveltSave.cpp).
  void OnSaveScan(wxCommandEvent& event);
  // A scan sweep is complete: keeps its result and enables Save Scan.
  void KeepSweepResult(wxCommandEvent& event);
  // File > Export Mesh...: the last complete scan sweep's mesh as PLY, STL
  // and OBJ (RanveltSave.cpp).
  void OnExportMesh(wxCommandEvent& event);
  // The save dialog of Save Scan and the exports: the path chosen, or none
  // when the person cancelled or the program is closing (a close that came
  // while it was open is then finished).
  std::optional<std::string> AskSavePath(const wxString& title, const wxString& name,
                                         const wxString& wildcard);
  // Asks once before any of `names` that exists is replaced, naming those
  // there under `heading`; true to go on.
  bool MayReplace(const std::vector<std::string>& names, const wxString& title,
                  const wxString& heading);

  // The Model menu (RanveltModel.cpp): Add Scan aligns the last complete
  // sweep to the model off the window's thread, Export Model... writes the
  // merged points and a closed surface, Clear starts over.
  void AppendModelMenu(wxMenuBar* bar);
  void OnModelAddScan(wxCommandEvent& event);
  void OnModelExport(wxCommandEvent& event);
  void OnModelClear(wxCommandEvent& event);
  // Whether the model's work (an alignment or an export) still runs; says
  // so in the log when it does.
  bool ModelBusy();
  // The Model menu's items enabled as the model and the last sweep allow.
  void EnableModelItems();
  // Closing: waits for the model's work to end.
  void EndModelWork();

  // Calibration > Check Calibration: checks calibration.dat as it stands,
  // in the log and in the plot window.
  void OnCheckCalibration(wxCommandEvent& event);
  // Calibration > Camera Intrinsics...: the window that measures the camera
  // with a printed checkerboard and saves camera.yml (RanveltIntrinsics.cpp).
  void OnCameraIntrinsics(wxCommandEvent& event);
  // The intrinsics window stops reading the camera and gives it back, before
  // the camera controller goes.
  void ReleaseIntrinsicsCamera();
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
  // A menu shortcut pressed in another window of the program (an image
  // window, the 3D view, the rig): does what the menu item does
  // (RanveltKeys.cpp).
  void ForwardShortcut(wxKeyEvent& key);
  // SIGTERM, SIGINT and SIGHUP close this window as its close box does.
  void CloseOnSignals();
  void StopClosingOnSignals();
  std::vector<unsigned> signalSources;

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
  static const long idMenuCameraIntrinsics;
  static const long idMenuStop;
  static const long idMenu3DView;
  static const long idMenuCameraPreview;
  static const long idMenuNewTable;
  static const long idMenuExportMesh;
  static const long idMenuModelAdd;
  static const long idMenuModelExport;
  static const long idMenuModelClear;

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

  // The "Camera Intrinsics" window (a child of this one) while it is open.
  wxWeakRef<wxWindow> intrinsicsWindow;
  wxString showBoardHint =
      _("hold the printed checkerboard, flat on card, in full view of the camera (the README's "
        "\"The camera's intrinsics\" says how to print it)");

  // The last complete scan sweep, which Save Scan writes; null before one.
  std::shared_ptr<const SweepResult> lastSweep;

  // The model of merged scans (null before the first Add Scan), the work
  // that changes or exports it, and a count that Clear moves on, so that
  // an alignment that ends after a Clear is dropped.
  std::shared_ptr<const Model> model;
  std::unique_ptr<BackgroundWork> modelWork;
  int modelGeneration = 0;

  // The status bar's text: wanted, and last written (by us).
  wxString statusWanted;
  wxString statusShown;
  wxTimer statusTimer;
  wxLongLong statusWrittenMs = 0;  ///< when statusShown was written (wxGetLocalTimeMillis)
  bool menuOpen = false;
  // The last step the running worker reported, and whether its sweep ended
  // since (the next one is then under way).
  int progressSweep = 0;
  bool progressSweepEnded = false;
  // A worker was running when the status was last looked at.
  bool workerWasRunning = false;
  // The "3D View" window (a child of this one), once made.
  View3DWindow* view3d = nullptr;
  bool view3dUnavailable = false;

  // The calibration sweep under way has done all its steps (its samples
  // have all come), and its prompt has not been answered yet; its line has
  // been written.
  bool calibrationStepsDone = false;
  bool calibrationLineWritten = false;
  // A Stop is handling what the stopped worker posted before it: a prompt
  // then writes its sweep and asks nothing.
  bool stoppingWorker = false;
  // The check's flag on the sweep just made (empty: none), its typed
  // distance, and the window that shows it.
  wxString flaggedSweep;
  int flaggedDistance = 0;
  wxWeakRef<wxFrame> flaggedSweepWindow;
  // Where the sweep under way's samples begin in calString2.
  size_t calString2SweepStart = 0;
  // The distance dialog while it is open, and Ctrl+T pressed in it.
  wxDialog* distanceDialog = nullptr;
  bool stopFromDialog = false;
  // The worker the window started last (its serial number), 0 once it
  // ended.
  long runningWorkerSerial = 0;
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
