/*
 * Works out where a servo stood at a given instant and which camera frame a read receives, purely
 * from times the caller passes in: nothing here sleeps or looks at the clock. The servo side keeps
 * a list of moves ordered by start time; a new move starts from where the previous one had got to,
 * so a single move answers a query. The frame side numbers captures from the stream's start, and a
 * read first fills the buffers up to its own time, then takes the oldest frame.
 */
#include "RigTiming.h"

#include <algorithm>
#include <cmath>

#include "RigGeometry.h"

double RigServo::ValuesPerSecond(double secondsPer60Deg) {
  // Written as a negation so that NaN also gives 0, which Along and ArrivalTime take as arriving
  // at once.
  if (!(secondsPer60Deg > 0)) return 0;
  return 60.0 / rig::kDegreesPerServoStep / secondsPer60Deg;
}

void RigServo::Reset(double position) {
  std::lock_guard<std::mutex> lock(mutex_);
  moves_.assign(1, Move{Clock::time_point{}, position, position, 0});
}

void RigServo::SetSpeed(double secondsPer60Deg) {
  std::lock_guard<std::mutex> lock(mutex_);
  secondsPer60Deg_ = secondsPer60Deg > 0 ? secondsPer60Deg : 0;
}

double RigServo::Speed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return secondsPer60Deg_;
}

double RigServo::Along(const Move& move, Clock::time_point when) {
  if (move.speed <= 0) return move.target;
  if (when <= move.start) return move.from;
  const double seconds = std::chrono::duration<double>(when - move.start).count();
  const double travelled = move.speed * seconds;
  const double distance = move.target - move.from;
  if (std::abs(distance) <= travelled) return move.target;
  return move.from + std::copysign(travelled, distance);
}

void RigServo::Send(double target, Clock::time_point when) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Move& last = moves_.back();
  // Two threads may reach the board with times taken just out of order.
  when = std::max(when, last.start);
  const double from = Along(last, when);
  moves_.push_back(Move{when, from, target, ValuesPerSecond(secondsPer60Deg_)});
  if (moves_.size() > kMaxMoves) moves_.pop_front();
}

double RigServo::PositionAt(Clock::time_point when) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The last move begun at or before `when`.
  auto after = std::upper_bound(moves_.begin(), moves_.end(), when,
                                [](Clock::time_point t, const Move& m) { return t < m.start; });
  if (after == moves_.begin()) return moves_.front().from;
  const Move& move = *(after - 1);
  return Along(move, when);
}

double RigServo::Target() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return moves_.back().target;
}

RigServo::Clock::time_point RigServo::ArrivalTime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Move& move = moves_.back();
  if (move.speed <= 0) return move.start;
  return move.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                          std::abs(move.target - move.from) / move.speed));
}

FrameQueue::FrameQueue(double fps, int depth)
    : fps_(fps > 0 ? fps : 1),
      depth_(std::max(1, depth)),
      period_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps_))) {}

FrameQueue::Clock::time_point FrameQueue::CaptureTime(std::uint64_t capture) const {
  return start_ + period_ * static_cast<Clock::rep>(capture);
}

void FrameQueue::CaptureUntil(Clock::time_point now) {
  while (CaptureTime(nextCapture_) <= now) {
    const std::size_t busy = waiting_.size() + (holding_ ? 1 : 0);
    // The held buffer counts as taken. With captures 40 ms apart, four buffers, capture 1 held and
    // 2 to 4 waiting, a read at 1000 ms drops 5 to 25 and makes 26 the next.
    if (busy >= static_cast<std::size_t>(depth_)) {
      // Every buffer is taken: the captures up to now are dropped.
      nextCapture_ = static_cast<std::uint64_t>((now - start_) / period_) + 1;
      return;
    }
    waiting_.push_back(nextCapture_++);
  }
}

FrameQueue::Delivery FrameQueue::Read(Clock::time_point now) {
  if (!started_) {
    started_ = true;
    start_ = now;
  }
  // Filling comes before the release below, because the held buffer was in use during the idle
  // time; the other order would let one more old frame wait.
  CaptureUntil(now);
  // The buffer of the frame read last goes back to the driver.
  holding_ = false;
  Delivery delivery{};
  delivery.waited = static_cast<int>(waiting_.size());
  if (!waiting_.empty()) {
    delivery.capture = waiting_.front();
    waiting_.pop_front();
    delivery.ready = now;
  } else {
    // CaptureUntil has moved nextCapture_ past now, so this capture lies ahead; counting it here
    // keeps it from being queued later.
    delivery.capture = nextCapture_++;
    delivery.ready = CaptureTime(delivery.capture);
  }
  holding_ = true;
  delivery.exposure = CaptureTime(delivery.capture) - period_ / 2;
  return delivery;
}
