#include "ScanMesh.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "LittleEndian.h"

namespace {

void AppendFloats(std::string& out, const cv::Point3f& p) {
  const float v[3] = {p.x, p.y, p.z};
  for (const float f : v) AppendLittleEndian(out, &f, sizeof f);
}

// Whether the edge from p to q stays on one surface: no longer than the
// fraction of the nearer end's depth.
bool Joined(const cv::Point3f& p, const cv::Point3f& q, double maxEdgePerDepth) {
  const cv::Point3f d = p - q;
  const double nearer = std::min(p.z, q.z);
  if (!(nearer > 0)) return false;
  const double limit = maxEdgePerDepth * nearer;
  return static_cast<double>(d.dot(d)) <= limit * limit;
}

// The face's normal times twice its area, facing the camera at the origin.
cv::Point3f FaceNormal(const std::vector<cv::Point3f>& v, cv::Vec3i& t) {
  cv::Point3f n = (v[t[1]] - v[t[0]]).cross(v[t[2]] - v[t[0]]);
  if (n.dot(v[t[0]]) > 0) {
    std::swap(t[1], t[2]);
    n = -n;
  }
  return n;
}

}  // namespace

ScanMesh MeshOfPoints(const std::vector<RowPoint>& points, double maxEdgePerDepth, int smoothingRows) {
  ScanMesh mesh;
  const size_t n = points.size();
  mesh.vertices.reserve(n);
  mesh.colours.reserve(n);
  int rows = 0;
  // The steps in sweep order: a new laser position begins the next step.
  std::vector<int> stepOf(n);
  std::unordered_map<int, int> stepOfPosition;
  for (size_t i = 0; i < n; ++i) {
    const RowPoint& p = points[i];
    mesh.vertices.push_back(p.xyz);
    mesh.colours.emplace_back(p.colour[2], p.colour[1], p.colour[0]);
    const auto found = stepOfPosition.emplace(p.laserPos, static_cast<int>(stepOfPosition.size()));
    stepOf[i] = found.first->second;
    rows = std::max(rows, p.v + 1);
  }
  const int steps = static_cast<int>(stepOfPosition.size());
  // Steps follow each other when their laser positions are the sweep's
  // step apart (the least gap between steps): a step that saw nothing (all
  // in shadow, the laser blocked) leaves its neighbours apart.
  std::vector<int> positionOf(static_cast<size_t>(steps));
  for (const auto& sp : stepOfPosition) positionOf[static_cast<size_t>(sp.second)] = sp.first;
  int stepGap = 0;
  for (int s = 0; s + 1 < steps; ++s) {
    const int gap = std::abs(positionOf[static_cast<size_t>(s) + 1] - positionOf[static_cast<size_t>(s)]);
    if (gap > 0 && (stepGap == 0 || gap < stepGap)) stepGap = gap;
  }
  // The vertex at (step, row), -1 where the stripe did not show.
  std::vector<int> grid(static_cast<size_t>(steps) * static_cast<size_t>(rows), -1);
  for (size_t i = 0; i < n; ++i) {
    if (points[i].v < 0) continue;
    grid[static_cast<size_t>(stepOf[i]) * rows + points[i].v] = static_cast<int>(i);
  }

  // Each vertex on its row point's ray at the mean depth of the rows about
  // it on the same laser line (smoothingRows), the same number on each side
  // as far as the line runs on over joined neighbours: a row point's depth
  // carries the centre's noise of its one row, which the line's neighbours
  // share out without crossing a depth jump or a shadow, and a symmetric
  // window keeps a depth that changes evenly along the line as it is.
  if (smoothingRows > 0) {
    std::vector<cv::Point3f> smoothed = mesh.vertices;
    const std::vector<cv::Point3f>& raw = mesh.vertices;
    for (int s = 0; s < steps; ++s) {
      const int* line = grid.data() + static_cast<size_t>(s) * rows;
      for (int r = 0; r < rows; ++r) {
        const int i = line[r];
        if (i < 0 || !(raw[i].z > 0)) continue;
        const auto reach = [&](int direction) {
          int k = 0;
          int last = i;
          while (k < smoothingRows) {
            const int row = r + direction * (k + 1);
            if (row < 0 || row >= rows) break;
            const int j = line[row];
            if (j < 0 || !Joined(raw[last], raw[j], maxEdgePerDepth)) break;
            last = j;
            ++k;
          }
          return k;
        };
        const int k = std::min(reach(-1), reach(1));
        if (k == 0) continue;
        double sum = 0;
        for (int d = -k; d <= k; ++d) sum += raw[line[r + d]].z;
        smoothed[i] = raw[i] * static_cast<float>(sum / (2 * k + 1) / raw[i].z);
      }
    }
    mesh.vertices = std::move(smoothed);
  }

  mesh.normals.assign(n, cv::Point3f(0, 0, 0));
  mesh.triangles.reserve(2 * n);
  const std::vector<cv::Point3f>& v = mesh.vertices;
  const auto add = [&](int a, int b, int c) {
    if (!Joined(v[a], v[b], maxEdgePerDepth) || !Joined(v[b], v[c], maxEdgePerDepth) ||
        !Joined(v[a], v[c], maxEdgePerDepth)) {
      return;
    }
    cv::Vec3i t(a, b, c);
    const cv::Point3f normal = FaceNormal(v, t);
    if (normal.dot(normal) <= 0) return;  // degenerate
    mesh.triangles.push_back(t);
    for (int k = 0; k < 3; ++k) mesh.normals[t[k]] += normal;
  };
  for (int s = 0; s + 1 < steps; ++s) {
    if (std::abs(positionOf[static_cast<size_t>(s) + 1] - positionOf[static_cast<size_t>(s)]) != stepGap) continue;
    const int* here = grid.data() + static_cast<size_t>(s) * rows;
    const int* next = here + rows;
    for (int r = 0; r + 1 < rows; ++r) {
      // The quad a b (this step, rows r and r + 1), c d (the next step).
      const int a = here[r], b = here[r + 1], c = next[r], d = next[r + 1];
      const int present = (a >= 0) + (b >= 0) + (c >= 0) + (d >= 0);
      if (present < 3) continue;
      if (present == 4) {
        // Split along the shorter diagonal.
        const cv::Point3f ad = v[a] - v[d], bc = v[b] - v[c];
        if (ad.dot(ad) <= bc.dot(bc)) {
          add(a, b, d);
          add(a, d, c);
        } else {
          add(a, b, c);
          add(b, d, c);
        }
      } else if (a < 0) {
        add(b, d, c);
      } else if (b < 0) {
        add(a, d, c);
      } else if (c < 0) {
        add(a, b, d);
      } else {
        add(a, b, c);
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    cv::Point3f& normal = mesh.normals[i];
    const double length = std::sqrt(static_cast<double>(normal.dot(normal)));
    if (length > 0) {
      normal *= static_cast<float>(1.0 / length);
    } else {
      // A vertex of no triangle: facing the camera.
      const cv::Point3f& p = v[i];
      const double l = std::sqrt(static_cast<double>(p.dot(p)));
      normal = l > 0 ? cv::Point3f(-p * static_cast<float>(1.0 / l)) : cv::Point3f(0, 0, -1);
    }
  }
  return mesh;
}

std::string MeshPlyBytes(const ScanMesh& mesh, const std::string& comment) {
  std::string out =
      "ply\n"
      "format binary_little_endian 1.0\n"
      "comment " + comment + "\n"
      "comment metres, camera frame: x right, y down, z forward\n"
      "element vertex " + std::to_string(mesh.vertices.size()) + "\n"
      "property float x\n"
      "property float y\n"
      "property float z\n"
      "property float nx\n"
      "property float ny\n"
      "property float nz\n"
      "property uchar red\n"
      "property uchar green\n"
      "property uchar blue\n"
      "element face " + std::to_string(mesh.triangles.size()) + "\n"
      "property list uchar int vertex_indices\n"
      "end_header\n";
  out.reserve(out.size() + mesh.vertices.size() * 27 + mesh.triangles.size() * 13);
  for (size_t i = 0; i < mesh.vertices.size(); ++i) {
    AppendFloats(out, mesh.vertices[i]);
    AppendFloats(out, mesh.normals[i]);
    const cv::Vec3b& c = mesh.colours[i];
    out.append({static_cast<char>(c[0]), static_cast<char>(c[1]), static_cast<char>(c[2])});
  }
  for (const cv::Vec3i& t : mesh.triangles) {
    out.push_back(3);
    for (int k = 0; k < 3; ++k) {
      const std::int32_t index = t[k];
      AppendLittleEndian(out, &index, sizeof index);
    }
  }
  return out;
}

std::string MeshStlBytes(const ScanMesh& mesh, const std::string& comment) {
  std::string out(80, ' ');
  std::memcpy(&out[0], comment.data(), std::min<size_t>(comment.size(), 80));
  // A binary STL must not begin with "solid": readers take it for text.
  if (out.compare(0, 5, "solid") == 0) out[0] = 'S';
  const std::uint32_t count = static_cast<std::uint32_t>(mesh.triangles.size());
  AppendLittleEndian(out, &count, sizeof count);
  out.reserve(out.size() + mesh.triangles.size() * 50);
  const std::vector<cv::Point3f>& v = mesh.vertices;
  for (const cv::Vec3i& t : mesh.triangles) {
    cv::Point3f normal = (v[t[1]] - v[t[0]]).cross(v[t[2]] - v[t[0]]);
    const double length = std::sqrt(static_cast<double>(normal.dot(normal)));
    if (length > 0) normal *= static_cast<float>(1.0 / length);
    AppendFloats(out, normal);
    for (int k = 0; k < 3; ++k) AppendFloats(out, v[t[k]]);
    const std::uint16_t attributes = 0;
    AppendLittleEndian(out, &attributes, sizeof attributes);
  }
  return out;
}

std::string MeshObjBytes(const ScanMesh& mesh, const std::string& comment) {
  std::string out = "# " + comment + "\n# metres, camera frame: x right, y down, z forward\n";
  out.reserve(mesh.vertices.size() * 80 + mesh.triangles.size() * 40);
  char line[160];
  for (size_t i = 0; i < mesh.vertices.size(); ++i) {
    const cv::Point3f& p = mesh.vertices[i];
    const cv::Vec3b& c = mesh.colours[i];
    const int length = std::snprintf(line, sizeof line, "v %.6g %.6g %.6g %.4g %.4g %.4g\n", p.x, p.y,
                                     p.z, c[0] / 255.0, c[1] / 255.0, c[2] / 255.0);
    out.append(line, static_cast<size_t>(length));
  }
  for (const cv::Point3f& normal : mesh.normals) {
    const int length =
        std::snprintf(line, sizeof line, "vn %.5g %.5g %.5g\n", normal.x, normal.y, normal.z);
    out.append(line, static_cast<size_t>(length));
  }
  for (const cv::Vec3i& t : mesh.triangles) {
    // OBJ counts from 1.
    const int length = std::snprintf(line, sizeof line, "f %d//%d %d//%d %d//%d\n", t[0] + 1,
                                     t[0] + 1, t[1] + 1, t[1] + 1, t[2] + 1, t[2] + 1);
    out.append(line, static_cast<size_t>(length));
  }
  return out;
}
