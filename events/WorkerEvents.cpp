#include "WorkerEvents.h"

bool PromptAck::Acknowledge() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (acknowledged_) return false;
  acknowledged_ = true;
  // Notified under the lock: the waiter cannot miss the change between its
  // check of the flag and its wait.
  condition_.notify_all();
  return true;
}

bool PromptAck::WaitUntilAcknowledged() {
  std::unique_lock<std::mutex> lock(mutex_);
  condition_.wait(lock, [this] { return acknowledged_ || abandoned_; });
  return acknowledged_;
}

void PromptAck::Abandon() {
  std::lock_guard<std::mutex> lock(mutex_);
  abandoned_ = true;
  condition_.notify_all();
}

bool PromptAck::IsAbandoned() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return abandoned_;
}

WorkerEvent::WorkerEvent(wxEventType type, int id) : wxCommandEvent(type, id) {}

// wxCommandEvent's own copy shares the string's buffer; an event that crosses
// threads gets a string of its own, and its own pixels.
WorkerEvent::WorkerEvent(const WorkerEvent& other)
    : wxCommandEvent(other),
      image_(other.image_.clone()),
      number_(other.number_),
      ack_(other.ack_) {
  SetString(other.GetString().Clone());
}

wxEvent* WorkerEvent::Clone() const { return new WorkerEvent(*this); }

namespace {

// The event is built on the heap and handed over to the window's queue, which
// owns it from then on; wxQueueEvent keeps the posting order.
WorkerEvent* NewEvent(wxEventType type, int id, const wxString& text) {
  auto* event = new WorkerEvent(type, id);
  event->SetString(text.Clone());
  return event;
}

}  // namespace

void PostImage(wxEvtHandler* window, int id, const cv::Mat& frame, const wxString& windowName) {
  WorkerEvent* event = NewEvent(IMAGE_UPDATE_EVENT, id, windowName);
  event->SetImage(frame);
  wxQueueEvent(window, event);
}

void PostText(wxEvtHandler* window, int id, const wxString& text) {
  wxQueueEvent(window, NewEvent(DISPLAY_TEXT_EVENT, id, text));
}

void PostText(wxEvtHandler* window, int id, const wxString& text, double number) {
  WorkerEvent* event = NewEvent(DISPLAY_TEXT_EVENT, id, text);
  event->SetNumber(number);
  wxQueueEvent(window, event);
}

void PostPrompt(wxEvtHandler* window, int id, wxEventType type, const wxString& text,
                std::shared_ptr<PromptAck> ack) {
  WorkerEvent* event = NewEvent(type, id, text);
  event->SetAck(std::move(ack));
  wxQueueEvent(window, event);
}
