#ifndef RANVELT_POINTS_SCANWRITER_H
#define RANVELT_POINTS_SCANWRITER_H

// Writes a sweep's result to files that other tools read:
//   NAME.ply        binary little-endian PLY, one vertex per row point:
//                   float x, y, z (m, camera frame: x right, y down, z
//                   forward) and uchar red, green, blue;
//   NAME-depth.png  16-bit one-channel PNG, depth in mm, 0 = no data;
//   NAME.png        the grey depth image as it was shown;
//   NAME.yml        what a reader needs: intrinsics and their source, the
//                   calibration file, the sweep's time and number, the
//                   point count (cv::FileStorage YAML);
//   NAME-mesh.ply   the sweep's mesh (ScanMesh.h): binary PLY with normals.
// The five replace what stands under those names as one set (ReplaceFiles):
// a save that fails leaves the earlier files as they were, and after one that
// is killed the next save into that directory (or the program's next start,
// RecoverFileSets) finds the whole earlier set or the whole new one.

#include <string>
#include <vector>

#include "FileSet.h"
#include "SweepResult.h"

// The files of a scan named `base` (a path without extension).
std::vector<std::string> ScanFileNames(const std::string& base);
// The base of the path a user chose: without a final ".ply".
std::string ScanBaseName(const std::string& chosen);

// Writes the files; false with `error` saying what failed and why
// (the file and the system's reason), with every name as it was. `hook`
// (tests) sees, and may fail, each call of the replacement.
bool SaveScan(const SweepResult& scan, const std::string& base, std::string& error,
              const FileCallHook& hook = nullptr);

// The bytes of each file, as SaveScan writes them.
std::string PlyBytes(const SweepResult& scan);
std::string DepthPngBytes(const SweepResult& scan);
std::string GreyPngBytes(const SweepResult& scan);
std::string DescriptionBytes(const SweepResult& scan, const std::string& base);
// The sweep's mesh as "ply", "stl" or "obj".
std::string MeshBytes(const SweepResult& scan, const std::string& format);

// File > Export Mesh: the sweep's mesh as NAME-mesh.ply, NAME-mesh.stl and
// NAME-mesh.obj, replaced as one set as SaveScan does.
std::vector<std::string> MeshFileNames(const std::string& base);
bool ExportMesh(const SweepResult& scan, const std::string& base, std::string& error);

#endif
