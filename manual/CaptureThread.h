#ifndef RANVELT_MANUAL_CAPTURETHREAD_H
#define RANVELT_MANUAL_CAPTURETHREAD_H

// The manual-laser worker: the user switches the laser off and on by hand,
// the worker takes one frame each way, finds the stripe between them and
// turns its columns into distances with a fixed cubic curve. It posts the
// stripe mask to "Output1", a text line, and a copy of the laser-off frame
// with the stripe painted in grey to "Output2", then starts over.
//
// This unit is an alternative to the sweeping scan worker: it defines a
// worker class of the same name and the three event types it posts
// (IMAGE_UPDATE_EVENT, DISPLAY_TEXT_EVENT, WAIT_FOR_LASER_EVENT, declared in
// WorkerEvents.h). A program links one of the two units, never both.

#include <opencv2/core.hpp>
#include <wx/frame.h>
#include <wx/string.h>
#include <wx/thread.h>

#include "FrameSource.h"
#include "LaserFinder.h"
#include "WorkerEvents.h"
#include "WorkerOutbox.h"

class ScanThread : public wxThread {
 public:
  // Borrows the window (which receives every event) and the frame source
  // (which must outlive the worker). The starter creates and runs the thread.
  ScanThread(wxFrame* window, FrameSource* cvCapture);
  ~ScanThread() override;

  // Any thread: the window is going away. Releases the prompt the worker
  // waits on, if any; a prompt made later is released at once. Once this
  // returns the worker posts nothing more, and it ends at its next step.
  void Abandon();

  // The cubic distance curve: the distance in cm of image column `xPos`
  // (px, fractional columns allowed).
  static double PixelToDistance(double xPos);
  // Grey level for a distance in cm: 255 below 30, linear down to 0 at 330,
  // 0 beyond. Near is bright, far is dark.
  static int DistanceToColor(double dist);

  // The thread body: one laser-off / laser-on cycle after another until a
  // stop request is seen at the top of a cycle, or the worker is abandoned.
  ExitCode Entry() override;

 private:
  // The laser prompt: asks for the laser on or off, waits for the window's
  // acknowledgement, then posts "\nLaser is on." or "\nLaser is off.".
  // False when the prompt was abandoned.
  bool WaitForLaser(bool on);
  void DisplayText(const wxString& text);
  void DisplayImage(const cv::Mat& frame, const wxString& str);
  // Finds the stripe between the two frames and posts the mask, the text
  // line and the painted laser-off frame, in that order.
  void FindLaser(const cv::Mat& noLaser, const cv::Mat& withLaser);
  // Reads four frames and throws them away, then copies the next one into
  // `frame`. False when that frame did not come.
  bool GrabFrame(cv::Mat& frame);
  int EventId() const;

  wxFrame* window;         ///< receives all events; borrowed
  FrameSource* cvCapture;  ///< borrowed; only this worker grabs while it runs
  StripeFinder finder;     ///< working images of the stripe search
  WorkerOutbox outbox;     ///< every post goes through it; Abandon() closes it
};

#endif
