// What loading a large calibration.dat costs in time and memory: a table as
// the window writes it (one line per calibration distance, an entry for
// each of the 40 sweep positions), just under the loader's 64 MiB cap.
// Every allocation of the process is counted, so the figures are the peak of
// the heap during a load against the file's size, table included.
//
//   ranvelt_calibration_load_bench [benchmark flags]

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "CalibrationTable.h"

namespace {

std::atomic<long long> g_live{0};  // bytes
std::atomic<long long> g_peak{0};  // bytes

void Count(long long bytes) {
  const long long now = g_live.fetch_add(bytes) + bytes;
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// The allocator, counting: a header before each block holds its size.
void* operator new(std::size_t size) {
  auto* block = static_cast<std::size_t*>(std::malloc(size + 16));
  if (block == nullptr) throw std::bad_alloc();
  *block = size;
  Count(static_cast<long long>(size));
  return reinterpret_cast<char*>(block) + 16;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - 16);
  Count(-static_cast<long long>(*block));
  std::free(block);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

// Writes a table of about `bytes` as the window writes it; returns its size.
long long WriteTable(const std::string& path, long long bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  long long written = 0;
  for (int line = 0; written < bytes; ++line) {
    std::string text = (line == 0 ? "" : "\n") + std::to_string(50 + line % 100) + ">";
    for (int p = 219; p > 19; p -= 5) {
      text += std::to_string(p) + "," + std::to_string(100 + (line * 7 + p) % 500) + "|";
    }
    written += static_cast<long long>(std::fwrite(text.data(), 1, text.size(), f));
  }
  std::fclose(f);
  return written;
}

void BM_LoadCalibrationData(benchmark::State& state) {
  const std::string path = "/tmp/ranvelt_load_bench_" + std::to_string(::getpid()) + ".dat";
  const long long fileBytes = WriteTable(path, state.range(0) << 20);
  long long points = 0;
  long long peak = 0;
  for (auto _ : state) {
    const long long before = g_live.load();
    g_peak.store(before);
    CalMap table(100);
    std::string reason;
    if (!LoadCalibrationData(path, table, &reason)) state.SkipWithError(reason.c_str());
    peak = g_peak.load() - before;
    points = 0;
    for (const auto& entry : table) points += static_cast<long long>(entry.second->size());
  }
  std::remove(path.c_str());
  state.counters["file_MB"] = static_cast<double>(fileBytes) / 1e6;
  state.counters["points"] = static_cast<double>(points);
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["peak_per_file_byte"] = static_cast<double>(peak) / static_cast<double>(fileBytes);
  state.SetBytesProcessed(state.iterations() * fileBytes);
}
BENCHMARK(BM_LoadCalibrationData)->Arg(1)->Arg(16)->Arg(63)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
