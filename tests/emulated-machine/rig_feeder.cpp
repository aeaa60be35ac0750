// The rig feeder: the virtual rig's camera on a real V4L2 device.
//
// Renders the virtual rig's scene (the same scene, geometry and truth as
// ranvelt-sim) with the laser where the servo currently points, and writes
// each frame to a V4L2 video output (vivid's, which loops it back to its
// capture device: the camera that the program opens). The output's own
// pace sets the frame rate: every buffer the driver hands back is filled
// with the next frame and queued again.
//
// The servo: every position that the emulated board accepts reaches the
// feeder as a line on its control FIFO, and the laser travels toward it at
// a hobby servo's speed (the rig's RigServo; --servo-seconds-per-60deg,
// 0.10..0.20 s is typical, 0 jumps). The stripe is drawn for the position
// the laser has reached when the frame is made. The camera's own queue and
// exposure are the real driver's here, not the rig's model of them.
//
// Rendering a whole frame takes longer under software emulation than a
// frame period, and an output queue that runs dry makes vivid show its test
// pattern instead. So the frames without the stripe are kept: a few noise
// frames per scene, repeated in turn, to which each frame's stripe is added.
//
// Control lines (one per write, from any writer):
//   duty N          the board accepted servo value N
//   object CM       the calibration object stands at CM (fills the view)
//   object none     the calibration object is taken away
//   scene NAME      wall100, box, tilted or steps (ScenePresets() order)
//   mark TEXT       nothing but the log line (a test's milestones)
//   lag MS          from now on each frame shows the laser where it was MS
//                   earlier (a camera that falls behind; 0: as it is)
//   quit            stop streaming and exit
// Every frame carries the mark of FrameCode.h (its number and the position
// it was drawn for). The log gets one line per frame and per control line,
// stamped with CLOCK_MONOTONIC in ms:
//   frame N t=MS pos=P target=T
//   control t=MS TEXT
//
// Usage: rig-feeder --device /dev/videoN --control FIFO --log FILE
//                   [--servo-seconds-per-60deg S] [--seed N] [--ready FILE]
//                   [--format BGR3|YUYV]
// --format YUYV: every frame passes through YUYV 4:2:2 and back, as a
// webcam's frames do on their way through OpenCV (the output stays BGR3:
// OpenCV's V4L2 capture picks vivid's BGR3 whenever it is offered, and the
// loop needs one format on both sides).
// The FIFO is created if it does not exist; READY_FILE is created once the
// output streams. Exits 0 on quit or SIGTERM, 1 on a device failure.

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FrameCode.h"
#include "RigTiming.h"
#include "RigGeometry.h"
#include "Scene.h"
#include "SceneNames.h"
#include "VirtualRig.h"

namespace {

constexpr int kNoiseFrames = 4;  // kept frames without the stripe, per scene

std::atomic<bool> stopRequested{false};

void OnSignal(int) { stopRequested = true; }

double NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

int Ioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  return r;
}

struct Options {
  std::string device;
  std::string control;
  std::string log;
  std::string ready;
  double secondsPer60Deg = 0.15;
  unsigned long seed = 1;
  bool yuyv = false;
};

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--device") o.device = value;
    else if (key == "--control") o.control = value;
    else if (key == "--log") o.log = value;
    else if (key == "--ready") o.ready = value;
    else if (key == "--servo-seconds-per-60deg") o.secondsPer60Deg = std::atof(value);
    else if (key == "--seed") o.seed = std::strtoul(value, nullptr, 10);
    else if (key == "--format") {
      if (std::strcmp(value, "YUYV") == 0) o.yuyv = true;
      else if (std::strcmp(value, "BGR3") != 0) return false;
    } else return false;
  }
  return argc % 2 == 1 && !o.device.empty() && !o.control.empty() && !o.log.empty() &&
         o.secondsPer60Deg >= 0;
}

class Log {
 public:
  explicit Log(const std::string& path) : file_(std::fopen(path.c_str(), "w")) {}
  ~Log() {
    if (file_ != nullptr) std::fclose(file_);
  }
  bool Ok() const { return file_ != nullptr; }
  __attribute__((format(printf, 2, 3))) void Line(const char* format, ...) {
    std::lock_guard<std::mutex> lock(mutex_);
    va_list args;
    va_start(args, format);
    std::vfprintf(file_, format, args);
    va_end(args);
    std::fputc('\n', file_);
    std::fflush(file_);
  }

 private:
  std::FILE* file_;
  std::mutex mutex_;
};

// Reads control lines until quit (or until the process ends).
// Bumped at every change of what the camera sees.
std::atomic<unsigned> sceneGeneration{0};
// How much older than its drawing time a frame's laser is, ms.
std::atomic<double> extraLagMs{0};

void ReadControl(int fd, VirtualRig& rig, RigServo& servo, Log& log) {
  std::string pending;
  char buffer[512];
  while (!stopRequested) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      const auto when = std::chrono::steady_clock::now();
      const double now = NowMs();
      log.Line("control t=%.3f %s", now, line.c_str());
      int value = 0;
      double cm = 0;
      char name[64] = {};
      if (std::sscanf(line.c_str(), "duty %d", &value) == 1) {
        servo.Send(value, when);
      } else if (line == "object none") {
        rig.SetCalibrationObject(std::nullopt);
        ++sceneGeneration;
      } else if (std::sscanf(line.c_str(), "object %lf", &cm) == 1 && cm > 0) {
        rig.SetCalibrationObject(cm);
        ++sceneGeneration;
      } else if (std::sscanf(line.c_str(), "scene %63s", name) == 1 && SceneNamed(name)) {
        rig.SetScene(*SceneNamed(name));
        ++sceneGeneration;
      } else if (std::sscanf(line.c_str(), "lag %lf", &cm) == 1 && cm >= 0 && cm < 10000) {
        extraLagMs = cm;
      } else if (line.rfind("mark ", 0) == 0) {
        // Logged above, for whoever reads the log.
      } else if (line == "quit") {
        stopRequested = true;
      } else {
        log.Line("control t=%.3f ignored: %s", now, line.c_str());
      }
    }
  }
}

struct Buffer {
  void* data = MAP_FAILED;
  std::size_t length = 0;
};

// The output device streaming 640 x 480 BGR3 frames from mmap buffers.
class Output {
 public:
  ~Output() {
    if (fd_ >= 0) {
      int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
      Ioctl(fd_, VIDIOC_STREAMOFF, &type);
      for (Buffer& b : buffers_) {
        if (b.data != MAP_FAILED) munmap(b.data, b.length);
      }
      close(fd_);
    }
  }

  bool Open(const std::string& device, int width, int height) {
    const unsigned bytesPerPixel = 3;
    const unsigned format = V4L2_PIX_FMT_BGR24;
    fd_ = open(device.c_str(), O_RDWR | O_NONBLOCK);
    if (fd_ < 0) return Fail("open " + device);
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    if (Ioctl(fd_, VIDIOC_G_FMT, &fmt) < 0) return Fail("VIDIOC_G_FMT");
    fmt.fmt.pix.width = static_cast<unsigned>(width);
    fmt.fmt.pix.height = static_cast<unsigned>(height);
    fmt.fmt.pix.pixelformat = format;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    fmt.fmt.pix.bytesperline = static_cast<unsigned>(width) * bytesPerPixel;
    fmt.fmt.pix.sizeimage = static_cast<unsigned>(width * height) * bytesPerPixel;
    if (Ioctl(fd_, VIDIOC_S_FMT, &fmt) < 0) return Fail("VIDIOC_S_FMT");
    if (fmt.fmt.pix.width != static_cast<unsigned>(width) ||
        fmt.fmt.pix.height != static_cast<unsigned>(height) || fmt.fmt.pix.pixelformat != format ||
        fmt.fmt.pix.bytesperline != static_cast<unsigned>(width) * bytesPerPixel) {
      std::fprintf(stderr, "rig-feeder: the output took %ux%u, format %.4s, %u bytes per line\n",
                   fmt.fmt.pix.width, fmt.fmt.pix.height,
                   reinterpret_cast<const char*>(&fmt.fmt.pix.pixelformat), fmt.fmt.pix.bytesperline);
      return false;
    }
    sizeImage_ = fmt.fmt.pix.sizeimage;

    v4l2_requestbuffers req{};
    // Each buffer queued ahead of the one shown delays the picture a frame:
    // one shown, one queued behind it, one resting (see the main loop).
    req.count = 3;
    req.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    req.memory = V4L2_MEMORY_MMAP;
    if (Ioctl(fd_, VIDIOC_REQBUFS, &req) < 0 || req.count == 0) return Fail("VIDIOC_REQBUFS");
    buffers_.resize(req.count);
    for (unsigned i = 0; i < req.count; ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      if (Ioctl(fd_, VIDIOC_QUERYBUF, &b) < 0) return Fail("VIDIOC_QUERYBUF");
      buffers_[i].length = b.length;
      buffers_[i].data = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b.m.offset);
      if (buffers_[i].data == MAP_FAILED) return Fail("mmap");
    }
    return true;
  }

  std::size_t Count() const { return buffers_.size(); }

  // Copies `frame` into buffer `index` and queues it.
  bool Queue(unsigned index, const cv::Mat& frame) {
    const std::size_t bytes = frame.total() * frame.elemSize();
    if (!frame.isContinuous() || bytes != sizeImage_ || bytes > buffers_[index].length) {
      std::fprintf(stderr, "rig-feeder: frame of %zu bytes for a %u byte image\n", bytes, sizeImage_);
      return false;
    }
    std::memcpy(buffers_[index].data, frame.data, bytes);
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = index;
    b.bytesused = sizeImage_;
    b.field = V4L2_FIELD_NONE;
    if (Ioctl(fd_, VIDIOC_QBUF, &b) < 0) return Fail("VIDIOC_QBUF");
    return true;
  }

  bool StreamOn() {
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    return Ioctl(fd_, VIDIOC_STREAMON, &type) == 0 || Fail("VIDIOC_STREAMON");
  }

  // Waits for the driver to hand back a buffer: its index, or -1 on a
  // failure, -2 when nothing came within `timeoutMs`.
  int Dequeue(int timeoutMs) {
    pollfd p{fd_, POLLOUT, 0};
    const int ready = poll(&p, 1, timeoutMs);
    if (ready == 0 || (ready < 0 && errno == EINTR)) return -2;
    if (ready < 0) return Fail("poll") ? -1 : -1;
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    b.memory = V4L2_MEMORY_MMAP;
    if (Ioctl(fd_, VIDIOC_DQBUF, &b) < 0) {
      if (errno == EAGAIN) return -2;
      Fail("VIDIOC_DQBUF");
      return -1;
    }
    return static_cast<int>(b.index);
  }

 private:
  bool Fail(const std::string& what) {
    std::fprintf(stderr, "rig-feeder: %s failed: %s\n", what.c_str(), std::strerror(errno));
    return false;
  }

  int fd_ = -1;
  unsigned sizeImage_ = 0;
  std::vector<Buffer> buffers_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s --device /dev/videoN --control FIFO --log FILE "
                 "[--servo-seconds-per-60deg S] [--seed N] [--ready FILE]\n",
                 argv[0]);
    return 2;
  }
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  cv::setNumThreads(0);

  Log log(options.log);
  if (!log.Ok()) {
    std::fprintf(stderr, "rig-feeder: cannot write %s\n", options.log.c_str());
    return 1;
  }
  if (mkfifo(options.control.c_str(), 0666) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "rig-feeder: cannot create %s: %s\n", options.control.c_str(),
                 std::strerror(errno));
    return 1;
  }
  // Read and write: the FIFO never reports an end while writers come and go.
  const int control = open(options.control.c_str(), O_RDWR);
  if (control < 0) {
    std::fprintf(stderr, "rig-feeder: cannot open %s: %s\n", options.control.c_str(),
                 std::strerror(errno));
    return 1;
  }

  VirtualRig rig;
  rig.SetSeed(options.seed);
  RigServo servo;
  servo.SetSpeed(options.secondsPer60Deg);
  servo.Reset(rig::kParkServo);
  std::thread reader(ReadControl, control, std::ref(rig), std::ref(servo), std::ref(log));
  reader.detach();  // blocked in read() until the process ends

  Output output;
  if (!output.Open(options.device, rig::kFrameWidth, rig::kFrameHeight)) return 1;

  std::uint32_t number = 0;
  cv::Mat frame;
  std::vector<cv::Mat> noise(kNoiseFrames);
  unsigned noiseGeneration = ~0u;
  auto render = [&](unsigned index) {
    const unsigned generation = sceneGeneration;
    if (generation != noiseGeneration) {
      for (int i = 0; i < kNoiseFrames; ++i) rig.RenderFrame(rig::kParkServo, false, i, noise[i]);
      noiseGeneration = generation;
    }
    const auto when = std::chrono::steady_clock::now();
    const double now = NowMs();
    const double position = servo.PositionAt(
        when - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double, std::milli>(extraLagMs.load())));
    const int shown = static_cast<int>(std::lround(position));
    noise[number % kNoiseFrames].copyTo(frame);
    if (shown != rig::kParkServo) rig.AddStripe(position, frame);
    if (options.yuyv) ThroughYuyv(frame);
    framecode::Draw(frame, {number, shown});
    log.Line("frame %u t=%.3f pos=%.2f target=%g", number, now, position, servo.Target());
    ++number;
    return output.Queue(index, frame);
  };
  for (unsigned i = 0; i < output.Count(); ++i) {
    if (!render(i)) return 1;
  }
  if (!output.StreamOn()) return 1;
  if (!options.ready.empty()) {
    std::FILE* ready = std::fopen(options.ready.c_str(), "w");
    if (ready != nullptr) std::fclose(ready);
  }
  std::fprintf(stderr, "rig-feeder: streaming to %s with %zu buffers\n", options.device.c_str(),
               output.Count());

  // A buffer the driver hands back rests for one frame before it is
  // written again: vivid's capture side may still be copying the frame it
  // showed last, and writing into it then tears the camera's picture.
  std::deque<unsigned> resting;
  while (!stopRequested) {
    const int index = output.Dequeue(500);
    if (index == -2) continue;
    if (index < 0) return 1;
    resting.push_back(static_cast<unsigned>(index));
    if (resting.size() < 2) continue;
    const unsigned next = resting.front();
    resting.pop_front();
    if (!render(next)) return 1;
  }
  std::fprintf(stderr, "rig-feeder: %u frames written\n", number);
  return 0;
}
