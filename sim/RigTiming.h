#ifndef RANVELT_SIM_RIGTIMING_H
#define RANVELT_SIM_RIGTIMING_H

// The virtual rig's real-world timing: a servo that needs time to travel,
// and a camera that hands out frames from a queue of capture buffers filled
// at its frame rate. Plain C++ (no toolkit): a program that renders the
// rig's frames on its own clock can use both models directly.
//
// Servo. A hobby servo turns at a fixed speed, given as the time it takes
// for 60 degrees of its travel (0.10 to 0.20 s for typical ones). One servo
// value turns the laser by rig::kDegreesPerServoStep, so at 0.15 s per 60
// degrees it moves 2000 servo values per second: a sweep step (5 values)
// takes 2.5 ms, the park from 165 to 220 27.5 ms. A new position sent while
// it travels turns it from where it is then.
//
// Camera. As a V4L2 driver under OpenCV does: the camera captures a frame
// every 1/fps from the moment the stream starts (the first read), into one
// of `queueDepth` buffers. A captured frame waits in its buffer until it is
// read; while every buffer is full or held, new frames are dropped. The
// reader holds the buffer of the frame it last read until its next read (the
// frame stays valid until then), so at most queueDepth - 1 frames wait. A
// read takes the oldest waiting frame at once, or waits for the next
// capture. A frame is exposed over the frame period before its capture and
// shows the scene (the servo) as it stood in the middle of that period.
// So after the reader has been idle, its first queueDepth - 1 reads give
// frames captured just after its last read, and the first frame that shows
// a change made just before a read is the queueDepth-th or the next read;
// while it reads without pause, the first or the second read after the change.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

struct RigTiming {
  // What a frame's timestamp marks (FrameSource::CaptureTime): the end of
  // the frame, when its buffer is complete (vivid's default), or the start
  // of its exposure, one frame period earlier (vivid's timestamp_source
  // control; uvcvideo, the USB webcams' driver, stamps the arrival of a
  // frame's first packet and flags it so).
  enum class Stamp { EndOfFrame, StartOfExposure };

  double servoSecondsPer60Deg = 0;  ///< s per 60 deg of travel; 0: the servo is where it was sent at once
  double frameRate = 0;             ///< frames per second; 0: unpaced, a read makes its frame at once
  int queueDepth = 0;               ///< capture buffers; 0: no queue, reads are only paced to frameRate
  // ms by which a frame's picture is older than the middle of its exposure
  // (a sensor's readout, a webcam's own buffering and transfer, a looped
  // output's queue): the scene it shows stood so long before.
  double pictureLatencyMs = 0;
  Stamp stamp = Stamp::EndOfFrame;

  // No timing: every frame shows the rig as it stands when it is read.
  static RigTiming Off() { return {}; }
  // A typical hobby servo and a V4L2 webcam under OpenCV (30 fps, 4 buffers).
  static RigTiming RealWorld() { return {0.15, 30, 4}; }
  // The same with what a USB webcam adds: pictures 50 ms (1.5 frame
  // periods) older than their exposure, and start-of-exposure timestamps
  // (uvcvideo's).
  static RigTiming Webcam() { return {0.15, 30, 4, 50, Stamp::StartOfExposure}; }
  bool operator==(const RigTiming& o) const {
    return servoSecondsPer60Deg == o.servoSecondsPer60Deg && frameRate == o.frameRate &&
           queueDepth == o.queueDepth && pictureLatencyMs == o.pictureLatencyMs &&
           stamp == o.stamp;
  }
  bool operator!=(const RigTiming& o) const { return !(*this == o); }
};

// Where the servo stands over time. Thread-safe: positions are sent from
// the threads that reach the board and read by the camera's thread.
class RigServo {
 public:
  using Clock = std::chrono::steady_clock;

  // Servo values per second at `secondsPer60Deg` (0 or less: instant).
  static double ValuesPerSecond(double secondsPer60Deg);

  // At rest at `position` (servo value), from now on; keeps the speed.
  void Reset(double position);
  // 0 (or less) makes the servo arrive at once. Takes effect for the
  // positions sent from now on.
  void SetSpeed(double secondsPer60Deg);
  double Speed() const;
  // The board accepted `target` at `when` (not earlier than the last one).
  void Send(double target, Clock::time_point when);
  // Where the servo stood at `when`, servo value. Times before the oldest
  // position kept give where it stood then.
  double PositionAt(Clock::time_point when) const;
  // The last position sent, and when the servo gets (or got) there.
  double Target() const;
  Clock::time_point ArrivalTime() const;

 private:
  // One move: from `from` at `start` toward `target` at `speed` values/s.
  struct Move {
    Clock::time_point start;
    double from;
    double target;
    double speed;  ///< servo values per second; 0: at once
  };
  static double Along(const Move& move, Clock::time_point when);
  // The latest moves only: a camera looks back at most a few frames.
  static constexpr std::size_t kMaxMoves = 1024;

  mutable std::mutex mutex_;
  double secondsPer60Deg_ = 0;
  std::deque<Move> moves_{Move{Clock::time_point{}, 220, 220, 0}};
};

// The capture buffers of one camera stream (see the top of this file). Not
// thread-safe: one reader.
class FrameQueue {
 public:
  using Clock = std::chrono::steady_clock;

  FrameQueue(double fps, int depth);
  double FrameRate() const { return fps_; }
  int Depth() const { return depth_; }

  struct Delivery {
    std::uint64_t capture;        ///< number of the capture, 1 for the first after the stream started
    Clock::time_point ready;      ///< when the read returns it (`now` for a waiting frame)
    Clock::time_point exposure;   ///< the middle of its exposure: the scene it shows
    int waited;                   ///< frames that were waiting when the read began
  };
  // A read begun at `now` (not earlier than the last one): which frame it
  // gets and when. The first read starts the stream.
  Delivery Read(Clock::time_point now);

 private:
  Clock::time_point CaptureTime(std::uint64_t capture) const;
  // Captures up to `now` into the free buffers; the others are dropped.
  void CaptureUntil(Clock::time_point now);

  double fps_;
  int depth_;
  Clock::duration period_;
  bool started_ = false;
  bool holding_ = false;
  Clock::time_point start_{};
  std::uint64_t nextCapture_ = 1;
  std::deque<std::uint64_t> waiting_;
};

#endif
