#include "CalibrationTable.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

// The file calibration.dat holds one line per calibration distance; lines are
// separated by a single LF and the last one has none after it:
//
//   distance>angle,xPos|angle,xPos|...
//
// `distance` is the distance of the calibration object in cm, each entry a
// laser position (`angle`) and the image column (`xPos`, px) at which the
// stripe centre was seen there. A line may hold no entries ("150>"). Every
// field is a base-10 integer that fits 32 bits: optional leading white space,
// an optional sign, at least one digit and nothing after the digits.
//
// The reader splits the text exactly as follows, so that a line holding only
// a number adds nothing, the last entry's "|" is optional, and anything else
// (a blank line, a CR, a trailing blank, lines run together) leaves a field
// that does not parse and fails the load.

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The whole field must be the number; out-of-range values do not parse.
bool ParseField(std::string_view field, int& value) {
  size_t i = 0;
  while (i < field.size() && IsBlank(field[i])) ++i;
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) {
    negative = field[i] == '-';
    ++i;
  }
  if (i == field.size()) return false;
  const int64_t limit = negative ? int64_t{2147483648} : int64_t{2147483647};
  int64_t magnitude = 0;
  for (; i < field.size(); ++i) {
    const char c = field[i];
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > limit) return false;
  }
  value = static_cast<int>(negative ? -magnitude : magnitude);
  return true;
}

// Splits `rest` at the first `separator`: returns the text before it and
// leaves the text after it in `rest` (all of it and empty when absent).
std::string_view TakeUntil(std::string_view& rest, char separator) {
  const size_t at = rest.find(separator);
  std::string_view head = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
  return head;
}

void AppendUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsSurrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    uint32_t min;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || IsSurrogate(cp)) return false;
    i += len;
  }
  return true;
}

uint32_t ReadUnit(std::string_view s, size_t at, size_t width, bool bigEndian) {
  uint32_t v = 0;
  for (size_t k = 0; k < width; ++k) {
    const auto b = static_cast<unsigned char>(s[at + (bigEndian ? k : width - 1 - k)]);
    v = (v << 8) | b;
  }
  return v;
}

bool DecodeUtf16(std::string_view s, bool bigEndian, std::string& out) {
  if (s.size() % 2 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    uint32_t cp = ReadUnit(s, i, 2, bigEndian);
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 4 > s.size()) return false;
      const uint32_t low = ReadUnit(s, i + 2, 2, bigEndian);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    AppendUtf8(cp, out);
  }
  return true;
}

bool DecodeUtf32(std::string_view s, bool bigEndian, std::string& out) {
  if (s.size() % 4 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 4) {
    const uint32_t cp = ReadUnit(s, i, 4, bigEndian);
    if (cp > 0x10FFFF || IsSurrogate(cp)) return false;
    AppendUtf8(cp, out);
  }
  return true;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string DecodeTextFile(const std::string& bytes) {
  using namespace std::string_view_literals;
  const std::string_view s(bytes);
  std::string out;
  bool ok;
  // UTF-32 LE before UTF-16 LE: its mark begins with the same two bytes.
  if (StartsWith(s, "\xFF\xFE\0\0"sv)) {
    ok = DecodeUtf32(s.substr(4), false, out);
  } else if (StartsWith(s, "\0\0\xFE\xFF"sv)) {
    ok = DecodeUtf32(s.substr(4), true, out);
  } else if (StartsWith(s, "\xFF\xFE"sv)) {
    ok = DecodeUtf16(s.substr(2), false, out);
  } else if (StartsWith(s, "\xFE\xFF"sv)) {
    ok = DecodeUtf16(s.substr(2), true, out);
  } else {
    const std::string_view body = StartsWith(s, "\xEF\xBB\xBF"sv) ? s.substr(3) : s;
    ok = IsValidUtf8(body);
    if (ok) out.assign(body);
  }
  if (!ok) out.clear();
  return out;
}

bool ParseCalibrationText(const std::string& text, CalMap& table) {
  std::string_view fullCal(text);
  while (!fullCal.empty()) {
    std::string_view thisLine = TakeUntil(fullCal, '\n');
    int distance;
    if (!ParseField(TakeUntil(thisLine, '>'), distance)) return false;
    while (!thisLine.empty()) {
      int angle;
      int xPos;
      if (!ParseField(TakeUntil(thisLine, ','), angle)) return false;
      if (!ParseField(TakeUntil(thisLine, '|'), xPos)) return false;
      std::unique_ptr<ArrayOfPoints>& column = table[angle];
      if (!column) column = std::make_unique<ArrayOfPoints>();
      column->push_back(CalPoint{xPos, distance});
    }
  }
  return true;
}

bool LoadCalibrationData(const std::string& path, CalMap& table) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return false;
  std::string bytes;
  char buffer[16384];
  bool readOk = true;
  for (;;) {
    const size_t got = std::fread(buffer, 1, sizeof buffer, file);
    bytes.append(buffer, got);
    if (got < sizeof buffer) {
      readOk = std::ferror(file) == 0;
      break;
    }
  }
  std::fclose(file);
  // Text that cannot be read or decoded counts as empty.
  if (!readOk) bytes.clear();
  return ParseCalibrationText(DecodeTextFile(bytes), table);
}

CalNeighbours FindNeighbours(const ArrayOfPoints& column, int xPos) {
  CalNeighbours found;
  int lower = -1;
  int higher = 10000;
  for (const CalPoint& point : column) {
    if (point.x == xPos && found.exact == nullptr) found.exact = &point;
    if (point.x < xPos && point.x > lower) {
      lower = point.x;
      found.lower = &point;
    }
    if (point.x > xPos && point.x < higher) {
      higher = point.x;
      found.higher = &point;
    }
  }
  return found;
}

double PixelToDistance(const ArrayOfPoints* column, int xPos) {
  if (column == nullptr) return -1.0;
  const CalNeighbours around = FindNeighbours(*column, xPos);
  if (around.exact != nullptr) return around.exact->y;
  if (around.lower == nullptr || around.higher == nullptr) return -1.0;
  const int lower = around.lower->x;
  const int higher = around.higher->x;
  const int lowerDist = around.lower->y;
  const int higherDist = around.higher->y;
  // The slope is the exact quotient rounded once to single precision (long
  // double holds both 33-bit differences and rounds finely enough that the
  // second rounding to float cannot differ).
  const int64_t rise = int64_t{higherDist} - lowerDist;
  const int64_t run = int64_t{higher} - lower;
  const float temp = static_cast<float>(static_cast<long double>(rise) / run);
  // The product (under 14 by 24 bits) is exact in a double; the sum may not
  // be, so it is rounded to odd (the exact error decides the last bit), which
  // makes the one rounding to float below that of the exact sum.
  const int64_t offset = int64_t{xPos} - lower;
  const double a = lowerDist;
  const double b = static_cast<double>(offset) * temp;
  double sum = a + b;
  const double bPart = sum - a;
  const double error = (a - (sum - bPart)) + (b - bPart);
  uint64_t bits;
  std::memcpy(&bits, &sum, sizeof bits);
  if (error != 0 && (bits & 1) == 0) {
    // One step toward the exact sum: away from zero when the error has the
    // sum's sign (the sum is not zero when there is an error).
    bits = (error > 0) == (sum > 0) ? bits + 1 : bits - 1;
    std::memcpy(&sum, &bits, sizeof sum);
  }
  const float temp2 = static_cast<float>(sum);
  return static_cast<double>(temp2);
}

double PixelToDistance(const CalMap& table, int xPos, int laserPos) {
  const auto found = table.find(laserPos);
  return PixelToDistance(found == table.end() ? nullptr : found->second.get(), xPos);
}
