// libFuzzer target: any bytes through the calibration file's decoder and
// parser, then lookups on whatever was loaded. Nothing may crash, leak or
// hang, and the invariants below must hold.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "CalibrationTable.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void Exercise(const std::string& text) {
  CalMap table;
  table.reserve(100);
  ParseCalibrationText(text, table);
  for (const auto& entry : table) {
    const ArrayOfPoints* column = entry.second.get();
    Check(column != nullptr && !column->empty());  // no empty column, ever
    for (const CalPoint& p : *column) {
      for (int64_t x : {int64_t{p.x} - 1, int64_t{p.x}, int64_t{p.x} + 1}) {
        if (x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max()) continue;
        const double d = PixelToDistance(table, static_cast<int>(x), entry.first);
        Check(d == d);  // never not-a-number
      }
    }
    PixelToDistance(table, std::numeric_limits<int>::min(), entry.first);
    PixelToDistance(table, std::numeric_limits<int>::max(), entry.first);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = DecodeTextFile(bytes);
  // What the decoder gives is UTF-8, so it decodes to itself (a leading
  // U+FEFF aside, which would read as a mark).
  if (text.compare(0, 3, "\xEF\xBB\xBF") != 0) Check(DecodeTextFile(text) == text);
  Exercise(text);
  Exercise(bytes);
  return 0;
}
