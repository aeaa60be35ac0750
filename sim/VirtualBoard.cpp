/*
 * Models the servo board as a set of switches and counters behind one mutex, plus a bounded log of
 * requests. The setters choose what ControlRequest will answer. It decides the result, updates the
 * position and servo, and logs the request under a single lock, so a reader on another thread
 * never sees a move without its record. The open and close notes just keep count and do not affect
 * how requests are answered.
 */
#include "VirtualBoard.h"

#include <thread>

void VirtualBoard::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  attached_ = true;
  secondAttached_ = false;
  openFails_ = false;
  response_ = BoardResponse::Accept;
  position_ = 220;
  configured_ = false;
  openHandles_ = 0;
  totalOpens_ = 0;
  requests_.clear();
  servo_.Reset(220);
  servo_.SetSpeed(0);
}

void VirtualBoard::SetAttached(bool attached) {
  std::lock_guard<std::mutex> lock(mutex_);
  attached_ = attached;
}

bool VirtualBoard::Attached() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return attached_;
}

void VirtualBoard::SetSecondBoardAttached(bool attached) {
  std::lock_guard<std::mutex> lock(mutex_);
  secondAttached_ = attached;
}

bool VirtualBoard::SecondBoardAttached() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return secondAttached_;
}

void VirtualBoard::SetOpenFails(bool fails) {
  std::lock_guard<std::mutex> lock(mutex_);
  openFails_ = fails;
}

bool VirtualBoard::OpenFails() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return openFails_;
}

void VirtualBoard::SetResponse(BoardResponse response) {
  std::lock_guard<std::mutex> lock(mutex_);
  response_ = response;
}

BoardResponse VirtualBoard::Response() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return response_;
}

int VirtualBoard::Position() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return position_;
}

bool VirtualBoard::Configured() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return configured_;
}

int VirtualBoard::OpenHandles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return openHandles_;
}

std::uint64_t VirtualBoard::TotalOpens() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return totalOpens_;
}

// Copies the log under the lock, so the caller can walk it while new requests arrive.
std::vector<UsbRequest> VirtualBoard::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {requests_.begin(), requests_.end()};
}

void VirtualBoard::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

void VirtualBoard::NoteOpened() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++openHandles_;
  ++totalOpens_;
}

void VirtualBoard::NoteClosed() {
  std::lock_guard<std::mutex> lock(mutex_);
  --openHandles_;
}

// The checks run in order of precedence: an absent board gives -19 even for a malformed request,
// and a malformed one stalls at once even when Timeout is set. For example, type 0x40, request 4,
// value 120 on board 0 sets the position to 120 and returns 0; on board 1 it also returns 0 but
// moves nothing.
int VirtualBoard::ControlRequest(int board, int requestType, int request, int value, int index,
                                 int length, int timeoutMs) {
  constexpr int kStall = -32;     // -EPIPE, as libusb 0.1 returns it
  constexpr int kTimedOut = -110;  // -ETIMEDOUT
  constexpr int kNoDevice = -19;   // -ENODEV: unplugged while open
  // Taken before the lock, so waiting for another thread does not delay the servo's start time or
  // the logged arrival.
  const auto arrived = std::chrono::steady_clock::now();

  std::unique_lock<std::mutex> lock(mutex_);
  const bool isConfig = requestType == kSetConfigurationType && request == kSetConfigurationRequest &&
                        value == 1 && index == 0 && length == 0;
  // The value is left out of the test because it carries the position.
  const bool isDuty = requestType == kSetDutyType && request == kSetDutyRequest && index == 0 &&
                      length == 0;
  const bool present = board == 0 ? attached_ : secondAttached_;
  int result = 0;
  if (!present) {
    result = kNoDevice;
  } else if (!isConfig && !isDuty) {
    result = kStall;
  } else if (response_ == BoardResponse::Stall) {
    result = kStall;
  } else if (response_ == BoardResponse::Timeout) {
    result = kTimedOut;
  } else if (isConfig) {
    configured_ = true;
  } else if (board == 0) {
    position_ = value;
    servo_.Send(value, arrived);
  }
  requests_.push_back({arrived, board, requestType, request, value, index, length, timeoutMs, result});
  // One entry is added per call, so dropping one keeps the limit.
  if (requests_.size() > kMaxRecorded) {
    requests_.pop_front();
  }
  // Released before the sleep, so other threads can use the board during a time-out.
  lock.unlock();

  if (result == kTimedOut && timeoutMs > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
  }
  return result;
}
