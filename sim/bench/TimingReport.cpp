// Calibrate-and-scan accuracy on the virtual rig with its timing off and on.
// Runs the scan worker's sequence in real time (the park moves with their
// 200 ms pauses, five frames thrown away before the reference, one before
// each step's frame, the 100 ms pause and a user's time at the calibration
// prompt), calibrates at 60, 80, ..., 140 cm, then scans flat walls and a
// box before a wall, and prints Markdown tables: the calibration samples
// against the rig's geometry, the step distances against the truth, the
// per-pixel error of the stripe pixels, and how many frames showed the
// laser somewhere else than where the step had sent it.
//
//   ranvelt_sim_timing_report [servo s/60deg] [fps] [queue depth]
// (no arguments: timing off, then the real-world defaults).
//   ranvelt_sim_timing_report pace [sweeps]
// compares the worker's frame rules in one run, at 30 and 60 fps with the
// real-world timing and with a webcam's (pictures older than their stamps):
// the old rule (one frame thrown away after a move, five before the
// reference) and the worker's (FramePacer.h, after the self-test: frames
// exposed wholly after the servo settled, the next move sent as soon as
// the frame to use has been exposed): fresh frames (by the picture's moment
// and over the whole exposure), frames read, references with a stripe,
// sweep time and its ratio to 40 steps of two frame periods.
//   ranvelt_sim_timing_report yuyv
// the accuracy with the timing off on BGR frames and on frames that came
// through YUYV 4:2:2, as a webcam's do.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CalibrationTable.h"
#include "FramePacer.h"
#include "LaserFinder.h"
#include "RigGeometry.h"
#include "SetHorz.h"
#include "VirtualCamera.h"
#include "VirtualRig.h"

namespace {

using std::chrono::milliseconds;

double Median(std::vector<double> v) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

struct SweepStep {
  int laserPos;
  LaserStep found;
  cv::Mat mask;
};

// Frames that showed the laser elsewhere than the sweep meant.
struct Misses {
  int references = 0;   ///< reference frames with the stripe in them
  int steps = 0;        ///< step frames whose servo stood elsewhere than the step's position
  int stepFrames = 0;
};

// One sweep in the worker's order, with its pauses.
std::vector<SweepStep> Sweep(VirtualRig& rig, FrameSource& camera, const CalMap& table,
                             bool calibrate, Misses& misses) {
  const int park[] = {55, 110, 165, 220};
  for (int i = 0; i < 4; ++i) {
    SetHorz(park[i]);
    if (i < 3) std::this_thread::sleep_for(milliseconds(200));
  }
  for (int i = 0; i < 5; ++i) camera.QueryFrame();
  const cv::Mat reference = camera.QueryFrame()->clone();
  if (rig.Frames().back().stripe) ++misses.references;
  cv::Mat depth = cv::Mat::zeros(reference.rows & ~1, reference.cols & ~1, CV_8UC1);
  StripeFinder finder;
  StripeFinder maskFinder;
  std::vector<SweepStep> steps;
  for (int pos = 219; pos > 19; pos -= 5) {
    SetHorz(pos);
    camera.QueryFrame();
    const cv::Mat withLaser = camera.QueryFrame()->clone();
    const FrameInfo shown = rig.Frames().back();
    ++misses.stepFrames;
    if (std::abs(shown.servo - pos) > 0.5) ++misses.steps;
    SweepStep step{pos, finder.FindAndPaint(reference, withLaser, depth, pos, table, calibrate),
                   {}};
    StripeMoments moments;
    step.mask = maskFinder.FindStripe(reference, withLaser, moments).clone();
    steps.push_back(std::move(step));
  }
  return steps;
}

void Report(const RigTiming& timing, bool yuyv = false) {
  VirtualRig& rig = VirtualRig::Instance();
  rig.Reset(11);
  rig.SetTiming(timing);
  rig.SetYuyv(yuyv);
  VirtualCamera camera(rig);
  Misses misses;

  std::printf("\n### Timing: servo %.2f s/60 deg, %.0f fps, %d buffers%s; frames %s\n\n",
              timing.servoSecondsPer60Deg, timing.frameRate, timing.queueDepth,
              timing == RigTiming::Off() ? " (off)" : "",
              yuyv ? "through YUYV 4:2:2 (a webcam's)" : "BGR");

  // Calibration: the user moves the object a second into the prompt and
  // answers a second later.
  const CalMap empty;
  std::string text;
  std::vector<double> sampleErrors;  // |column - geometry|, px
  int samples = 0;
  for (int distance = 60; distance <= 140; distance += 20) {
    if (distance == 60) rig.SetCalibrationObject(distance);
    std::string line = std::to_string(distance) + ">";
    for (const SweepStep& step : Sweep(rig, camera, empty, true, misses)) {
      if (!step.found.sendSample) continue;
      line += std::to_string(step.laserPos) + "," + std::to_string(step.found.sampleColumn) + "|";
      sampleErrors.push_back(std::abs(step.found.sampleColumn -
                                      rig::StripeColumn(step.laserPos, distance)));
      ++samples;
    }
    text += (text.empty() ? "" : "\n") + line;
    std::this_thread::sleep_for(milliseconds(100 + 1000));
    if (distance < 140) rig.SetCalibrationObject(distance + 20);
    std::this_thread::sleep_for(milliseconds(1000));
  }
  rig.SetCalibrationObject(std::nullopt);
  CalMap table;
  if (!LoadCalibrationBytes(text, table)) {
    std::printf("calibration text does not parse\n");
    return;
  }
  std::printf("Calibration: %d samples of 200; column against the geometry: median %.2f px, "
              "95th percentile %.2f px, max %.2f px, %d samples more than 2 px off.\n\n",
              samples, Median(sampleErrors), Quantile(sampleErrors, 0.95),
              Quantile(sampleErrors, 1.0),
              static_cast<int>(std::count_if(sampleErrors.begin(), sampleErrors.end(),
                                             [](double e) { return e > 2; })));

  std::printf("| Scene | True distance (cm) | Logged step distance, median (cm) | min..max (cm) | "
              "Steps with a distance | Pixel error median (cm) | 95th percentile (cm) | "
              "Pixels with a distance |\n|---|---|---|---|---|---|---|---|\n");
  struct SceneCase {
    std::string name;
    Scene scene;
    std::string truth;
  };
  std::vector<SceneCase> scenes;
  for (int d : {70, 90, 110, 130}) {
    scenes.push_back({"Flat wall", FlatWallScene(d), std::to_string(d)});
  }
  scenes.push_back({"Box at 80 cm before a wall at 120 cm", BoxOnWallScene(), "80 / 120"});
  for (const SceneCase& c : scenes) {
    rig.SetScene(c.scene);
    const cv::Mat truth = rig.TrueDepth();
    Sweep(rig, camera, table, false, misses);  // the first sweep of a scan
    const std::vector<SweepStep> steps = Sweep(rig, camera, table, false, misses);
    std::vector<double> logged;
    std::vector<double> pixelErrors;
    std::size_t stripePixels = 0;
    for (const SweepStep& step : steps) {
      if (step.found.distance > 0) logged.push_back(step.found.distance);
      for (int v = 0; v < step.mask.rows; ++v) {
        for (int u = 0; u < step.mask.cols; ++u) {
          if (step.mask.at<unsigned char>(v, u) == 0) continue;
          ++stripePixels;
          const double d = PixelToDistance(table, u, step.laserPos);
          if (d > 0) pixelErrors.push_back(std::abs(d - truth.at<float>(v, u)));
        }
      }
    }
    const auto [lo, hi] = std::minmax_element(logged.begin(), logged.end());
    std::printf("| %s | %s | %.1f | %.1f..%.1f | %zu of 40 | %.2f | %.2f | %.0f %% |\n",
                c.name.c_str(), c.truth.c_str(), Median(logged), logged.empty() ? 0 : *lo,
                logged.empty() ? 0 : *hi, logged.size(), Median(pixelErrors),
                Quantile(pixelErrors, 0.95),
                stripePixels ? 100.0 * static_cast<double>(pixelErrors.size()) /
                                   static_cast<double>(stripePixels)
                             : 0.0);
  }
  std::printf("\nFrames that showed the laser elsewhere: %d of %d step frames (servo more than "
              "0.5 from the step's position), %d references with a stripe.\n",
              misses.steps, misses.stepFrames, misses.references);
}

// Which read after a change is the first to show it, on the camera model
// alone (a clock of its own): the reader reads, pauses for a random 0 to
// `maxPauseMs` (0: reads without pause, each read's work taking 2 ms), the
// picture changes, and the reader reads on until a frame exposed after the
// change comes.
void FirstReadShowingAChange(double fps, int depth, double maxPauseMs) {
  using Clock = std::chrono::steady_clock;
  std::mt19937 random(5);
  std::uniform_real_distribution<double> pause(0, maxPauseMs);
  std::uniform_real_distribution<double> phase(0, 1000.0 / fps);
  FrameQueue queue(fps, depth);
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  const auto ms = [](double m) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(m));
  };
  std::vector<double> firsts;
  for (int trial = 0; trial < 2000; ++trial) {
    for (int i = 0; i < 10; ++i) now = std::max(now + ms(2), queue.Read(now).ready);
    now += ms(maxPauseMs > 0 ? pause(random) : phase(random));
    const Clock::time_point change = now;
    for (int read = 1;; ++read) {
      const FrameQueue::Delivery d = queue.Read(now);
      now = std::max(now, d.ready) + ms(2);
      if (d.exposure > change) {
        firsts.push_back(read);
        break;
      }
    }
  }
  std::printf("| %.0f fps, %d buffers | %s | %.0f | %.0f | %.0f |\n", fps, depth,
              maxPauseMs > 0 ? ("a pause of 0 to " + std::to_string(static_cast<int>(maxPauseMs)) + " ms").c_str()
                             : "reads without pause",
              Median(firsts), Quantile(firsts, 0), Quantile(firsts, 1));
}

enum class Rule { Old, Paced };

struct PaceFigures {
  int steps = 0;
  int fresh = 0;          ///< step frames whose picture shows the servo at the step's position
  int wholeFresh = 0;     ///< and with the servo there over the frame's whole exposure
  int reads = 0;          ///< frames read for the steps
  int references = 0;
  int staleReferences = 0;  ///< references with the stripe in them
  std::vector<double> sweepMs;  ///< first step's move to the last step's frame
};

// Whether the servo stood at `pos` over the whole exposure of the frame the
// rig made last: its period around the moment its picture shows.
bool StoodThroughout(const VirtualRig& rig, const FrameInfo& f, int pos, double fps) {
  const auto half = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(0.5 / fps));
  constexpr int kSamples = 16;
  for (int i = 0; i <= kSamples; ++i) {
    const auto t = f.exposure - half + 2 * half * i / kSamples;
    if (rig.Board().Servo().PositionAt(t) != pos) return false;
  }
  return true;
}

// One calibration sweep at 100 cm by `rule`, timed: the old one (one frame
// thrown away after a move, five before the reference), or the worker's
// (FramePacer: the reference and each step's frame exposed after the servo
// settled, the next move sent once the frame to use has been exposed).
void PaceSweep(VirtualRig& rig, VirtualCamera& camera, pacing::FramePacer& pacer, Rule rule,
               double fps, PaceFigures& f) {
  auto move = [&](int p) {
    SetHorz(p);
    pacer.Moved(p);
  };
  auto read = [&] { return camera.QueryFrame(); };
  auto captured = [&] { return camera.CaptureTime(); };
  const int park[] = {55, 110, 165, 220};
  for (int i = 0; i < 4; ++i) {
    move(park[i]);
    if (i < 3) std::this_thread::sleep_for(milliseconds(200));
  }
  cv::Mat reference;
  if (rule == Rule::Old) {
    for (int i = 0; i < 6; ++i) camera.QueryFrame()->copyTo(reference);
  } else {
    pacer.ReadFresh(read, captured, 6).frame->copyTo(reference);
  }
  ++f.references;
  if (rig.Frames().back().stripe) ++f.staleReferences;
  cv::Mat depth = cv::Mat::zeros(reference.rows & ~1, reference.cols & ~1, CV_8UC1);
  StripeFinder finder;
  const CalMap empty;
  cv::Mat frame;
  const auto start = std::chrono::steady_clock::now();
  move(219);
  for (int pos = 219; pos > 19; pos -= 5) {
    const std::uint64_t before = rig.FrameCount();
    bool nextSent = false;
    if (rule == Rule::Old) {
      if (pos != 219) move(pos);
      camera.QueryFrame();
      camera.QueryFrame()->copyTo(frame);
    } else {
      const std::function<void()> next = [&] { move(pos - 5); };
      const pacing::FramePacer::Result got =
          pacer.ReadStep(read, captured, 2, pos - 5 > 19 ? next : nullptr, nullptr, nullptr,
                         nextSent);
      if (got.frame != nullptr) got.frame->copyTo(frame);
    }
    f.reads += static_cast<int>(rig.FrameCount() - before);
    ++f.steps;
    const FrameInfo used = rig.Frames().back();
    if (used.servo == pos) ++f.fresh;
    if (StoodThroughout(rig, used, pos, fps)) ++f.wholeFresh;
    finder.FindAndPaint(reference, frame, depth, pos, empty, true);
    if (rule == Rule::Paced && !nextSent && pos - 5 > 19) move(pos - 5);
  }
  f.sweepMs.push_back(
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

void Pace(int sweeps) {
  std::printf("| Timing | Rule | Fresh step frames (picture) | Fresh over the whole exposure "
              "| Frames read per step | References with a stripe | Sweep time, median (s) "
              "| min..max (s) | Median / 40 x 2T |\n|---|---|---|---|---|---|---|---|---|\n");
  struct Case {
    const char* name;
    RigTiming timing;
  };
  RigTiming realWorld60 = RigTiming::RealWorld();
  realWorld60.frameRate = 60;
  RigTiming webcam60 = RigTiming::Webcam();
  webcam60.frameRate = 60;
  const Case cases[] = {{"real-world, 30 fps", RigTiming::RealWorld()},
                        {"real-world, 60 fps", realWorld60},
                        {"webcam (50 ms, start of exposure), 30 fps", RigTiming::Webcam()},
                        {"webcam (50 ms, start of exposure), 60 fps", webcam60}};
  for (const Case& c : cases) {
    VirtualRig& rig = VirtualRig::Instance();
    rig.Reset(11);
    rig.SetTiming(c.timing);
    rig.SetCalibrationObject(100);
    VirtualCamera camera(rig);
    camera.QueryFrame();
    pacing::FramePacer pacer;
    StripeFinder testFinder;
    const auto period = std::chrono::duration_cast<pacing::Clock::duration>(
        std::chrono::duration<double>(1.0 / c.timing.frameRate));
    const pacing::Latency latency = pacing::MeasureLatency(
        pacer,
        [&](int p) {
          SetHorz(p);
          pacer.Moved(p);
        },
        [&] { return camera.QueryFrame(); }, [&] { return camera.CaptureTime(); }, period,
        testFinder);
    pacer.Use(latency);
    const double boundMs = 80 * 1000.0 / c.timing.frameRate;
    for (auto [rule, name] : {std::pair{Rule::Old, "old: 1 thrown away, 5 before the reference"},
                              std::pair{Rule::Paced, "paced: exposed after the settle, next move at its end"}}) {
      PaceFigures f;
      for (int i = 0; i < sweeps; ++i) PaceSweep(rig, camera, pacer, rule, c.timing.frameRate, f);
      const auto [lo, hi] = std::minmax_element(f.sweepMs.begin(), f.sweepMs.end());
      std::printf("| %s%s | %s | %d of %d (%.1f %%) | %d of %d (%.1f %%) | %.2f | %d of %d | %.2f | "
                  "%.2f..%.2f | %.2f |\n",
                  c.name, rule == Rule::Old ? (latency.LogLine().c_str() + 1) : "", name, f.fresh,
                  f.steps, 100.0 * f.fresh / f.steps, f.wholeFresh, f.steps,
                  100.0 * f.wholeFresh / f.steps, static_cast<double>(f.reads) / f.steps,
                  f.staleReferences, f.references, Median(f.sweepMs) / 1000, *lo / 1000,
                  *hi / 1000, Median(f.sweepMs) / boundMs);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(0);
  if (argc == 2 && std::string(argv[1]) == "yuyv") {
    Report(RigTiming::Off(), false);
    Report(RigTiming::Off(), true);
    return 0;
  }
  if (argc >= 2 && std::string(argv[1]) == "pace") {
    Pace(argc >= 3 ? std::max(1, std::atoi(argv[2])) : 5);
    return 0;
  }
  if (argc == 4) {
    Report({std::atof(argv[1]), std::atof(argv[2]), std::atoi(argv[3])});
    return 0;
  }
  std::printf("### The camera model: the first read that shows a change\n\n"
              "| Camera | Before the change | Median read | Best | Worst |\n|---|---|---|---|---|\n");
  for (double maxPause : {0.0, 50.0, 150.0, 300.0}) FirstReadShowingAChange(30, 4, maxPause);
  Report(RigTiming::Off());
  Report(RigTiming::RealWorld());
  return 0;
}
