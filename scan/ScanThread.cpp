#include "ScanThread.h"

// The worker event types, created at static initialisation in this order.
const wxEventType IMAGE_UPDATE_EVENT = wxNewEventType();
const wxEventType DISPLAY_TEXT_EVENT = wxNewEventType();
const wxEventType WAIT_FOR_LASER_EVENT = wxNewEventType();
const wxEventType CALIBRATE_EVENT = wxNewEventType();
const wxEventType CALIBRATE_MOVE_OBJECT_EVENT = wxNewEventType();

// The scan worker.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <system_error>
#include <thread>

#include <opencv2/videoio.hpp>

#include "BoardLink.h"
#include "LensRecord.h"
#include "SetHorz.h"
#include "SweepEvent.h"

namespace {

// Servo values of a sweep.
constexpr int kParkPositions[] = {55, 110, 165, 220};
constexpr int kParkPauseMs = 200;     ///< after each park move but the last
constexpr int kFirstStep = 219;
constexpr int kLastStepAbove = 19;    ///< steps stay strictly above this
constexpr int kStepSize = 5;
constexpr int kFramesBeforeReference = 5;
constexpr int kFramesBeforeStep = 1;
constexpr int kCalibratePauseMs = 100;  ///< before the move-object prompt
constexpr double kAssumedFrameRate = 30;  ///< fps, for a camera that does not say

constexpr double kNoDistance = -1.0;
constexpr double kEndOfSweep = -2.0;

const char* const kCalibrationFile = "calibration.dat";
const char* const kCameraFile = "camera.yml";

constexpr int kIntrinsicsPollMs = 10;  ///< how often a read of camera.yml is looked at

std::atomic<long> g_workersMade{0};

// Where the intrinsics come from, for the log.
std::string IntrinsicsLine(const CameraIntrinsics& k) {
  char text[512];
  std::snprintf(text, sizeof text, "\nCamera intrinsics from %s: fx %g, fy %g, cx %g, cy %g%s%s.",
                k.source.c_str(), k.fx, k.fy, k.cx, k.cy, k.skew != 0 ? ", skew" : "",
                k.distortion.empty() ? "" : ", lens distortion");
  return text;
}

// A frame the source returned, or null when it gave none.
const cv::Mat* Grab(GrabThread& source) {
  const cv::Mat* frame = source.QueryFrame();
  return (frame != nullptr && !frame->empty()) ? frame : nullptr;
}

// What a failed move's code means and what to check, as a log line.
wxString ServoFailureMeaning(int code) {
  switch (code) {
    case servolink::kNoBoard:
      return "\nNo servo board answers: check its USB cable. Once it is plugged in again, "
             "press Configure Laser.";
    case servolink::kRequestFailed:
      return "\nThe servo board did not take the move. A board that was unplugged and plugged "
             "in again needs Configure Laser first.";
    case servolink::kOutOfRange:
      return "\nThat position is outside the servo's range (20 to 220).";
    case servolink::kNotOpened:
      return "\nThe servo board is there but cannot be opened: install the udev rule (see the "
             "README) and plug it in again.";
    default: return "\nThe servo board refused the move.";
  }
}

// Runs `read` on a thread of its own and waits for it while the outbox is
// open: a read that does not return (a file system that hangs) is left
// behind when the window goes, and the worker ends at once. False when
// abandoned meanwhile.
template <class T, class Read>
bool ReadAside(WorkerOutbox& outbox, Read read, T& out) {
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(read));
  std::future<T> result = task->get_future();
  try {
    std::thread([task] { (*task)(); }).detach();
  } catch (const std::system_error&) {
    (*task)();  // no thread to be had: read here
  }
  while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (!outbox.SleepFor(kIntrinsicsPollMs)) return false;
  }
  out = result.get();
  return true;
}

}  // namespace

ScanThread::ScanThread(wxFrame* window_, FrameSource* capture)
    : wxThread(wxTHREAD_JOINABLE),
      calData(new CalMap(100)),
      window(window_),
      cvCapture(capture),
      grabs(capture),
      pacer(pacing::kServoSecondsPer60Deg, &pacing::Clock::now,
            [this](pacing::Clock::duration d) { return PauseFor(d); }),
      calibrate(false),
      serial(++g_workersMade),
      outbox(window) {}

ScanThread::ScanThread(wxFrame* window_, std::shared_ptr<FrameSource> capture)
    : wxThread(wxTHREAD_JOINABLE),
      calData(new CalMap(100)),
      window(window_),
      cvCapture(capture.get()),
      grabs(capture.get(), capture),
      pacer(pacing::kServoSecondsPer60Deg, &pacing::Clock::now,
            [this](pacing::Clock::duration d) { return PauseFor(d); }),
      calibrate(false),
      serial(++g_workersMade),
      outbox(window) {}

// OnExit frees the table; it is still here when the thread never ran.
ScanThread::~ScanThread() { delete calData; }

void ScanThread::SetCalibrate(bool x) { calibrate = x; }

wxThread::ExitCode ScanThread::Entry() {
  std::string whyNot;
  if (!calibrate && !LoadCalibrationData(whyNot)) {
    DisplayText("\nFailed to read calibration data.", kNoDistance);
    DisplayText(wxString::FromUTF8(whyNot));
    return nullptr;
  }
  if (!calibrate) PrepareSweepResults();
  if (calibrate) {
    // What the table's sweeps are made with, for the window to record.
    if (!ReadAside(outbox, [] { return DescribeCameraYml(kCameraFile); }, lens.cameraYml)) {
      return nullptr;
    }
    lens.camera = DescribeCameraLens(cvCapture->Intrinsics());
  }
  MeasureCameraLatency();

  cv::Mat noLaserCopy;
  cv::Mat withLaserCopy;
  cv::Mat scanOutput;
  int sweep = 0;  // the sweep under way, 1 for the first
  // Scanning, the next sweep's first park move goes as soon as the last
  // step's frame has been exposed (FramePacer::ReadStep), with its own
  // notes; its pause counts from then.
  bool parkSent = false;
  pacing::Clock::time_point parkSentAt{};
  SweepNotes parkNotes;
  while (!outbox.IsAbandoned() && !TestDestroy()) {
    ++sweep;
    SweepNotes notes;
    if (parkSent) std::swap(notes, parkNotes);
    bool parked = true;
    for (size_t i = 0; i < std::size(kParkPositions) && parked; ++i) {
      pacing::Clock::duration pause = std::chrono::milliseconds(kParkPauseMs);
      if (i == 0 && parkSent) {
        SayServoFailure(notes);
        pause -= pacer.Now() - parkSentAt;
      } else {
        MoveLaser(kParkPositions[i], notes);
      }
      if (i + 1 < std::size(kParkPositions)) parked = PauseFor(pause);
    }
    parkSent = false;
    if (!parked) break;
    notes.unmoved.clear();  // parking moves are not steps

    // The first step's move goes as soon as the reference has been exposed.
    bool sentEarly = false;
    const cv::Mat* noLaser =
        pacer
            .ReadReference([this] { return Grab(grabs); },
                           [this] { return cvCapture->CaptureTime(); }, kFramesBeforeReference + 1,
                           [&] { MoveLaser(kFirstStep, notes, /*sayNow=*/false); }, sentEarly)
            .frame;
    if (outbox.IsAbandoned()) break;
    if (noLaser == nullptr) {
      // Without a reference there is nothing to size the depth image by.
      DisplayText("\nNo reference frame from the camera.", kNoDistance);
      DisplayText("", kEndOfSweep);
      continue;
    }
    noLaser->copyTo(noLaserCopy);
    if (!calibrate && !SettleIntrinsics(noLaserCopy.size())) break;
    // A new, cleared depth image per sweep: pixels no stripe reached are 0.
    scanOutput = cv::Mat::zeros(noLaserCopy.rows & ~1, noLaserCopy.cols & ~1, CV_8UC1);
    if (!calibrate) recorder.Begin(scanOutput.size());

    stripes.Clear(firstStepStriped);
    pacer.NewSweep();
    int step = 0;
    for (int scanPos = kFirstStep; scanPos > kLastStepAbove && !outbox.IsAbandoned();
         scanPos -= kStepSize) {
      ++step;
      const size_t pointsBefore = calibrate ? 0 : recorder.PointCount();
      if (!sentEarly) MoveLaser(scanPos, notes);
      SayServoFailure(notes);
      sentEarly = false;
      const cv::Mat* withLaser = nullptr;
      // The next step's move, or scanning, the next sweep's first park move.
      std::function<void()> moveNext;
      const int next = scanPos - kStepSize;
      if (next > kLastStepAbove) {
        moveNext = [&, next] { MoveLaser(next, notes, /*sayNow=*/false); };
      } else if (!calibrate) {
        moveNext = [&] {
          MoveLaser(kParkPositions[0], parkNotes, /*sayNow=*/false);
          parkSentAt = pacer.Now();
          parkSent = true;
        };
      }
      const int skippedBefore = notes.skipped;
      if (!GrabStep(scanPos, noLaserCopy, moveNext, notes, withLaser, sentEarly)) break;
      // A first step without a frame (its stripe may be out of view, the
      // frames read on for it showing none): the next sweep does not take
      // a frame without a stripe there for the park's.
      if (step == 1 && notes.skipped > skippedBefore) firstStepStriped = false;
      if (withLaser != nullptr && withLaser->size() != noLaserCopy.size()) {
        // Nothing to compare pixel by pixel: the step is skipped, and the
        // depth image keeps what earlier steps painted.
        if (!notes.otherSizeSaid) {
          notes.otherSizeSaid = true;
          DisplayText(wxString::Format(
              "\nA frame of %dx%d instead of the reference's %dx%d was skipped (laser at %d).",
              withLaser->cols, withLaser->rows, noLaserCopy.cols, noLaserCopy.rows, scanPos));
        }
      } else if (withLaser != nullptr) {
        withLaser->copyTo(withLaserCopy);
        FindLaser(noLaserCopy, withLaserCopy, scanOutput, scanPos);
        stripes.Add(finder.Measurement());
        if (step == 1) firstStepStriped = pacing::StripeHistory::Striped(finder.Measurement());
        notes.stripeFound = notes.stripeFound || lastStripePixels > 0;
      }
      SendStepDone(sweep, step, scanPos, pointsBefore);
      if (pacer.Growths() > growthsSaid) {
        growthsSaid = pacer.Growths();
        DisplayText(wxString::Format(
            "\nCamera latency grew to %ld ms: a frame still showed the laser where an earlier "
            "step had it.",
            std::lround(std::chrono::duration<double, std::milli>(pacer.Margin()).count())));
      }
      Yield();
    }
    if (outbox.IsAbandoned()) break;

    if (!calibrate && !notes.stripeFound) DisplayText("\nNo laser stripe was found in this sweep.");
    if (notes.skipped > 0) {
      DisplayText(wxString::Format(
          "\n%d of the %d steps have no frame: the camera's frame for them came after the laser "
          "had moved on.",
          notes.skipped, step));
    }

    if (calibrate) {
      if (!outbox.SleepFor(kCalibratePauseMs)) break;
      WaitForCalibrate();
      if (outbox.IsAbandoned()) break;
    }
    const int unmoved = static_cast<int>(notes.unmoved.size());
    if (unmoved > 0) {
      // The stripes of such steps were found with the laser elsewhere: the
      // sweep's points would be wrong.
      DisplayText(wxString::Format(
          "\nThe laser did not move at %d of the %d steps: this sweep is not complete%s.",
          unmoved, step, calibrate ? "" : " and is not kept as a scan"));
    }
    if (!calibrate && unmoved == 0) SendSweepResult(scanOutput);
    DisplayText("", kEndOfSweep);
  }
  return nullptr;
}

void ScanThread::MoveLaser(int position, SweepNotes& notes, bool sayNow) {
  // The servo link prints its own message as well.
  const int code = SetHorz(position);
  pacer.Moved(position);
  if (code == 0) {
    notes.unmoved.erase(position);
  } else {
    notes.unmoved.insert(position);
  }
  if (code != 0 && !notes.servoFailureSaid) {
    notes.servoFailureSaid = true;
    notes.servoFailure = wxString::Format("\nMoving laser to %d failed (code %d).", position, code);
    notes.servoMeaning = ServoFailureMeaning(code);
  }
  if (sayNow) SayServoFailure(notes);
}

void ScanThread::SayServoFailure(SweepNotes& notes) {
  if (notes.servoFailure.empty()) return;
  DisplayText(notes.servoFailure);
  DisplayText(notes.servoMeaning);
  notes.servoFailure.clear();
}

bool ScanThread::GrabStep(int scanPos, const cv::Mat& reference,
                          const std::function<void()>& moveNext, SweepNotes& notes,
                          const cv::Mat*& frame, bool& nextSent) {
  const pacing::FramePacer::Result got = pacer.ReadStep(
      [this] { return Grab(grabs); }, [this] { return cvCapture->CaptureTime(); },
      kFramesBeforeStep + 1, moveNext,
      // A step whose move failed shows an earlier step's stripe: so be it.
      [&](const cv::Mat& f) {
        return notes.unmoved.count(scanPos) == 0 && stripes.ShowsEarlier(finder.Measure(reference, f));
      },
      [&](const cv::Mat& f) { stripes.Add(finder.Measure(reference, f)); }, nextSent);
  frame = got.frame;
  if (got.skipped) ++notes.skipped;
  return !outbox.IsAbandoned();
}

bool ScanThread::PauseFor(pacing::Clock::duration d) {
  if (d <= pacing::Clock::duration::zero()) return !outbox.IsAbandoned();
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return outbox.SleepFor(static_cast<int>(std::min<long long>(ms, 60000)));
}

void ScanThread::MeasureCameraLatency() {
  // The servo's figures, read once per worker and on its own thread (a
  // settings file that cannot be opened at once holds up only this thread).
  const pacing::ServoSettings servo = pacing::ReadServoSettings();
  pacer.SetServo(servo);
  if (!servo.note.empty()) DisplayText(wxString::FromUTF8(servo.note));
  const double fps = cvCapture->GetProperty(cv::CAP_PROP_FPS);
  const auto period = std::chrono::duration_cast<pacing::Clock::duration>(
      std::chrono::duration<double>(1.0 / (fps > 0 && fps < 1000 ? fps : kAssumedFrameRate)));
  // A source whose frames carry no capture time shows the scene as it is
  // when read: the frame counts alone pace it. (One that has not yet given
  // a frame cannot tell; should its frames carry times, the default margin
  // holds for them.)
  if (!cvCapture->CaptureTime()) {
    pacing::Latency none;
    none.period = period;
    pacer.SetMargin(none.Margin());
    return;
  }
  SweepNotes notes;
  StripeFinder testFinder;
  const pacing::Latency latency = pacing::MeasureLatency(
      pacer, [&](int position) { MoveLaser(position, notes); }, [this] { return Grab(grabs); },
      [this] { return cvCapture->CaptureTime(); }, period, testFinder);
  pacer.Use(latency);
  stripes.SetTolerance(latency.seen ? latency.tolerance : 0);
  DisplayText(wxString::FromUTF8(latency.LogLine()));
}

void ScanThread::Abandon() {
  outbox.Abandon();
  grabs.Abandon();
}

void ScanThread::OnExit() {
  delete calData;
  calData = nullptr;
  // The window learns that the camera is free (not after Abandon: the
  // window that stopped the worker knows).
  outbox.Send([&](wxEvtHandler* to) { PostWorkerEnded(to, EventId(), serial); });
}

cv::Mat& ScanThread::FindLaser(const cv::Mat& noLaser, const cv::Mat& withLaser,
                               cv::Mat& scanOutput, int laserPos) {
  // The step's measurement goes to the grey image with the table's own
  // lookup, and scanning to the sweep's points with theirs.
  const StripeMeasurement& measured = finder.Measure(noLaser, withLaser);
  const TableDepthLookup lookup(*calData, laserPos);
  painter.Paint(measured, scanOutput, lookup, calibrate);
  if (!calibrate) {
    centreDistance.Begin(laserPos, measured.size.width);
    recorder.AddStep(measured, noLaser, laserPos, centreDistance);
  }
  const LaserStep step = DescribeStep(measured.moments, laserPos, lookup, calibrate);
  lastStripePixels = step.totalNum;
  if (step.sendSample) SendCalibrationEvent(step.sampleColumn, laserPos);
  DisplayText(wxString::FromUTF8(step.text), step.distance);
  DisplayImage(scanOutput, "Output2");
  return scanOutput;
}

bool ScanThread::LoadCalibrationData(std::string& whyNot) {
  return ::LoadCalibrationData(kCalibrationFile, *calData, &whyNot);
}

int ScanThread::EventId() { return static_cast<int>(GetId()); }

void ScanThread::PrepareSweepResults() {
  std::error_code error;
  const std::filesystem::path table = std::filesystem::absolute(kCalibrationFile, error);
  calibrationPath = error ? kCalibrationFile : table.string();
  sweepsDone = 0;
  intrinsics.reset();
  intrinsicsSettled = false;
}

bool ScanThread::SettleIntrinsics(cv::Size frameSize) {
  if (intrinsicsSettled) return true;
  intrinsicsSettled = true;
  // The reading itself is bounded in size and depth.
  struct Reading {
    CameraIntrinsics intrinsics;
    std::string problem;
    IntrinsicsFile result = IntrinsicsFile::Missing;
    std::string cameraYml;  ///< camera.yml in words, for the lens the table was made with
    LensRecord made;
    bool recorded = false;  ///< the table's lens is on record
  };
  Reading r;
  if (!ReadAside(outbox, [frameSize] {
        Reading read;
        read.result = LoadCameraIntrinsics(kCameraFile, frameSize, read.intrinsics, read.problem);
        read.cameraYml = DescribeCameraYml(kCameraFile);
        read.recorded = ReadLensRecord(kLensRecordFile, read.made);
        return read;
      }, r)) {
    return false;
  }
  if (r.recorded) {
    const std::string changed =
        LensChangeLine(r.made, LensRecord{DescribeCameraLens(cvCapture->Intrinsics()), r.cameraYml});
    if (!changed.empty()) DisplayText(wxString::FromUTF8(changed));
  }
  // camera.yml when there is one that serves (it describes the camera the
  // user has, the rig's too); else the camera's own exact ones where the
  // source knows them; else the default.
  std::string fileProblem;
  switch (r.result) {
    case IntrinsicsFile::Loaded:
      intrinsics = r.intrinsics;
      break;
    case IntrinsicsFile::Missing:
      break;
    case IntrinsicsFile::Invalid:
      fileProblem = "\ncamera.yml " + r.problem;
      break;
  }
  if (!intrinsics) intrinsics = cvCapture->Intrinsics();
  if (intrinsics) {
    intrinsicsNote = (fileProblem.empty() ? "" : fileProblem + ".") + IntrinsicsLine(*intrinsics);
  } else if (!fileProblem.empty()) {
    intrinsicsNote = fileProblem + ": the 3D points assume a 60 degree horizontal field of view.";
  } else {
    intrinsicsNote = "\nNo camera.yml: the 3D points assume a 60 degree horizontal field of view.";
  }
  const CameraIntrinsics used = intrinsics ? *intrinsics : DefaultIntrinsics(frameSize.width, frameSize.height);
  recorder.UseIntrinsics(used);
  centreDistance.Prepare(*calData, used, frameSize);
  modelNote = centreDistance.LogLine();
  return true;
}

void ScanThread::SendSweepResult(const cv::Mat& scanOutput) {
  ++sweepsDone;
  std::shared_ptr<const SweepResult> result = recorder.Finish(
      scanOutput, intrinsics ? *intrinsics : DefaultIntrinsics(scanOutput.cols, scanOutput.rows),
      sweepsDone, calibrationPath, sweepsDone == 1 ? intrinsicsNote : std::string(),
      sweepsDone == 1 ? modelNote : std::string());
  outbox.Send([&](wxEvtHandler* to) { PostSweepResult(to, EventId(), result); });
}

void ScanThread::SendStepDone(int sweep, int step, int laserPos, size_t pointsBefore) {
  StepProgress progress;
  // Scanning, the number its result will carry (a sweep without a
  // reference frame gives none).
  progress.sweep = calibrate ? sweep : sweepsDone + 1;
  progress.step = step;
  progress.steps = (kFirstStep - kLastStepAbove + kStepSize - 1) / kStepSize;
  progress.laserPos = laserPos;
  progress.calibrating = calibrate;
  std::shared_ptr<const std::vector<RowPoint>> points;
  if (!calibrate && recorder.PointCount() > pointsBefore) {
    points = std::make_shared<const std::vector<RowPoint>>(recorder.Points() + pointsBefore,
                                                           recorder.Points() + recorder.PointCount());
  }
  outbox.Send([&](wxEvtHandler* to) { PostStepDone(to, EventId(), progress, std::move(points)); });
}

void ScanThread::DisplayImage(const cv::Mat& frame, const wxString& str) {
  outbox.Send([&](wxEvtHandler* to) { PostImage(to, EventId(), frame, str); });
}

void ScanThread::DisplayText(const wxString& text, double num) {
  outbox.Send([&](wxEvtHandler* to) { PostText(to, EventId(), text, num); });
}

void ScanThread::DisplayText(const wxString& text) {
  outbox.Send([&](wxEvtHandler* to) { PostText(to, EventId(), text); });
}

void ScanThread::SendCalibrationEvent(int xPos, int laserPos) {
  outbox.Send([&](wxEvtHandler* to) {
    auto* event = new WorkerEvent(CALIBRATE_EVENT, EventId());
    event->SetInt(xPos);
    event->SetExtraLong(laserPos);
    wxQueueEvent(to, event);
  });
}

void ScanThread::WaitForLaser(bool on) {
  if (outbox.Prompt(EventId(), WAIT_FOR_LASER_EVENT,
                    on ? "\nPlease turn the laser on." : "\nPlease turn the laser off.")) {
    DisplayText(on ? "\nLaser is on." : "\nLaser is off.");
  }
}

void ScanThread::WaitForCalibrate() {
  if (outbox.Prompt(EventId(), CALIBRATE_MOVE_OBJECT_EVENT,
                    "\nWaiting for user to move calibration object...")) {
    DisplayText(" done.");
  }
}
