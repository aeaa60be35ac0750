#ifndef RANVELT_INTRINSICS_WINDOW_CORNERPREVIEW_H
#define RANVELT_INTRINSICS_WINDOW_CORNERPREVIEW_H

// The intrinsics window's live picture: a thread of its own grabs from the
// borrowed camera, looks for the board in each frame and leaves the newest
// result for the window to take (the window thread polls it; nothing is
// posted to a window that may be gone). A grab that does not return (a
// camera that stopped) is given up when the preview stops.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "Checkerboard.h"
#include "FrameSource.h"

class GrabThread;

class CornerPreview {
 public:
  struct Shot {
    std::uint64_t number = 0;          ///< counts from 1; 0: no frame yet
    std::chrono::steady_clock::time_point asked;  ///< when its frame was asked of the camera
    cv::Mat frame;                     ///< as grabbed, BGR
    BoardSettings board;               ///< the board looked for
    std::vector<cv::Point2f> corners;  ///< the board's inner corners, when found
    bool found = false;
    bool noFrame = false;              ///< the camera gave no frame
  };

  // Starts grabbing from `camera` at once.
  explicit CornerPreview(std::shared_ptr<FrameSource> camera, const BoardSettings& board);
  // Stops (Stop()).
  ~CornerPreview();
  CornerPreview(const CornerPreview&) = delete;
  CornerPreview& operator=(const CornerPreview&) = delete;

  // The board to look for from the next frame on.
  void SetBoard(const BoardSettings& board);
  // The newest result (number 0 before the first frame).
  Shot Latest() const;
  // Ends the thread: a grab under way is given up (it ends by itself once
  // the camera returns). Safe to call again.
  void Stop();

 private:
  void Run();

  std::shared_ptr<FrameSource> camera_;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  BoardSettings board_;
  Shot latest_;
  bool stop_ = false;
  std::unique_ptr<GrabThread> grab_;
  std::thread thread_;  ///< last: started once everything above is set
};

#endif
