// Checks what the emulated machine's session left in its results directory
// against the virtual rig's truth, and measures it against the same
// calibration and scan run on the rig directly (the engine and the rig of
// ranvelt-sim, with no drivers in between).
//
// Usage: machine-check RESULTS_DIR
// RESULTS_DIR holds plan.txt ("distances D1 D2 D3", "scene NAME", "rate
// FPS": the camera's DV timings' rate, truncated), calibration/ and scan/
// (the program's working directories: the two calibration files),
// scan-log.txt (the window's log as copied from it), scan-output2.png (the "Output2" window after the
// scan's first sweep), firmware.log and feeder-frames.log.
// Prints "machine-check: PASS|FAIL ..." lines and "machine-check: figure ..."
// lines; exits 0 when every check passed.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "CalibrationTable.h"
#include "LaserFinder.h"
#include "RigGeometry.h"
#include "RigTiming.h"
#include "Scene.h"
#include "SceneNames.h"
#include "VirtualCamera.h"
#include "VirtualRig.h"

namespace {

constexpr int kFirstStep = 219;  // servo value
constexpr int kLastStep = 24;    // servo value
constexpr int kStepSize = 5;     // servo value
constexpr int kSteps = 40;
constexpr int kLatencyA = 100;  // servo values the worker's latency self-test moves between
constexpr int kLatencyB = 140;
constexpr int kMaxLagSteps = 3;        // lags up to this many steps are told apart in the figures
constexpr double kColumnTolerance = 1.5;  // px: truncated centres, as in the rig's own tests

int failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("machine-check: %s %s\n", ok ? "PASS" : "FAIL", what.c_str());
  if (!ok) ++failures;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  const double rank = p * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(rank));
  const auto hi = std::min(v.size() - 1, lo + 1);
  return v[lo] + (rank - static_cast<double>(lo)) * (v[hi] - v[lo]);
}

std::vector<int> SweepPositions() {
  std::vector<int> p = {55, 110, 165, rig::kParkServo};
  for (int s = kFirstStep; s >= kLastStep; s -= kStepSize) p.push_back(s);
  return p;
}

// ---- The rig's own run: the worker's sequence on the rig's camera.

struct Step {
  int laserPos;
  LaserStep found;
};

// With the rig's timing on, the worker's pauses too: 200 ms after each park
// move but the last.
std::vector<Step> RigSweep(VirtualRig& rig, const CalMap& table, bool calibrate, cv::Mat& scanOutput) {
  VirtualCamera camera(rig);
  const bool paced = rig.Timing() != RigTiming::Off();
  auto move = [&rig](int pos) { rig.Board().ControlRequest(0, 0x40, 4, pos, 0, 0, 100); };
  for (int pos : {55, 110, 165}) {
    move(pos);
    if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  move(rig::kParkServo);
  for (int i = 0; i < 5; ++i) camera.QueryFrame();
  const cv::Mat reference = camera.QueryFrame()->clone();
  scanOutput = cv::Mat::zeros(reference.rows & ~1, reference.cols & ~1, CV_8UC1);
  StripeFinder finder;
  std::vector<Step> steps;
  for (int pos = kFirstStep; pos >= kLastStep; pos -= kStepSize) {
    move(pos);
    camera.QueryFrame();
    const cv::Mat frame = camera.QueryFrame()->clone();
    steps.push_back(
        {pos, finder.FindAndPaint(reference, frame, scanOutput, pos, table, calibrate)});
  }
  return steps;
}

struct RigRun {
  std::string calibration;  // calibration.dat's text
  cv::Mat image;            // the scan's depth image
  std::vector<Step> steps;  // the scan's steps
};

// Calibrates at `distances` and scans `scene` on the rig with `timing`; with
// the timing on, the user answers each distance prompt a second after it.
RigRun RunOnRig(VirtualRig& rig, const RigTiming& timing, const std::vector<int>& distances,
                const Scene& scene) {
  rig.Reset(1);
  rig.SetTiming(timing);
  RigRun run;
  CalMap empty;
  cv::Mat unused;
  for (int d : distances) {
    rig.SetCalibrationObject(static_cast<double>(d));
    std::string line = std::to_string(d) + ">";
    for (const Step& step : RigSweep(rig, empty, true, unused)) {
      if (step.found.sendSample) {
        line += std::to_string(step.laserPos) + "," + std::to_string(step.found.sampleColumn) + "|";
      }
    }
    run.calibration += (run.calibration.empty() ? "" : "\n") + line;
    if (timing != RigTiming::Off()) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  rig.SetCalibrationObject(std::nullopt);
  rig.SetScene(scene);
  CalMap table;
  LoadCalibrationBytes(run.calibration, table);
  run.steps = RigSweep(rig, table, false, run.image);
  return run;
}

// ---- The scan's figures against the truth.

// The grey level of a distance in the depth image.
double GreyOf(double cm) {
  if (cm < 75) return 255;
  if (cm > 110) return 0;
  return 255.0 * (110 - cm) / 35.0;
}

// What the table's linear interpolation between calibrated distances makes
// of depth z when every column is exact, cm (nullopt outside their range).
std::optional<double> Interpolated(const std::vector<int>& distances, double z) {
  const double c = 1.0 / z;  // the column goes with 1/z
  for (std::size_t i = 0; i + 1 < distances.size(); ++i) {
    const double c1 = 1.0 / distances[i];
    const double c2 = 1.0 / distances[i + 1];
    if ((c <= c1 && c >= c2) || (c >= c1 && c <= c2)) {
      return distances[i] + (c1 - c) / (c1 - c2) * (distances[i + 1] - distances[i]);
    }
  }
  return std::nullopt;
}

struct ImageFigures {
  int painted = 0;  // lit pixels painted and whose truth the grey can tell (below 110 cm)
  int within = 0;   // of those, within the bound
  std::vector<double> greyErrors;
};

// Painted pixels against the grey of their true depth. A pixel may lie
// 2.5 columns off the stripe's centre plus 1.5 columns of truncation
// (4 px * Z^2 / 9000 cm), plus what the interpolation between the
// calibrated distances makes of Z, plus 0.5 cm; one grey level of rounding.
ImageFigures MeasureImage(const cv::Mat& image, const cv::Mat& truth, const cv::Mat& lit,
                          const std::vector<int>& distances) {
  ImageFigures f;
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x) {
      const int grey = image.at<unsigned char>(y, x);
      const double z = truth.at<float>(y, x);
      if (grey == 0 || lit.at<unsigned char>(y, x) == 0 || z <= 0 || z >= 110) continue;
      const std::optional<double> interpolated = Interpolated(distances, z);
      const double interpolation = interpolated ? std::abs(*interpolated - z) : 0;
      const double boundCm = 4.0 * z * z / 9000.0 + interpolation + 0.5;
      const double bound = boundCm * 255.0 / 35.0 + 1;
      const double error = std::abs(grey - GreyOf(z));
      ++f.painted;
      if (error <= bound) ++f.within;
      f.greyErrors.push_back(error);
    }
  }
  return f;
}

struct Summary {
  double max = 0, min = 0, average = 0;
  bool found = false;
};

// The first sweep summary in a log.
Summary FirstSummary(const std::string& log) {
  Summary s;
  const std::size_t at = log.find("\nMax: ");
  if (at != std::string::npos) {
    s.found = std::sscanf(log.c_str() + at, "\nMax: %lf\nMin: %lf\nAverage: %lf", &s.max, &s.min,
                          &s.average) == 3;
  }
  return s;
}

Summary SummaryOf(const std::vector<Step>& steps) {
  Summary s;
  double sum = 0;
  int n = 0;
  s.min = -1;
  for (const Step& step : steps) {
    const double d = step.found.distance;
    if (d <= 0) continue;
    s.max = std::max(s.max, d);
    s.min = s.min < 0 ? d : std::min(s.min, d);
    sum += d;
    ++n;
  }
  s.average = n > 0 ? sum / n : std::nan("");
  s.found = n > 0;
  return s;
}

// ---- The board's record, from the feeder's control log.

struct ControlLine {
  double timeMs;
  std::string text;
};

std::vector<ControlLine> ControlLog(const std::string& path) {
  std::vector<ControlLine> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    double t = 0;
    int consumed = 0;
    if (std::sscanf(line.c_str(), "control t=%lf %n", &t, &consumed) == 1 && consumed > 0) {
      lines.push_back({t, line.substr(static_cast<std::size_t>(consumed))});
    }
  }
  return lines;
}

// The positions accepted between the marks `from` and `to`, with their times.
std::vector<std::pair<int, double>> DutiesBetween(const std::vector<ControlLine>& log,
                                                  const std::string& from, const std::string& to) {
  std::vector<std::pair<int, double>> duties;
  bool inside = false;
  for (const ControlLine& l : log) {
    if (l.text == "mark " + from) inside = true;
    else if (l.text == "mark " + to && inside) break;
    int value = 0;
    if (inside && std::sscanf(l.text.c_str(), "duty %d", &value) == 1) duties.emplace_back(value, l.timeMs);
  }
  return duties;
}

// Splits a record into whole sweeps; false when it is anything but whole
// sweeps followed by the start of one (or by nothing). `sweepMs` gets each whole sweep's
// time from its first step to its last.
bool WholeSweeps(const std::vector<std::pair<int, double>>& duties, int& whole, int& partialSteps,
                 std::vector<double>& sweepMs) {
  const std::vector<int> sweep = SweepPositions();
  whole = 0;
  partialSteps = 0;
  std::size_t i = 0;
  // The worker's latency self-test first: the park and two positions.
  while (i < duties.size() && duties[i].first != sweep[0] &&
         (duties[i].first == rig::kParkServo || duties[i].first == kLatencyA ||
          duties[i].first == kLatencyB)) {
    ++i;
  }
  while (i < duties.size()) {
    std::size_t k = 0;
    while (k < sweep.size() && i + k < duties.size() && duties[i + k].first == sweep[k]) ++k;
    if (k == sweep.size()) {
      ++whole;
      sweepMs.push_back(duties[i + k - 1].second - duties[i + 4].second);
      i += k;
    } else if (i + k == duties.size()) {
      partialSteps = static_cast<int>(k);
      return true;
    } else {
      return false;
    }
  }
  return true;
}

// ---- The calibration file.

struct CalLine {
  int distance = 0;
  std::vector<std::pair<int, int>> entries;  // laser position, column
};

bool ParseCalLine(const std::string& line, CalLine& out) {
  const std::size_t gt = line.find('>');
  if (gt == std::string::npos) return false;
  out.distance = std::atoi(line.substr(0, gt).c_str());
  const std::regex entry(R"((\d+),(\d+)\|)");
  const std::string rest = line.substr(gt + 1);
  std::string matched;
  for (std::sregex_iterator it(rest.begin(), rest.end(), entry), end; it != end; ++it) {
    out.entries.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
    matched += it->str();
  }
  return matched == rest;
}

// How many steps behind the servo a sample's frame was: the smallest lag
// (in steps, to a tenth) for which the column is where the stripe falls for
// the position that far back on the servo's way, or -1 when none up to
// kMaxLagSteps is. Fractions are frames made while the servo travelled.
double LagOf(int laserPos, int column, double distance) {
  for (int tenths = 0; tenths <= kMaxLagSteps * 10; ++tenths) {
    const double shown = laserPos + tenths * kStepSize / 10.0;
    if (shown > kFirstStep) break;
    if (std::abs(column - rig::StripeColumn(shown, distance)) <= kColumnTolerance) return tenths / 10.0;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s RESULTS_DIR\n", argv[0]);
    return 2;
  }
  cv::setNumThreads(0);
  const std::string dir = argv[1];

  std::vector<int> distances;
  std::string sceneName;
  int cameraRate = -1;
  int frameWidth = rig::kFrameWidth;   // the camera's frame: the rig's picture in its top left corner
  int frameHeight = rig::kFrameHeight;
  {
    std::istringstream plan(ReadFile(dir + "/plan.txt"));
    std::string line;
    while (std::getline(plan, line)) {
      std::istringstream words(line);
      std::string key;
      words >> key;
      if (key == "distances") {
        for (int d; words >> d;) distances.push_back(d);
      } else if (key == "scene") {
        words >> sceneName;
      } else if (key == "rate") {
        words >> cameraRate;
      } else if (key == "size") {
        words >> frameWidth >> frameHeight;
      }
    }
  }
  const std::optional<Scene> scene = SceneNamed(sceneName);
  if (distances.size() < 2 || !scene) {
    Check(false, "plan.txt names the calibration distances and a scene");
    return 1;
  }

  // The same calibration and scan on the rig directly: with its timing off,
  // and with the real-world timing that ranvelt-sim runs with (a servo that
  // travels, a 30 fps camera handing out frames from 4 buffers).
  VirtualRig rig;
  const RigRun timed = RunOnRig(rig, RigTiming::RealWorld(), distances, *scene);
  const RigRun untimed = RunOnRig(rig, RigTiming::Off(), distances, *scene);
  const cv::Mat& rigImage = untimed.image;
  const std::vector<Step>& rigSteps = untimed.steps;

  // The frame line.
  const std::string frameLine = "\nFrame Height, Width, Rate = " + std::to_string(frameHeight) +
                                ", " + std::to_string(frameWidth) + ", " +
                                std::to_string(cameraRate);
  const std::string scanLog = ReadFile(dir + "/scan-log.txt");
  Check(cameraRate > 0 && scanLog.find(frameLine) != std::string::npos,
        "the log holds the frame line \"" + frameLine.substr(1) + "\"");
  {
    // The worker's self-test line, once per start.
    const std::size_t at = scanLog.find("\nCamera latency: ");
    Check(at != std::string::npos, "the log holds the camera latency line");
    if (at != std::string::npos) {
      std::printf("machine-check: figure %s\n", Split(scanLog.substr(at + 1), '\n')[0].c_str());
    }
    // A lag that grew during the scan, and steps left without a frame.
    for (const std::string& line : Split(scanLog, '\n')) {
      if (line.rfind("Camera latency grew", 0) == 0 || line.find("steps have no frame") != std::string::npos) {
        std::printf("machine-check: figure scan: %s\n", line.c_str());
      }
    }
    const std::size_t how = scanLog.find("\nCamera: ");
    if (how != std::string::npos) {
      std::printf("machine-check: figure %s\n", Split(scanLog.substr(how + 1), '\n')[0].c_str());
    }
  }

  // calibration.dat: one line per distance, each column where the rig puts
  // the stripe for the position or one a few steps before it.
  const std::string calibration = ReadFile(dir + "/calibration/calibration.dat");
  const std::vector<std::string> lines = Split(calibration, '\n');
  Check(!calibration.empty() && calibration.front() != '\n' && calibration.back() != '\n' &&
            lines.size() == distances.size(),
        "calibration.dat has " + std::to_string(distances.size()) + " lines, no LF at its ends (" +
            std::to_string(lines.size()) + " lines)");
  std::map<std::string, int> lagCounts;  // steps behind -> samples
  int unexplained = 0;
  int own = 0;  // samples whose frame showed their own position
  int samples = 0;
  std::string expectedListing;   // calibrationMat.dat as the samples give it
  std::string sweepsSoFar;
  for (std::size_t l = 0; l < lines.size() && l < distances.size(); ++l) {
    CalLine line;
    const bool parsed = ParseCalLine(lines[l], line);
    Check(parsed && line.distance == distances[l],
          "line " + std::to_string(l + 1) + " is " + std::to_string(distances[l]) + "> with entries");
    bool descending = true;
    for (std::size_t e = 0; e < line.entries.size(); ++e) {
      const auto [pos, column] = line.entries[e];
      descending = descending && pos <= kFirstStep && pos >= kLastStep && (pos - kLastStep) % kStepSize == 0 &&
                   (e == 0 || pos < line.entries[e - 1].first);
      const double lag = LagOf(pos, column, line.distance);
      ++samples;
      if (lag == 0) ++own;
      if (lag < 0) {
        ++unexplained;
      } else if (lag == std::floor(lag)) {
        ++lagCounts[std::to_string(static_cast<int>(lag))];
      } else {
        const int k = static_cast<int>(std::floor(lag));
        ++lagCounts["between " + std::to_string(k) + " and " + std::to_string(k + 1)];
      }
      sweepsSoFar += "\narray(" + std::to_string(line.distance) + "," + std::to_string(pos) + ") = " +
                     std::to_string(column) + ";";
    }
    expectedListing += sweepsSoFar;
    Check(descending, "line " + std::to_string(l + 1) + ": the sweep's positions, descending");
    Check(line.entries.size() >= kSteps - 2,
          "line " + std::to_string(l + 1) + ": " + std::to_string(line.entries.size()) +
              " of 40 steps saw the stripe");
  }
  std::string lagText;
  for (const auto& [k, n] : lagCounts) lagText += " " + std::to_string(n) + " at " + k + ";";
  std::printf("machine-check: figure calibration samples by the steps their frame lags the servo:%s "
              "none up to %d steps: %d (of %d)\n",
              lagText.c_str(), kMaxLagSteps, unexplained, samples);
  {
    std::map<std::string, int> rigLags;
    for (const std::string& text : Split(timed.calibration, '\n')) {
      CalLine line;
      if (!ParseCalLine(text, line)) continue;
      for (const auto& [pos, column] : line.entries) {
        const double lag = LagOf(pos, column, line.distance);
        ++rigLags[lag < 0 ? "none" : lag == std::floor(lag) ? std::to_string(static_cast<int>(lag))
                                                               : "between"];
      }
    }
    std::string text;
    for (const auto& [k, n] : rigLags) text += " " + std::to_string(n) + " at " + k + ";";
    std::printf("machine-check: figure the same on the rig with ranvelt-sim's real-world timing:%s\n",
                text.c_str());
  }
  // Every frame the worker used shows where the servo stood; the few others
  // are frames the emulated loop tore.
  Check(samples > 0 && own * 20 >= samples * 19,
        "95 % of the calibration samples show their own position (" + std::to_string(own) + " of " +
            std::to_string(samples) + ")");
  Check(ReadFile(dir + "/calibration/calibrationMat.dat") == expectedListing,
        "calibrationMat.dat holds each sweep's samples again at every later sweep");

  // The board's record: whole sweeps in order, then the one the close ended.
  const std::vector<ControlLine> control = ControlLog(dir + "/feeder-frames.log");
  std::vector<double> sweepMs;
  // Calibration: one whole sweep per distance, closed in the dialog after
  // the last. Scan: closed in the middle of a sweep after at least one.
  for (const auto& [run, wholeExpected] : {std::pair<std::string, int>{"calibration", static_cast<int>(distances.size())},
                                            std::pair<std::string, int>{"scan", -1}}) {
    const auto duties = DutiesBetween(control, run, "close");
    int whole = 0, partial = 0;
    const bool ordered = WholeSweeps(duties, whole, partial, sweepMs);
    const bool expected = wholeExpected >= 0 ? whole == wholeExpected && partial == 0 : whole >= 1 && partial > 0;
    Check(ordered && expected,
          run + ": the board accepted " + std::to_string(whole) + " whole sweeps (55, 110, 165, 220, "
          "219 down to 24) and " + std::to_string(partial) + " positions of the next, in order");
  }
  {
    // The firmware's own log holds the same positions in the same order.
    std::vector<int> firmware;
    std::istringstream in(ReadFile(dir + "/firmware.log"));
    std::string line;
    while (std::getline(in, line)) {
      int value = 0;
      if (std::sscanf(line.c_str(), "board-firmware: SET_DUTY %d accepted", &value) == 1) firmware.push_back(value);
    }
    std::vector<int> delivered;
    for (const ControlLine& l : control) {
      int value = 0;
      if (std::sscanf(l.text.c_str(), "duty %d", &value) == 1) delivered.push_back(value);
    }
    Check(!firmware.empty() && firmware == delivered,
          "every position the firmware accepted reached the rig, in order (" + std::to_string(firmware.size()) + ")");
  }
  if (!sweepMs.empty()) {
    std::printf("machine-check: figure sweep time in the guest (first step to last): median %.0f ms, "
                "min %.0f, max %.0f over %zu sweeps\n",
                Percentile(sweepMs, 0.5), Percentile(sweepMs, 0), Percentile(sweepMs, 1), sweepMs.size());
  }

  const cv::Mat truth = rig.TrueDepth();
  const cv::Mat lit = rig.LitMask();
  cv::imwrite(dir + "/rig-output2.png", rigImage);  // to set beside the guest's
  cv::imwrite(dir + "/rig-timed-output2.png", timed.image);

  // The guest's scan: Output2 as the screen showed it.
  cv::Mat shown = cv::imread(dir + "/scan-output2.png", cv::IMREAD_GRAYSCALE);
  Check(!shown.empty() && shown.cols == (frameWidth & ~1) && shown.rows == (frameHeight & ~1),
        "Output2 shows a " + std::to_string(frameWidth) + " x " + std::to_string(frameHeight) +
            " depth image (" + std::to_string(shown.cols) + " x " + std::to_string(shown.rows) + ")");
  // The rig's picture is the frame's top left corner.
  if (!shown.empty() && shown.cols >= rigImage.cols && shown.rows >= rigImage.rows) {
    shown = shown(cv::Rect(0, 0, rigImage.cols, rigImage.rows)).clone();
  }
  if (!shown.empty() && shown.size() == rigImage.size()) {
    const ImageFigures guest = MeasureImage(shown, truth, lit, distances);
    const ImageFigures ref = MeasureImage(rigImage, truth, lit, distances);
    const ImageFigures refTimed = MeasureImage(timed.image, truth, lit, distances);
    auto share = [](const ImageFigures& f) { return f.painted > 0 ? double(f.within) / f.painted : 0.0; };
    for (const auto& [name, f] : {std::pair<const char*, const ImageFigures*>{"guest", &guest},
                                  {"rig, timing off", &ref},
                                  {"rig, ranvelt-sim's real-world timing", &refTimed}}) {
      std::printf("machine-check: figure depth image (%s): %d of %d painted pixels within the bound "
                  "(%.1f %%); grey error median %.1f, 95th percentile %.1f\n",
                  name, f->within, f->painted, 100 * share(*f), Percentile(f->greyErrors, 0.5),
                  Percentile(f->greyErrors, 0.95));
    }
    Check(guest.painted >= ref.painted / 2, "the guest's depth image has stripes painted");
    Check(share(ref) >= 0.95, "the rig's own scan meets its accuracy goal (95 % within the bound)");
    char goal[128];
    std::snprintf(goal, sizeof goal,
                  "the guest's scan meets the rig's accuracy goal (95 %% within the bound): %.1f %%",
                  100 * share(guest));
    Check(share(guest) >= 0.95, goal);
  }
  const Summary guestSummary = FirstSummary(scanLog);
  const Summary rigSummary = SummaryOf(rigSteps);
  const Summary timedSummary = SummaryOf(timed.steps);
  std::printf("machine-check: figure first sweep's summary: guest Max %g Min %g Average %g; "
              "rig, timing off Max %g Min %g Average %g; rig, real-world timing Max %g Min %g Average %g\n",
              guestSummary.max, guestSummary.min, guestSummary.average, rigSummary.max, rigSummary.min,
              rigSummary.average, timedSummary.max, timedSummary.min, timedSummary.average);
  Check(guestSummary.found, "the scan log holds a sweep summary");
  // The stripe centres lie on the scene: within its depth range, give or
  // take the pixel bound at its ends.
  double nearest = 1e9, furthest = 0;
  for (int y = 0; y < truth.rows; ++y) {
    for (int x = 0; x < truth.cols; ++x) {
      const float z = truth.at<float>(y, x);
      if (z > 0 && lit.at<unsigned char>(y, x) != 0) {
        nearest = std::min(nearest, double(z));
        furthest = std::max(furthest, double(z));
      }
    }
  }
  furthest = std::min(furthest, double(distances.back()));
  const double slack = 4.0 * furthest * furthest / 9000.0 + 3;
  Check(guestSummary.found && guestSummary.min >= nearest - slack && guestSummary.max <= furthest + slack &&
            std::abs(guestSummary.average - rigSummary.average) <= slack,
        "the summary's distances lie on the scene and its average is the rig's within " +
            std::to_string(static_cast<int>(slack)) + " cm");

  for (const char* run : {"calibration", "scan"}) {
    const std::string ms = ReadFile(dir + "/" + run + "-close-ms.txt");
    if (!ms.empty()) std::printf("machine-check: figure %s: the program ended %s ms after the close\n", run, Split(ms, '\n')[0].c_str());
  }
  std::printf("machine-check: %s\n", failures == 0 ? "all checks passed" : (std::to_string(failures) + " checks failed").c_str());
  return failures == 0 ? 0 : 1;
}
