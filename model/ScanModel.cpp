#include "ScanModel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include <open3d/geometry/KDTreeFlann.h>
#include <open3d/geometry/PointCloud.h>
#include <open3d/geometry/TriangleMesh.h>
#include <open3d/t/geometry/TriangleMesh.h>
#include <open3d/pipelines/registration/CorrespondenceChecker.h>
#include <open3d/pipelines/registration/Feature.h>
#include <open3d/pipelines/registration/Registration.h>
#include <open3d/pipelines/registration/TransformationEstimation.h>
#include <open3d/utility/Logging.h>
#include <open3d/utility/Random.h>

#include "FileSet.h"

// GNU OpenMP's, under Open3D's parallel loops (its header comes with the
// compiler only for -fopenmp).
extern "C" void omp_set_num_threads(int threads);

namespace reg = open3d::pipelines::registration;
using open3d::geometry::PointCloud;

namespace {

cv::Matx44d FromEigen(const Eigen::Matrix4d& e) {
  cv::Matx44d m;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) m(r, c) = e(r, c);
  }
  return m;
}

void AppendScan(const ModelScan& scan, PointCloud& cloud) {
  for (size_t i = 0; i < scan.points.size(); ++i) {
    const cv::Point3f& p = scan.points[i];
    const cv::Point3f& n = scan.normals[i];
    const cv::Vec3b& c = scan.colours[i];
    cloud.points_.emplace_back(p.x, p.y, p.z);
    cloud.normals_.emplace_back(n.x, n.y, n.z);
    cloud.colors_.emplace_back(c[0] / 255.0, c[1] / 255.0, c[2] / 255.0);
  }
}

PointCloud CloudOf(const Model& model) {
  PointCloud cloud;
  cloud.points_.reserve(model.PointCount());
  cloud.normals_.reserve(model.PointCount());
  cloud.colors_.reserve(model.PointCount());
  for (const ModelScan& scan : model.scans) AppendScan(scan, cloud);
  return cloud;
}

// The cloud thinned to one point per voxel (the voxel's mean), normals
// made unit again.
// A turn by `yaw` (radians) about the vertical axis through the origin.
Eigen::Matrix4d TurnAboutVertical(double yaw) {
  Eigen::Matrix4d turn = Eigen::Matrix4d::Identity();
  turn(0, 0) = std::cos(yaw);
  turn(0, 2) = -std::sin(yaw);
  turn(2, 0) = std::sin(yaw);
  turn(2, 2) = std::cos(yaw);
  return turn;
}

std::shared_ptr<PointCloud> Thinned(const PointCloud& cloud, double voxelM) {
  std::shared_ptr<PointCloud> thin = cloud.VoxelDownSample(voxelM);
  thin->NormalizeNormals();
  return thin;
}

// Shape alone cannot tell the faces of a box apart (turned by 90 degrees
// its corner looks like the one before), so each point's feature is its
// shape's (FPFH) with the scene's brightness around it beside, which the
// object carries with it as it turns: in rings about the point, so that it
// does not change as the point's surroundings turn.
// The brightness range that the features span: from the 2nd to the 98th
// percentile of the cloud's.
std::pair<double, double> BrightnessRange(const PointCloud& cloud) {
  std::vector<double> b;
  b.reserve(cloud.colors_.size());
  for (const Eigen::Vector3d& c : cloud.colors_) b.push_back(c.mean());
  if (b.empty()) return {0, 1};
  std::sort(b.begin(), b.end());
  const double lo = b[b.size() * 2 / 100];
  const double hi = b[b.size() * 98 / 100];
  return hi > lo ? std::make_pair(lo, hi) : std::make_pair(0.0, 1.0);
}

// The rings around a point in which its brightness is averaged, cm, and
// the weight of that part of the feature beside the shape's (whose three
// histograms sum to 300).
constexpr double kRingsCm[] = {0.8, 1.6, 2.6, 4.0};
constexpr int kRings = 4;
constexpr double kBrightnessWeight = 400;

std::shared_ptr<reg::Feature> Features(const PointCloud& cloud, double radiusM,
                                       std::pair<double, double> range) {
  const open3d::geometry::KDTreeSearchParamHybrid reach(radiusM, 100);
  std::shared_ptr<reg::Feature> features = reg::ComputeFPFHFeature(cloud, reach);
  const int shape = static_cast<int>(features->data_.rows());
  const int n = static_cast<int>(features->data_.cols());
  // Per ring: the mean brightness and its spread, over the cloud's range.
  features->data_.conservativeResize(shape + 2 * kRings, n);
  features->data_.bottomRows(2 * kRings).setZero();
  const open3d::geometry::KDTreeFlann tree(cloud);
  std::vector<int> index;
  std::vector<double> distance2;
  const double outer = kRingsCm[kRings - 1] / 100.0;
  const double scale = kBrightnessWeight / (2 * kRings);
  for (int i = 0; i < n; ++i) {
    const int found = tree.SearchRadius(cloud.points_[static_cast<size_t>(i)], outer, index, distance2);
    double sum[kRings] = {}, sum2[kRings] = {};
    int count[kRings] = {};
    for (int k = 0; k < found; ++k) {
      const double r = std::sqrt(distance2[static_cast<size_t>(k)]) * 100.0;
      int ring = 0;
      while (ring + 1 < kRings && r > kRingsCm[ring]) ++ring;
      const Eigen::Vector3d& c = cloud.colors_[static_cast<size_t>(index[static_cast<size_t>(k)])];
      const double b = std::clamp((c.mean() - range.first) / (range.second - range.first), 0.0, 1.0);
      sum[ring] += b;
      sum2[ring] += b * b;
      ++count[ring];
    }
    for (int ring = 0; ring < kRings; ++ring) {
      if (count[ring] == 0) continue;
      const double mean = sum[ring] / count[ring];
      const double spread = std::sqrt(std::max(0.0, sum2[ring] / count[ring] - mean * mean));
      features->data_(shape + 2 * ring, i) = scale * mean;
      features->data_(shape + 2 * ring + 1, i) = scale * 2 * spread;
    }
  }
  return features;
}

// Keeps the object upright and its turn about the vertical within a
// sector: a transform that tilts the vertical (the camera's y axis) by more
// than `maxTiltDeg`, or turns about it by more than `halfDeg` from
// `centreDeg`, is refused. An object on a turntable, or turned by hand on a
// table, turns about the vertical; a box turned upside down looks like the
// box the right way up, so without this its faces can be taken for each
// other.
class TurnChecker : public reg::CorrespondenceChecker {
 public:
  TurnChecker(double maxTiltDeg, double centreDeg, double halfDeg)
      : reg::CorrespondenceChecker(false),
        minCos_(std::cos(maxTiltDeg * M_PI / 180.0)),
        centre_(centreDeg * M_PI / 180.0),
        half_(halfDeg * M_PI / 180.0) {}
  bool Check(const PointCloud&, const PointCloud&, const reg::CorrespondenceSet&,
             const Eigen::Matrix4d& t) const override {
    if (t(1, 1) < minCos_) return false;  // the turned y axis' y component
    const double off = std::remainder(std::atan2(t(2, 0), t(0, 0)) - centre_, 2 * M_PI);
    return std::abs(off) <= half_;
  }

 private:
  double minCos_;
  double centre_;
  double half_;
};

// The shifts along the shared surface tried once a scan is aligned: steps
// either way and their length, cm; then finer ones about the best.
constexpr int kSlideSteps = 12;
constexpr double kSlideStepCm = 0.25;
constexpr int kSlideFineSteps = 5;
constexpr double kSlideFineStepCm = 0.05;

// The turns about the vertical tried, in a full circle.
constexpr int kTurnSteps = 36;
// The axes tried for each turn: across from the model's middle and behind
// it, cm; and how many turns' best axes are refined (all of them).
constexpr double kAxisAcrossCm[] = {-4, 0, 4};
constexpr double kAxisBehindCm[] = {0, 4, 8, 12};
constexpr size_t kAxisCandidates = kTurnSteps;

// For each source point, its `k` nearest target points in feature space.
std::vector<std::pair<int, int>> FeatureMatches(const reg::Feature& source, const reg::Feature& target,
                                                int k) {
  std::vector<std::pair<int, int>> matches;
  const open3d::geometry::KDTreeFlann tree(target);
  std::vector<int> index;
  std::vector<double> distance2;
  const int n = static_cast<int>(source.data_.cols());
  matches.reserve(static_cast<size_t>(n * k));
  for (int i = 0; i < n; ++i) {
    const Eigen::VectorXd query = source.data_.col(i);
    const int found = tree.SearchKNN(query, k, index, distance2);
    for (int j = 0; j < found; ++j) matches.emplace_back(i, index[static_cast<size_t>(j)]);
  }
  return matches;
}

// The shift that most matches agree on once the source is turned by
// `rotation`: each match votes for target - rotation * source in a grid of
// `cellM`, and the mean of the votes around the fullest cell is the shift.
bool VotedShift(const PointCloud& source, const PointCloud& target,
                const std::vector<std::pair<int, int>>& matches, const Eigen::Matrix3d& rotation,
                double cellM, Eigen::Vector3d& shift) {
  if (matches.empty()) return false;
  std::vector<Eigen::Vector3d> votes;
  votes.reserve(matches.size());
  std::map<std::tuple<long, long, long>, int> cells;
  const auto cellOf = [cellM](const Eigen::Vector3d& v) {
    return std::make_tuple(static_cast<long>(std::floor(v.x() / cellM)), static_cast<long>(std::floor(v.y() / cellM)),
                           static_cast<long>(std::floor(v.z() / cellM)));
  };
  for (const auto& m : matches) {
    votes.push_back(target.points_[static_cast<size_t>(m.second)] -
                    rotation * source.points_[static_cast<size_t>(m.first)]);
    ++cells[cellOf(votes.back())];
  }
  // The fullest block of 3 x 3 x 3 cells.
  int bestCount = 0;
  std::tuple<long, long, long> bestCell;
  for (const auto& c : cells) {
    int count = 0;
    for (long dx = -1; dx <= 1; ++dx) {
      for (long dy = -1; dy <= 1; ++dy) {
        for (long dz = -1; dz <= 1; ++dz) {
          const auto near = cells.find({std::get<0>(c.first) + dx, std::get<1>(c.first) + dy,
                                        std::get<2>(c.first) + dz});
          if (near != cells.end()) count += near->second;
        }
      }
    }
    if (count > bestCount) {
      bestCount = count;
      bestCell = c.first;
    }
  }
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  int n = 0;
  for (const Eigen::Vector3d& v : votes) {
    const auto c = cellOf(v);
    if (std::abs(std::get<0>(c) - std::get<0>(bestCell)) <= 1 &&
        std::abs(std::get<1>(c) - std::get<1>(bestCell)) <= 1 &&
        std::abs(std::get<2>(c) - std::get<2>(bestCell)) <= 1) {
      sum += v;
      ++n;
    }
  }
  if (n < 3) return false;
  shift = sum / n;
  return true;
}

double AngleDeg(const Eigen::Matrix4d& t) {
  const double c = std::clamp((t.block<3, 3>(0, 0).trace() - 1) / 2, -1.0, 1.0);
  return std::acos(c) * 180.0 / M_PI;
}

// How `source` (moved by `t`) meets `target`: the share of its points that
// have a point of the target within `reachM` on a surface that faces the
// same way, the root mean square of their distances to that surface (along
// its normal, m), and the
// share of those whose brightness agrees with the target's there (within
// `agreeBrightness`; the target's brightness taken from its three nearest
// points).
struct Fit {
  double near = 0;
  double rmseM = 0;
  double agree = 0;
};

// The least cosine between a point's normal and the model's there for the
// two to be one surface (45 degrees).
constexpr double kSameFacing = 0.7;

Fit FitOf(const PointCloud& source, const PointCloud& target, const open3d::geometry::KDTreeFlann& tree,
          const Eigen::Matrix4d& t, double reachM, double agreeBrightness) {
  Fit fit;
  if (source.points_.empty()) return fit;
  std::vector<int> index(3);
  std::vector<double> distance2(3);
  size_t near = 0;
  size_t agree = 0;
  double sum = 0;
  for (size_t i = 0; i < source.points_.size(); ++i) {
    const Eigen::Vector3d moved = (t * source.points_[i].homogeneous()).head<3>();
    const int found = tree.SearchKNN(moved, 3, index, distance2);
    // The surface there: that of the nearest of them that faces the same
    // way. A point whose model points within reach all face another way
    // does not meet the model: it lies on the face beside (the laser's
    // lines stop short of an edge, and the distance along that face's
    // normal says nothing of the fit), or on the back of the model's
    // surface (a scan fitted inside out).
    const Eigen::Vector3d normal = t.block<3, 3>(0, 0) * source.normals_[i];
    int same = -1;
    for (int k = 0; k < found && same < 0; ++k) {
      const size_t q = static_cast<size_t>(index[static_cast<size_t>(k)]);
      if (distance2[static_cast<size_t>(k)] <= reachM * reachM && target.normals_[q].dot(normal) >= kSameFacing) {
        same = k;
      }
    }
    if (same < 0) continue;
    const size_t q = static_cast<size_t>(index[static_cast<size_t>(same)]);
    const double along = target.normals_[q].dot(moved - target.points_[q]);
    sum += along * along;
    ++near;
    double weights = 0;
    double brightness = 0;
    for (int k = 0; k < found; ++k) {
      const double w = 1.0 / (std::sqrt(distance2[static_cast<size_t>(k)]) + 1e-3);
      brightness += w * target.colors_[static_cast<size_t>(index[static_cast<size_t>(k)])].mean();
      weights += w;
    }
    if (std::abs(brightness / weights - source.colors_[i].mean()) <= agreeBrightness) ++agree;
  }
  const double all = static_cast<double>(source.points_.size());
  fit.near = static_cast<double>(near) / all;
  fit.rmseM = near > 0 ? std::sqrt(sum / static_cast<double>(near)) : 0;
  fit.agree = near > 0 ? static_cast<double>(agree) / static_cast<double>(near) : 0;
  return fit;
}

// Calls `meet(moved, q)` for each point of `source` (moved by `t`) whose
// nearest point q of `target` lies within `reachM` on a surface that faces
// the same way.
template <typename Meet>
void ForEachMeeting(const PointCloud& source, const PointCloud& target, const open3d::geometry::KDTreeFlann& tree,
                    const Eigen::Matrix4d& t, double reachM, Meet meet) {
  std::vector<int> index(1);
  std::vector<double> distance2(1);
  for (size_t i = 0; i < source.points_.size(); ++i) {
    const Eigen::Vector3d moved = (t * source.points_[i].homogeneous()).head<3>();
    if (tree.SearchKNN(moved, 1, index, distance2) != 1 || distance2[0] > reachM * reachM) continue;
    const size_t q = static_cast<size_t>(index[0]);
    if (target.normals_[q].dot(t.block<3, 3>(0, 0) * source.normals_[i]) < kSameFacing) continue;
    meet(moved, q);
  }
}

// How many points of `source` (moved by `t`) have their nearest point of
// `target` within `reachM` on a surface that faces the same way.
size_t MeetingCount(const PointCloud& source, const PointCloud& target, const open3d::geometry::KDTreeFlann& tree,
                    const Eigen::Matrix4d& t, double reachM) {
  size_t near = 0;
  ForEachMeeting(source, target, tree, t, reachM, [&near](const Eigen::Vector3d&, size_t) { ++near; });
  return near;
}

// Point-to-plane ICP's step for an object that stands on a turntable or a
// table: a turn about the vertical (the camera's y axis) and a level shift,
// three unknowns instead of six, so the object cannot tip and the turn
// cannot drift where the scan shares little with the model. Pairs whose
// normals face apart (a point beside an edge matched to the face round
// it) are left out. Where the pairs lie on one flat face the shift along it
// is not pinned by them; the damping leaves it where it was (the print
// places it, SlideByPrint).
class LevelPointToPlane : public reg::TransformationEstimation {
 public:
  reg::TransformationEstimationType GetTransformationEstimationType() const override {
    return reg::TransformationEstimationType::PointToPlane;
  }
  double ComputeRMSE(const PointCloud& source, const PointCloud& target,
                     const reg::CorrespondenceSet& pairs) const override {
    if (pairs.empty()) return 0;
    double sum = 0;
    for (const Eigen::Vector2i& c : pairs) {
      const double r = target.normals_[static_cast<size_t>(c[1])].dot(source.points_[static_cast<size_t>(c[0])] -
                                                                       target.points_[static_cast<size_t>(c[1])]);
      sum += r * r;
    }
    return std::sqrt(sum / static_cast<double>(pairs.size()));
  }
  Eigen::Matrix4d ComputeTransformation(const PointCloud& source, const PointCloud& target,
                                        const reg::CorrespondenceSet& pairs) const override;
};

Eigen::Matrix4d LevelPointToPlane::ComputeTransformation(const PointCloud& source, const PointCloud& target,
                                                         const reg::CorrespondenceSet& pairs) const {
  std::vector<const Eigen::Vector2i*> used;
  used.reserve(pairs.size());
  Eigen::Vector3d pivot = Eigen::Vector3d::Zero();
  for (const Eigen::Vector2i& c : pairs) {
    if (target.normals_[static_cast<size_t>(c[1])].dot(source.normals_[static_cast<size_t>(c[0])]) < kSameFacing) {
      continue;
    }
    used.push_back(&c);
    pivot += source.points_[static_cast<size_t>(c[0])];
  }
  if (used.size() < 3) return Eigen::Matrix4d::Identity();
  pivot /= static_cast<double>(used.size());
  // Unknowns: the turn (radians) about the vertical through the pairs'
  // middle, the shift along x and along z.
  Eigen::Matrix3d a = Eigen::Matrix3d::Zero();
  Eigen::Vector3d b = Eigen::Vector3d::Zero();
  for (const Eigen::Vector2i* c : used) {
    const Eigen::Vector3d& p = source.points_[static_cast<size_t>((*c)[0])];
    const Eigen::Vector3d& n = target.normals_[static_cast<size_t>((*c)[1])];
    const Eigen::Vector3d d = p - pivot;
    const Eigen::Vector3d j(n.dot(Eigen::Vector3d(-d.z(), 0, d.x())), n.x(), n.z());
    a += j * j.transpose();
    b += j * n.dot(p - target.points_[static_cast<size_t>((*c)[1])]);
  }
  // Damping: an unknown the pairs do not pin stays put.
  const double damping = 1e-6 * a.trace() + 1e-12;
  const Eigen::Vector3d x = -(a + damping * Eigen::Matrix3d::Identity()).ldlt().solve(b);
  Eigen::Matrix4d t = TurnAboutVertical(x[0]);
  t.block<3, 1>(0, 3) = pivot - t.block<3, 3>(0, 0) * pivot + Eigen::Vector3d(x[1], 0, x[2]);
  return t;
}

// `t` made a turn about the vertical and a level shift: the turn about the
// vertical that it makes, and the shift that takes `centre` (of the source)
// where `t` takes it, level.
Eigen::Matrix4d Levelled(const Eigen::Matrix4d& t, const Eigen::Vector3d& centre) {
  Eigen::Matrix4d level = TurnAboutVertical(std::atan2(t(2, 0), t(0, 0)));
  Eigen::Vector3d shift = (t * centre.homogeneous()).head<3>() - level.block<3, 3>(0, 0) * centre;
  shift.y() = 0;
  level.block<3, 1>(0, 3) = shift;
  return level;
}

// Where the scan shares one flat face with the model, ICP leaves it free
// to slide along that face (the face's edges, seen in each scan a little
// apart, pull it off by up to a centimetre); the print pins it. The level
// shift along the shared surface (across the mean normal where scan and
// model meet) is searched in steps either way for the place where the most
// meeting points agree in brightness beyond those that do not: a count of
// agreeing points alone would favour more overlap over a better fit of the
// print.
Eigen::Matrix4d SlideByPrint(const PointCloud& source, const PointCloud& target,
                             const open3d::geometry::KDTreeFlann& tree, const Eigen::Matrix4d& t, double voxel,
                             double agreeBrightness) {
  Eigen::Vector3d normal = Eigen::Vector3d::Zero();
  size_t meeting = 0;
  ForEachMeeting(source, target, tree, t, voxel, [&](const Eigen::Vector3d&, size_t q) {
    normal += target.normals_[q];
    ++meeting;
  });
  const Eigen::Vector3d along = Eigen::Vector3d(0, 1, 0).cross(normal);
  if (meeting < 10 || along.norm() < 1e-9) return t;
  const Eigen::Vector3d direction = along.normalized();
  const auto score = [](const Fit& f) { return f.near * (2 * f.agree - 1); };
  // Points count within two voxels: a wider reach counts points off the
  // face's edges as meeting it and pulls back toward the slide.
  const double reach = 2 * voxel;
  Eigen::Matrix4d best = t;
  double bestScore = score(FitOf(source, target, tree, t, reach, agreeBrightness));
  // Coarse steps over the whole range, then fine ones about the best.
  for (const auto& [steps, stepCm] : {std::pair<int, double>(kSlideSteps, kSlideStepCm),
                                      std::pair<int, double>(kSlideFineSteps, kSlideFineStepCm)}) {
    const Eigen::Matrix4d around = best;
    for (int i = -steps; i <= steps; ++i) {
      if (i == 0) continue;
      Eigen::Matrix4d moved = around;
      moved.block<3, 1>(0, 3) += (i * stepCm / 100) * direction;
      const double s = score(FitOf(source, target, tree, moved, reach, agreeBrightness));
      if (s > bestScore) {
        bestScore = s;
        best = moved;
      }
    }
  }
  return best;
}

std::string Percent(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f %%", 100 * share);
  return text;
}

std::string Cm(double cm) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f cm", cm);
  return text;
}

}  // namespace

std::size_t Model::PointCount() const {
  std::size_t n = 0;
  for (const ModelScan& scan : scans) n += scan.points.size();
  return n;
}

ModelScan ScanForModel(const std::vector<RowPoint>& points, int sweepNumber) {
  const ScanMesh mesh = MeshOfPoints(points);
  std::vector<bool> used(mesh.vertices.size(), false);
  for (const cv::Vec3i& t : mesh.triangles) {
    for (int k = 0; k < 3; ++k) used[static_cast<size_t>(t[k])] = true;
  }
  ModelScan scan;
  scan.sweepNumber = sweepNumber;
  for (size_t i = 0; i < mesh.vertices.size(); ++i) {
    if (!used[i]) continue;
    scan.points.push_back(mesh.vertices[i]);
    scan.normals.push_back(mesh.normals[i]);
    scan.colours.push_back(mesh.colours[i]);
  }
  return scan;
}

namespace {

// The turntable's axis, once the model holds a scan turned about it: a
// camera that stands still and an object turned on a turntable make every
// scan's pose a turn about one fixed axis. It is found from the poses of
// the scans that were aligned freely (not about an axis found before) and
// turned far enough, where each is a turn about a near-vertical axis with
// no shift along it: the point that all of them leave in place, in the
// least-squares sense (a pose turned by a larger angle tells it better: an
// error of its shift moves the axis by that error over 2 sin(turn / 2)).
struct TurnAxis {
  Eigen::Vector3d direction;  ///< unit
  Eigen::Vector3d point;      ///< a point on it, m
};

// The least turn from which the axis is taken, deg; the most its
// direction may lean from the vertical, deg; the most a pose may shift
// along it, m.
constexpr double kAxisLeastTurnDeg = 50;
constexpr double kAxisMostLeanDeg = 5;
constexpr double kAxisMostShiftM = 0.005;

std::optional<TurnAxis> TurntableAxis(const Model& model) {
  std::vector<Eigen::Matrix3d> turns;
  std::vector<Eigen::Vector3d> shifts;
  Eigen::Vector3d direction = Eigen::Vector3d::Zero();
  for (const ModelScan& scan : model.scans) {
    if (scan.poseOnAxis) continue;
    Eigen::Matrix3d r;
    Eigen::Vector3d t;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) r(i, j) = scan.pose(i, j);
      t(i) = scan.pose(i, 3);
    }
    const Eigen::AngleAxisd turn(r);
    if (turn.angle() * 180 / M_PI < kAxisLeastTurnDeg) continue;
    Eigen::Vector3d axis = turn.axis();
    if (axis.y() < 0) axis = -axis;
    if (std::acos(std::clamp(axis.y(), -1.0, 1.0)) * 180 / M_PI > kAxisMostLeanDeg) continue;
    if (std::abs(axis.dot(t)) > kAxisMostShiftM) continue;
    direction += 2 * std::sin(turn.angle() / 2) * axis;
    turns.push_back(Eigen::Matrix3d::Identity() - r);
    shifts.push_back(t);
  }
  if (turns.empty()) return std::nullopt;
  // (I - R) c = t for every pose: the least-norm solution lies across the
  // axis.
  Eigen::MatrixXd a(3 * turns.size(), 3);
  Eigen::VectorXd b(3 * turns.size());
  for (size_t k = 0; k < turns.size(); ++k) {
    a.block<3, 3>(static_cast<Eigen::Index>(3 * k), 0) = turns[k];
    b.segment<3>(static_cast<Eigen::Index>(3 * k)) = shifts[k];
  }
  const Eigen::Vector3d point = a.jacobiSvd(Eigen::ComputeThinU | Eigen::ComputeThinV).solve(b);
  return TurnAxis{direction.normalized(), point};
}

// A turn by `angle` (radians) about `axis`.
Eigen::Matrix4d TurnAbout(const TurnAxis& axis, double angle) {
  const Eigen::Matrix3d r = Eigen::AngleAxisd(angle, axis.direction).toRotationMatrix();
  Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
  t.block<3, 3>(0, 0) = r;
  t.block<3, 1>(0, 3) = axis.point - r * axis.point;
  return t;
}

// Point-to-plane ICP with the turn about `axis` as its one unknown: each
// step moves the angle by the least-squares solution of the distances of
// the source's points to the target's surface along its normal (where the
// two face the same way).
double RefineTurn(const PointCloud& source, const PointCloud& target, const open3d::geometry::KDTreeFlann& tree,
                  const TurnAxis& axis, double angle, double reachM, int steps) {
  for (int step = 0; step < steps; ++step) {
    const Eigen::Matrix4d t = TurnAbout(axis, angle);
    double jj = 0, jr = 0;
    ForEachMeeting(source, target, tree, t, reachM, [&](const Eigen::Vector3d& moved, size_t q) {
      const Eigen::Vector3d& n = target.normals_[q];
      const double residual = n.dot(moved - target.points_[q]);
      const double slope = n.dot(axis.direction.cross(moved - axis.point));
      jj += slope * slope;
      jr += slope * residual;
    });
    if (jj <= 0) break;
    const double change = -jr / jj;
    angle += change;
    if (std::abs(change) < 1e-6) break;
  }
  return angle;
}

// The turns about the turntable's axis tried, in a full circle; the steps
// either side within which a turn must meet the model best to be refined;
// how many are refined; and how well the best must meet the model to be
// taken without the free search (the share of its points within reach,
// the share of those whose brightness agrees).
constexpr int kAxisTurnSteps = 180;
constexpr int kAxisPeakSteps = 5;
constexpr size_t kAxisPeaks = 8;
constexpr double kAxisTrustNear = 0.4;
constexpr double kAxisTrustAgree = 0.4;

// Open3D's loops on this thread run on it alone: with a thread per core, a
// loaded machine (a scan running beside) made them wait on each other for
// seconds (an alignment took 0.5 to 50 s), and a single thread makes the
// random search repeatable. An alignment takes well under a second so.
constexpr int kOpen3dThreads = 1;

Alignment AlignWithOpen3d(const Model& model, const ModelScan& scan, const RegistrationOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  omp_set_num_threads(kOpen3dThreads);
  Alignment result;
  const auto done = [&]() -> Alignment {
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
  };
  open3d::utility::SetVerbosityLevel(open3d::utility::VerbosityLevel::Error);
  const double voxel = options.voxelCm / 100.0;
  PointCloud sourceAll;
  AppendScan(scan, sourceAll);
  const std::shared_ptr<PointCloud> source = Thinned(sourceAll, voxel);
  const std::shared_ptr<PointCloud> target = Thinned(CloudOf(model), voxel);
  constexpr size_t kFewest = 50;
  if (source->points_.size() < kFewest) {
    result.reason = "the scan has too few points on a surface (" +
                    std::to_string(source->points_.size()) + " after thinning)";
    return done();
  }
  if (target->points_.size() < kFewest) {
    result.reason = "the model has too few points";
    return done();
  }

  const std::pair<double, double> range = BrightnessRange(*target);
  const open3d::geometry::KDTreeFlann tree(*target);
  // Brightness agrees within a twelfth of the model's range: about twice
  // the difference of one point seen in two scans.
  const double agreeBrightness = (range.second - range.first) / 12;
  // Without texture brightness says nothing; the geometric fit decides.
  const bool textured = range.second - range.first > 0.03;
  const auto better = [textured](const Fit& a, const Fit& b) {
    return textured ? a.agree > b.agree : a.near > b.near;
  };
  const auto finish = [&](const Eigen::Matrix4d& t, const Fit& fit) {
    result.transform = FromEigen(t);
    result.fitness = fit.near;
    result.rmseCm = fit.rmseM * 100.0;
    result.turnDeg = AngleDeg(t);
    result.agreement = textured ? fit.agree : 0;
    if (result.fitness < options.minFitness) {
      result.reason = "only " + Percent(result.fitness) + " of its points meet the model (at least " +
                      Percent(options.minFitness) + " needed)";
    } else if (result.rmseCm > options.maxRmseCm) {
      result.reason = "its points lie " + Cm(result.rmseCm) + " from the model's surface (at most " +
                      Cm(options.maxRmseCm) + ")";
    } else if (textured && fit.agree < options.minAgreement) {
      // The shape fits, the print does not: the scan shares no surface
      // with the model (turned too far since the scans before) and its
      // shape was laid over a part that looks alike.
      result.reason = "its print agrees with the model's on only " + Percent(fit.agree) +
                      " of the points where they meet (at least " + Percent(options.minAgreement) +
                      " needed): it may share too little with the model; turn the object less between scans";
    } else {
      result.fits = true;
    }
    return done();
  };

  // Once the model knows the turntable's axis, the scan is first tried
  // turned about it: one unknown, the angle, searched all round and refined
  // by point-to-plane ICP on it alone. That also pins the scan where it
  // shares only one flat face with the model, along which a free fit may
  // slide. A fit that meets the model well is taken as it is; otherwise (the
  // object was moved on the table, or lifted and put down) the free search
  // below decides, with this fit among its candidates.
  const std::shared_ptr<PointCloud> coarse = Thinned(*source, 4 * voxel);
  const std::optional<TurnAxis> axis = TurntableAxis(model);
  std::optional<std::pair<Fit, Eigen::Matrix4d>> onAxis;
  if (axis) {
    std::vector<double> near(kAxisTurnSteps, 0);
    for (int step = 0; step < kAxisTurnSteps; ++step) {
      const Eigen::Matrix4d t = TurnAbout(*axis, step * 2 * M_PI / kAxisTurnSteps);
      near[static_cast<size_t>(step)] = MeetingCount(*coarse, *target, tree, t, 2 * voxel);
    }
    // The fullest turns that are the fullest of their neighbourhood.
    std::vector<int> peaks;
    for (int step = 0; step < kAxisTurnSteps; ++step) {
      bool peak = near[static_cast<size_t>(step)] > 0;
      for (int d = -kAxisPeakSteps; d <= kAxisPeakSteps && peak; ++d) {
        const int other = (step + d + kAxisTurnSteps) % kAxisTurnSteps;
        const double o = near[static_cast<size_t>(other)];
        const double s = near[static_cast<size_t>(step)];
        peak = o < s || (o == s && other >= step);
      }
      if (peak) peaks.push_back(step);
    }
    std::sort(peaks.begin(), peaks.end(),
              [&](int a, int b) { return near[static_cast<size_t>(a)] > near[static_cast<size_t>(b)]; });
    if (peaks.size() > kAxisPeaks) peaks.resize(kAxisPeaks);
    for (const int step : peaks) {
      double angle = step * 2 * M_PI / kAxisTurnSteps;
      angle = RefineTurn(*source, *target, tree, *axis, angle, 2 * voxel, 20);
      angle = RefineTurn(*source, *target, tree, *axis, angle, voxel, 20);
      const Eigen::Matrix4d t = TurnAbout(*axis, angle);
      const Fit fit = FitOf(*source, *target, tree, t, 3 * voxel, agreeBrightness);
      if (fit.near < options.minFitness || fit.rmseM * 100 > options.maxRmseCm) continue;
      if (!onAxis || better(fit, onAxis->first)) onAxis = std::make_pair(fit, t);
    }
    if (onAxis && onAxis->first.near >= kAxisTrustNear && (!textured || onAxis->first.agree >= kAxisTrustAgree)) {
      result.onAxis = true;
      return finish(onAxis->second, onAxis->first);
    }
  }

  // Global: shape and brightness features matched. The transform that most
  // matches agree on is found by random sampling (RANSAC); and, because
  // shape prefers a wrong alignment where the object looks alike turned
  // (a box's corner onto the corner before), also for each turn about the
  // vertical in steps: the shift most matches vote for at that turn. Each
  // candidate is refined by point-to-plane ICP and judged by how well the
  // scene's brightness agrees where scan and model meet; the best agreement
  // wins (without texture, the best geometric fit).
  const std::shared_ptr<reg::Feature> sourceFeatures =
      Features(*source, options.featureRadiusCm / 100.0, range);
  const std::shared_ptr<reg::Feature> targetFeatures =
      Features(*target, options.featureRadiusCm / 100.0, range);
  const double matchReach = 3 * voxel;
  std::vector<Eigen::Matrix4d> candidates;
  {
    reg::CorrespondenceCheckerBasedOnEdgeLength edges(0.9);
    reg::CorrespondenceCheckerBasedOnDistance distances(matchReach);
    const TurnChecker upright(options.maxTiltDeg, 0, 180);
    open3d::utility::random::Seed(static_cast<int>(options.seed));
    const reg::RegistrationResult global = reg::RegistrationRANSACBasedOnFeatureMatching(
        *source, *target, *sourceFeatures, *targetFeatures, true, matchReach,
        reg::TransformationEstimationPointToPoint(false), 3, {edges, distances, upright},
        reg::RANSACConvergenceCriteria(options.ransacIterations, 0.9999));
    if (global.correspondence_set_.size() >= 3) candidates.push_back(global.transformation_);
  }
  {
    const std::vector<std::pair<int, int>> matches = FeatureMatches(*sourceFeatures, *targetFeatures, 3);
    for (int step = 0; step < kTurnSteps; ++step) {
      const double yaw = step * 2 * M_PI / kTurnSteps;
      Eigen::Matrix4d turn = TurnAboutVertical(yaw);
      Eigen::Vector3d shift;
      if (!VotedShift(*source, *target, matches, turn.block<3, 3>(0, 0), 2 * voxel, shift)) continue;
      turn.block<3, 1>(0, 3) = shift;
      candidates.push_back(turn);
    }
  }
  // An object turned on a turntable, or by hand on a table, turns about a
  // vertical axis near its middle: for each turn, axes at a few places
  // behind the model's front are tried, each scored by how many points of a
  // coarse sample of the scan then meet the model, and the best axis of
  // each turn is refined below (fullest first). This finds the turn where
  // the scan and the model share only one face (a box turned by 90
  // degrees), whose shift the votes above miss.
  {
    const Eigen::Vector3d middle = target->GetCenter();
    struct Scored {
      double near;
      Eigen::Matrix4d t;
    };
    std::vector<Scored> scored;
    for (int step = 1; step < kTurnSteps; ++step) {
      const double yaw = step * 2 * M_PI / kTurnSteps;
      Eigen::Matrix4d turn = TurnAboutVertical(yaw);
      Scored best{-1, turn};
      for (const double across : kAxisAcrossCm) {
        for (const double behind : kAxisBehindCm) {
          const Eigen::Vector3d pivot = middle + Eigen::Vector3d(across, 0, behind) / 100.0;
          turn.block<3, 1>(0, 3) = pivot - turn.block<3, 3>(0, 0) * pivot;
          const size_t near = MeetingCount(*coarse, *target, tree, turn, 2 * voxel);
          if (static_cast<double>(near) > best.near) best = {static_cast<double>(near), turn};
        }
      }
      scored.push_back(best);
    }
    const size_t keep = std::min(kAxisCandidates, scored.size());
    std::partial_sort(scored.begin(), scored.begin() + static_cast<long>(keep), scored.end(),
                      [](const Scored& a, const Scored& b) { return a.near > b.near; });
    for (size_t i = 0; i < keep; ++i) candidates.push_back(scored[i].t);
  }
  // Local: point-to-plane ICP from each candidate, with a reach that
  // shrinks; every distinct result that meets enough of the model is judged
  // by its brightness (the right turn of a box that shares one face with
  // the model meets less of it than a wrong one, corner onto corner).
  struct Refined {
    Fit fit;
    Eigen::Matrix4d t;
    Eigen::Matrix4d start;  ///< where ICP ended, before the slide
  };
  std::vector<Refined> refined;
  double bestNear = 0;
  const Eigen::Vector3d sourceCentre = source->GetCenter();
  for (const Eigen::Matrix4d& start : candidates) {
    Eigen::Matrix4d candidate = Levelled(start, sourceCentre);
    for (const double reach : {2 * voxel, voxel, voxel}) {
      candidate = reg::RegistrationICP(*source, *target, reach, candidate, LevelPointToPlane(),
                                       reg::ICPConvergenceCriteria(1e-7, 1e-7, 40))
                      .transformation_;
    }
    Fit fit = FitOf(*source, *target, tree, candidate, 3 * voxel, agreeBrightness);
    bestNear = std::max(bestNear, fit.near);
    if (fit.near < options.minFitness) continue;
    const bool seen = std::any_of(refined.begin(), refined.end(), [&](const Refined& r) {
      return AngleDeg(r.start.inverse() * candidate) < 3 && (r.start.col(3) - candidate.col(3)).norm() < 2 * voxel;
    });
    if (seen) continue;
    const Eigen::Matrix4d converged = candidate;
    if (textured) {
      candidate = SlideByPrint(*source, *target, tree, candidate, voxel, agreeBrightness);
      fit = FitOf(*source, *target, tree, candidate, 3 * voxel, agreeBrightness);
    }
    // Only a fit that meets the model closely enough is weighed: a print
    // that agrees on a few points far off says nothing.
    if (fit.near < options.minFitness || fit.rmseM * 100 > options.maxRmseCm) continue;
    refined.push_back({fit, candidate, converged});
  }
  if (onAxis) refined.push_back({onAxis->first, onAxis->second, onAxis->second});
  if (refined.empty()) {
    result.fitness = bestNear;
    result.reason = candidates.empty() ? "no shape of the scan matches one of the model"
                    : bestNear >= options.minFitness
                        ? "wherever enough of its points meet the model, they lie more than " +
                              Cm(options.maxRmseCm) + " from its surface"
                        : "at most " + Percent(bestNear) + " of its points meet the model, however it is turned (at least " +
                              Percent(options.minFitness) + " needed)";
    return done();
  }
  const auto chosen = std::max_element(refined.begin(), refined.end(),
                                       [&](const Refined& a, const Refined& b) { return better(b.fit, a.fit); });
  const Eigen::Matrix4d t = chosen->t;
  const Fit fit = chosen->fit;
  if (onAxis && t == onAxis->second) result.onAxis = true;
  return finish(t, fit);
}

Eigen::Matrix4d ToEigen(const cv::Matx44d& m) {
  Eigen::Matrix4d e;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) e(r, c) = m(r, c);
  }
  return e;
}

// The scan's points and normals moved by `change`, and its pose with them.
void Repose(ModelScan& scan, const cv::Matx44d& change) {
  const cv::Matx33d rotation = change.get_minor<3, 3>(0, 0);
  const cv::Vec3d shift(change(0, 3), change(1, 3), change(2, 3));
  for (size_t i = 0; i < scan.points.size(); ++i) {
    const cv::Point3f& q = scan.points[i];
    const cv::Point3f& m = scan.normals[i];
    const cv::Vec3d p = rotation * cv::Vec3d(q.x, q.y, q.z) + shift;
    const cv::Vec3d n = rotation * cv::Vec3d(m.x, m.y, m.z);
    scan.points[i] = cv::Point3f(static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]));
    scan.normals[i] = cv::Point3f(static_cast<float>(n[0]), static_cast<float>(n[1]), static_cast<float>(n[2]));
  }
  scan.pose = change * scan.pose;
}

// How far a pose may lie from a turn about the axis for its scan to be
// adjusted with the others, m; the reach within which points of two scans
// are paired, m; the adjustment's steps.
constexpr double kOnAxisM = 0.01;
constexpr double kPairReachM = 0.01;
constexpr int kAdjustSteps = 12;

// Scans one at a time each leave the axis a little off where a scan shares
// a single flat face with the model: the shift along that face is pinned
// only by the print (and the axis, found from such a scan, takes its
// error; the model then comes out larger or smaller than the object). All
// the scans turned about the axis together pin it by their shape alone:
// a box's four faces seen from three or four sides leave its place no
// freedom. So once the model knows the axis and holds three scans on it,
// the axis' place and every scan's turn about it (the first scan's stays
// 0) are adjusted together by point-to-plane least squares over all pairs
// of scans where they meet (facing the same way), and the scans re-posed.
// Unknowns the shapes do not pin (damped) stay as they were; an adjustment
// that leaves the scans further apart is not taken.
void AdjustAboutAxis(Model& model, double voxel) {
  const std::optional<TurnAxis> found = TurntableAxis(model);
  if (!found) return;
  const Eigen::Vector3d w = found->direction;
  struct Member {
    size_t scan;
    double angle;
    PointCloud local;  // thinned, in the scan's camera frame
  };
  std::vector<Member> members;
  for (size_t i = 0; i < model.scans.size(); ++i) {
    const Eigen::Matrix4d pose = ToEigen(model.scans[i].pose);
    const Eigen::AngleAxisd turn(Eigen::Matrix3d(pose.block<3, 3>(0, 0)));
    const double angle = turn.axis().dot(w) >= 0 ? turn.angle() : -turn.angle();
    const Eigen::Matrix4d on = TurnAbout(*found, angle);
    if (AngleDeg(on.inverse() * pose) > 1 || (on.col(3) - pose.col(3)).norm() > kOnAxisM) continue;
    PointCloud cloud;
    AppendScan(model.scans[i], cloud);
    cloud.Transform(pose.inverse());
    members.push_back({i, angle, *Thinned(cloud, voxel)});
  }
  if (members.size() < 3 || members[0].scan != 0 || std::abs(members[0].angle) > 1e-9) return;
  // The axis' place across its direction: two unknowns.
  Eigen::Vector3d e1 = w.cross(Eigen::Vector3d(0, 0, 1));
  if (e1.norm() < 1e-6) e1 = w.cross(Eigen::Vector3d(1, 0, 0));
  e1.normalize();
  const Eigen::Vector3d e2 = w.cross(e1);
  TurnAxis axis = *found;
  const size_t m = members.size();
  const Eigen::Index unknowns = static_cast<Eigen::Index>(2 + m - 1);
  // The mean square distance where the scans meet, and the normal
  // equations of one step.
  const auto measure = [&](bool solve, Eigen::VectorXd& step) {
    std::vector<PointCloud> placed(m);
    for (size_t k = 0; k < m; ++k) {
      placed[k] = members[k].local;
      placed[k].Transform(TurnAbout(axis, members[k].angle));
    }
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(unknowns, unknowns);
    Eigen::VectorXd b = Eigen::VectorXd::Zero(unknowns);
    double sum = 0;
    size_t pairs = 0;
    std::vector<int> index(3);
    std::vector<double> distance2(3);
    for (size_t k = 0; k < m; ++k) {
      // All the other scans in one tree, each point knowing its scan.
      PointCloud others;
      std::vector<size_t> owner;
      for (size_t o = 0; o < m; ++o) {
        if (o == k) continue;
        others.points_.insert(others.points_.end(), placed[o].points_.begin(), placed[o].points_.end());
        others.normals_.insert(others.normals_.end(), placed[o].normals_.begin(), placed[o].normals_.end());
        owner.insert(owner.end(), placed[o].points_.size(), o);
      }
      const open3d::geometry::KDTreeFlann tree(others);
      const Eigen::Matrix3d rk = Eigen::AngleAxisd(members[k].angle, w).toRotationMatrix();
      for (size_t i = 0; i < placed[k].points_.size(); ++i) {
        const Eigen::Vector3d& p = placed[k].points_[i];
        const int near = tree.SearchKNN(p, 3, index, distance2);
        for (int n = 0; n < near; ++n) {
          const size_t q = static_cast<size_t>(index[static_cast<size_t>(n)]);
          if (distance2[static_cast<size_t>(n)] > kPairReachM * kPairReachM) break;
          const Eigen::Vector3d& normal = others.normals_[q];
          if (normal.dot(placed[k].normals_[i]) < kSameFacing) continue;
          const Eigen::Vector3d& target = others.points_[q];
          const double r = normal.dot(p - target);
          sum += r * r;
          ++pairs;
          if (solve) {
            const size_t o = owner[q];
            const Eigen::Matrix3d ro = Eigen::AngleAxisd(members[o].angle, w).toRotationMatrix();
            Eigen::VectorXd j = Eigen::VectorXd::Zero(unknowns);
            const Eigen::RowVector3d dc = normal.transpose() * (ro - rk);
            j[0] = dc.dot(e1);
            j[1] = dc.dot(e2);
            if (k > 0) j[static_cast<Eigen::Index>(1 + k)] += normal.dot(w.cross(p - axis.point));
            if (o > 0) j[static_cast<Eigen::Index>(1 + o)] -= normal.dot(w.cross(target - axis.point));
            a += j * j.transpose();
            b += j * r;
          }
          break;
        }
      }
    }
    if (solve) {
      const double damping = 1e-6 * a.trace() / static_cast<double>(unknowns) + 1e-12;
      a += damping * Eigen::MatrixXd::Identity(unknowns, unknowns);
      step = -a.ldlt().solve(b);
    }
    return pairs > 0 ? sum / static_cast<double>(pairs) : 0.0;
  };
  Eigen::VectorXd step;
  const double before = measure(false, step);
  for (int iteration = 0; iteration < kAdjustSteps; ++iteration) {
    measure(true, step);
    axis.point += step[0] * e1 + step[1] * e2;
    for (size_t k = 1; k < m; ++k) members[k].angle += step[static_cast<Eigen::Index>(1 + k)];
    if (step.norm() < 1e-7) break;
  }
  const double after = measure(false, step);
  if (!(after <= before * 1.01)) return;
  for (const Member& member : members) {
    ModelScan& scan = model.scans[member.scan];
    const Eigen::Matrix4d change = TurnAbout(axis, member.angle) * ToEigen(scan.pose).inverse();
    Repose(scan, FromEigen(change));
  }
}

}  // namespace

Alignment Align(const Model& model, const ModelScan& scan, const RegistrationOptions& options) {
  // Open3D reports some failures by throwing; here they are results.
  try {
    return AlignWithOpen3d(model, scan, options);
  } catch (const std::exception& e) {
    Alignment failed;
    failed.reason = std::string("the alignment failed (") + e.what() + ")";
    return failed;
  }
}

Added AddScan(const std::shared_ptr<const Model>& model, const ModelScan& scan,
              const RegistrationOptions& options) {
  Added added;
  if (!model || model->scans.empty()) {
    auto first = std::make_shared<Model>();
    first->scans.push_back(scan);
    added.alignment.fits = true;
    added.model = std::move(first);
    return added;
  }
  added.alignment = Align(*model, scan, options);
  if (!added.alignment.fits) return added;
  auto grown = std::make_shared<Model>(*model);
  ModelScan moved = scan;
  moved.pose = cv::Matx44d::eye();
  moved.poseOnAxis = added.alignment.onAxis;
  Repose(moved, added.alignment.transform);
  grown->scans.push_back(std::move(moved));
  try {
    AdjustAboutAxis(*grown, options.voxelCm / 100.0);
  } catch (const std::exception&) {
    // Open3D failed: the scans stay as aligned one at a time.
  }
  added.alignment.transform = grown->scans.back().pose;
  added.model = std::move(grown);
  return added;
}

namespace {

// The largest hole in the reconstruction that is closed, m; corners closer
// than this are one (OBJ's six digits keep 0.01 mm apart below 10 m), m;
// the most times the closing is repeated.
constexpr double kLargestHoleM = 1.0;
constexpr double kSameCornerM = 2e-5;
constexpr int kClosingPasses = 3;

// Closes every hole of `mesh` (whose edges have at most two triangles) by
// a fan of triangles from a new corner at the middle of its rim, each
// triangle turned as the one across its rim edge. A rim that passes a
// corner twice is cut there into simple loops, each closed alone.
void CloseByFans(open3d::geometry::TriangleMesh& mesh) {
  using Edge = std::pair<int, int>;
  const auto key = [](int a, int b) { return Edge(std::min(a, b), std::max(a, b)); };
  std::map<Edge, int> count;
  std::map<Edge, Edge> way;  // a rim edge as its one triangle runs it
  for (const Eigen::Vector3i& t : mesh.triangles_) {
    for (int k = 0; k < 3; ++k) ++count[key(t[k], t[(k + 1) % 3])];
  }
  std::multimap<int, int> rim;  // both ways
  for (const Eigen::Vector3i& t : mesh.triangles_) {
    for (int k = 0; k < 3; ++k) {
      const int a = t[k];
      const int b = t[(k + 1) % 3];
      if (count[key(a, b)] != 1) continue;
      way[key(a, b)] = Edge(a, b);
      rim.emplace(a, b);
      rim.emplace(b, a);
    }
  }
  const auto takeEdge = [&rim](int from, int& to) {
    const auto out = rim.find(from);
    if (out == rim.end()) return false;
    to = out->second;
    rim.erase(out);
    for (auto back = rim.equal_range(to); back.first != back.second; ++back.first) {
      if (back.first->second == from) {
        rim.erase(back.first);
        break;
      }
    }
    return true;
  };
  const bool coloured = mesh.HasVertexColors();
  const auto closeLoop = [&](const std::vector<int>& loop) {
    if (loop.size() < 3) return;
    Eigen::Vector3d middle = Eigen::Vector3d::Zero();
    Eigen::Vector3d colour = Eigen::Vector3d::Zero();
    for (const int v : loop) {
      middle += mesh.vertices_[static_cast<size_t>(v)];
      if (coloured) colour += mesh.vertex_colors_[static_cast<size_t>(v)];
    }
    const int centre = static_cast<int>(mesh.vertices_.size());
    mesh.vertices_.push_back(middle / static_cast<double>(loop.size()));
    if (coloured) mesh.vertex_colors_.push_back(colour / static_cast<double>(loop.size()));
    if (mesh.HasVertexNormals()) mesh.vertex_normals_.emplace_back(0, 0, 0);
    for (size_t i = 0; i < loop.size(); ++i) {
      const int a = loop[i];
      const int b = loop[(i + 1) % loop.size()];
      const Edge runs = way[key(a, b)];
      mesh.triangles_.emplace_back(runs.second, runs.first, centre);
    }
  };
  while (!rim.empty()) {
    std::vector<int> path = {rim.begin()->first};
    std::map<int, size_t> at = {{path[0], 0}};
    int to = 0;
    while (takeEdge(path.back(), to)) {
      const auto seen = at.find(to);
      if (seen == at.end()) {
        at[to] = path.size();
        path.push_back(to);
        continue;
      }
      // Back at a corner of the path: the loop from there is closed, and
      // the walk goes on from that corner.
      closeLoop(std::vector<int>(path.begin() + static_cast<long>(seen->second), path.end()));
      for (size_t k = seen->second + 1; k < path.size(); ++k) at.erase(path[k]);
      path.resize(seen->second + 1);
    }
  }
}

// How far the copy of a pinched corner moves toward its own triangles, m:
// beyond what the files keep apart (kSameCornerM), so that no reader takes
// the copies for one corner again.
constexpr double kSplitCornerM = 1e-4;

// A corner where the surface touches itself (its triangles form two or
// more fans, each closed round it, joined only at that corner) is not a
// surface there: programs that check a surface (MeshLab's) call it not
// two-manifold. Each fan beyond the first gets a corner of its own, moved a
// hair toward that fan's triangles.
void SplitPinchedCorners(open3d::geometry::TriangleMesh& mesh) {
  std::vector<std::vector<size_t>> around(mesh.vertices_.size());
  for (size_t t = 0; t < mesh.triangles_.size(); ++t) {
    for (int k = 0; k < 3; ++k) around[static_cast<size_t>(mesh.triangles_[t][k])].push_back(t);
  }
  const bool coloured = mesh.HasVertexColors();
  const bool normals = mesh.HasVertexNormals();
  for (size_t v = 0; v < around.size(); ++v) {
    const std::vector<size_t>& ts = around[v];
    if (ts.size() < 2) continue;
    // Fans: triangles round the corner joined where they share an edge.
    std::vector<size_t> fan(ts.size());
    for (size_t i = 0; i < fan.size(); ++i) fan[i] = i;
    const std::function<size_t(size_t)> root = [&](size_t i) { return fan[i] == i ? i : fan[i] = root(fan[i]); };
    for (size_t i = 0; i < ts.size(); ++i) {
      for (size_t j = i + 1; j < ts.size(); ++j) {
        int shared = 0;
        for (int a = 0; a < 3; ++a) {
          for (int b = 0; b < 3; ++b) {
            const int p = mesh.triangles_[ts[i]][a];
            shared += p != static_cast<int>(v) && p == mesh.triangles_[ts[j]][b];
          }
        }
        if (shared > 0) fan[root(i)] = root(j);
      }
    }
    std::map<size_t, std::vector<size_t>> fans;
    for (size_t i = 0; i < ts.size(); ++i) fans[root(i)].push_back(ts[i]);
    if (fans.size() < 2) continue;
    for (auto f = std::next(fans.begin()); f != fans.end(); ++f) {
      Eigen::Vector3d middle = Eigen::Vector3d::Zero();
      for (const size_t t : f->second) {
        for (int k = 0; k < 3; ++k) middle += mesh.vertices_[static_cast<size_t>(mesh.triangles_[t][k])];
      }
      middle /= 3.0 * static_cast<double>(f->second.size());
      const Eigen::Vector3d corner = mesh.vertices_[v];
      const Eigen::Vector3d toward = middle - corner;
      const int copy = static_cast<int>(mesh.vertices_.size());
      mesh.vertices_.push_back(toward.norm() > 1e-12 ? Eigen::Vector3d(corner + kSplitCornerM * toward.normalized())
                                                     : corner);
      if (coloured) mesh.vertex_colors_.push_back(mesh.vertex_colors_[v]);
      if (normals) mesh.vertex_normals_.push_back(mesh.vertex_normals_[v]);
      for (const size_t t : f->second) {
        for (int k = 0; k < 3; ++k) {
          if (mesh.triangles_[t][k] == static_cast<int>(v)) mesh.triangles_[t][k] = copy;
        }
      }
    }
  }
}

ScanMesh SurfaceWithOpen3d(const Model& model, int depth) {
  omp_set_num_threads(kOpen3dThreads);
  ScanMesh out;
  const PointCloud cloud = CloudOf(model);
  if (cloud.points_.size() < 10) return out;
  std::shared_ptr<open3d::geometry::TriangleMesh> mesh;
  std::vector<double> densities;
  std::tie(mesh, densities) = open3d::geometry::TriangleMesh::CreateFromPointCloudPoisson(
      cloud, static_cast<size_t>(depth), 0.0f, 1.1f, false, 1);
  if (!mesh) return out;
  // The reconstruction is cut where its surface leaves the grid (above and
  // below the object, where no view saw it) and leaves a few small holes;
  // they are closed. Closing leaves an edge of more than two triangles
  // now and then, and a hole whose corners lie a hair apart (twice one
  // point of the surface) that it cannot close. Corners closer than the
  // files keep apart (OBJ's text has six digits, and a reader may take
  // corners written alike for one) are made one, the triangles left without
  // area and edges of more than two triangles taken out, and the holes
  // closed again.
  const auto fill = [](const open3d::geometry::TriangleMesh& m) {
    return std::make_shared<open3d::geometry::TriangleMesh>(
        open3d::t::geometry::TriangleMesh::FromLegacy(m).FillHoles(kLargestHoleM).ToLegacy());
  };
  mesh = fill(*mesh);
  // After a few times, each hole left is closed by a fan about its middle,
  // which makes no edge of more than two triangles.
  for (int pass = 0; pass < 2 * kClosingPasses; ++pass) {
    mesh->MergeCloseVertices(kSameCornerM);
    mesh->RemoveDegenerateTriangles();
    mesh->RemoveDuplicatedTriangles();
    if (mesh->IsEdgeManifold(false)) break;
    mesh->RemoveNonManifoldEdges();
    if (pass < kClosingPasses) {
      mesh = fill(*mesh);
    } else {
      CloseByFans(*mesh);
    }
  }
  mesh->RemoveUnreferencedVertices();
  SplitPinchedCorners(*mesh);
  mesh->ComputeVertexNormals();
  const bool coloured = mesh->HasVertexColors();
  for (size_t i = 0; i < mesh->vertices_.size(); ++i) {
    const Eigen::Vector3d& p = mesh->vertices_[i];
    const Eigen::Vector3d& n = mesh->vertex_normals_[i];
    out.vertices.emplace_back(static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z()));
    out.normals.emplace_back(static_cast<float>(n.x()), static_cast<float>(n.y()), static_cast<float>(n.z()));
    if (coloured) {
      const Eigen::Vector3d c = mesh->vertex_colors_[i].cwiseMax(0.0).cwiseMin(1.0) * 255.0;
      out.colours.emplace_back(static_cast<uchar>(std::lround(c.x())), static_cast<uchar>(std::lround(c.y())),
                               static_cast<uchar>(std::lround(c.z())));
    } else {
      out.colours.emplace_back(200, 200, 200);
    }
  }
  for (const Eigen::Vector3i& t : mesh->triangles_) out.triangles.emplace_back(t.x(), t.y(), t.z());
  return out;
}

}  // namespace

ScanMesh ModelSurface(const Model& model, int depth) {
  open3d::utility::SetVerbosityLevel(open3d::utility::VerbosityLevel::Error);
  ScanMesh out;
  try {
    out = SurfaceWithOpen3d(model, depth);
  } catch (const std::exception&) {
    out = ScanMesh();  // no surface: the export says so
  }
  return out;
}


bool Watertight(const ScanMesh& mesh) {
  if (mesh.triangles.empty()) return false;
  std::map<std::pair<int, int>, int> edges;
  for (const cv::Vec3i& t : mesh.triangles) {
    for (int k = 0; k < 3; ++k) {
      const int a = t[k];
      const int b = t[(k + 1) % 3];
      ++edges[{std::min(a, b), std::max(a, b)}];
    }
  }
  return std::all_of(edges.begin(), edges.end(), [](const auto& e) { return e.second == 2; });
}

std::string ModelPointsPlyBytes(const Model& model) {
  ScanMesh points;
  for (const ModelScan& scan : model.scans) {
    points.vertices.insert(points.vertices.end(), scan.points.begin(), scan.points.end());
    points.normals.insert(points.normals.end(), scan.normals.begin(), scan.normals.end());
    points.colours.insert(points.colours.end(), scan.colours.begin(), scan.colours.end());
  }
  return MeshPlyBytes(points, "Ranvelt model, " + std::to_string(model.scans.size()) + " scans merged");
}

std::vector<std::string> ModelFileNames(const std::string& base) {
  return {base + ".ply", base + "-mesh.ply", base + "-mesh.stl", base + "-mesh.obj"};
}

bool ExportModel(const Model& model, const std::string& base, ModelExport& written,
                 std::string& error, int depth) {
  error.clear();
  written = ModelExport();
  const size_t slash = base.rfind('/');
  if (base.empty() || slash + 1 == base.size()) {
    error = "Could not export the model: no file name";
    return false;
  }
  if (model.scans.empty()) {
    error = "Could not export the model: it holds no scan";
    return false;
  }
  const ScanMesh surface = ModelSurface(model, depth);
  if (surface.triangles.empty()) {
    error = "Could not export the model: no surface could be made from its points";
    return false;
  }
  const std::string comment =
      "Ranvelt model surface, " + std::to_string(model.scans.size()) + " scans merged";
  const std::vector<std::string> contents = {ModelPointsPlyBytes(model), MeshPlyBytes(surface, comment),
                                             MeshStlBytes(surface, comment), MeshObjBytes(surface, comment)};
  if (!ReplaceFiles(ModelFileNames(base), contents, error)) return false;
  written.points = model.PointCount();
  written.triangles = surface.triangles.size();
  written.closed = Watertight(surface);
  return true;
}
