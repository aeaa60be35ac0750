/*
 * Turns one sweep's result into files: a point cloud, a depth image, a grey image, a YAML
 * description and a mesh. The contents are built in memory first, and SaveScan passes them to
 * ReplaceFiles only once none of them is empty, an empty string being the sign of a failed
 * encoding. ExportMesh goes the same way for the mesh alone, in three formats. Names and contents
 * are paired by position, so a change to the order of one list must be made in the other.
 */
#include "ScanWriter.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <opencv2/imgcodecs.hpp>

#include "FileSet.h"
#include "LittleEndian.h"
#include "ScanMesh.h"

namespace {

constexpr int kPngCompression = 1;  ///< zlib level: fast, and the images are mostly empty

// A path that ends in a slash gives an empty name, which SaveScan and ExportMesh refuse: "scans/"
// names a directory but no file.
std::string FileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An image without pixels gives the same empty string as a failed encoding, so a sweep without a
// grey image makes the whole save fail.
std::string Encode(const cv::Mat& image) {
  std::vector<uchar> bytes;
  if (image.empty() ||
      !cv::imencode(".png", image, bytes, {cv::IMWRITE_PNG_COMPRESSION, kPngCompression})) {
    return std::string();
  }
  return std::string(bytes.begin(), bytes.end());
}

std::string UtcText(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

// DescriptionBytes also picks names out of this list by index (0, 1, 2 and 4), so a new name put
// in the middle would shift what it records.
std::vector<std::string> ScanFileNames(const std::string& base) {
  return {base + ".ply", base + "-depth.png", base + ".png", base + ".yml", base + "-mesh.ply"};
}

std::string ScanBaseName(const std::string& chosen) {
  const std::string extension = ".ply";
  // The size test comes first so that the subtractions below cannot wrap around. "scans/a.ply"
  // becomes "scans/a", while ".ply" and "scans/.ply" stay whole, since cutting them would leave no
  // file name.
  if (chosen.size() > extension.size() &&
      chosen.compare(chosen.size() - extension.size(), extension.size(), extension) == 0 &&
      chosen[chosen.size() - extension.size() - 1] != '/') {
    return chosen.substr(0, chosen.size() - extension.size());
  }
  return chosen;
}

std::string PlyBytes(const SweepResult& scan) {
  std::string out =
      "ply\n"
      "format binary_little_endian 1.0\n"
      "comment Ranvelt scan, sweep " + std::to_string(scan.sweepNumber) + "\n"
      "comment metres, camera frame: x right, y down, z forward\n"
      "element vertex " + std::to_string(scan.points.size()) + "\n"
      "property float x\n"
      "property float y\n"
      "property float z\n"
      "property uchar red\n"
      "property uchar green\n"
      "property uchar blue\n"
      "end_header\n";
  // 15 bytes a point: three floats of 4 and three colour bytes, in the order the header declares
  // them.
  out.reserve(out.size() + scan.points.size() * 15);
  for (const RowPoint& p : scan.points) {
    const float xyz[3] = {p.xyz.x, p.xyz.y, p.xyz.z};
    for (const float v : xyz) AppendLittleEndian(out, &v, sizeof v);
    // The colour is held blue first, the header says red first, hence the indices run backwards.
    out.push_back(static_cast<char>(p.colour[2]));
    out.push_back(static_cast<char>(p.colour[1]));
    out.push_back(static_cast<char>(p.colour[0]));
  }
  return out;
}

std::string DepthPngBytes(const SweepResult& scan) {
  const cv::Mat cm = scan.DepthMapCm();
  cv::Mat mm(cm.size(), CV_16UC1);
  for (int y = 0; y < mm.rows; ++y) {
    const float* in = cm.ptr<float>(y);
    auto* out = mm.ptr<uint16_t>(y);
    for (int x = 0; x < mm.cols; ++x) {
      // Centimetres to whole millimetres: 80.04 becomes 800.4 and is stored as 800. Depths beyond
      // 65535 mm are held at that value instead of wrapping round, and zero, negative or NaN input
      // fails the comparison and becomes 0, the mark for no data.
      const float v = in[x] * 10.0f;
      out[x] = v > 0 ? static_cast<uint16_t>(std::min(65535.0f, std::nearbyint(v))) : 0;
    }
  }
  return Encode(mm);
}

std::string GreyPngBytes(const SweepResult& scan) { return Encode(scan.grey); }

std::string DescriptionBytes(const SweepResult& scan, const std::string& base) {
  cv::FileStorage fs(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY |
                                 cv::FileStorage::FORMAT_YAML);
  const CameraIntrinsics& k = scan.intrinsics;
  fs.writeComment("A scan of Ranvelt: one sweep of the laser.");
  fs << "camera_matrix" << cv::Mat(k.CameraMatrix());
  std::vector<double> distortion = k.distortion;
  // No distortion is written as five zeros, so the key always holds a row of numbers.
  if (distortion.empty()) distortion.assign(5, 0.0);
  fs << "distortion_coefficients" << cv::Mat(distortion).reshape(1, 1);
  fs << "intrinsics_source" << k.source;
  fs << "image_width" << scan.size.width;
  fs << "image_height" << scan.size.height;
  fs << "calibration_file" << scan.calibrationPath;
  fs << "sweep_number" << scan.sweepNumber;
  fs << "sweep_time" << UtcText(scan.time);
  fs << "point_count" << static_cast<int>(scan.points.size());
  const std::vector<std::string> names = ScanFileNames(base);
  fs << "point_cloud" << FileName(names[0]);
  fs.writeComment("x, y, z in metres in the camera frame (x right, y down, z forward); "
                  "one point per image row and step where the stripe shows");
  fs << "depth_image" << FileName(names[1]);
  fs.writeComment("16-bit, depth along the optical axis in millimetres, 0 = no data");
  fs << "depth_unit" << "mm";
  fs << "grey_image" << FileName(names[2]);
  fs.writeComment("grey level 255 nearer than 75 cm, falling linearly to 0 at 110 cm");
  fs << "mesh" << FileName(names[4]);
  fs.writeComment("triangles between neighbouring rows of neighbouring laser steps, with normals");
  return fs.releaseAndGetString();
}

std::string MeshBytes(const SweepResult& scan, const std::string& format) {
  const ScanMesh mesh = MeshOfPoints(scan.points, kMaxEdgePerDepth, kSmoothingRows);
  const std::string comment = "Ranvelt scan mesh, sweep " + std::to_string(scan.sweepNumber);
  // Any format other than "stl" or "obj" gives PLY.
  if (format == "stl") return MeshStlBytes(mesh, comment);
  if (format == "obj") return MeshObjBytes(mesh, comment);
  return MeshPlyBytes(mesh, comment);
}

// The first name equals the mesh name in ScanFileNames, so saving and exporting under one base
// write to the same PLY path.
std::vector<std::string> MeshFileNames(const std::string& base) {
  return {base + "-mesh.ply", base + "-mesh.stl", base + "-mesh.obj"};
}

bool ExportMesh(const SweepResult& scan, const std::string& base, std::string& error) {
  error.clear();
  if (base.empty() || FileName(base).empty()) {
    error = "Could not export the mesh: no file name";
    return false;
  }
  // Built once and shared by the three formats, where MeshBytes would build it anew for each.
  const ScanMesh mesh = MeshOfPoints(scan.points, kMaxEdgePerDepth, kSmoothingRows);
  const std::string comment = "Ranvelt scan mesh, sweep " + std::to_string(scan.sweepNumber);
  return ReplaceFiles(MeshFileNames(base),
                      {MeshPlyBytes(mesh, comment), MeshStlBytes(mesh, comment), MeshObjBytes(mesh, comment)},
                      error);
}

bool SaveScan(const SweepResult& scan, const std::string& base, std::string& error,
              const FileCallHook& hook) {
  error.clear();
  const std::vector<std::string> names = ScanFileNames(base);
  if (base.empty() || FileName(base).empty()) {
    error = "Could not save the scan: no file name";
    return false;
  }
  const std::vector<std::string> contents = {PlyBytes(scan), DepthPngBytes(scan), GreyPngBytes(scan),
                                             DescriptionBytes(scan, base), MeshBytes(scan, "ply")};
  // Checked before ReplaceFiles is called, so a failed encoding leaves files from an earlier save
  // untouched.
  for (size_t i = 0; i < names.size(); ++i) {
    if (contents[i].empty()) {
      error = "Could not encode " + names[i];
      return false;
    }
  }
  return ReplaceFiles(names, contents, error, hook);
}
