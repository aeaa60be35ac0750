#ifndef RANVELT_CAMERA_CAMERAS_H
#define RANVELT_CAMERA_CAMERAS_H

// The window's handle on the camera: opens it, reports its frame size and
// rate in the log, starts the scan worker on it, grabs and saves single
// frames. Window thread only.

#include <memory>

#include <opencv2/core.hpp>
#include <wx/frame.h>
#include <wx/string.h>
#include <wx/textctrl.h>

#include "CameraPreview.h"
#include "FrameSource.h"

class ScanThread;
class GuardedSource;

// Who reads the camera: nobody, the live preview of "My Camera", a worker,
// or a window it is lent to. One at a time.
enum class CameraOwner { Idle, Preview, Worker, Lent };

class Cameras {
 public:
  Cameras(wxTextCtrl* memo, wxFrame* window);
  virtual ~Cameras();
  Cameras(const Cameras&) = delete;
  Cameras& operator=(const Cameras&) = delete;

  // Opens the camera and logs its frame height, width and rate. Does nothing
  // while a worker started here still runs on the open camera.
  void InitializeCamera();
  // Starts the scan worker when the camera is idle (or previewing). Starts
  // nothing while a worker runs, while the camera is lent, or while a grab
  // that a stopped worker left behind has not returned; the last two say so
  // in the log.
  void Play();
  void Pause();
  void Stop();
  // Grabs a frame, shows it in "My Camera" and returns it (null without a
  // camera). The frame stays valid until the next grab through this class.
  const cv::Mat* FrameGrab();
  // The frame last grabbed through this class, or null.
  const cv::Mat* GetLastFrame();
  // Saves the last frame as MyFrame<n>.bmp, n counting from 1.
  void SaveSingleFrame();
  // Composes the current frame file name and logs it.
  wxString GetLastCapturedFrameFilename();
  // Mode of the next worker started: true for calibration.
  void SetCalibrate(bool x);

  // The window is going away: abandons the worker this controller started,
  // waits for it to end and deletes it, and ends the live preview. Safe to
  // call again.
  void ShutdownWorker();

  // Whether a worker started here still runs (one that has ended by itself
  // is reaped), and whether it calibrates.
  bool WorkerRunning();
  bool WorkerCalibrates() const { return m_WorkerCalibrates; }
  // What to check when the last InitializeCamera() could not open the
  // camera; empty otherwise.
  const wxString& NoCameraHint() const { return m_NoCameraHint; }
  // The running worker's serial number (ScanThread::Serial), 0 when none.
  long WorkerSerial() const { return m_WorkerSerial; }
  // A worker said it has ended (its last event, which carries its serial
  // number): it is joined and the camera is idle again. False when it is
  // not the worker started here (one reaped, stopped or shut down already).
  bool WorkerEnded(long serial);
  CameraOwner Owner() const { return m_Owner; }
  // Stop: ends the running worker as the window's closing does (abandoned at
  // its next step or pause, the servo left where it stands) and waits for
  // it; a later Play can start another. False when no worker ran.
  bool StopWorker();

  // One reader of the camera at a time: a worker, the live preview in "My
  // Camera", or a window that borrows the camera for frames of its own.
  //
  // Starts the live preview when the camera is open and nobody else reads
  // it (no worker, not lent); the window calls it now and then.
  void PreviewWhileIdle();
  // Lends the camera to the window called `borrower` (named when a press
  // finds it lent): the preview is stopped first, and no worker or preview
  // starts until GiveBack(). Null without a camera, while a worker runs,
  // while it is lent already, or while a grab left behind still reads it.
  std::shared_ptr<FrameSource> Borrow(const wxString& borrower = wxString());
  void GiveBack();
  bool PreviewRunning() const { return m_Preview != nullptr; }
  // A grab that a stopped worker (or preview, or borrower) gave up on is
  // still reading the camera: it keeps the camera until it returns.
  bool GrabLeftBehind() const;

 private:
  bool CaptureExists();
  void Log(const wxString& text);
  // Ends and deletes a worker that has finished on its own.
  void ReapFinishedWorker();
  // Joins and deletes the worker (asked to end before); the camera is idle.
  void EndWorker();
  void StopPreview();

  wxFrame* window;                          ///< not owned
  wxTextCtrl* m_pMemo;                      ///< the window's log; not owned
  /// The open camera, null when none; shared with the worker, so that a grab
  /// the worker gave up on (a camera that stopped) keeps it until it returns.
  /// It counts the grabs under way (m_Guard).
  std::shared_ptr<FrameSource> m_MyCapture;
  std::shared_ptr<GuardedSource> m_Guard;
  cv::Mat m_LastFrame;                      ///< copy of the last frame grabbed here
  wxString m_filename;
  wxString m_CamSpacer;
  wxString m_fileformat;
  wxString m_FilenameIndex;
  wxString m_LastCapturedFrameFilename;
  int m_NumberOfCapturedFrames;
  int m_FrameHeight;  ///< px
  int m_FrameWidth;   ///< px
  int m_FrameRate;    ///< frames per second
  bool m_CamPaused;
  bool m_CamPlaying;
  bool m_CamStopped;
  bool calibrate;

  CameraOwner m_Owner = CameraOwner::Idle;
  ScanThread* m_Worker = nullptr;  ///< the worker started here, until it ends
  long m_WorkerSerial = 0;          ///< its serial number
  bool m_WorkerCalibrates = false;  ///< the mode m_Worker was started in
  wxString m_NoCameraHint;          ///< see NoCameraHint()
  wxString m_Borrower;              ///< the window it is lent to
  /// Frames the preview posted before it stopped are not shown: each run of
  /// the preview has a token of its own, which its posts check.
  std::shared_ptr<int> m_PreviewToken;
  std::unique_ptr<CameraPreview> m_Preview;  ///< the live preview, when it runs
};

#endif
