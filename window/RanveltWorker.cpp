// The main window's side of the worker: the View and Scan menus, a worker's
// start and Stop, its progress in the status bar and the 3D view.

#include "RanveltWorker.h"

#include <wx/app.h>
#include <wx/intl.h>
#include <wx/menu.h>
#include <wx/time.h>

#include "Cameras.h"
#include "ImageWindow.h"
#include "RanveltMain.h"
#include "SweepEvent.h"
#include "View3DWindow.h"

void RanveltFrame::AppendWorkerMenus(wxMenuBar* bar) {
  wxMenu* view = new wxMenu();
  view->Append(new wxMenuItem(view, idMenu3DView, _("3D View\tCtrl+3"),
                              _("Show the scan's points in 3D"), wxITEM_NORMAL));
  view->Append(new wxMenuItem(view, idMenuCameraPreview, _("Camera Preview\tCtrl+P"),
                              _("Show what the camera sees in \"My Camera\" (no servo board needed)"),
                              wxITEM_NORMAL));
  bar->Append(view, _("&View"));
  wxMenu* scan = new wxMenu();
  scan->Append(new wxMenuItem(scan, idMenuStop, _("Stop\tCtrl+T"),
                              _("Stop the running scan or calibration"), wxITEM_NORMAL));
  bar->Append(scan, _("&Scan"));
}

void RanveltFrame::WorkerStarted() {
  runningWorkerSerial = cam->WorkerSerial();
  progressSweep = 0;
  progressSweepEnded = false;
  // The 3D view's line and legend follow the new worker from its first step.
  if (view3d != nullptr) view3d->NewWorker();
  workerWasRunning = true;
  // Before the first step: the laser is parked and the reference taken.
  if (cam->WorkerCalibrates()) {
    SetWorkerStatus(wxString::Format(_("Calibrating at %d cm: step %d of %d"), calibrateDistance,
                                     0, kStepsPerSweep),
                    true);
  } else {
    SetWorkerStatus(wxString::Format(_("Scanning: sweep %d, step %d of %d"), 1, 0,
                                     kStepsPerSweep),
                    true);
  }
}

void RanveltFrame::SayNothingStarted() {
  Log(cam->WorkerCalibrates()
          ? _("\nNothing started: a calibration is running. Scan > Stop (Ctrl+T) ends it.")
          : _("\nNothing started: a scan is running. Scan > Stop (Ctrl+T) ends it."));
}

void RanveltFrame::OnStop(wxCommandEvent&) {
  if (closing) return;
  if (distanceDialog != nullptr) {
    // The handler that opened the dialog stops calibrating once it ends.
    StopFromDistanceDialog();
    return;
  }
  StopRunningWorker();
}

namespace {
// A bound on the events a Stop handles that the stopped worker posted
// before it ended (a sweep posts a few hundred).
constexpr int kMostEventsAtStop = 100000;
}  // namespace

bool RanveltFrame::EventsPending() {
  wxCriticalSectionLocker lock(m_pendingEventsLock);
  return m_pendingEvents != nullptr && !m_pendingEvents->IsEmpty();
}

bool RanveltFrame::StopRunningWorker() {
  if (cam == nullptr || !cam->WorkerRunning()) {
    Log(_("\nNothing to stop: no scan or calibration is running."));
    return false;
  }
  cam->StopWorker();
  runningWorkerSerial = 0;
  // Once joined, the worker posts nothing more. What it posted before is
  // handled in order as ever: a finished sweep's summary and result, a
  // calibration sweep's samples and its prompt (which then writes its line
  // and asks nothing). The stopped sweep's steps write nothing.
  stoppingWorker = true;
  for (int i = 0; i < kMostEventsAtStop && EventsPending(); ++i) ProcessPendingEvents();
  stoppingWorker = false;
  // The application is told too: DeletePendingEvents() leaves the frame on
  // its list of handlers with pending events, and the idle loop would then
  // assert on every turn.
  DeletePendingEvents();
  if (wxTheApp != nullptr) wxTheApp->RemovePendingEventHandler(this);
  // A calibration sweep whose steps were all done is finished, also when
  // its prompt never came (stopped in the pause before it).
  const bool kept = calibrationStepsDone;
  if (kept) {
    if (!calibrationLineWritten) WriteCalibrationLine();
    WriteCalibrationListing();
    LogSweepSummary();
    Log(wxString::Format(_("\nStopped. Sweep %d was finished and is kept."), progressSweep));
  } else {
    const int sweep = progressSweep == 0 ? 1 : progressSweep + (progressSweepEnded ? 1 : 0);
    Log(wxString::Format(_("\nStopped. Sweep %d was not finished and is not kept."), sweep));
  }
  calibrationStepsDone = false;
  calibrationLineWritten = false;
  flaggedSweep.clear();
  ShowFlaggedSweep();
  statMax = 0;
  statMin = -1;
  averageSum = 0;
  averageNum = 0;
  workerWasRunning = false;
  SetWorkerStatus(_("Stopped"), true);
  return true;
}

void RanveltFrame::WorkerEnded(wxCommandEvent& event) {
  if (closing) return;
  const long serial = event.GetExtraLong();
  if (cam != nullptr) cam->WorkerEnded(serial);
  // Not one that ended before the worker that runs now started.
  if (serial != runningWorkerSerial) return;
  runningWorkerSerial = 0;
  workerWasRunning = false;
  SetWorkerStatus(_("Idle"), true);
  if (cam != nullptr) cam->PreviewWhileIdle();
}

View3DWindow* RanveltFrame::The3DView() {
  if (view3d != nullptr || view3dUnavailable) return view3d;
  view3d = View3DWindow::Create(this);
  // Beside this window, clear of the rig's controls, once shown.
  if (view3d != nullptr) KeepBesideAnchor(view3d);
  if (view3d == nullptr) {
    view3dUnavailable = true;
    Log(_("\nThe 3D view is not available: this display gives no OpenGL (GLX). Scanning works "
          "without it."));
  }
  return view3d;
}

void RanveltFrame::OnShow3DView(wxCommandEvent&) {
  if (closing) return;
  if (View3DWindow* view = The3DView()) {
    view->ShowAgain();
  } else {
    Log(_("\nThe 3D view is not available on this display."));
  }
}

void RanveltFrame::OnCameraPreview(wxCommandEvent&) {
  if (closing) return;
  if (cam == nullptr) {
    cam = new Cameras(txtLog, this);  // opens the camera, as Start Scan does
  } else if (cam->Owner() == CameraOwner::Idle && !cam->NoCameraHint().empty()) {
    cam->InitializeCamera();  // none could be opened before: another try
  }
  switch (cam->Owner()) {
    case CameraOwner::Worker:
      Log(_("\nThe running scan or calibration reads the camera: \"My Camera\" shows its frames."));
      break;
    case CameraOwner::Lent:
      Log(_("\nThe camera is in use by the \"Camera Intrinsics\" window: its picture shows there "
            "(close it, then View > Camera Preview)."));
      break;
    case CameraOwner::Idle:
    case CameraOwner::Preview:
      cam->PreviewWhileIdle();
      break;
  }
  // The window, brought back if it was closed, and to the front.
  NamedImageWindow("My Camera");
  for (wxWindow* window : wxTopLevelWindows) {
    auto* top = dynamic_cast<wxTopLevelWindow*>(window);
    if (top != nullptr && top->GetName() == wxT("My Camera")) RaiseWithoutFocus(top);
  }
}

void RanveltFrame::StepDone(wxCommandEvent& event) {
  auto* done = dynamic_cast<StepDoneEvent*>(&event);
  if (done == nullptr || closing) return;
  const StepProgress& progress = done->GetProgress();
  if (!progress.calibrating) {
    if (View3DWindow* view = The3DView()) {
      view->AddStep(progress.sweep, progress.step, progress.steps, progress.laserPos,
                    done->GetPoints());
    }
  }
  progressSweep = progress.sweep;
  progressSweepEnded = false;
  // All its samples have come: the sweep is finished, whatever follows.
  if (progress.calibrating && progress.step == progress.steps) calibrationStepsDone = true;
  if (progress.calibrating) {
    SetWorkerStatus(wxString::Format(_("Calibrating at %d cm: step %d of %d"), calibrateDistance,
                                     progress.step, progress.steps));
  } else {
    SetWorkerStatus(wxString::Format(_("Scanning: sweep %d, step %d of %d"), progress.sweep,
                                     progress.step, progress.steps));
  }
}

void RanveltFrame::SetWorkerStatus(const wxString& text, bool now) {
  statusWanted = text;
  // Written at once when it says the worker's state changed or nothing was
  // written lately; otherwise the timer writes the latest.
  if (!menuOpen && (now || wxGetLocalTimeMillis() - statusWrittenMs >= kStatusEveryMs)) {
    WriteStatus();
  }
}

void RanveltFrame::WriteStatus() {
  if (statusWanted == statusShown) return;
  statusShown = statusWanted;
  statusWrittenMs = wxGetLocalTimeMillis();
  SetStatusText(statusShown);
}

void RanveltFrame::OnStatusTimer(wxTimerEvent&) {
  if (closing) return;
  // The live preview, once nobody else reads the camera (a grab a stopped
  // worker left behind may return at any time).
  if (cam != nullptr && runningWorkerSerial == 0) cam->PreviewWhileIdle();
  if (!menuOpen) WriteStatus();
}
