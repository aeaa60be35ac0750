/*
 * Wraps each sweep result, finished step and worker's end in a heap-allocated event and queues it,
 * so the calling thread never runs the window's handlers itself.
 */
#include "SweepEvent.h"

// wxNewEventType gives these their values during static initialisation, so a static initialiser in
// another source file must not rely on them.
const wxEventType SWEEP_RESULT_EVENT = wxNewEventType();
const wxEventType STEP_DONE_EVENT = wxNewEventType();
const wxEventType WORKER_ENDED_EVENT = wxNewEventType();

SweepResultEvent::SweepResultEvent(int id, std::shared_ptr<const SweepResult> result)
    : wxCommandEvent(SWEEP_RESULT_EVENT, id), result_(std::move(result)) {}

void PostSweepResult(wxEvtHandler* window, int id, std::shared_ptr<const SweepResult> result) {
  wxQueueEvent(window, new SweepResultEvent(id, std::move(result)));
}

StepDoneEvent::StepDoneEvent(int id, const StepProgress& progress,
                             std::shared_ptr<const std::vector<RowPoint>> points)
    : wxCommandEvent(STEP_DONE_EVENT, id), progress_(progress), points_(std::move(points)) {}

void PostStepDone(wxEvtHandler* window, int id, const StepProgress& progress,
                  std::shared_ptr<const std::vector<RowPoint>> points) {
  wxQueueEvent(window, new StepDoneEvent(id, progress, std::move(points)));
}

void PostWorkerEnded(wxEvtHandler* window, int id, long serial) {
  auto* event = new wxCommandEvent(WORKER_ENDED_EVENT, id);
  event->SetExtraLong(serial);
  // The queue owns the event from here on, so it is neither deleted nor touched afterwards.
  wxQueueEvent(window, event);
}
