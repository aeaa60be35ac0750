#ifndef RANVELT_SIM_VIRTUALRIG_H
#define RANVELT_SIM_VIRTUALRIG_H

// The virtual rig: a scene, a camera and the servo board, so that the
// scanner can be run and checked with no hardware. The geometry is fixed
// (RigGeometry.h); the scene is made of planes and boxes at known distances
// (Scene.h), or the flat calibration object stood at any distance (it then
// fills the view in place of the scene, as on a calibration bench); the board (VirtualBoard.h) is reached through the
// servo code and the rig's libusb stand-in; the camera (VirtualCamera.h)
// renders each frame from the board's last accepted position.
//
// A frame: the scene's textured background (the texture is fixed to the
// surfaces), a little noise (at most +-3 grey levels per channel, so two
// frames' red difference stays far below the finder's threshold of 40 even
// before smoothing), and, unless the laser is parked at 220 or switched off,
// the stripe: a Gaussian profile of 3 px full width at half maximum, added to
// the red channel only, 120..140 grey levels at its centre (the surface's
// brightness scales it). After the finder's 9 x 9 smoothing the stripe's red
// difference peaks at about 70..85 and exceeds 40 over 5 columns on most
// rows (4 to 6).
// Points in the laser's shadow (behind a box, seen from the laser) get no
// stripe. The noise of frame n depends only on the seed and n, so the same
// seed, scene and sequence of positions give the same frames.
//
// Timing (RigTiming.h). Off after Reset: a frame shows the laser where the
// board was last sent, and grabs are as fast as frames can be made (tests
// stay deterministic). With a servo speed the laser travels to each new
// position; with a frame rate the camera is paced, and with a queue depth as
// well it hands out frames from its capture buffers, each showing the servo
// where it stood while the frame was exposed. The scene, the calibration
// object and the laser switch are always shown as they stand at the grab.
//
// One rig serves a process (Instance()): the board must be the one that the
// libusb stand-in answers from, and a program's camera is opened by the
// OpenCamera() seam. Every member is thread-safe: the worker renders while
// the window thread changes the scene or moves the calibration object.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "CameraIntrinsics.h"
#include "RigGeometry.h"
#include "RigTiming.h"
#include "Scene.h"
#include "VirtualBoard.h"

// The rig camera's lens. Its distortion is OpenCV's model: a point at
// normalised pinhole coordinates (x, y), r^2 = x^2 + y^2, images at
//     xd = x (1 + k1 r^2 + k2 r^4) + 2 p1 x y + p2 (r^2 + 2 x^2)
//     yd = y (1 + k1 r^2 + k2 r^4) + p1 (r^2 + 2 y^2) + 2 p2 x y
//     u = cx + f xd,  v = cy + f yd
// with the focal length and principal point of RigGeometry.h. No
// distortion after Reset; Distorting() is the lens a user switches on.
struct RigLens {
  double k1 = 0;  ///< radial
  double k2 = 0;  ///< radial
  double p1 = 0;  ///< tangential (decentring)
  double p2 = 0;  ///< tangential (decentring)

  bool Distorts() const { return k1 != 0 || k2 != 0 || p1 != 0 || p2 != 0; }
  // OpenCV's coefficients k1 k2 p1 p2 k3 (k3 = 0); empty without distortion.
  std::vector<double> Coefficients() const;
  // The pixel at which the normalised point `xy` images.
  cv::Point2d Project(const cv::Point2d& xy) const;
  // The normalised point that images at `pixel` (Project's inverse, to
  // 1e-12).
  cv::Point2d Unproject(const cv::Point2d& pixel) const;

  // A webcam's barrel distortion (k1 -0.09, k2 0.03) with a slight
  // decentring (p1 0.0008, p2 -0.0006): the picture's corners move about
  // 12 px toward the centre.
  static RigLens Distorting();
};

// One grab from the rig's camera.
struct FrameInfo {
  std::uint64_t index;                         ///< 0 for the first grab since Reset
  std::chrono::steady_clock::time_point time;  ///< when it was grabbed
  std::chrono::steady_clock::time_point exposure;  ///< the scene it shows: the servo at this time
  int laserPos;                                ///< the board's position at the grab, servo value
  double servo;                                ///< where the servo stood at `exposure`, servo value
  bool stripe;                                 ///< whether the stripe was drawn
  bool delivered;                              ///< false when the frame hook withheld it
};

// A frame as it comes out of a YUYV camera through OpenCV: packed into
// YUYV 4:2:2 and converted back (see VirtualRig::SetYuyv).
void ThroughYuyv(cv::Mat& frame);
// Packs a blue, green, red frame (CV_8UC3) into YUYV 4:2:2 (CV_8UC2, its
// even-sized width), as a camera's buffer holds it.
void PackYuyv(const cv::Mat& frame, cv::Mat& packed);

class VirtualRig {
 public:
  // The process's rig, made on first use (its scene: a flat wall at 100 cm).
  static VirtualRig& Instance();

  // A rig of one's own renders and logs like the process's rig, but the
  // libusb stand-in (so the servo code) reaches only Instance()'s board.
  VirtualRig();
  VirtualRig(const VirtualRig&) = delete;
  VirtualRig& operator=(const VirtualRig&) = delete;

  // Back to the start: the board reset (attached, accepting, at 220), a
  // flat wall at 100 cm, no calibration object, no checkerboard, a lens
  // without distortion, the laser switched on, no
  // timing off, no hook, an empty frame log and frame counter 0, and `seed`.
  void Reset(std::uint64_t seed = 1);

  VirtualBoard& Board() { return board_; }
  const VirtualBoard& Board() const { return board_; }

  // The scene the camera sees while no calibration object stands.
  void SetScene(const Scene& scene);
  Scene GetScene() const;
  // Stands the calibration object at `depthCm`, or takes it away (nullopt).
  // While it stands it is all the camera sees: a flat board filling the view
  // at that depth, whatever the scene.
  void SetCalibrationObject(std::optional<double> depthCm);
  std::optional<double> CalibrationObject() const;
  // Holds the printed checkerboard up before the scene (nullopt takes it
  // away). The scene stays behind it; the calibration object hides both.
  void SetCheckerboard(const std::optional<Checkerboard>& board);
  std::optional<Checkerboard> GetCheckerboard() const;
  // The camera's lens (no distortion after Reset). The frames and the truth
  // (TrueDepth, LitMask) follow it.
  void SetLens(const RigLens& lens);
  RigLens Lens() const;
  // The camera's exact intrinsics: focal length, principal point and the
  // lens's distortion.
  CameraIntrinsics Intrinsics() const;

  // The laser's switch, for working the laser by hand (on after Reset).
  void SetLaserOn(bool on);
  bool LaserOn() const;
  // Whether a frame grabbed now would show the stripe.
  bool StripeShown() const;

  void SetSeed(std::uint64_t seed);
  // The servo's speed, the camera's frame rate and its capture queue
  // (RigTiming.h); RigTiming::Off() after Reset.
  void SetTiming(const RigTiming& timing);
  RigTiming Timing() const;
  // Paces the camera to `fps` frames per second (the timing's frame rate);
  // 0 (the default) grabs as fast as frames can be made.
  void SetFrameRate(double fps);
  double FrameRate() const;
  // Frames as a USB webcam delivers them (false after Reset): YUYV 4:2:2
  // (BT.601, studio range), each pair of pixels sharing one chroma sample,
  // turned back into blue, green, red as OpenCV's V4L2 capture does.
  void SetYuyv(bool yuyv);
  bool Yuyv() const;
  // Called on the grabbing thread before each frame is made, outside the
  // rig's lock; returning false makes that grab give no frame (a camera
  // that fails). Null removes it.
  void SetFrameHook(std::function<bool(const FrameInfo&)> hook);
  // The latest grabs, oldest first (at most kMaxLogged) and the count of
  // all grabs since Reset.
  static constexpr std::size_t kMaxLogged = 1 << 16;
  std::vector<FrameInfo> Frames() const;
  std::uint64_t FrameCount() const;
  void ClearFrameLog();

  // The true depth of every pixel, cm (CV_32F, 480 x 640); 0 where no
  // surface is seen. The calibration object's depth while it stands.
  cv::Mat TrueDepth() const;
  // Whether the laser reaches the surface seen at each pixel (CV_8U, 255 lit,
  // 0 in a shadow or where no surface is seen).
  cv::Mat LitMask() const;

  // Makes the next frame as the camera does: finds where the servo stood
  // (now, or at `exposure` for a frame the camera's queue hands out later),
  // logs the grab, calls the hook. False (and `frame` untouched) when the
  // hook withheld it.
  bool GrabFrame(cv::Mat& frame);
  bool GrabFrame(cv::Mat& frame, std::chrono::steady_clock::time_point exposure);
  // Renders a frame for servo value `laserPos` (a travelling servo stands
  // between values) with or without the stripe, with the noise of frame
  // `frameIndex`; touches no state.
  void RenderFrame(double laserPos, bool stripe, std::uint64_t frameIndex, cv::Mat& frame) const;
  // Adds the stripe for servo value `laserPos` to `frame`, a frame that
  // RenderFrame made without it: the same pixels as RenderFrame with the
  // stripe and the same noise, at a fraction of the cost when the frame
  // without it is kept (a feeder that repeats a few noise frames).
  void AddStripe(double laserPos, cv::Mat& frame) const;

 private:
  struct Prepared;
  struct Stand {
    Scene scene;
    std::optional<double> calibrationObject;
    std::optional<Checkerboard> checkerboard;
    std::shared_ptr<const cv::Mat> rays;  ///< CV_64FC2: each pixel's normalised point
  };
  static std::shared_ptr<const Prepared> Prepare(const Stand& stand);
  static std::shared_ptr<const cv::Mat> RayMap(const RigLens& lens);
  void Rebuild();
  bool Grab(cv::Mat& frame, std::optional<std::chrono::steady_clock::time_point> exposure);

  VirtualBoard board_;

  std::mutex rebuildMutex_;  // serialises scene rebuilds (taken before mutex_)
  mutable std::mutex mutex_;
  Scene scene_;
  std::optional<double> calibrationObject_;
  std::optional<Checkerboard> checkerboard_;
  RigLens lens_;
  std::shared_ptr<const cv::Mat> rays_;
  std::shared_ptr<const Prepared> prepared_;
  bool laserOn_ = true;
  std::uint64_t seed_ = 1;
  double frameRate_ = 0;  ///< frames per second
  int queueDepth_ = 0;    ///< capture buffers
  double pictureLatencyMs_ = 0;  ///< ms
  RigTiming::Stamp stamp_ = RigTiming::Stamp::EndOfFrame;
  bool yuyv_ = false;     ///< frames pass through YUYV 4:2:2
  std::function<bool(const FrameInfo&)> hook_;
  std::uint64_t frameCount_ = 0;
  std::deque<FrameInfo> frames_;
};

#endif
