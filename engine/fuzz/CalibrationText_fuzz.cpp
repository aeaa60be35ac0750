// libFuzzer target: any bytes through the loader that the program runs
// (LoadCalibrationBytes is LoadCalibrationData's decoder and parser, with the
// bytes in memory instead of read from the file), then lookups on whatever
// was loaded. Nothing may crash, leak or hang, and the invariants below must
// hold.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "CalibrationTable.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool SameTable(const CalMap& a, const CalMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [angle, column] : a) {
    const auto other = b.find(angle);
    if (other == b.end() || other->second->size() != column->size()) return false;
    for (size_t i = 0; i < column->size(); ++i) {
      const CalPoint p = (*column)[i];
      const CalPoint q = (*other->second)[i];
      if (p.x != q.x || p.y != q.y) return false;
    }
  }
  return true;
}

void Lookups(const CalMap& table) {
  for (const auto& entry : table) {
    const ArrayOfPoints* column = entry.second.get();
    Check(column != nullptr && !column->empty());  // no empty column, ever
    Check(entry.first >= 20 && entry.first <= 220);  // the servo's range
    for (const CalPoint& p : *column) {
      Check(p.y > 0);  // a distance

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
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CalMap table;
  table.reserve(100);
  std::string reason;
  const bool loaded = LoadCalibrationBytes(bytes, table, &reason);
  // A table that serves has points and no reason; one that does not, a
  // line saying why.
  Check(loaded == reason.empty());
  Check(!loaded || !table.empty());
  Check(loaded || reason[0] == '\n');
  Lookups(table);

  // The same answer however the bytes are cut into the pieces decoded at a
  // time (the file's reads cut them at 256 KiB).
  const size_t piece = size > 0 ? 1 + data[0] % 7 : 1;
  CalMap again;
  std::string reasonAgain;
  Check(LoadCalibrationBytes(bytes, again, &reasonAgain, piece) == loaded);
  Check(reasonAgain == reason && SameTable(again, table));

  // Plain ASCII means the same in UTF-16 LE with its mark (unless it begins
  // with a NUL, which would make that mark UTF-32's).
  bool ascii = size > 0 && data[0] != 0;
  for (size_t i = 0; i < size && ascii; ++i) ascii = data[i] < 0x80;
  if (ascii) {
    std::string wide = "\xFF\xFE";
    for (char c : bytes) {
      wide += c;
      wide += '\0';
    }
    CalMap fromWide;
    std::string reasonWide;
    Check(LoadCalibrationBytes(wide, fromWide, &reasonWide) == loaded);
    Check(reasonWide == reason && SameTable(fromWide, table));
  }
  return 0;
}
