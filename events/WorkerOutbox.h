#ifndef RANVELT_EVENTS_WORKEROUTBOX_H
#define RANVELT_EVENTS_WORKEROUTBOX_H

// A worker thread's way to its window, which the window can close for good
// when it goes away (Abandon): from then on nothing more is posted, no
// prompt is left waiting, and the worker's pauses end at once. Both worker
// units post through one of these.

#include <condition_variable>
#include <memory>
#include <mutex>

#include <wx/event.h>
#include <wx/string.h>

#include "WorkerEvents.h"

class WorkerOutbox {
 public:
  explicit WorkerOutbox(wxEvtHandler* window) : window_(window) {}
  WorkerOutbox(const WorkerOutbox&) = delete;
  WorkerOutbox& operator=(const WorkerOutbox&) = delete;

  // Any thread: the window is going away. Releases the prompt being waited
  // on (a prompt made later is not posted) and wakes a pause. Once this has
  // returned, nothing more is posted.
  void Abandon();
  bool IsAbandoned() const;

  // Worker thread: calls post(window) unless abandoned. The call runs under
  // the outbox's lock, so it cannot overlap Abandon().
  template <typename Post>
  void Send(Post&& post) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!abandoned_) post(window_);
  }

  // Worker thread: posts the prompt `type` with `text` and event id `id`,
  // carrying a fresh acknowledgement, and waits until the window has
  // acknowledged it. False when abandoned before or during the wait.
  bool Prompt(int id, wxEventType type, const wxString& text);

  // Worker thread: sleeps `ms` milliseconds, or less when abandoned; false
  // when abandoned.
  bool SleepFor(int ms);

 private:
  wxEvtHandler* const window_;  ///< not owned
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool abandoned_ = false;
  std::shared_ptr<PromptAck> prompt_;  ///< the prompt being waited on
};

#endif
