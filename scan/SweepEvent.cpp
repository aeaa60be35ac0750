/*
 * Queues a sweep's shared result to a window as an event.
 */
#include "SweepEvent.h"

const wxEventType SWEEP_RESULT_EVENT = wxNewEventType();

SweepResultEvent::SweepResultEvent(int id, std::shared_ptr<const SweepResult> result)
    : wxCommandEvent(SWEEP_RESULT_EVENT, id), result_(std::move(result)) {}

void PostSweepResult(wxEvtHandler* window, int id, std::shared_ptr<const SweepResult> result) {
  // wxQueueEvent takes ownership of the event, so nothing here deletes it.
  wxQueueEvent(window, new SweepResultEvent(id, std::move(result)));
}
