#include "VirtualRig.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace {

constexpr double kStripeFwhm = 3.0;                                   // px
// A Gaussian's full width at half maximum is 2 sqrt(2 ln 2) = 2.3548 sigmas, so 3 px gives a sigma
// of about 1.274 px.
constexpr double kStripeSigma = kStripeFwhm / 2.3548200450309493;     // px
constexpr double kStripeReach = 6.0;                                  // px: beyond this the profile is < 1e-4
constexpr float kStripePeak = 140.0f;                                 // grey levels on the brightest surface
// Large enough that adding a frame's laser shift cannot bring it within kStripeReach, so the
// render loops need no separate test for shadow.
constexpr float kUnlit = 1e9f;                                        // offset of pixels the laser misses
constexpr int kNoiseLevels = 7;                                       // noise in -3..3
constexpr int kCalibrationBoardTexture = 97;

// Advances `state` in place and returns a well-mixed value, so repeated calls walk one
// reproducible sequence. The unsigned arithmetic is meant to wrap.
std::uint64_t SplitMix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Hashes a lattice corner instead of looking it up, so neighbouring cells get the same value for a
// shared corner and the texture stays fixed between rebuilds. Negative indices wrap to large
// unsigned numbers, which is well defined. The top 53 bits fill a double's mantissa, giving 0 <=
// value < 1.
double LatticeValue(long ix, long iy, int surface) {
  std::uint64_t state = static_cast<std::uint64_t>(ix) * 0x1F1F1F1FULL ^
                        static_cast<std::uint64_t>(iy) * 0x9E3779B1ULL ^
                        static_cast<std::uint64_t>(surface) * 0x85EBCA77ULL;
  return static_cast<double>(SplitMix(state) >> 11) / static_cast<double>(1ULL << 53);
}

// Smooth value noise on a 4 cm lattice, in 0..1.
double ValueNoise(double a, double b, int surface) {
  const double x = a / 4.0;
  const double y = b / 4.0;
  // floor, not truncation, keeps cells even across zero: a = -1 gives x = -0.25, cell -1 and tx =
  // 0.75.
  const double fx = std::floor(x);
  const double fy = std::floor(y);
  const long ix = static_cast<long>(fx);
  const long iy = static_cast<long>(fy);
  double tx = x - fx;
  double ty = y - fy;
  // The weights have zero slope at both ends, so no crease shows where cells meet: 0.25 becomes
  // 0.156, while 0, 0.5 and 1 stay put.
  tx = tx * tx * (3 - 2 * tx);
  ty = ty * ty * (3 - 2 * ty);
  const double v00 = LatticeValue(ix, iy, surface);
  const double v10 = LatticeValue(ix + 1, iy, surface);
  const double v01 = LatticeValue(ix, iy + 1, surface);
  const double v11 = LatticeValue(ix + 1, iy + 1, surface);
  return (v00 * (1 - tx) + v10 * tx) * (1 - ty) + (v01 * (1 - tx) + v11 * tx) * ty;
}

// The surface texture at in-surface coordinates (cm): 0 darkest .. 1 brightest.
double Texture(double a, double b, int surface) {
  // Comparing with != 0 also catches odd negative sums, whose remainder is -1.
  const bool checker = (static_cast<long>(std::floor(a / 12.0)) + static_cast<long>(std::floor(b / 12.0))) % 2 != 0;
  return 0.7 * ValueNoise(a, b, surface) + (checker ? 0.3 : 0.0);
}

// The print on an object of the turntable (a box's faces, a can's side):
// bold patches some 6 cm across with a little detail, of more contrast than
// a wall's texture and different on every face, as a packet's print is.
double PrintedTexture(double a, double b, int surface) {
  return 0.8 * ValueNoise(a / 1.5, b / 1.5, surface) + 0.2 * ValueNoise(2 * a, 2 * b, surface + 1000);
}

// Distance along the ray r (r.z == 1, so it is the depth) to the surface, or
// a negative value when the ray misses it.
// Where P lies on a board's sheet (cm from its top left corner), and
// whether that is on the sheet.
bool OnSheet(const Surface& s, const cv::Vec3d& p, double& a, double& b) {
  // The distance of p from the board's plane is not tested, so callers pass points already on it.
  // The results are centimetres as long as `across` and `down` have unit length.
  const cv::Vec3d local = p - s.origin;
  a = local.dot(s.across);
  b = local.dot(s.down);
  return a >= 0 && a <= s.width && b >= 0 && b <= s.height;
}

// Where the line from `from` along `d` meets a cylinder's side, at t in
// (lo, hi), nearest first; false when it does not.
bool CylinderHit(const Surface& s, const cv::Vec3d& from, const cv::Vec3d& d, double lo, double hi,
                 double& t) {
  const double fx = from[0] - s.origin[0];
  const double fz = from[2] - s.origin[2];
  const double a = d[0] * d[0] + d[2] * d[2];
  const double b = 2 * (fx * d[0] + fz * d[2]);
  const double c = fx * fx + fz * fz - s.radius * s.radius;
  const double disc = b * b - 4 * a * c;
  if (a < 1e-18 || disc < 0) return false;
  const double root = std::sqrt(disc);
  for (const double candidate : {(-b - root) / (2 * a), (-b + root) / (2 * a)}) {
    const double y = from[1] + candidate * d[1];
    if (candidate > lo && candidate < hi && y >= s.origin[1] && y <= s.origin[1] + s.height) {
      t = candidate;
      return true;
    }
  }
  return false;
}

double Hit(const Surface& s, const cv::Vec3d& r) {
  if (s.kind == Surface::Kind::Cylinder) {
    double t = -1;
    return CylinderHit(s, cv::Vec3d(0, 0, 0), r, 0, 1e18, t) ? t : -1;
  }
  if (s.kind == Surface::Kind::Board || s.kind == Surface::Kind::Quad) {
    const double denom = s.normal.dot(r);
    if (std::abs(denom) < 1e-12) return -1;
    const double t = s.offset / denom;
    double a = 0;
    double b = 0;
    return t > 0 && OnSheet(s, t * r, a, b) ? t : -1;
  }
  if (s.kind == Surface::Kind::Rectangle) {
    const double x = r[0] * s.depth;
    const double y = r[1] * s.depth;
    if (s.depth > 0 && x >= s.left && x <= s.right && y >= s.top && y <= s.bottom) {
      return s.depth;
    }
    return -1;
  }
  const double denom = s.normal.dot(r);
  if (std::abs(denom) < 1e-12) {
    return -1;
  }
  return s.offset / denom;
}

// Whether the segment from the laser L to P crosses surface s strictly
// between its ends.
bool Blocks(const Surface& s, const cv::Vec3d& laser, const cv::Vec3d& p) {
  constexpr double kEps = 1e-6;
  const cv::Vec3d d = p - laser;
  if (s.kind == Surface::Kind::Rectangle) {
    if (std::abs(d[2]) < 1e-12) return false;
    const double t = (s.depth - laser[2]) / d[2];
    if (t <= kEps || t >= 1 - kEps) return false;
    const cv::Vec3d q = laser + t * d;
    return q[0] >= s.left && q[0] <= s.right && q[1] >= s.top && q[1] <= s.bottom;
  }
  if (s.kind == Surface::Kind::Cylinder) {
    double t = 0;
    return CylinderHit(s, laser, d, kEps, 1 - kEps, t);
  }
  const double denom = s.normal.dot(d);
  if (std::abs(denom) < 1e-12) return false;
  const double t = (s.offset - s.normal.dot(laser)) / denom;
  if (s.kind == Surface::Kind::Board || s.kind == Surface::Kind::Quad) {
    double a = 0;
    double b = 0;
    return t > kEps && t < 1 - kEps && OnSheet(s, laser + t * d, a, b);
  }
  return t > kEps && t < 1 - kEps;
}

constexpr double kPrintBlack = 25;   // grey level of a black square
constexpr double kPrintWhite = 200;  // grey level of the paper
constexpr int kBoardSamples = 6;     // per pixel and axis: the print is area-sampled

// The printed sheet's grey level at (a, b) cm from its top left corner.
double Print(const Surface& s, double a, double b) {
  const double x = (a - s.margin) / s.square;
  const double y = (b - s.margin) / s.square;
  // The margin is plain paper. Returning here also leaves x and y non-negative, so the casts below
  // round down as floor would. The top left square, (0, 0), is black.
  if (x < 0 || y < 0 || x >= s.squaresAcross || y >= s.squaresDown) return kPrintWhite;
  return (static_cast<long>(x) + static_cast<long>(y)) % 2 == 0 ? kPrintBlack : kPrintWhite;
}

// The board's grey level averaged over the pixel whose normalised point is
// `centre`, with `du` and `dv` the change of that point per pixel.
double BoardPixel(const Surface& s, const cv::Vec2d& centre, const cv::Vec2d& du, const cv::Vec2d& dv) {
  double sum = 0;
  for (int j = 0; j < kBoardSamples; ++j) {
    for (int i = 0; i < kBoardSamples; ++i) {
      // A grid of kBoardSamples x kBoardSamples cells, each sampled at a
      // point of its own within the cell, so that no two samples share a
      // column or a row of the pixel: an edge along the pixel grid then
      // moves the grey in steps of 1 / kBoardSamples^2 of the pixel, not
      // 1 / kBoardSamples (a square's edge would otherwise image up to a
      // twelfth of a pixel off, the same all along it).
      const double fu = (i + (j + 0.5) / kBoardSamples) / kBoardSamples - 0.5;
      const double fv = (j + (i + 0.5) / kBoardSamples) / kBoardSamples - 0.5;
      const cv::Vec2d xy = centre + fu * du + fv * dv;
      const cv::Vec3d ray(xy[0], xy[1], 1.0);
      const double denom = s.normal.dot(ray);
      double a = 0;
      double b = 0;
      if (std::abs(denom) > 1e-12 && OnSheet(s, (s.offset / denom) * ray, a, b)) {
        sum += Print(s, a, b);
      } else {
        sum += kPrintWhite;
      }
    }
  }
  return sum / (kBoardSamples * kBoardSamples);
}

// In-surface coordinates of P for the texture, cm.
void SurfaceCoordinates(const Surface& s, const cv::Vec3d& p, double& a, double& b) {
  if (s.kind == Surface::Kind::Quad) {
    OnSheet(s, p, a, b);
    return;
  }
  if (s.kind == Surface::Kind::Cylinder) {
    // Along the side from the texture's zero direction, and down it.
    const cv::Vec3d radial(p[0] - s.origin[0], 0, p[2] - s.origin[2]);
    const cv::Vec3d side = s.down.cross(s.across);
    a = s.radius * std::atan2(radial.dot(side), radial.dot(s.across));
    b = p[1] - s.origin[1];
    return;
  }
  if (s.kind == Surface::Kind::Rectangle) {
    a = p[0];
    b = p[1];
    return;
  }
  cv::Vec3d e1 = cv::Vec3d(0, 1, 0).cross(s.normal);
  if (cv::norm(e1) < 1e-9) {
    e1 = cv::Vec3d(1, 0, 0);
  }
  e1 = cv::normalize(e1);
  const cv::Vec3d e2 = s.normal.cross(e1);
  a = p.dot(e1);
  b = p.dot(e2);
}

}  // namespace

std::vector<double> RigLens::Coefficients() const {
  if (!Distorts()) return {};
  return {k1, k2, p1, p2, 0.0};
}

cv::Point2d RigLens::Project(const cv::Point2d& xy) const {
  const double x = xy.x;
  const double y = xy.y;
  const double r2 = x * x + y * y;
  const double radial = 1 + k1 * r2 + k2 * r2 * r2;
  const double xd = x * radial + 2 * p1 * x * y + p2 * (r2 + 2 * x * x);
  const double yd = y * radial + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y;
  return {rig::kPrincipalX + rig::kFocalLength * xd, rig::kPrincipalY + rig::kFocalLength * yd};
}

// Inverts the distortion, which has no closed form. An undistorted lens returns early with the
// exact pinhole point, so the loop's cost falls on distorting lenses.
cv::Point2d RigLens::Unproject(const cv::Point2d& pixel) const {
  const double xd = (pixel.x - rig::kPrincipalX) / rig::kFocalLength;
  const double yd = (pixel.y - rig::kPrincipalY) / rig::kFocalLength;
  double x = xd;
  double y = yd;
  if (!Distorts()) return {x, y};
  // Newton's method on Project(x, y) = pixel; the lens is mild, so it
  // starts close and converges in a few steps.
  for (int i = 0; i < 50; ++i) {
    // fx and fy say how far the current guess images from the target, in normalised units.
    const double r2 = x * x + y * y;
    const double radial = 1 + k1 * r2 + k2 * r2 * r2;
    const double dRadial = k1 + 2 * k2 * r2;  // d radial / d (r2)
    const double fx = x * radial + 2 * p1 * x * y + p2 * (r2 + 2 * x * x) - xd;
    const double fy = y * radial + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y - yd;
    // a, b, c and d are the Jacobian: dfx/dx, dfx/dy, dfy/dx and dfy/dy. The step below is its 2 x
    // 2 inverse times (fx, fy).
    const double a = radial + x * dRadial * 2 * x + 2 * p1 * y + 6 * p2 * x;
    const double b = x * dRadial * 2 * y + 2 * p1 * x + 2 * p2 * y;
    const double c = y * dRadial * 2 * x + 2 * p1 * x + 2 * p2 * y;
    const double d = radial + y * dRadial * 2 * y + 6 * p1 * y + 2 * p2 * x;
    const double det = a * d - b * c;
    // A near-singular Jacobian would throw the point far away, so the last estimate is kept.
    if (std::abs(det) < 1e-12) break;
    const double sx = (d * fx - b * fy) / det;
    const double sy = (a * fy - c * fx) / det;
    x -= sx;
    y -= sy;
    if (std::abs(sx) < 1e-15 && std::abs(sy) < 1e-15) break;
  }
  return {x, y};
}

RigLens RigLens::Distorting() {
  RigLens lens;
  lens.k1 = -0.09;
  lens.k2 = 0.03;
  lens.p1 = 0.0008;
  lens.p2 = -0.0006;
  return lens;
}

// Filled by Prepare and const once shared, so several threads can read one set without a lock. The
// tables hold whatever does not depend on the laser's position, the seed or the frame index.
struct VirtualRig::Prepared {
  cv::Mat background;  ///< CV_8UC3, the scene without laser or noise
  cv::Mat depth;       ///< CV_32F, cm, 0 where no surface
  cv::Mat offset;      ///< CV_32F, (u - cx) - f b / Z, px; the stripe is where offset + f tan(theta) = 0
  cv::Mat strength;    ///< CV_32F, the stripe's peak on this pixel, grey levels
  cv::Mat lit;         ///< CV_8U, 255 where the laser reaches the surface
};

VirtualRig& VirtualRig::Instance() {
  // Never destroyed: a grab thread that a closing program left behind may
  // still be finishing a frame while the process exits.
  static VirtualRig* const rig = new VirtualRig;
  return *rig;
}

VirtualRig::VirtualRig() : scene_(FlatWallScene(100)), rays_(RayMap(RigLens())) {
  // Calls Prepare directly, with no locks: no other thread can reach the rig before its
  // constructor returns.
  prepared_ = Prepare({scene_, calibrationObject_, checkerboard_, rays_});
}

// Solves the lens once per pixel and lens change, so tracing the scene needs no lens arithmetic.
// Integer coordinates are pixel centres: without distortion, the pixel at the principal point gets
// the ray (0, 0, 1).
std::shared_ptr<const cv::Mat> VirtualRig::RayMap(const RigLens& lens) {
  auto rays = std::make_shared<cv::Mat>(rig::kFrameHeight, rig::kFrameWidth, CV_64FC2);
  for (int v = 0; v < rig::kFrameHeight; ++v) {
    auto* row = rays->ptr<cv::Vec2d>(v);
    for (int u = 0; u < rig::kFrameWidth; ++u) {
      const cv::Point2d xy = lens.Unproject(cv::Point2d(u, v));
      row[u] = cv::Vec2d(xy.x, xy.y);
    }
  }
  return rays;
}

void VirtualRig::Reset(std::uint64_t seed) {
  board_.Reset();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    scene_ = FlatWallScene(100);
    calibrationObject_.reset();
    checkerboard_.reset();
    // Must come before lens_ is overwritten, since it asks the old lens. A lens without distortion
    // already has the plain ray map, and the costly solve is skipped.
    if (lens_.Distorts()) rays_ = RayMap(RigLens());
    lens_ = RigLens();
    laserOn_ = true;
    seed_ = seed;
    frameRate_ = 0;
    queueDepth_ = 0;
    pictureLatencyMs_ = 0;
    stamp_ = RigTiming::Stamp::EndOfFrame;
    yuyv_ = false;
    hook_ = nullptr;
    frameCount_ = 0;
    frames_.clear();
  }
  // Called after the block has released mutex_, because Rebuild locks it again and a std::mutex
  // cannot be taken twice by one thread. The other setters that rebuild use the same block.
  Rebuild();
}

void VirtualRig::SetScene(const Scene& scene) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    scene_ = scene;
  }
  Rebuild();
}

Scene VirtualRig::GetScene() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return scene_;
}

void VirtualRig::SetCalibrationObject(std::optional<double> depthCm) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calibrationObject_ = depthCm;
  }
  Rebuild();
}

std::optional<double> VirtualRig::CalibrationObject() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calibrationObject_;
}

void VirtualRig::SetCheckerboard(const std::optional<Checkerboard>& board) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    checkerboard_ = board;
  }
  Rebuild();
}

std::optional<Checkerboard> VirtualRig::GetCheckerboard() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return checkerboard_;
}

void VirtualRig::SetLens(const RigLens& lens) {
  // Computed before locking, so grabs are not held up by the solve. The lens and its rays are then
  // stored under one lock, and no Rebuild can pair a lens with another's rays.
  std::shared_ptr<const cv::Mat> rays = RayMap(lens);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lens_ = lens;
    rays_ = std::move(rays);
  }
  Rebuild();
}

RigLens VirtualRig::Lens() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lens_;
}

CameraIntrinsics VirtualRig::Intrinsics() const {
  CameraIntrinsics k;
  k.fx = k.fy = rig::kFocalLength;
  k.cx = rig::kPrincipalX;
  k.cy = rig::kPrincipalY;
  k.distortion = Lens().Coefficients();
  k.source = "the virtual rig camera (exact)";
  return k;
}

void VirtualRig::SetLaserOn(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  laserOn_ = on;
}

bool VirtualRig::LaserOn() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return laserOn_;
}

bool VirtualRig::StripeShown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return laserOn_ && board_.Position() != rig::kParkServo;
}

void VirtualRig::SetSeed(std::uint64_t seed) {
  std::lock_guard<std::mutex> lock(mutex_);
  seed_ = seed;
}

void VirtualRig::SetTiming(const RigTiming& timing) {
  board_.Servo().SetSpeed(timing.servoSecondsPer60Deg);
  std::lock_guard<std::mutex> lock(mutex_);
  // Zero and negative rates, and NaN, which fails the comparison, are stored as 0, meaning
  // unpaced. Timing() returns these cleaned values, so a rate of -5 reads back as 0.
  frameRate_ = timing.frameRate > 0 ? timing.frameRate : 0;
  queueDepth_ = std::max(0, timing.queueDepth);
  pictureLatencyMs_ = timing.pictureLatencyMs > 0 ? timing.pictureLatencyMs : 0;
  stamp_ = timing.stamp;
}

RigTiming VirtualRig::Timing() const {
  RigTiming timing;
  timing.servoSecondsPer60Deg = board_.Servo().Speed();
  std::lock_guard<std::mutex> lock(mutex_);
  timing.frameRate = frameRate_;
  timing.queueDepth = queueDepth_;
  timing.pictureLatencyMs = pictureLatencyMs_;
  timing.stamp = stamp_;
  return timing;
}

void VirtualRig::SetFrameRate(double fps) {
  std::lock_guard<std::mutex> lock(mutex_);
  frameRate_ = fps > 0 ? fps : 0;
}

double VirtualRig::FrameRate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frameRate_;
}

void VirtualRig::SetYuyv(bool yuyv) {
  std::lock_guard<std::mutex> lock(mutex_);
  yuyv_ = yuyv;
}

bool VirtualRig::Yuyv() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return yuyv_;
}

void VirtualRig::SetFrameHook(std::function<bool(const FrameInfo&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<FrameInfo> VirtualRig::Frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Copies the log under the lock, so the caller can walk it while grabs go on.
  return {frames_.begin(), frames_.end()};
}

std::uint64_t VirtualRig::FrameCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frameCount_;
}

void VirtualRig::ClearFrameLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  frames_.clear();
}

cv::Mat VirtualRig::TrueDepth() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Copying a cv::Mat shares its pixels, so a clone is needed to keep callers from writing into
  // tables that renders are reading.
  return prepared_->depth.clone();
}

cv::Mat VirtualRig::LitMask() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return prepared_->lit.clone();
}

// rebuildMutex_ is held from the snapshot to the swap. Without it, a slow build of an older scene
// could finish last and replace a newer one. mutex_ is free during Prepare, so frames keep coming
// from the old tables meanwhile.
void VirtualRig::Rebuild() {
  std::lock_guard<std::mutex> rebuild(rebuildMutex_);
  Stand stand;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stand = {scene_, calibrationObject_, checkerboard_, rays_};
  }
  std::shared_ptr<const Prepared> prepared = Prepare(stand);
  std::lock_guard<std::mutex> lock(mutex_);
  prepared_ = std::move(prepared);
}

std::shared_ptr<const VirtualRig::Prepared> VirtualRig::Prepare(const Stand& stand) {
  // While the calibration object stands it is all the camera sees.
  std::vector<Surface> surfaces;
  std::vector<int> textures;
  if (stand.calibrationObject) {
    surfaces.push_back(CalibrationBoard(*stand.calibrationObject));
    textures.push_back(kCalibrationBoardTexture);
  } else {
    surfaces = stand.scene.surfaces;
    if (stand.checkerboard) surfaces.push_back(stand.checkerboard->AsSurface());
    for (std::size_t i = 0; i < surfaces.size(); ++i) {
      textures.push_back(static_cast<int>(i));
    }
  }
  const cv::Mat& rays = *stand.rays;

  auto p = std::make_shared<Prepared>();
  p->background.create(rig::kFrameHeight, rig::kFrameWidth, CV_8UC3);
  p->depth.create(rig::kFrameHeight, rig::kFrameWidth, CV_32F);
  p->offset.create(rig::kFrameHeight, rig::kFrameWidth, CV_32F);
  p->strength.create(rig::kFrameHeight, rig::kFrameWidth, CV_32F);
  p->lit.create(rig::kFrameHeight, rig::kFrameWidth, CV_8U);
  const cv::Vec3d laser(rig::kBaseline, 0, 0);

  for (int v = 0; v < rig::kFrameHeight; ++v) {
    auto* bg = p->background.ptr<cv::Vec3b>(v);
    auto* depth = p->depth.ptr<float>(v);
    auto* offset = p->offset.ptr<float>(v);
    auto* strength = p->strength.ptr<float>(v);
    auto* lit = p->lit.ptr<unsigned char>(v);
    const auto* xy = rays.ptr<cv::Vec2d>(v);
    for (int u = 0; u < rig::kFrameWidth; ++u) {
      const cv::Vec3d ray(xy[u][0], xy[u][1], 1.0);
      int nearest = -1;
      double z = 0;
      for (std::size_t i = 0; i < surfaces.size(); ++i) {
        const double t = Hit(surfaces[i], ray);
        if (t > 0 && (nearest < 0 || t < z)) {
          nearest = static_cast<int>(i);
          z = t;
        }
      }
      if (nearest < 0) {
        bg[u] = cv::Vec3b(20, 20, 20);
        depth[u] = 0;
        offset[u] = kUnlit;
        strength[u] = 0;
        lit[u] = 0;
        continue;
      }
      const Surface& s = surfaces[static_cast<std::size_t>(nearest)];
      const cv::Vec3d point = z * ray;
      double tex = 1;
      if (s.kind == Surface::Kind::Board) {
        const int u0 = std::max(0, u - 1);
        const int u1 = std::min(rig::kFrameWidth - 1, u + 1);
        const int v0 = std::max(0, v - 1);
        const int v1 = std::min(rig::kFrameHeight - 1, v + 1);
        const cv::Vec2d du = (xy[u1] - xy[u0]) / static_cast<double>(u1 - u0);
        const cv::Vec2d dv = (rays.at<cv::Vec2d>(v1, u) - rays.at<cv::Vec2d>(v0, u)) / static_cast<double>(v1 - v0);
        const double grey = BoardPixel(s, xy[u], du, dv);
        bg[u] = cv::Vec3b::all(cv::saturate_cast<unsigned char>(grey));
        tex = grey / kPrintWhite;
      } else {
        double a = 0;
        double b = 0;
        SurfaceCoordinates(s, point, a, b);
        const int texture = textures[static_cast<std::size_t>(nearest)];
        const bool printed = s.kind == Surface::Kind::Quad || s.kind == Surface::Kind::Cylinder;
        tex = printed ? PrintedTexture(a, b, texture) : Texture(a, b, texture);
        const double shade = printed ? 0.35 + 0.65 * tex : 0.6 + 0.4 * tex;
        for (int c = 0; c < 3; ++c) {
          bg[u][c] = cv::saturate_cast<unsigned char>(s.colour[c] * shade);
        }
      }
      depth[u] = static_cast<float>(z);

      // Lit when the laser is on the side of the surface that the camera
      // sees and nothing stands between the laser and the point.
      cv::Vec3d normal = s.normal;
      if (s.kind == Surface::Kind::Cylinder) {
        normal = cv::normalize(cv::Vec3d(point[0] - s.origin[0], 0, point[2] - s.origin[2]));
      }
      const double camSide = -normal.dot(point);
      const double laserSide = normal.dot(laser - point);
      bool isLit = camSide * laserSide > 0;
      for (std::size_t i = 0; isLit && i < surfaces.size(); ++i) {
        if (static_cast<int>(i) != nearest && Blocks(surfaces[i], laser, point)) {
          isLit = false;
        }
      }
      lit[u] = isLit ? 255 : 0;
      // The lit points of the sheet at angle theta have X = b - Z tan(theta),
      // that is x - b / Z + tan(theta) = 0 in normalised coordinates; in
      // pixels of the pinhole (the stripe's width is set there).
      offset[u] = isLit ? static_cast<float>(rig::kFocalLength * (ray[0] - rig::kBaseline / z)) : kUnlit;
      strength[u] = static_cast<float>(kStripePeak * (0.86 + 0.14 * tex));
    }
  }
  return p;
}

void PackYuyv(const cv::Mat& frame, cv::Mat& packed) {
  // BT.601 with studio range, as V4L2 cameras give YUYV by default.
  const int width = frame.cols & ~1;
  packed.create(frame.rows, width, CV_8UC2);
  auto clamp = [](double v) { return cv::saturate_cast<unsigned char>(std::lround(v)); };
  for (int y = 0; y < frame.rows; ++y) {
    const auto* in = frame.ptr<cv::Vec3b>(y);
    auto* out = packed.ptr<cv::Vec2b>(y);
    for (int x = 0; x < width; x += 2) {
      double u = 0;
      double v = 0;
      for (int k = 0; k < 2; ++k) {
        const double b = in[x + k][0];
        const double g = in[x + k][1];
        const double r = in[x + k][2];
        // White, 255 in each channel, gives 16 + 0.8588 * 255 = 235, and black gives 16. For greys
        // the chroma weights cancel, leaving 128.
        out[x + k][0] = clamp(16 + 0.2568 * r + 0.5041 * g + 0.0979 * b);
        u += 128 - 0.1482 * r - 0.2910 * g + 0.4392 * b;
        v += 128 + 0.4392 * r - 0.3678 * g - 0.0714 * b;
      }
      // The pair shares its chroma: the mean of its two pixels'.
      out[x][1] = clamp(u / 2);
      out[x + 1][1] = clamp(v / 2);
    }
  }
}

void ThroughYuyv(cv::Mat& frame) {
  // Other formats, and frames too narrow to hold a pair, pass through unchanged.
  if (frame.type() != CV_8UC3 || frame.cols < 2) return;
  cv::Mat packed;
  PackYuyv(frame, packed);
  cv::Mat back;
  cv::cvtColor(packed, back, cv::COLOR_YUV2BGR_YUYV);
  // The region is a view of the frame, so copyTo writes into the caller's pixels. With an odd
  // width the last column keeps its original values.
  back.copyTo(frame(cv::Rect(0, 0, back.cols, frame.rows)));
}

void VirtualRig::RenderFrame(double laserPos, bool stripe, std::uint64_t frameIndex,
                             cv::Mat& frame) const {
  std::shared_ptr<const Prepared> p;
  std::uint64_t seed = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Sharing ownership keeps these tables alive if Rebuild swaps in new ones during the loop, so
    // the frame comes from one consistent scene, and the lock is held just for the copy.
    p = prepared_;
    seed = seed_;
  }
  frame.create(rig::kFrameHeight, rig::kFrameWidth, CV_8UC3);
  // The laser's angle enters through this one number: the stripe's centre falls where offset +
  // shift = 0, so moving the laser needs no new ray tracing.
  const float shift = static_cast<float>(rig::kFocalLength * std::tan(rig::LaserAngle(laserPos)));
  const float inv2s2 = static_cast<float>(1.0 / (2 * kStripeSigma * kStripeSigma));
  const float reach = static_cast<float>(kStripeReach);
  // Mixes seed and index into the start of the noise sequence. Adding 1 keeps the index term from
  // being zero for frame 0.
  std::uint64_t state = seed * 0xD1B54A32D192ED03ULL ^ (frameIndex + 1) * 0x8CB92BA72F3D8DD7ULL;

  for (int v = 0; v < rig::kFrameHeight; ++v) {
    const auto* bg = p->background.ptr<cv::Vec3b>(v);
    const auto* offset = p->offset.ptr<float>(v);
    const auto* strength = p->strength.ptr<float>(v);
    auto* out = frame.ptr<cv::Vec3b>(v);
    for (int u = 0; u < rig::kFrameWidth; ++u) {
      // Drawn once per pixel, stripe or not. Skipping draws would shift the noise of later pixels
      // and break AddStripe's match with RenderFrame.
      const std::uint64_t r = SplitMix(state);
      // Separate 16-bit parts of one draw serve the three channels. The remainder 0..6 less 3
      // gives -3..3: a part of 10 leaves 3, so the noise is 0.
      const int nb = static_cast<int>((r & 0xffff) % kNoiseLevels) - 3;
      const int ng = static_cast<int>(((r >> 16) & 0xffff) % kNoiseLevels) - 3;
      const int nr = static_cast<int>(((r >> 32) & 0xffff) % kNoiseLevels) - 3;
      float red = static_cast<float>(bg[u][2] + nr);
      if (stripe) {
        const float du = offset[u] + shift;
        // Pixels far from the stripe, and unlit ones through kUnlit, skip the costly exponential.
        if (du < reach && du > -reach) {
          // At du = 1.5 px, half the full width, the factor is 0.5, so a strength of 140 adds 70.
          red += strength[u] * std::exp(-du * du * inv2s2);
        }
      }
      out[u] = cv::Vec3b(cv::saturate_cast<unsigned char>(bg[u][0] + nb),
                         cv::saturate_cast<unsigned char>(bg[u][1] + ng),
                         cv::saturate_cast<unsigned char>(red));
    }
  }
}

void VirtualRig::AddStripe(double laserPos, cv::Mat& frame) const {
  std::shared_ptr<const Prepared> p;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    p = prepared_;
  }
  // The loop indexes the tables by the frame's own rows and columns, so a frame of another size or
  // type is left as it is.
  if (frame.type() != CV_8UC3 || frame.size() != p->offset.size()) return;
  const float shift = static_cast<float>(rig::kFocalLength * std::tan(rig::LaserAngle(laserPos)));
  const float inv2s2 = static_cast<float>(1.0 / (2 * kStripeSigma * kStripeSigma));
  const float reach = static_cast<float>(kStripeReach);
  for (int v = 0; v < frame.rows; ++v) {
    const auto* offset = p->offset.ptr<float>(v);
    const auto* strength = p->strength.ptr<float>(v);
    auto* out = frame.ptr<cv::Vec3b>(v);
    for (int u = 0; u < frame.cols; ++u) {
      const float du = offset[u] + shift;
      if (du < reach && du > -reach) {
        // The red value without the stripe never saturates (at most
        // 100 + 3), so adding to it gives RenderFrame's value.
        out[u][2] = cv::saturate_cast<unsigned char>(out[u][2] + strength[u] * std::exp(-du * du * inv2s2));
      }
    }
  }
}

bool VirtualRig::GrabFrame(cv::Mat& frame) { return Grab(frame, std::nullopt); }

bool VirtualRig::GrabFrame(cv::Mat& frame, std::chrono::steady_clock::time_point exposure) {
  return Grab(frame, exposure);
}

// mutex_ is taken twice, with the hook and the rendering between. The hook may therefore call the
// rig's own methods, and RenderFrame can take the lock itself, without deadlock.
bool VirtualRig::Grab(cv::Mat& frame, std::optional<std::chrono::steady_clock::time_point> exposure) {
  FrameInfo info{};
  std::function<bool(const FrameInfo&)> hook;
  bool yuyv = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The index is used up even if the hook withholds the frame, so later frames keep the noise of
    // their own index. Taking it under the lock gives concurrent grabs different indices.
    info.index = frameCount_++;
    info.time = std::chrono::steady_clock::now();
    info.exposure = exposure.value_or(info.time);
    info.laserPos = board_.Position();
    // An instant servo grabbed now stands where the board was last sent.
    const bool instantNow = !exposure && board_.Servo().Speed() <= 0;
    // A servo with travel time, or a frame exposed earlier, needs the position at the exposure,
    // which may lie between servo values or before the latest command.
    info.servo = instantNow ? info.laserPos : board_.Servo().PositionAt(info.exposure);
    // Parked (at the stop, off the scene) once the servo is there.
    info.stripe = laserOn_ && std::lround(info.servo) != rig::kParkServo;
    info.delivered = true;
    // Copied so that SetFrameHook can replace the hook while this call is still running it.
    hook = hook_;
    yuyv = yuyv_;
  }
  if (hook && !hook(info)) {
    info.delivered = false;
  } else {
    RenderFrame(info.servo, info.stripe, info.index, frame);
    if (yuyv) ThroughYuyv(frame);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Withheld grabs are logged too, with delivered false. Entries go in as grabs finish, so with
  // several grabbing threads the indices may be out of order.
  frames_.push_back(info);
  if (frames_.size() > kMaxLogged) {
    frames_.pop_front();
  }
  return info.delivered;
}
