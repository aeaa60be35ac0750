#ifndef RANVELT_SCAN_SWEEPEVENT_H
#define RANVELT_SCAN_SWEEPEVENT_H

// The event that hands a finished scan sweep's result to the window. Its
// type is the worker's sixth, beside the five of WorkerEvents.h and
// ScanThread.h.

#include <memory>

#include <wx/event.h>

#include "SweepResult.h"

// A scan sweep is complete; carries its result.
extern const wxEventType SWEEP_RESULT_EVENT;

// The result is immutable and shared: the worker lets go of it when posting.
class SweepResultEvent : public wxCommandEvent {
 public:
  SweepResultEvent(int id, std::shared_ptr<const SweepResult> result);
  wxEvent* Clone() const override { return new SweepResultEvent(*this); }
  const std::shared_ptr<const SweepResult>& GetResult() const { return result_; }

 private:
  std::shared_ptr<const SweepResult> result_;
};

// From the worker thread, through wxQueueEvent.
void PostSweepResult(wxEvtHandler* window, int id, std::shared_ptr<const SweepResult> result);

#endif
