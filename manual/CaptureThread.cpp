#include "CaptureThread.h"

#include <algorithm>

// The three event types this worker posts, made in this order at static
// initialisation (WorkerEvents.h declares them).
const wxEventType IMAGE_UPDATE_EVENT = wxNewEventType();
const wxEventType DISPLAY_TEXT_EVENT = wxNewEventType();
const wxEventType WAIT_FOR_LASER_EVENT = wxNewEventType();

namespace {

// Frames read and thrown away before each frame used, so that the camera's
// buffered frames from before the laser was switched are gone.
constexpr int kFramesDiscarded = 4;

// The distance curve, cm over px.
constexpr double kC3 = 0.0000367440191;
constexpr double kC2 = -0.016724404;
constexpr double kC1 = 2.40843979;
constexpr double kC0 = 44.8949454;

// Distances (cm) that map to grey 255 and grey 0.
constexpr double kNearDistance = 30;
constexpr double kFarDistance = 330;

}  // namespace

ScanThread::ScanThread(wxFrame* window_, FrameSource* cvCapture_)
    : wxThread(wxTHREAD_JOINABLE), window(window_), cvCapture(cvCapture_), outbox(window) {}

ScanThread::~ScanThread() = default;

void ScanThread::Abandon() { outbox.Abandon(); }

double ScanThread::PixelToDistance(double xPos) {
  const double x = xPos;
  return kC3 * x * x * x + kC2 * x * x + kC1 * x - kC0;
}

int ScanThread::DistanceToColor(double dist) {
  if (dist > kFarDistance) return 0;
  if (dist < kNearDistance) return 255;
  return static_cast<int>((dist - kNearDistance) * 255 / (kNearDistance - kFarDistance) + 255);
}

wxThread::ExitCode ScanThread::Entry() {
  // A stop request is looked at only here, at the top of a cycle: a cycle
  // once begun runs to its end, prompts and all. Abandoning ends it early.
  while (!TestDestroy()) {
    if (!WaitForLaser(false)) break;
    DisplayText("\nDone waiting.");
    cv::Mat noLaserCopy;
    const bool haveNoLaser = GrabFrame(noLaserCopy);
    if (outbox.IsAbandoned()) break;

    if (!WaitForLaser(true)) break;
    DisplayText("\nDone waiting.");
    cv::Mat withLaserCopy;
    const bool haveWithLaser = GrabFrame(withLaserCopy);
    if (outbox.IsAbandoned()) break;

    // A frame that did not come skips the cycle's result, without a message.
    if (haveNoLaser && haveWithLaser) FindLaser(noLaserCopy, withLaserCopy);
    wxThread::Yield();
  }
  return static_cast<ExitCode>(nullptr);
}

bool ScanThread::WaitForLaser(bool on) {
  if (!outbox.Prompt(EventId(), WAIT_FOR_LASER_EVENT,
                     on ? "\nPlease turn the laser on." : "\nPlease turn the laser off.")) {
    return false;
  }
  DisplayText(on ? "\nLaser is on." : "\nLaser is off.");
  return true;
}

void ScanThread::DisplayText(const wxString& text) {
  outbox.Send([&](wxEvtHandler* to) { PostText(to, EventId(), text); });
}

void ScanThread::DisplayImage(const cv::Mat& frame, const wxString& str) {
  outbox.Send([&](wxEvtHandler* to) { PostImage(to, EventId(), frame, str); });
}

void ScanThread::FindLaser(const cv::Mat& noLaser, const cv::Mat& withLaser) {
  StripeMoments moments;
  const cv::Mat& subImage = finder.FindStripe(noLaser, withLaser, moments);

  // An empty mask gives 0 / 0: the centre and its distance are not a number,
  // and the line shows them as such.
  const int totalNum = static_cast<int>(moments.m00);
  const double xPos = moments.m10 / totalNum;
  const double yPos = moments.m01 / totalNum;

  DisplayImage(subImage, "Output1");

  const double dist = PixelToDistance(xPos);
  DisplayText(wxString::Format("\nCenter: (%g, %g) -- Distance = %gcm", xPos, yPos, dist));

  // The laser-off frame with every stripe pixel painted in its column's grey.
  // The mask covers the frame's even-sized top-left region; the rest of the
  // frame keeps its colour.
  cv::Mat outputImage = noLaser.clone();
  if (outputImage.depth() == CV_8U) {
    const int channels = std::min(outputImage.channels(), 3);
    const int width = std::min(subImage.cols, outputImage.cols);
    const int height = std::min(subImage.rows, outputImage.rows);
    const int step = outputImage.channels();
    for (int w = 0; w < width; ++w) {
      // The grey depends only on the column.
      const auto grey = static_cast<unsigned char>(DistanceToColor(PixelToDistance(w)));
      for (int h = 0; h < height; ++h) {
        if (subImage.ptr<unsigned char>(h)[w] == 0) continue;
        unsigned char* pixel = outputImage.ptr<unsigned char>(h) + w * step;
        for (int c = 0; c < channels; ++c) pixel[c] = grey;
      }
    }
  }
  DisplayImage(outputImage, "Output2");
}

bool ScanThread::GrabFrame(cv::Mat& frame) {
  for (int i = 0; i < kFramesDiscarded; ++i) cvCapture->QueryFrame();
  const cv::Mat* grabbed = cvCapture->QueryFrame();
  if (grabbed == nullptr || grabbed->empty()) return false;
  grabbed->copyTo(frame);
  return true;
}

int ScanThread::EventId() const { return static_cast<int>(GetId()); }
