#ifndef RANVELT_SCAN_SCANTHREAD_H
#define RANVELT_SCAN_SCANTHREAD_H

// The scan worker and the events it posts to the main window.

#include "WorkerEvents.h"

// IMAGE_UPDATE_EVENT, DISPLAY_TEXT_EVENT and WAIT_FOR_LASER_EVENT come with
// WorkerEvents.h. The two calibration events:
// One calibration sample: int = stripe centre column (px), extra long =
// laser position (servo value).
extern const wxEventType CALIBRATE_EVENT;
// Prompt: a calibration sweep is over and the object is to be moved; carries
// the PromptAck the worker waits on.
extern const wxEventType CALIBRATE_MOVE_OBJECT_EVENT;

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <opencv2/core.hpp>
#include <wx/frame.h>
#include <wx/string.h>
#include <wx/thread.h>

#include "CalibrationTable.h"
#include "FramePacer.h"
#include "FrameSource.h"
#include "GrabThread.h"
#include "LaserFinder.h"
#include "LensRecord.h"
#include "PointsDistance.h"
#include "StripeHistory.h"
#include "SweepResult.h"
#include "WorkerOutbox.h"

// Runs sweeps until asked to stop (Delete, honoured between sweeps) or
// abandoned (Abandon, honoured at the next step or pause). A sweep parks the
// laser at 55, 110, 165 and 220 (servo values), grabs the reference frame,
// then visits 219 down to 24 in steps of 5. In calibration mode it reads no
// table and, after every sweep, waits until the window has handled the
// move-object prompt.
class ScanThread : public wxThread {
 public:
  // `window` receives every event; `capture` is borrowed and must outlive
  // the thread, and a grab it abandoned (see Abandon). The thread is
  // created joinable and not started.
  ScanThread(wxFrame* window, FrameSource* capture);
  // The same with a share of the capture, which a grab that was abandoned
  // keeps until the capture returns from it.
  ScanThread(wxFrame* window, std::shared_ptr<FrameSource> capture);
  ~ScanThread() override;

  // Before Run(): true for calibration mode.
  void SetCalibrate(bool x);
  // A number no other worker of this process has (thread ids are reused);
  // the event that says this worker ended carries it.
  long Serial() const { return serial; }
  // Calibration mode: the lens its sweeps are made with, known before its
  // first event is posted (empty fields before that).
  const LensRecord& Lens() const { return lens; }
  ExitCode Entry() override;

  // Any thread, any time: the window is going away. Releases a prompt the
  // worker waits on (now or later), gives up a grab it waits on (a camera
  // that stopped delivering: the grab is left to its own thread), stops all
  // posting at once and makes the worker end at its next step or pause.
  // Once Abandon() has returned, the worker posts nothing more.
  void Abandon();

 private:
  void OnExit() override;

  // What a sweep has said or found so far: each of its failures is logged
  // once per sweep.
  struct SweepNotes {
    bool servoFailureSaid = false;
    wxString servoFailure;  ///< the failure line not yet posted
    wxString servoMeaning;  ///< what that failure means and what to do
    std::set<int> unmoved;  ///< positions whose latest move failed
    bool otherSizeSaid = false;
    bool stripeFound = false;
    int skipped = 0;  ///< steps that used no frame (FramePacer::Result::skipped)
  };
  // Sets the laser position; logs the sweep's first failure, with what it
  // means and what to check, at once or (`sayNow` false) at the next
  // SayServoFailure.
  void MoveLaser(int position, SweepNotes& notes, bool sayNow = true);
  void SayServoFailure(SweepNotes& notes);
  // A step's frame at `scanPos`, the laser sent there already: where the
  // camera's stamps allow, the next step's move is sent as soon as that
  // frame's exposure has ended (`nextSent` true then), before it is read
  // (FramePacer::ReadStep). False when abandoned meanwhile.
  // A frame that still shows an earlier step's stripe against `reference`
  // (StripeHistory) is not used. `moveNext` (may be null) sends the next
  // move; its failure is said with its own step.
  bool GrabStep(int scanPos, const cv::Mat& reference, const std::function<void()>& moveNext,
                SweepNotes& notes, const cv::Mat*& frame, bool& nextSent);
  // Pauses for `d`; false when abandoned.
  bool PauseFor(pacing::Clock::duration d);
  // The servo's settings for the pacer (ranvelt.conf read once, here on
  // the worker's thread), and when the camera stamps its frames, the
  // self-test of its latency, which sets the pacer's margin, and its log
  // lines.
  void MeasureCameraLatency();

  // One sweep step's image work: measures the stripe, paints `scanOutput`
  // and posts the step's calibration sample (when calibrating), text line
  // and depth image, every distance and grey level of them by the table's
  // own lookup (TableDepthLookup); scanning, the sweep's recorder adds the
  // step's points and metric depth by theirs.
  cv::Mat& FindLaser(const cv::Mat& noLaser, const cv::Mat& withLaser, cv::Mat& scanOutput,
                     int laserPos);
  // False when calibration.dat cannot serve; `whyNot` then holds the log
  // line that says why.
  bool LoadCalibrationData(std::string& whyNot);

  void DisplayImage(const cv::Mat& frame, const wxString& str);
  void DisplayText(const wxString& text, double num);
  // A line without a number (a prompt's follow-up).
  void DisplayText(const wxString& text);
  void SendCalibrationEvent(int xPos, int laserPos);
  void WaitForLaser(bool on);
  void WaitForCalibrate();

  int EventId();

  // Scan mode: settles the intrinsics of the sweeps' 3D points and where
  // they come from (the first sweep's result carries that line for the log).
  void PrepareSweepResults();
  // Scan mode, once the frames' size is known: the intrinsics of camera.yml
  // when the camera knows none. False when abandoned meanwhile.
  bool SettleIntrinsics(cv::Size frameSize);
  // After every step: where the sweep stands and, in scan mode, the points
  // the recorder added since it held `pointsBefore`.
  void SendStepDone(int sweep, int step, int laserPos, size_t pointsBefore);
  // Scan mode, at the end of a complete sweep: posts its result.
  void SendSweepResult(const cv::Mat& scanOutput);

  CalMap* calData;       ///< owned; filled in scan mode, destroyed by OnExit
  wxFrame* window;       ///< not owned
  FrameSource* cvCapture;  ///< borrowed from the camera controller
  GrabThread grabs;        ///< every grab from cvCapture goes through it
  pacing::FramePacer pacer;  ///< when a frame after a move is fresh
  bool calibrate;        ///< written before Run(), read only afterwards
  LensRecord lens;       ///< calibration mode: written before its first event

  StripeFinder finder;   ///< working images reused from step to step
  DepthPainter painter;  ///< the grey depth image's painting
  int lastStripePixels = 0;  ///< stripe pixels of the last step found
  // The stripes of the sweep's last steps, to tell a frame that still shows
  // one of them (the camera's lag grew).
  pacing::StripeHistory stripes;
  int growthsSaid = 0;  ///< the pacer's margin growths the log has told
  bool firstStepStriped = true;  ///< the last sweep's first step showed the stripe

  // Scan mode: each sweep's metric depth and row points, and the distance
  // model they are taken by (fitted to the table once the intrinsics are
  // known).
  SweepRecorder recorder;
  PointsDistance centreDistance;
  std::string modelNote;  ///< which model that is, a log line
  // The intrinsics of the camera or of camera.yml; none: the default for
  // the frame size.
  std::optional<CameraIntrinsics> intrinsics;
  std::string intrinsicsNote;   ///< where the intrinsics come from, a log line
  bool intrinsicsSettled = false;  ///< the camera's, or camera.yml has been read
  std::string calibrationPath;  ///< absolute path of the table read
  int sweepsDone = 0;           ///< complete scan sweeps so far

  long serial;  ///< see Serial()

  // Every post goes through it; Abandon() closes it.
  WorkerOutbox outbox;
};

#endif
