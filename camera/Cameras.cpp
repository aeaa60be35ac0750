#include "Cameras.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "BoundedLog.h"
#include "ImageWindow.h"
#include "OpenCamera.h"
#include "ScanThread.h"

namespace {

const char* const kCameraWindow = "My Camera";

// A capture property truncated toward zero; 0 when it is not a number an
// int can hold.
int TruncateToInt(double value) {
  if (!std::isfinite(value) || value <= static_cast<double>(std::numeric_limits<int>::min()) - 1 ||
      value >= static_cast<double>(std::numeric_limits<int>::max()) + 1) {
    return 0;
  }
  return static_cast<int>(value);
}

}  // namespace

// The camera as every reader gets it: counts the grabs under way, so that a
// grab whose reader gave up on it (a camera that stopped delivering) keeps
// the camera from the next reader until it returns.
class GuardedSource : public FrameSource {
 public:
  explicit GuardedSource(std::unique_ptr<FrameSource> source) : source_(std::move(source)) {}
  const cv::Mat* QueryFrame() override {
    ++reading_;
    const cv::Mat* frame = source_->QueryFrame();
    --reading_;
    return frame;
  }
  double GetProperty(int propertyId) const override { return source_->GetProperty(propertyId); }
  std::optional<CameraIntrinsics> Intrinsics() const override { return source_->Intrinsics(); }
  std::optional<std::chrono::steady_clock::time_point> CaptureTime() const override {
    return source_->CaptureTime();
  }
  std::string Describe() const override { return source_->Describe(); }
  bool Reading() const { return reading_.load() > 0; }

 private:
  std::unique_ptr<FrameSource> source_;
  std::atomic<int> reading_{0};
};

Cameras::Cameras(wxTextCtrl* memo, wxFrame* window_)
    : window(window_),
      m_pMemo(memo),
      m_filename("MyFrame"),
      m_fileformat(".bmp"),
      m_NumberOfCapturedFrames(0),
      m_FrameHeight(0),
      m_FrameWidth(0),
      m_FrameRate(0),
      m_CamPaused(false),
      m_CamPlaying(false),
      m_CamStopped(false),
      calibrate(false) {
  NamedImageWindow(kCameraWindow);
  InitializeCamera();
}

Cameras::~Cameras() {
  ShutdownWorker();
  Stop();
  m_MyCapture.reset();
  m_Guard.reset();
  DestroyImageWindow(kCameraWindow);
}

void Cameras::InitializeCamera() {
  // The camera a worker grabs from stays open until that worker has ended.
  ReapFinishedWorker();
  if (m_Worker != nullptr || m_Owner == CameraOwner::Lent) return;
  StopPreview();
  // A device is opened by one handle at a time: close the open one first.
  // Its last frame goes with it; the new camera's second grab replaces it.
  m_MyCapture.reset();
  m_Guard.reset();
  m_LastFrame.release();
  m_NoCameraHint.clear();
  if (std::unique_ptr<FrameSource> opened = OpenCamera()) {
    m_Guard = std::make_shared<GuardedSource>(std::move(opened));
    m_MyCapture = m_Guard;
  }
  if (!m_MyCapture) {
    Log("\n\nFAILED to get capture from camera!!");
    m_NoCameraHint = wxString::FromUTF8(CameraOpenHint());
    if (!m_NoCameraHint.empty()) Log("\n" + m_NoCameraHint);
    // Not an empty window: it says where to look.
    NamedImageWindow(kCameraWindow, _("No camera could be opened: the log says why and what to check."));
    return;
  }
  m_MyCapture->QueryFrame();  // the properties are read after a first grab
  m_FrameHeight = TruncateToInt(m_MyCapture->GetProperty(cv::CAP_PROP_FRAME_HEIGHT));
  m_FrameWidth = TruncateToInt(m_MyCapture->GetProperty(cv::CAP_PROP_FRAME_WIDTH));
  m_FrameRate = TruncateToInt(m_MyCapture->GetProperty(cv::CAP_PROP_FPS));
  Log(wxString::Format("\nFrame Height, Width, Rate = %d, %d, %d", m_FrameHeight, m_FrameWidth,
                       m_FrameRate));
  // Which backend and pixel format OpenCV chose, when the source says.
  const std::string how = m_MyCapture->Describe();
  if (!how.empty()) Log(wxString::FromUTF8("\nCamera: " + how));

  const cv::Mat* frame = m_MyCapture->QueryFrame();
  if (frame != nullptr && !frame->empty()) {
    frame->copyTo(m_LastFrame);
    ShowImage(kCameraWindow, m_LastFrame);
  }
}

bool Cameras::CaptureExists() {
  if (m_MyCapture) return true;
  Log("\nCamera not initialized.");
  return false;
}

void Cameras::Play() {
  if (!CaptureExists()) return;
  // A worker that has ended by itself (its calibration table could not be
  // read) holds the camera no longer, also before its last event is handled.
  ReapFinishedWorker();
  // Never two workers on one camera, whatever the flags say.
  if (m_Owner == CameraOwner::Worker) return;
  if (m_Owner == CameraOwner::Lent) {
    Log(m_Borrower.empty()
            ? wxString("\nThe camera is in use by another window: nothing started.")
            : wxString::Format("\nThe camera is in use by the \"%s\" window: nothing started "
                               "(close it to free the camera).",
                               m_Borrower));
    return;
  }
  // The worker is the camera's only reader from its first grab on.
  StopPreview();
  if (GrabLeftBehind()) {
    Log("\nThe camera has not yet returned the last frame asked of it (has it stopped "
        "delivering?): nothing started. Try again once it answers.");
    return;
  }

  m_CamStopped = false;
  m_CamPaused = false;
  m_CamPlaying = true;

  auto* worker = new ScanThread(window, m_MyCapture);
  if (worker->Create() != wxTHREAD_NO_ERROR) {
    Log("\nFailed to create capture thread.");
    delete worker;
    m_CamPlaying = false;  // a later Play may try again
    return;
  }
  worker->SetCalibrate(calibrate);
  if (worker->Run() != wxTHREAD_NO_ERROR) {
    Log("\nFailed to create capture thread.");
    worker->Delete();
    worker->Wait();
    delete worker;
    m_CamPlaying = false;
    return;
  }
  m_Worker = worker;
  m_WorkerSerial = worker->Serial();
  m_WorkerCalibrates = calibrate;
  m_Owner = CameraOwner::Worker;
}

void Cameras::Pause() {
  if (!CaptureExists()) return;
  m_CamPaused = true;
  m_CamStopped = false;
  m_CamPlaying = false;
}

void Cameras::Stop() {
  if (!CaptureExists()) return;
  m_CamStopped = true;
  m_CamPaused = false;
  m_CamPlaying = false;
}

const cv::Mat* Cameras::FrameGrab() {
  if (!CaptureExists()) return nullptr;
  Stop();
  // While a worker runs, the camera is the worker's alone.
  ReapFinishedWorker();
  if (m_Owner == CameraOwner::Worker || m_Owner == CameraOwner::Lent) return GetLastFrame();
  StopPreview();
  if (GrabLeftBehind()) return GetLastFrame();

  const cv::Mat* frame = m_MyCapture->QueryFrame();
  if (frame == nullptr || frame->empty()) {
    m_LastFrame.release();
    return nullptr;
  }
  frame->copyTo(m_LastFrame);
  ShowImage(kCameraWindow, m_LastFrame);
  return &m_LastFrame;
}

const cv::Mat* Cameras::GetLastFrame() { return m_LastFrame.empty() ? nullptr : &m_LastFrame; }

void Cameras::SaveSingleFrame() {
  if (!CaptureExists()) return;
  Stop();
  ++m_NumberOfCapturedFrames;
  const wxString name = GetLastCapturedFrameFilename();
  if (m_LastFrame.empty()) return;
  try {
    cv::imwrite(std::string(name.mb_str(wxConvLibc)), m_LastFrame);
  } catch (const cv::Exception&) {
    // The result of the save is not reported.
  }
}

wxString Cameras::GetLastCapturedFrameFilename() {
  m_LastCapturedFrameFilename =
      m_filename + wxString::Format("%d", m_NumberOfCapturedFrames) + m_fileformat;
  Log(m_LastCapturedFrameFilename);
  return m_LastCapturedFrameFilename;
}

void Cameras::SetCalibrate(bool x) { calibrate = x; }

void Cameras::ShutdownWorker() {
  StopPreview();
  if (m_Worker == nullptr) return;
  m_Worker->Abandon();
  m_Worker->Delete();
  EndWorker();
}

LensRecord Cameras::WorkerLens() const {
  return m_Worker != nullptr && m_WorkerCalibrates ? m_Worker->Lens() : LensRecord{};
}

bool Cameras::WorkerRunning() {
  ReapFinishedWorker();
  return m_Worker != nullptr;
}

bool Cameras::WorkerEnded(long serial) {
  if (m_Worker == nullptr || serial != m_WorkerSerial) return false;
  EndWorker();
  return true;
}

bool Cameras::StopWorker() {
  if (!WorkerRunning()) return false;
  m_Worker->Abandon();
  m_Worker->Delete();
  EndWorker();
  m_CamStopped = true;
  m_CamPaused = false;
  return true;
}

void Cameras::EndWorker() {
  m_Worker->Wait();
  delete m_Worker;
  m_Worker = nullptr;
  m_WorkerSerial = 0;
  m_CamPlaying = false;
  m_Owner = CameraOwner::Idle;
}

bool Cameras::GrabLeftBehind() const { return m_Guard && m_Guard->Reading(); }

void Cameras::PreviewWhileIdle() {
  ReapFinishedWorker();
  if (!m_MyCapture || m_Owner != CameraOwner::Idle || GrabLeftBehind()) return;
  m_PreviewToken = std::make_shared<int>(0);
  std::weak_ptr<int> token = m_PreviewToken;
  wxFrame* target = window;
  m_Preview = std::make_unique<CameraPreview>(m_MyCapture, [target, token](cv::Mat frame) {
    if (target == nullptr) return;
    target->CallAfter([token, frame] {
      if (!token.expired()) ShowImage(kCameraWindow, frame);
    });
  });
  m_Owner = CameraOwner::Preview;
}

void Cameras::StopPreview() {
  if (!m_Preview) return;
  m_Preview->Stop();
  m_Preview.reset();
  m_PreviewToken.reset();
  if (m_Owner == CameraOwner::Preview) m_Owner = CameraOwner::Idle;
}

std::shared_ptr<FrameSource> Cameras::Borrow(const wxString& borrower) {
  ReapFinishedWorker();
  if (!m_MyCapture || m_Owner == CameraOwner::Worker || m_Owner == CameraOwner::Lent) {
    return nullptr;
  }
  StopPreview();
  if (GrabLeftBehind()) return nullptr;
  m_Owner = CameraOwner::Lent;
  m_Borrower = borrower;
  return m_MyCapture;
}

void Cameras::GiveBack() {
  if (m_Owner != CameraOwner::Lent) return;
  m_Owner = CameraOwner::Idle;
  m_Borrower.clear();
}

void Cameras::ReapFinishedWorker() {
  if (m_Worker == nullptr || m_Worker->IsAlive()) return;
  EndWorker();
}

void Cameras::Log(const wxString& text) {
  if (m_pMemo != nullptr) AppendToBoundedLog(m_pMemo, text);
}
