// The mesh of a 1080p sweep (40 steps of 1080 rows: 43200 row points, a box
// before a wall): made, encoded in each format, and written as Export Mesh
// writes it (the three files replaced as a set, in /tmp).

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <unistd.h>

#include "ScanMesh.h"
#include "ScanWriter.h"

namespace {

SweepResult Sweep1080p() {
  SweepResult r;
  r.size = cv::Size(1920, 1080);
  r.sweepNumber = 1;
  for (int s = 0; s < 40; ++s) {
    const double angle = (10.0 - s) * M_PI / 180;
    for (int v = 0; v < 1080; ++v) {
      // The box's front at 0.8 m over the middle steps and rows, the wall
      // at 1.2 m around it.
      const bool box = s >= 12 && s < 28 && v >= 300 && v < 800;
      const double z = box ? 0.8 : 1.2;
      RowPoint p;
      p.laserPos = 219 - 5 * s;
      p.v = v;
      p.u = static_cast<float>(1500 - 30 * s);
      p.distance = static_cast<float>(z * 100);
      p.xyz = cv::Point3f(static_cast<float>(z * std::tan(angle)), static_cast<float>(z * (v - 540) / 1400.0),
                          static_cast<float>(z));
      p.colour = cv::Vec3b(100, 140, 90);
      r.points.push_back(p);
    }
  }
  return r;
}

void BM_MeshOfPoints(benchmark::State& state) {
  const SweepResult sweep = Sweep1080p();
  for (auto _ : state) benchmark::DoNotOptimize(MeshOfPoints(sweep.points, kMaxEdgePerDepth, kSmoothingRows));
}
BENCHMARK(BM_MeshOfPoints)->Unit(benchmark::kMillisecond);

void BM_MeshBytes(benchmark::State& state, const char* format) {
  const SweepResult sweep = Sweep1080p();
  const ScanMesh mesh = MeshOfPoints(sweep.points, kMaxEdgePerDepth, kSmoothingRows);
  for (auto _ : state) {
    const std::string f(format);
    benchmark::DoNotOptimize(f == "ply"   ? MeshPlyBytes(mesh, "bench")
                             : f == "stl" ? MeshStlBytes(mesh, "bench")
                                          : MeshObjBytes(mesh, "bench"));
  }
}
BENCHMARK_CAPTURE(BM_MeshBytes, ply, "ply")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MeshBytes, stl, "stl")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MeshBytes, obj, "obj")->Unit(benchmark::kMillisecond);

// What Save Scan adds for the mesh: made and encoded as NAME-mesh.ply.
void BM_SaveScanMesh(benchmark::State& state) {
  const SweepResult sweep = Sweep1080p();
  for (auto _ : state) benchmark::DoNotOptimize(MeshBytes(sweep, "ply"));
}
BENCHMARK(BM_SaveScanMesh)->Unit(benchmark::kMillisecond);

// File > Export Mesh: the three files made and written to /tmp.
void BM_ExportMesh(benchmark::State& state) {
  const SweepResult sweep = Sweep1080p();
  const std::string base = "/tmp/ranvelt-mesh-bench-" + std::to_string(::getpid());
  for (auto _ : state) {
    std::string error;
    if (!ExportMesh(sweep, base, error)) state.SkipWithError(error.c_str());
  }
  for (const std::string& name : MeshFileNames(base)) ::unlink(name.c_str());
}
BENCHMARK(BM_ExportMesh)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
