// What the program's camera path gets from the real V4L2 device after a
// servo move. Opens camera 0 as the program does (cv::VideoCapture(0), any
// backend), configures the emulated board and moves the servo through the
// real servo link and libusb, reading the rig feeder's mark (FrameCode.h)
// from every frame:
//   1. the backend, pixel format, buffer count, size and rate OpenCV chose;
//   2. for moves of one sweep step (5 servo values, 219 down to 24): the
//      read after the move that first shows the new position, and how many
//      frames the feeder had written since the frame that read returned
//      (the frame's age, from the feeder's log);
//   3. the worker's own pattern (move, one frame thrown away, the next
//      frame used), and the same with two and three thrown away: how many
//      used frames show the new position, and by how many steps the others
//      lag.
// Usage: latency-probe FEEDER_LOG
// Prints "probe: ..." lines; exits 0 when every figure could be measured.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <opencv2/videoio.hpp>

#include "FrameCode.h"
#include "SetConfig.h"
#include "SetHorz.h"

namespace {

constexpr int kFirstStep = 219;
constexpr int kLastStepAbove = 19;
constexpr int kStepSize = 5;
// Per move before giving up: a loaded machine's loop has been seen to lag by
// 590 ms (18 frames at 30 fps) with four buffers queued before it.
constexpr int kMaxReads = 40;
constexpr int kPark = 220;  // servo value the worker parks at, no stripe

double NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Read {
  double timeMs;
  double stampMs;  // the buffer's timestamp (CAP_PROP_POS_MSEC), on CLOCK_MONOTONIC
  framecode::Mark mark;
};

bool ReadMark(cv::VideoCapture& capture, Read& read) {
  cv::Mat frame;
  if (!capture.read(frame)) return false;
  read.timeMs = NowMs();
  read.stampMs = capture.get(cv::CAP_PROP_POS_MSEC);
  return framecode::Read(frame, read.mark);
}

template <typename T>
T Quantile(std::vector<T> v, double q) {
  if (v.empty()) return T{};
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

template <typename T>
T Median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? T{} : v[v.size() / 2];
}

// The feeder's frame times (CLOCK_MONOTONIC, ms) by frame number.
std::vector<double> FeederTimes(const char* path) {
  std::vector<double> times;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    unsigned number = 0;
    double t = 0;
    if (std::sscanf(line.c_str(), "frame %u t=%lf", &number, &t) == 2) {
      if (times.size() <= number) times.resize(number + 1, -1);
      times[number] = t;
    }
  }
  return times;
}

// Frames the feeder had written after `number` by `timeMs`.
int Age(const std::vector<double>& times, unsigned number, double timeMs) {
  int newer = 0;
  for (std::size_t n = number + 1; n < times.size(); ++n) {
    if (times[n] >= 0 && times[n] <= timeMs) ++newer;
  }
  return newer;
}

std::string FourCc(double value) {
  const auto code = static_cast<unsigned>(value);
  char text[5] = {static_cast<char>(code & 0xff), static_cast<char>((code >> 8) & 0xff),
                  static_cast<char>((code >> 16) & 0xff), static_cast<char>((code >> 24) & 0xff), 0};
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FEEDER_LOG\n", argv[0]);
    return 2;
  }
  const double openStart = NowMs();
  cv::VideoCapture capture(0);
  const double openMs = NowMs() - openStart;
  if (!capture.isOpened()) {
    std::printf("probe: camera 0 did not open\n");
    return 1;
  }
  cv::Mat first;
  capture.read(first);
  std::printf("probe: camera 0 opened in %.0f ms: backend %s, format %s, %d buffers, %gx%g at %g fps\n",
              openMs, capture.getBackendName().c_str(),
              FourCc(capture.get(cv::CAP_PROP_FOURCC)).c_str(),
              static_cast<int>(capture.get(cv::CAP_PROP_BUFFERSIZE)),
              capture.get(cv::CAP_PROP_FRAME_WIDTH), capture.get(cv::CAP_PROP_FRAME_HEIGHT),
              capture.get(cv::CAP_PROP_FPS));
  if (SetConfig() != 0) {
    std::printf("probe: SetConfig failed\n");
    return 1;
  }

  // 2: moves of one step, reading until the new position shows.
  struct Move {
    int position;
    double doneMs;  // when SetHorz returned
    std::vector<Read> reads;
    int shownAt = 0;  // 1-based read that first showed it; 0 when none did
  };
  std::vector<Move> moves;
  SetHorz(kPark);
  for (int i = 0; i < 10; ++i) capture.grab();
  for (int pos = kFirstStep; pos > kLastStepAbove; pos -= kStepSize) {
    Move move{pos, 0, {}};
    const int result = SetHorz(pos);
    move.doneMs = NowMs();
    if (result != 0) {
      std::printf("probe: SetHorz(%d) gave %d\n", pos, result);
      return 1;
    }
    for (int k = 1; k <= kMaxReads && move.shownAt == 0; ++k) {
      Read read{};
      if (!ReadMark(capture, read)) {
        std::printf("probe: a frame without the feeder's mark after SetHorz(%d)\n", pos);
        return 1;
      }
      move.reads.push_back(read);
      if (read.mark.position == pos) move.shownAt = k;
    }
    moves.push_back(move);
  }

  // 3: the worker's pattern, and the same with more frames thrown away.
  std::map<int, std::map<int, int>> lagSteps;  // frames thrown away -> steps behind -> used frames
  for (int discard = 1; discard <= 3; ++discard) {
    SetHorz(kPark);
    for (int i = 0; i < 10; ++i) capture.grab();
    for (int pos = kFirstStep; pos > kLastStepAbove; pos -= kStepSize) {
      SetHorz(pos);
      for (int i = 0; i < discard; ++i) capture.grab();
      Read read{};
      if (!ReadMark(capture, read)) {
        std::printf("probe: a frame without the feeder's mark in the worker's pattern\n");
        return 1;
      }
      ++lagSteps[discard][static_cast<int>(std::lround((read.mark.position - pos) / double(kStepSize)))];
    }
  }
  SetHorz(kPark);

  const std::vector<double> times = FeederTimes(argv[1]);
  std::vector<int> shownAt;
  std::vector<int> ages;
  std::vector<int> behind;  // feeder frames written between the move and the first read's frame
  int never = 0;
  for (const Move& m : moves) {
    if (m.shownAt == 0) ++never;
    else shownAt.push_back(m.shownAt);
    for (const Read& r : m.reads) ages.push_back(Age(times, r.mark.number, r.timeMs));
    // The newest frame the feeder had written when the move returned.
    int newest = -1;
    for (std::size_t n = 0; n < times.size(); ++n) {
      if (times[n] >= 0 && times[n] <= m.doneMs) newest = static_cast<int>(n);
    }
    if (m.shownAt > 0 && newest >= 0) {
      behind.push_back(static_cast<int>(m.reads[m.shownAt - 1].mark.number) - newest);
    }
  }
  std::printf("probe: %zu one-step moves: the first read showing the new position is read "
              "median %d, min %d, max %d; never within %d reads: %d\n",
              moves.size(), Median(shownAt),
              shownAt.empty() ? 0 : *std::min_element(shownAt.begin(), shownAt.end()),
              shownAt.empty() ? 0 : *std::max_element(shownAt.begin(), shownAt.end()), kMaxReads,
              never);
  std::printf("probe: age of a frame when read (feeder frames written after it): median %d, "
              "min %d, max %d over %zu reads\n",
              Median(ages), ages.empty() ? 0 : *std::min_element(ages.begin(), ages.end()),
              ages.empty() ? 0 : *std::max_element(ages.begin(), ages.end()), ages.size());
  std::printf("probe: the frame first showing the move is the feeder's frame median %d, min %d, "
              "max %d after the newest one when SetHorz returned\n",
              Median(behind), behind.empty() ? 0 : *std::min_element(behind.begin(), behind.end()),
              behind.empty() ? 0 : *std::max_element(behind.begin(), behind.end()));
  {
    // How much older than its stamp each frame's picture is: the stamp less
    // the time the feeder drew the frame (the servo's position then), in
    // read order, so that a lag that drifts shows between the halves.
    std::vector<double> lag;
    for (const Move& m : moves) {
      for (const Read& r : m.reads) {
        if (r.mark.number < times.size() && times[r.mark.number] >= 0 && r.stampMs > 0) {
          lag.push_back(r.stampMs - times[r.mark.number]);
        }
      }
    }
    const std::vector<double> early(lag.begin(), lag.begin() + static_cast<std::ptrdiff_t>(lag.size() / 2));
    const std::vector<double> late(lag.begin() + static_cast<std::ptrdiff_t>(lag.size() / 2), lag.end());
    std::printf("probe: the picture's lag behind its stamp (stamp less the feeder's drawing time): "
                "median %.1f ms, 5th percentile %.1f, 95th %.1f, min %.1f, max %.1f over %zu reads; "
                "first half median %.1f (max %.1f), second half %.1f (max %.1f)\n",
                Quantile(lag, 0.5), Quantile(lag, 0.05), Quantile(lag, 0.95), Quantile(lag, 0.0),
                Quantile(lag, 1.0), lag.size(), Quantile(early, 0.5), Quantile(early, 1.0),
                Quantile(late, 0.5), Quantile(late, 1.0));
  }
  for (const auto& [discard, lags] : lagSteps) {
    std::printf("probe: %d frame%s thrown away after each move%s:", discard, discard == 1 ? "" : "s",
                discard == 1 ? " (the worker's pattern)" : "");
    for (const auto& [steps, count] : lags) std::printf(" %d used frames %d steps behind;", count, steps);
    std::printf("\n");
  }
  return never == 0 && !times.empty() ? 0 : 1;
}
