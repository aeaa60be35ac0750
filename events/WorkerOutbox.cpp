#include "WorkerOutbox.h"

#include <chrono>

void WorkerOutbox::Abandon() {
  std::shared_ptr<PromptAck> prompt;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
    prompt = prompt_;
  }
  wake_.notify_all();
  if (prompt) prompt->Abandon();
}

bool WorkerOutbox::IsAbandoned() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return abandoned_;
}

bool WorkerOutbox::Prompt(int id, wxEventType type, const wxString& text) {
  auto ack = std::make_shared<PromptAck>();
  {
    // Registered and posted under the lock: an Abandon() either comes first
    // (nothing is posted) or finds the prompt and releases it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (abandoned_) return false;
    prompt_ = ack;
    PostPrompt(window_, id, type, text, ack);
  }
  const bool acknowledged = ack->WaitUntilAcknowledged();
  std::lock_guard<std::mutex> lock(mutex_);
  prompt_.reset();
  return acknowledged && !abandoned_;
}

bool WorkerOutbox::SleepFor(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return abandoned_; });
}
