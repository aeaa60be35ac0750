/*
 * Runs a worker thread that repeatedly grabs a frame, searches it for the board and publishes the
 * outcome in latest_. mutex_ guards board_, latest_ and stop_ but is released while grabbing and
 * searching, so SetBoard and Latest need not wait for a slow camera.
 */
#include "CornerPreview.h"

#include <chrono>

#include "GrabThread.h"

namespace {

constexpr std::chrono::milliseconds kNoFramePause{100};

}  // namespace

CornerPreview::CornerPreview(std::shared_ptr<FrameSource> camera, const BoardSettings& board)
    : camera_(std::move(camera)), board_(board) {
  grab_ = std::make_unique<GrabThread>(camera_.get(), camera_);
  thread_ = std::thread([this] { Run(); });
}

CornerPreview::~CornerPreview() { Stop(); }

void CornerPreview::SetBoard(const BoardSettings& board) {
  std::lock_guard<std::mutex> lock(mutex_);
  board_ = board;
}

CornerPreview::Shot CornerPreview::Latest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return latest_;
}

void CornerPreview::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  stopped_.notify_all();
  // stop_ is set first so that Run() sees it once QueryFrame returns; grab_ is destroyed only
  // after the join, because Run() uses it.
  if (grab_) grab_->Abandon();
  if (thread_.joinable()) thread_.join();
  grab_.reset();
}

void CornerPreview::Run() {
  std::uint64_t number = 0;
  for (;;) {
    BoardSettings board;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
      board = board_;
    }
    Shot shot;
    shot.asked = std::chrono::steady_clock::now();
    const cv::Mat* grabbed = grab_->QueryFrame();
    shot.number = ++number;
    shot.board = board;
    if (grabbed == nullptr || grabbed->empty()) {
      shot.noFrame = true;
    } else {
      shot.frame = grabbed->clone();
      if (BoardProblem(board).empty()) {
        shot.found = FindBoardCorners(shot.frame, board, kDefaultCornerDetector, shot.corners);
      }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    latest_ = std::move(shot);
    if (stop_) return;
    // The pause keeps a camera without frames from spinning this loop; Stop() cuts it short.
    if (latest_.noFrame) stopped_.wait_for(lock, kNoFramePause, [this] { return stop_; });
  }
}
