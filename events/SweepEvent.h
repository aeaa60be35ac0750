#ifndef RANVELT_EVENTS_SWEEPEVENT_H
#define RANVELT_EVENTS_SWEEPEVENT_H

// The events that hand a scan's progress and results to the window: a
// finished scan sweep's result, and each finished step. Their types come
// after the five of WorkerEvents.h and ScanThread.h.

#include <memory>
#include <vector>

#include <wx/event.h>

#include "SweepResult.h"

// A scan sweep is complete; carries its result.
extern const wxEventType SWEEP_RESULT_EVENT;
// A sweep step is done (scan or calibration); carries where the sweep
// stands and, scanning, the step's points.
extern const wxEventType STEP_DONE_EVENT;
// A worker has ended by itself (not stopped, not abandoned): its last
// event, a plain wxCommandEvent with the worker's id and, as its extra
// long, the worker's serial number (unique, unlike thread ids).
extern const wxEventType WORKER_ENDED_EVENT;

// The result is immutable and shared: the worker lets go of it when posting.
class SweepResultEvent : public wxCommandEvent {
 public:
  SweepResultEvent(int id, std::shared_ptr<const SweepResult> result);
  wxEvent* Clone() const override { return new SweepResultEvent(*this); }
  const std::shared_ptr<const SweepResult>& GetResult() const { return result_; }

 private:
  std::shared_ptr<const SweepResult> result_;
};

// Where a sweep stands after one of its steps.
struct StepProgress {
  int sweep = 0;        ///< the worker's sweep, 1 for its first
  int step = 0;         ///< 1 for the sweep's first step
  int steps = 0;        ///< steps in a sweep
  int laserPos = 0;     ///< the step's laser position, servo value
  bool calibrating = false;
};

// A step is done. The points (scanning: those the step found; calibrating:
// none) are immutable and shared.
class StepDoneEvent : public wxCommandEvent {
 public:
  StepDoneEvent(int id, const StepProgress& progress,
                std::shared_ptr<const std::vector<RowPoint>> points);
  wxEvent* Clone() const override { return new StepDoneEvent(*this); }
  const StepProgress& GetProgress() const { return progress_; }
  const std::shared_ptr<const std::vector<RowPoint>>& GetPoints() const { return points_; }

 private:
  StepProgress progress_;
  std::shared_ptr<const std::vector<RowPoint>> points_;
};

// From the worker thread, through wxQueueEvent.
void PostSweepResult(wxEvtHandler* window, int id, std::shared_ptr<const SweepResult> result);
void PostStepDone(wxEvtHandler* window, int id, const StepProgress& progress,
                  std::shared_ptr<const std::vector<RowPoint>> points);
void PostWorkerEnded(wxEvtHandler* window, int id, long serial);

#endif
