#ifndef RANVELT_MODEL_SCANMODEL_H
#define RANVELT_MODEL_SCANMODEL_H

// Several scans of one object merged into one model: the first scan as it
// is, every further one aligned to the scans before it without being told
// how the object was turned (a global registration on local shape and
// brightness features, then point-to-plane ICP on a turn about the
// vertical and a level shift, the object standing on a turntable or a
// table before a level camera, and the print placing a scan along a face
// it shares), a scan that does not fit refused with the reason; once the
// scans show the turntable's axis, later ones turned about it and the
// axis adjusted over all of them; and the merged points and a closed
// surface through them (screened Poisson reconstruction) for export. Plain
// C++ over Open3D, which stays inside this library's sources.
//
// A model is immutable once made: adding a scan makes a new one, so a
// model can be handed to another thread (the window registers off its own
// thread) and drawn while the next scan is aligned.

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ScanMesh.h"
#include "SweepResult.h"

// One scan in the model.
struct ModelScan {
  std::vector<cv::Point3f> points;   ///< m, the model's frame (the first scan's camera frame)
  std::vector<cv::Point3f> normals;  ///< unit, toward the camera that saw the point
  std::vector<cv::Vec3b> colours;    ///< red, green, blue (the scene's)
  cv::Matx44d pose = cv::Matx44d::eye();  ///< the scan's camera frame into the model's
  bool poseOnAxis = false;  ///< the pose was found as a turn about the turntable's axis
  int sweepNumber = 0;
};

struct Model {
  std::vector<ModelScan> scans;
  std::size_t PointCount() const;
};

// How a scan was aligned to a model, and whether it fits.
struct Alignment {
  bool fits = false;
  std::string reason;  ///< why it does not fit; empty when it does
  cv::Matx44d transform = cv::Matx44d::eye();  ///< the scan's frame into the model's
  double fitness = 0;  ///< share of the scan's (thinned) points with the model's surface within reach
  double rmseCm = 0;   ///< of those points' distances to the model's surface, cm
  double agreement = 0;  ///< share of those points whose brightness agrees with the model's (0: no print)
  double turnDeg = 0;  ///< the rotation's angle, deg
  bool onAxis = false; ///< found as a turn about the turntable's axis (known from scans before)
  double seconds = 0;  ///< the alignment's time
};

struct RegistrationOptions {
  double voxelCm = 0.5;       ///< the thinning grid, cm
  double featureRadiusCm = 5; ///< the reach of a point's shape feature, cm
  double minFitness = 0.25;   ///< less: refused (the scan and the model share too little)
  double maxRmseCm = 0.5;     ///< more: refused (they do not lie on one surface)
  double minAgreement = 0.45; ///< less, where the scene has a print: refused (the print does not match)
  double maxTiltDeg = 20;     ///< the random search's most tilt of the object, deg (the fits are level)
  int ransacIterations = 40000;   ///< at most; the search ends earlier once it is sure
  unsigned seed = 1;          ///< the random search's, for repeatable results
};

// A scan's row points as they enter a model (its camera frame, pose
// identity): each with the normal of the scan's mesh there; points on no
// triangle of the mesh (lone points, torn edges) are left out.
ModelScan ScanForModel(const std::vector<RowPoint>& points, int sweepNumber);
// `scan` (in its camera frame) aligned to `model` (which must hold a scan).
Alignment Align(const Model& model, const ModelScan& scan,
                const RegistrationOptions& options = RegistrationOptions());

// The result of adding a scan. Where the model then holds three scans
// turned about the turntable's axis, those scans may be re-posed a little
// (the axis adjusted over all of them); `alignment.transform` is the new
// scan's pose after that.
struct Added {
  std::shared_ptr<const Model> model;  ///< with the scan; null when it was refused
  Alignment alignment;                 ///< the first scan's: identity, fitting
};
Added AddScan(const std::shared_ptr<const Model>& model, const ModelScan& scan,
              const RegistrationOptions& options = RegistrationOptions());

// The model's closed surface: screened Poisson reconstruction of the merged
// points at octree depth `depth` (the grid's cell is the model's size over
// 2^depth), its vertices coloured from the points.
ScanMesh ModelSurface(const Model& model, int depth = 8);
// Whether every edge of the mesh has exactly two triangles (it is closed).
bool Watertight(const ScanMesh& mesh);

// The merged points as binary PLY (float x, y, z, nx, ny, nz, uchar red,
// green, blue), m, the model's frame.
std::string ModelPointsPlyBytes(const Model& model);
// The export's files for `base`: the merged points, the surface as PLY, STL
// and OBJ.
std::vector<std::string> ModelFileNames(const std::string& base);
// What an export wrote.
struct ModelExport {
  std::size_t points = 0;     ///< merged points
  std::size_t triangles = 0;  ///< of the surface
  bool closed = false;        ///< the surface is watertight
};
// Writes them as one set; false with `error` saying why, every name then as
// it was.
bool ExportModel(const Model& model, const std::string& base, ModelExport& written,
                 std::string& error, int depth = 8);

#endif
