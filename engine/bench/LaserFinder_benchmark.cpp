// What one sweep step's image work costs: FindLaser on a thin stripe, on a
// full-frame mask and on full-frame noise at three camera sizes, the fast path (with and without
// AVX2) against the plain OpenCV pipeline, the distance lookup, and one
// core's read speed from memory (what bounds the step from below). The fast
// path also with the sweep's result (metric depth and row points, a sweep
// of 40 steps finished every 40 steps), and the saving of a 1080p scan.
//
//   ranvelt_engine_bench [benchmark flags]
//   ranvelt_engine_bench --write_frames=DIR   (the frames and results, for
//                                              the Python peer)

#include <benchmark/benchmark.h>

#include <stdlib.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "BenchFrames.h"
#include "CalibrationTable.h"
#include "LaserFinder.h"
#include "ScanWriter.h"
#include "SweepResult.h"

namespace {

using Method = StripeFinder::Method;

const cv::Size kSizes[] = {{640, 480}, {1280, 720}, {1920, 1080}};

const char* StripeName(BenchStripe s) {
  return s == BenchStripe::Thin ? "thin" : s == BenchStripe::Full ? "full" : "noise";
}

constexpr BenchStripe kStripes[] = {BenchStripe::Thin, BenchStripe::Full, BenchStripe::Noise};

std::string SizeName(cv::Size s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

// `fromMemory`: step through enough copies of the frames (96 MB) that they
// come from main memory, as a camera's do, instead of the CPU's caches.
// `sweepResult`: the worker's recorder runs after every step as in a scan.
void BM_FindLaser(benchmark::State& state, Method method, BenchStripe stripe, cv::Size size,
                  bool fromMemory, bool sweepResult) {
  const BenchFrames original = MakeBenchFrames(size, stripe);
  std::vector<BenchFrames> frames(1, original);
  if (fromMemory) {
    const size_t copies = 96u * 1024 * 1024 / (6u * static_cast<size_t>(size.area())) + 1;
    for (size_t i = 1; i < copies; ++i) {
      frames.push_back({original.noLaser.clone(), original.withLaser.clone()});
    }
  }
  CalMap table;
  table.reserve(100);
  LoadCalibrationBytes(BenchCalibrationText(size.width), table);
  StripeFinder finder(method);
  cv::Mat scanOutput(size, CV_8UC1, cv::Scalar(0));
  SweepRecorder recorder;
  recorder.Begin(size);
  const CameraIntrinsics intrinsics = DefaultIntrinsics(size.width, size.height);
  int lit = 0;
  size_t next = 0;
  int steps = 0;
  for (auto _ : state) {
    const BenchFrames& f = frames[next];
    next = next + 1 == frames.size() ? 0 : next + 1;
    const LaserStep step =
        finder.FindAndPaint(f.noLaser, f.withLaser, scanOutput, kBenchLaserPos, table, false);
    if (sweepResult) {
      recorder.AddStep(finder.Measurement(), f.noLaser, kBenchLaserPos, table);
      if (++steps == 40) {
        benchmark::DoNotOptimize(recorder.Finish(scanOutput, intrinsics, 1, "", ""));
        recorder.Begin(size);
        steps = 0;
      }
    }
    lit = step.totalNum;
    benchmark::DoNotOptimize(step);
    benchmark::ClobberMemory();
  }
  // Two 3-byte frames read and one byte per pixel written.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 7 * size.area());
  state.counters["stripe_px"] = lit;
}

void BM_PixelToDistance(benchmark::State& state) {
  CalMap table;
  LoadCalibrationBytes(BenchCalibrationText(1920), table);
  int x = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(PixelToDistance(table, x, kBenchLaserPos));
    x = x == 1919 ? 0 : x + 1;
  }
}
BENCHMARK(BM_PixelToDistance);

// A 1080p scan as a sweep leaves it: 40 stripes of 5 px painted with their
// metric depth, a point on every row of every step, to a directory in /tmp.
void BM_SaveScan(benchmark::State& state) {
  const cv::Size size(1920, 1080);
  SweepResult scan;
  scan.sweepNumber = 1;
  scan.time = std::chrono::system_clock::now();
  scan.intrinsics = DefaultIntrinsics(size.width, size.height);
  scan.size = size;
  scan.grey = cv::Mat::zeros(size, CV_8UC1);
  for (int s = 0; s < 40; ++s) {
    const int x0 = 100 + 40 * s;
    for (int y = 0; y < size.height; ++y) {
      const float cm = 70.0f + 0.04f * static_cast<float>(y) + 0.5f * static_cast<float>(s);
      const float run[5] = {cm, cm, cm, cm, cm};
      scan.PaintDepth(y, x0, run, 5);
      for (int x = x0; x < x0 + 5; ++x) scan.grey.at<uchar>(y, x) = static_cast<uchar>(DistanceToColor(cm));
      RowPoint p;
      p.u = static_cast<float>(x0) + 2.3f;
      p.v = y;
      p.laserPos = 219 - 5 * s;
      p.distance = cm;
      p.colour = cv::Vec3b(static_cast<uchar>(y), static_cast<uchar>(x0), static_cast<uchar>(s));
      p.xyz = cv::Point3f((p.u - 960) / 1663 * cm / 100, (y - 540) / 1663.0f * cm / 100, cm / 100);
      scan.points.push_back(p);
    }
  }
  char pattern[] = "/tmp/ranvelt-save-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string base = std::string(pattern) + "/scan";
  std::string error;
  for (auto _ : state) {
    if (!SaveScan(scan, base, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.counters["points"] = static_cast<double>(scan.points.size());
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(base + ".ply") +
                                                std::filesystem::file_size(base + "-depth.png") +
                                                std::filesystem::file_size(base + ".png") +
                                                std::filesystem::file_size(base + ".yml"));
  std::filesystem::remove_all(pattern);
}
BENCHMARK(BM_SaveScan)->Unit(benchmark::kMillisecond);

// One core's read speed from main memory, read as a step reads its two
// frames: two 128 MB buffers side by side, 32 bytes at a time from each
// (AVX2 where the CPU has it). A step cannot read its frames faster.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) uint64_t SumSideBySideAvx2(const uint64_t* a, const uint64_t* b,
                                                          size_t n) {
  __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    s0 = _mm256_add_epi64(s0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)));
    s1 = _mm256_add_epi64(s1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 4)));
    s2 = _mm256_add_epi64(s2, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)));
    s3 = _mm256_add_epi64(s3, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + 4)));
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes),
                     _mm256_add_epi64(_mm256_add_epi64(s0, s1), _mm256_add_epi64(s2, s3)));
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}
#endif

uint64_t SumSideBySide(const uint64_t* a, const uint64_t* b, size_t n) {
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports("avx2")) return SumSideBySideAvx2(a, b, n);
#endif
  uint64_t sums[8] = {};
  for (size_t i = 0; i + 4 <= n; i += 4) {
    for (size_t k = 0; k < 4; ++k) {
      sums[k] += a[i + k];
      sums[k + 4] += b[i + k];
    }
  }
  uint64_t total = 0;
  for (uint64_t s : sums) total += s;
  return total;
}

void BM_ReadSpeed(benchmark::State& state) {
  const size_t words = (size_t{128} << 20) / sizeof(uint64_t);
  const std::vector<uint64_t> a(words, 1);
  const std::vector<uint64_t> b(words, 2);
  for (auto _ : state) benchmark::DoNotOptimize(SumSideBySide(a.data(), b.data(), words));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * words * sizeof(uint64_t)));
}
BENCHMARK(BM_ReadSpeed)->Unit(benchmark::kMillisecond);

void RegisterFindLaser() {
  const struct {
    Method method;
    const char* name;
  } methods[] = {{Method::Fastest, "fast"}, {Method::Portable, "portable"},
                 {Method::Reference, "reference"}};
  for (const auto& m : methods) {
    for (BenchStripe stripe : kStripes) {
      for (cv::Size size : kSizes) {
        const std::string name =
            std::string("FindLaser/") + m.name + "/" + StripeName(stripe) + "/" + SizeName(size);
        benchmark::RegisterBenchmark(name.c_str(), BM_FindLaser, m.method, stripe, size, false,
                                     false)
            ->Unit(benchmark::kMillisecond);
        if (m.method != Method::Fastest) continue;
        benchmark::RegisterBenchmark((name + "/from_memory").c_str(), BM_FindLaser, m.method,
                                     stripe, size, true, false)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((name + "/sweep_result").c_str(), BM_FindLaser, m.method,
                                     stripe, size, false, true)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((name + "/from_memory/sweep_result").c_str(), BM_FindLaser,
                                     m.method, stripe, size, true, true)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

// Frames as PNG, the table, and what the reference pipeline finds on them,
// so that the Python peer measures the same work and can check its answers.
int WriteFrames(const std::string& dir) {
  CalMap table;
  std::FILE* cal = std::fopen((dir + "/calibration.dat").c_str(), "w");
  if (cal == nullptr) {
    std::fprintf(stderr, "cannot write %s/calibration.dat\n", dir.c_str());
    return 1;
  }
  std::FILE* expected = std::fopen((dir + "/expected.txt").c_str(), "w");
  if (expected == nullptr) {
    std::fclose(cal);
    std::fprintf(stderr, "cannot write %s/expected.txt\n", dir.c_str());
    return 1;
  }
  for (cv::Size size : kSizes) {
    const std::string text = BenchCalibrationText(size.width);
    std::fprintf(cal, "%s%s", size.width == kSizes[0].width ? "" : "\n#\n", text.c_str());
    for (BenchStripe stripe : kStripes) {
      const BenchFrames f = MakeBenchFrames(size, stripe);
      const std::string stem = dir + "/" + StripeName(stripe) + "_" + SizeName(size);
      CalMap t;
      LoadCalibrationBytes(text, t);
      StripeFinder finder(Method::Reference);
      cv::Mat out(size, CV_8UC1, cv::Scalar(0));
      const LaserStep step =
          finder.FindAndPaint(f.noLaser, f.withLaser, out, kBenchLaserPos, t, false);
      if (!cv::imwrite(stem + "_no.png", f.noLaser) ||
          !cv::imwrite(stem + "_with.png", f.withLaser) || !cv::imwrite(stem + "_out.png", out)) {
        std::fprintf(stderr, "cannot write %s_*.png\n", stem.c_str());
        return 1;
      }
      // The text line without its leading line break.
      std::fprintf(expected, "%s %d %d %d|%s\n", StripeName(stripe), size.width, size.height,
                   kBenchLaserPos, step.text.c_str() + 1);
    }
  }
  std::fclose(cal);
  std::fclose(expected);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--write_frames=", 15) == 0) return WriteFrames(argv[i] + 15);
  }
  // One core: OpenCV's own threads would spread the reference over several.
  cv::setNumThreads(1);
  RegisterFindLaser();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
