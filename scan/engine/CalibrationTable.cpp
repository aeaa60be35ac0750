#include "CalibrationTable.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileAccess.h"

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

// Decodes a file's bytes piece by piece to UTF-8 as DecodeTextFile does, so
// that a large file need not be held whole.
class StreamDecoder {
 public:
  // Appends the UTF-8 of the next piece of the file (`end` with the last
  // one) to `out`. False once the bytes cannot be decoded.
  bool Feed(std::string_view piece, bool end, std::string& out) {
    std::string_view s = piece;
    std::string joined;
    if (!carry_.empty()) {
      joined = carry_ + std::string(piece);
      carry_.clear();
      s = joined;
    }
    if (form_ == Form::Unknown && !TakeMark(s, end)) return true;
    size_t n = s.size();
    if (!end) n = CompleteLength(s);
    bool ok;
    switch (form_) {
      case Form::Utf16Le:
      case Form::Utf16Be:
        ok = DecodeUtf16(s.substr(0, n), form_ == Form::Utf16Be, out);
        break;
      case Form::Utf32Le:
      case Form::Utf32Be:
        ok = DecodeUtf32(s.substr(0, n), form_ == Form::Utf32Be, out);
        break;
      default:
        ok = IsValidUtf8(s.substr(0, n));
        if (ok) out.append(s.substr(0, n));
        break;
    }
    carry_.assign(s.substr(n));
    return ok;
  }

 private:
  enum class Form { Unknown, Utf8, Utf16Le, Utf16Be, Utf32Le, Utf32Be };

  // Settles the form from the byte order mark at the start of `s` and skips
  // the mark; false (the bytes kept for the next piece) while fewer than
  // the four bytes that tell every mark apart have come.
  bool TakeMark(std::string_view& s, bool end) {
    using namespace std::string_view_literals;
    if (s.size() < 4 && !end) {
      carry_.assign(s);
      return false;
    }
    // UTF-32 LE before UTF-16 LE: its mark begins with the same two bytes.
    const struct {
      std::string_view mark;
      Form form;
    } marks[] = {{"\xFF\xFE\0\0"sv, Form::Utf32Le}, {"\0\0\xFE\xFF"sv, Form::Utf32Be},
                 {"\xFF\xFE"sv, Form::Utf16Le},     {"\xFE\xFF"sv, Form::Utf16Be},
                 {"\xEF\xBB\xBF"sv, Form::Utf8}};
    form_ = Form::Utf8;
    for (const auto& m : marks) {
      if (StartsWith(s, m.mark)) {
        form_ = m.form;
        s.remove_prefix(m.mark.size());
        break;
      }
    }
    return true;
  }

  // The length of `s` without an unfinished code unit or sequence at its end.
  size_t CompleteLength(std::string_view s) const {
    size_t n = s.size();
    switch (form_) {
      case Form::Utf16Le:
      case Form::Utf16Be:
        n &= ~size_t{1};
        if (n >= 2) {
          const uint32_t last = ReadUnit(s, n - 2, 2, form_ == Form::Utf16Be);
          if (last >= 0xD800 && last <= 0xDBFF) n -= 2;  // its low half comes next
        }
        return n;
      case Form::Utf32Le:
      case Form::Utf32Be:
        return n & ~size_t{3};
      default:
        for (size_t back = 1; back <= std::min<size_t>(3, n); ++back) {
          const auto b = static_cast<unsigned char>(s[n - back]);
          if ((b & 0xC0) == 0x80) continue;  // a continuation byte
          const size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
          return len > back ? n - back : n;
        }
        return n;
    }
  }

  Form form_ = Form::Unknown;
  std::string carry_;  ///< bytes of a mark, unit or sequence not yet complete
};

// Parses one line of calibration text, calling add(angle, point) for each
// entry in order. False, with `bad` the field, at the first field that does
// not parse.
template <typename Add>
bool ParseLine(std::string_view thisLine, std::string_view& bad, Add&& add) {
  bad = TakeUntil(thisLine, '>');
  int distance;
  if (!ParseField(bad, distance)) return false;
  while (!thisLine.empty()) {
    int angle;
    int xPos;
    bad = TakeUntil(thisLine, ',');
    if (!ParseField(bad, angle)) return false;
    bad = TakeUntil(thisLine, '|');
    if (!ParseField(bad, xPos)) return false;
    add(angle, CalPoint{xPos, distance});
  }
  return true;
}

// Adds a point to its column, making the column (with room for `expected`
// points) on its first point.
void AddPoint(CalMap& table, int angle, CalPoint point, size_t expected) {
  std::unique_ptr<ArrayOfPoints>& column = table[angle];
  if (!column) {
    column = std::make_unique<ArrayOfPoints>();
    column->reserve(expected);
  }
  column->push_back(point);
}

constexpr int64_t kMaxCalibrationBytes = int64_t{64} << 20;  // 64 MiB
constexpr size_t kReadPiece = size_t{256} << 10;             // bytes per read

// What went wrong with a calibration file, for its reason line.
struct LoadOutcome {
  enum Kind { Loaded, NotOpened, NotRegular, TooLarge, NotRead, NotDecoded, BadField, NoPoints };
  Kind kind = Loaded;
  int error = 0;       ///< errno of NotOpened and NotRead
  mode_t mode = 0;     ///< the file's type, for NotRegular
  int64_t size = 0;    ///< bytes, for TooLarge
  int line = 0;        ///< 1 for the first line, for BadField
  std::string field;   ///< the field's text, for BadField
};

// Reads the open file from its start, decodes it and parses it line by line
// (add(angle, point) per entry). Holds one piece and one line at a time.
template <typename Add>
LoadOutcome ReadLines(int fd, Add&& add) {
  LoadOutcome outcome;
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    outcome.kind = LoadOutcome::NotRead;
    outcome.error = errno;
    return outcome;
  }
  std::vector<char> piece(kReadPiece);
  StreamDecoder decoder;
  std::string text;     // decoded text not yet parsed
  size_t searched = 0;  // text before this holds no LF
  int64_t total = 0;
  for (bool end = false; !end;) {
    const ssize_t got = ReadSome(fd, piece.data(), piece.size());
    if (got < 0) {
      outcome.kind = LoadOutcome::NotRead;
      outcome.error = errno;
      return outcome;
    }
    end = got == 0;
    total += got;
    if (total > kMaxCalibrationBytes) {  // it grew since it was judged
      outcome.kind = LoadOutcome::TooLarge;
      outcome.size = total;
      return outcome;
    }
    if (!decoder.Feed(std::string_view(piece.data(), static_cast<size_t>(got)), end, text)) {
      outcome.kind = LoadOutcome::NotDecoded;
      return outcome;
    }
    // Every line ended by an LF, then at the end the last one (when the
    // text does not end with an LF).
    size_t from = 0;
    for (;;) {
      const size_t lf = text.find('\n', std::max(from, searched));
      std::string_view line;
      if (lf != std::string::npos) {
        line = std::string_view(text).substr(from, lf - from);
      } else if (end && from < text.size()) {
        line = std::string_view(text).substr(from);
      } else {
        break;
      }
      ++outcome.line;
      std::string_view bad;
      if (!ParseLine(line, bad, add)) {
        outcome.kind = LoadOutcome::BadField;
        outcome.field.assign(bad);
        return outcome;
      }
      from = lf == std::string::npos ? text.size() : lf + 1;
    }
    text.erase(0, from);
    searched = text.size();
  }
  outcome.line = 0;
  return outcome;
}

// A field's text for a log line: quoted, control characters escaped, at
// most about 40 characters.
std::string QuotedField(std::string_view field) {
  constexpr size_t kShown = 40;
  std::string out = "\"";
  size_t i = 0;
  for (; i < field.size() && i < kShown; ++i) {
    const auto c = static_cast<unsigned char>(field[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  // Finish a character cut at the limit.
  while (i < field.size() && (static_cast<unsigned char>(field[i]) & 0xC0) == 0x80) {
    out += field[i++];
  }
  if (i < field.size()) out += "...";
  return out + "\"";
}

// The log line that says why the file at `path` cannot serve.
std::string ReasonLine(const std::string& path, const LoadOutcome& outcome) {
  std::error_code ec;
  std::string full = std::filesystem::absolute(path, ec).string();
  if (ec) full = path;
  switch (outcome.kind) {
    case LoadOutcome::Loaded:
      return "";
    case LoadOutcome::NotOpened:
      return "\n" + full + " cannot be opened: " + ErrnoText(outcome.error) + ".";
    case LoadOutcome::NotRegular:
      return "\n" + full + " is not a regular file (" + FileKindText(outcome.mode) + ").";
    case LoadOutcome::TooLarge:
      return "\n" + full + " is larger than " + std::to_string(kMaxCalibrationBytes >> 20) +
             " MiB (" + std::to_string(outcome.size) + " bytes).";
    case LoadOutcome::NotRead:
      return "\n" + full + " cannot be read: " + ErrnoText(outcome.error) + ".";
    case LoadOutcome::NotDecoded:
      return "\n" + full + " cannot be decoded (it is not UTF-8, UTF-16 or UTF-32 text).";
    case LoadOutcome::BadField:
      return "\n" + full + ", line " + std::to_string(outcome.line) + ": the field " +
             QuotedField(outcome.field) + " does not parse.";
    case LoadOutcome::NoPoints:
      return "\n" + full + " holds no calibration points.";
  }
  return "";
}

// Loads the file at `path` into `table`: judged before it is opened and
// again once open (opening never blocks), read twice (once to count each
// column's points, once to store them in columns of exactly that size).
LoadOutcome Load(const std::string& path, CalMap& table) {
  FileCheck check;
  const int fd = OpenRegularFile(path, O_RDONLY, kMaxCalibrationBytes, check);
  if (fd < 0) {
    LoadOutcome outcome;
    outcome.kind = check.kind == FileCheck::NotRegular ? LoadOutcome::NotRegular
                   : check.kind == FileCheck::TooLarge ? LoadOutcome::TooLarge
                   : check.kind == FileCheck::NotRead  ? LoadOutcome::NotRead
                                                       : LoadOutcome::NotOpened;
    outcome.error = check.error;
    outcome.mode = check.mode;
    outcome.size = check.size;
    return outcome;
  }
  std::unordered_map<int, size_t> counts;
  LoadOutcome outcome = ReadLines(fd, [&](int angle, CalPoint) { ++counts[angle]; });
  if (outcome.kind == LoadOutcome::Loaded || outcome.kind == LoadOutcome::BadField) {
    size_t added = 0;
    outcome = ReadLines(fd, [&](int angle, CalPoint point) {
      const auto expected = counts.find(angle);
      AddPoint(table, angle, point, expected == counts.end() ? 0 : expected->second);
      ++added;
    });
    if (outcome.kind == LoadOutcome::Loaded && added == 0) outcome.kind = LoadOutcome::NoPoints;
  }
  ::close(fd);
  return outcome;
}

}  // namespace

std::string DecodeTextFile(const std::string& bytes) {
  std::string out;
  StreamDecoder decoder;
  if (!decoder.Feed(bytes, /*end=*/true, out)) out.clear();
  return out;
}

bool ParseCalibrationText(const std::string& text, CalMap& table) {
  std::string_view fullCal(text);
  while (!fullCal.empty()) {
    std::string_view bad;
    if (!ParseLine(TakeUntil(fullCal, '\n'), bad,
                   [&](int angle, CalPoint point) { AddPoint(table, angle, point, 0); })) {
      return false;
    }
  }
  return true;
}

bool LoadCalibrationData(const std::string& path, CalMap& table, std::string* reason) {
  const LoadOutcome outcome = Load(path, table);
  if (reason != nullptr) *reason = ReasonLine(path, outcome);
  return outcome.kind == LoadOutcome::Loaded;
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
