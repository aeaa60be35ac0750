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

#include "FrameSource.h"

class ScanThread;

class Cameras {
 public:
  Cameras(wxTextCtrl* memo, wxFrame* window);
  virtual ~Cameras();
  Cameras(const Cameras&) = delete;
  Cameras& operator=(const Cameras&) = delete;

  // Opens the camera and logs its frame height, width and rate. Does nothing
  // while a worker started here still runs on the open camera.
  void InitializeCamera();
  // Starts the scan worker, unless one was started and not stopped since or
  // one still runs on this camera.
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
  // waits for it to end and deletes it. Safe to call again.
  void ShutdownWorker();

 private:
  bool CaptureExists();
  void Log(const wxString& text);
  // Ends and deletes a worker that has finished on its own.
  void ReapFinishedWorker();

  wxFrame* window;                          ///< not owned
  wxTextCtrl* m_pMemo;                      ///< the window's log; not owned
  /// The open camera, null when none; shared with the worker, so that a grab
  /// the worker gave up on (a camera that stopped) keeps it until it returns.
  std::shared_ptr<FrameSource> m_MyCapture;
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

  ScanThread* m_Worker = nullptr;  ///< the worker started here, until shut down
};

#endif
