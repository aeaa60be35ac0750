#ifndef RANVELT_EVENTS_WORKEREVENTS_H
#define RANVELT_EVENTS_WORKEREVENTS_H

// What a worker thread posts to the main window, and the one-shot
// acknowledgement that releases a worker waiting on a prompt.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <opencv2/core.hpp>
#include <wx/event.h>
#include <wx/string.h>

// The event types shared by both worker units. Each worker unit defines them
// (with wxNewEventType() at static initialisation); a program links one unit.
extern const wxEventType IMAGE_UPDATE_EVENT;
extern const wxEventType DISPLAY_TEXT_EVENT;
extern const wxEventType WAIT_FOR_LASER_EVENT;

// Released once by the window; shared by the waiting worker and the prompt
// event. Abandon() ends a wait that the window will never answer (the
// window is going away).
class PromptAck {
 public:
  // Window thread. False when the prompt was acknowledged before.
  bool Acknowledge();
  // Worker thread. Returns once acknowledged or abandoned, whichever comes
  // first; true when acknowledged.
  bool WaitUntilAcknowledged();
  // Any thread. Releases the waiter without an acknowledgement.
  void Abandon();
  bool IsAbandoned() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable condition_;
  bool acknowledged_ = false;
  bool abandoned_ = false;
};

// A worker event. It owns its payloads: the image copy, the number, and a
// share of the prompt's acknowledgement. Clone() makes a deep copy.
class WorkerEvent : public wxCommandEvent {
 public:
  WorkerEvent(wxEventType type, int id);
  WorkerEvent(const WorkerEvent& other);
  WorkerEvent& operator=(const WorkerEvent&) = delete;
  wxEvent* Clone() const override;

  const cv::Mat& GetImage() const { return image_; }
  void SetImage(const cv::Mat& image) { image_ = image.clone(); }
  // The distance number of a text event; empty on lines that carry none.
  const std::optional<double>& GetNumber() const { return number_; }
  void SetNumber(double number) { number_ = number; }
  const std::shared_ptr<PromptAck>& GetAck() const { return ack_; }
  void SetAck(std::shared_ptr<PromptAck> ack) { ack_ = std::move(ack); }

 private:
  cv::Mat image_;
  std::optional<double> number_;
  std::shared_ptr<PromptAck> ack_;
};

// Posting, from a worker thread, through wxQueueEvent (which takes the event
// and keeps posting order). `id` is the posting thread's identifier.
void PostImage(wxEvtHandler* window, int id, const cv::Mat& frame, const wxString& windowName);
void PostText(wxEvtHandler* window, int id, const wxString& text);
void PostText(wxEvtHandler* window, int id, const wxString& text, double number);
// Posts a prompt event of `type` with `text` carrying `ack`.
void PostPrompt(wxEvtHandler* window, int id, wxEventType type, const wxString& text,
                std::shared_ptr<PromptAck> ack);

#endif
