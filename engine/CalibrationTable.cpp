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
// The reader (ParsePass, the one reader of the format, whether the bytes come
// from the file or from memory) splits the text exactly as follows, so that a
// line holding only a number adds nothing, the last entry's "|" is optional,
// and anything else (a blank line, a CR, a trailing blank, lines run
// together) leaves a field that does not parse and fails the load.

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

// Decodes a file's bytes piece by piece to UTF-8, so that a large file need
// not be held whole: a UTF-8, UTF-16 or UTF-32 byte order mark (either byte
// order) is honoured and skipped; without one the bytes must be UTF-8.
class StreamDecoder {
 public:
  enum class Form { Unknown, Utf8, Utf16Le, Utf16Be, Utf32Le, Utf32Be };

  // The form that text beginning with `head` (its first four bytes, or all
  // of a shorter text) is in, by its byte order mark; `mark` receives the
  // mark's length. Text without a mark is UTF-8.
  static Form FormOf(std::string_view head, size_t& mark) {
    using namespace std::string_view_literals;
    // UTF-32 LE before UTF-16 LE: its mark begins with the same two bytes.
    const struct {
      std::string_view mark;
      Form form;
    } marks[] = {{"\xFF\xFE\0\0"sv, Form::Utf32Le}, {"\0\0\xFE\xFF"sv, Form::Utf32Be},
                 {"\xFF\xFE"sv, Form::Utf16Le},     {"\xFE\xFF"sv, Form::Utf16Be},
                 {"\xEF\xBB\xBF"sv, Form::Utf8}};
    for (const auto& m : marks) {
      if (StartsWith(head, m.mark)) {
        mark = m.mark.size();
        return m.form;
      }
    }
    mark = 0;
    return Form::Utf8;
  }
  // Bytes per code unit of `form`.
  static size_t UnitBytes(Form form) {
    switch (form) {
      case Form::Utf16Le:
      case Form::Utf16Be:
        return 2;
      case Form::Utf32Le:
      case Form::Utf32Be:
        return 4;
      default:
        return 1;
    }
  }
  static bool BigEndian(Form form) { return form == Form::Utf16Be || form == Form::Utf32Be; }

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
  // Settles the form from the byte order mark at the start of `s` and skips
  // the mark; false (the bytes kept for the next piece) while fewer than
  // the four bytes that tell every mark apart have come.
  bool TakeMark(std::string_view& s, bool end) {
    if (s.size() < 4 && !end) {
      carry_.assign(s);
      return false;
    }
    size_t mark;
    form_ = FormOf(s, mark);
    s.remove_prefix(mark);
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

// The servo's range: a laser position outside it was never swept.
constexpr int kLowestLaserPos = 20;
constexpr int kHighestLaserPos = 220;

enum class LineResult { Parsed, BadField, BadDistance, BadPosition };

// Parses one line of calibration text, calling add(angle, point) for each
// entry in order. Stops, with `bad` the field, at the first field that does
// not parse, a distance of 0 cm or less, or a laser position outside the
// servo's range: such a table would give distances of its own making.
template <typename Add>
LineResult ParseLine(std::string_view thisLine, std::string_view& bad, Add&& add) {
  bad = TakeUntil(thisLine, '>');
  int distance;
  if (!ParseField(bad, distance)) return LineResult::BadField;
  if (distance <= 0) return LineResult::BadDistance;
  while (!thisLine.empty()) {
    int angle;
    int xPos;
    bad = TakeUntil(thisLine, ',');
    if (!ParseField(bad, angle)) return LineResult::BadField;
    if (angle < kLowestLaserPos || angle > kHighestLaserPos) return LineResult::BadPosition;
    bad = TakeUntil(thisLine, '|');
    if (!ParseField(bad, xPos)) return LineResult::BadField;
    add(angle, CalPoint{xPos, distance});
  }
  return LineResult::Parsed;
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
// How a reason line names calibration text given as bytes.
const char* const kBytesShownAs = "The calibration text";

// What went wrong with a calibration file, for its reason line.
struct LoadOutcome {
  enum Kind {
    Loaded, NotOpened, NotRegular, TooLarge, NotRead, NotDecoded, BadField, BadDistance,
    BadPosition, NoPoints
  };
  Kind kind = Loaded;
  int error = 0;       ///< errno of NotOpened and NotRead
  mode_t mode = 0;     ///< the file's type, for NotRegular
  int64_t size = 0;    ///< bytes, for TooLarge
  int line = 0;        ///< 1 for the first line, for BadField, BadDistance, BadPosition
  std::string field;   ///< the field's text, for those
  size_t lines = 0;    ///< lines read (the one that failed included)
};

// The bytes of an open file from its start, piece by piece, the cap checked
// again as they come (the file may grow after it was judged).
class FileBytes {
 public:
  explicit FileBytes(int fd) : fd_(fd), piece_(kReadPiece) {}
  // Back to the start; false with `failure` saying why.
  bool Rewind(LoadOutcome& failure) {
    total_ = 0;
    if (::lseek(fd_, 0, SEEK_SET) == 0) return true;
    failure.kind = LoadOutcome::NotRead;
    failure.error = errno;
    return false;
  }
  // The next piece, empty at the end; false with `failure` saying why.
  bool Next(std::string_view& piece, LoadOutcome& failure) {
    const ssize_t got = ReadSome(fd_, piece_.data(), piece_.size());
    if (got < 0) {
      failure.kind = LoadOutcome::NotRead;
      failure.error = errno;
      return false;
    }
    total_ += got;
    if (total_ > kMaxCalibrationBytes) {
      failure.kind = LoadOutcome::TooLarge;
      failure.size = total_;
      return false;
    }
    piece = std::string_view(piece_.data(), static_cast<size_t>(got));
    return true;
  }

 private:
  int fd_;
  std::vector<char> piece_;
  int64_t total_ = 0;
};

// Bytes held in memory, handed out in pieces as the file's reads hand them.
class MemoryBytes {
 public:
  MemoryBytes(std::string_view bytes, size_t pieceBytes)
      : bytes_(bytes), pieceBytes_(pieceBytes > 0 ? pieceBytes : kReadPiece) {}
  bool Rewind(LoadOutcome&) {
    at_ = 0;
    return true;
  }
  bool Next(std::string_view& piece, LoadOutcome&) {
    piece = bytes_.substr(at_, pieceBytes_);
    at_ += piece.size();
    return true;
  }

 private:
  std::string_view bytes_;
  size_t pieceBytes_;
  size_t at_ = 0;
};

// One pass over the bytes from their start: decodes them and parses the text
// line by line (add(angle, point) per entry), holding one piece and one line
// at a time. The decoding is answered first, as for text read whole: bytes
// that do not decode are NotDecoded, however early a field fails (the parse
// stops at the first field that does not parse; the decoding goes on to the
// end).
template <typename Bytes, typename Add>
LoadOutcome ParsePass(Bytes& bytes, Add&& add) {
  LoadOutcome outcome;
  if (!bytes.Rewind(outcome)) return outcome;
  StreamDecoder decoder;
  std::string text;     // decoded text not yet parsed
  size_t searched = 0;  // text before this holds no LF
  bool parsing = true;  // no field has failed
  for (bool end = false; !end;) {
    std::string_view piece;
    LoadOutcome failure;
    if (!bytes.Next(piece, failure)) return failure;
    end = piece.empty();
    if (!decoder.Feed(piece, end, text)) {
      failure.kind = LoadOutcome::NotDecoded;
      return failure;
    }
    // Every line ended by an LF, then at the end the last one (when the
    // text does not end with an LF).
    size_t from = 0;
    while (parsing) {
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
      const LineResult result = ParseLine(line, bad, add);
      if (result != LineResult::Parsed) {
        outcome.kind = result == LineResult::BadDistance   ? LoadOutcome::BadDistance
                       : result == LineResult::BadPosition ? LoadOutcome::BadPosition
                                                           : LoadOutcome::BadField;
        outcome.field.assign(bad);
        parsing = false;
      }
      from = lf == std::string::npos ? text.size() : lf + 1;
    }
    if (!parsing) from = text.size();
    text.erase(0, from);
    searched = text.size();
  }
  outcome.lines = static_cast<size_t>(outcome.line);
  if (parsing) outcome.line = 0;
  return outcome;
}

// Loads the bytes into `table` in two passes: one to count each column's
// points, one to store them in columns of exactly that size.
template <typename Bytes>
LoadOutcome LoadTable(Bytes& bytes, CalMap& table) {
  std::unordered_map<int, size_t> counts;
  LoadOutcome outcome = ParsePass(bytes, [&](int angle, CalPoint) { ++counts[angle]; });
  if (outcome.kind != LoadOutcome::Loaded && outcome.kind != LoadOutcome::BadField &&
      outcome.kind != LoadOutcome::BadDistance && outcome.kind != LoadOutcome::BadPosition) {
    return outcome;
  }
  size_t added = 0;
  outcome = ParsePass(bytes, [&](int angle, CalPoint point) {
    const auto expected = counts.find(angle);
    AddPoint(table, angle, point, expected == counts.end() ? 0 : expected->second);
    ++added;
  });
  if (outcome.kind == LoadOutcome::Loaded && added == 0) outcome.kind = LoadOutcome::NoPoints;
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

// The log line that says why the file (shown as `shown`) cannot serve.
std::string ReasonLine(const std::string& shown, const LoadOutcome& outcome) {
  switch (outcome.kind) {
    case LoadOutcome::Loaded:
      return "";
    case LoadOutcome::NotOpened:
      return "\n" + shown + " cannot be opened: " + ErrnoText(outcome.error) + ".";
    case LoadOutcome::NotRegular:
      return "\n" + shown + " is not a regular file (" + FileKindText(outcome.mode) + ").";
    case LoadOutcome::TooLarge:
      return "\n" + shown + " is larger than " + std::to_string(kMaxCalibrationBytes >> 20) +
             " MiB (" + std::to_string(outcome.size) + " bytes).";
    case LoadOutcome::NotRead:
      return "\n" + shown + " cannot be read: " + ErrnoText(outcome.error) + ".";
    case LoadOutcome::NotDecoded:
      return "\n" + shown + " cannot be decoded (it is not UTF-8, UTF-16 or UTF-32 text).";
    case LoadOutcome::BadField:
      return "\n" + shown + ", line " + std::to_string(outcome.line) + ": the field " +
             QuotedField(outcome.field) + " does not parse.";
    case LoadOutcome::BadDistance:
      return "\n" + shown + ", line " + std::to_string(outcome.line) + ": the distance " +
             QuotedField(outcome.field) + " is not a distance (it must be above 0 cm).";
    case LoadOutcome::BadPosition:
      return "\n" + shown + ", line " + std::to_string(outcome.line) + ": the laser position " +
             QuotedField(outcome.field) + " is outside the servo's range (" +
             std::to_string(kLowestLaserPos) + " to " + std::to_string(kHighestLaserPos) + ").";
    case LoadOutcome::NoPoints:
      return "\n" + shown + " holds no calibration points.";
  }
  return "";
}

// The file at `path`, judged before it is opened and again once open
// (opening never blocks), then loaded.
LoadOutcome LoadFile(const std::string& path, CalMap& table) {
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
  FileBytes bytes(fd);
  const LoadOutcome outcome = LoadTable(bytes, table);
  ::close(fd);
  return outcome;
}

// How the reason line names the file at `path`: by its full path.
std::string FullPath(const std::string& path) {
  std::error_code ec;
  std::string full = std::filesystem::absolute(path, ec).string();
  return ec ? path : full;
}

}  // namespace

bool LoadCalibrationData(const std::string& path, CalMap& table, std::string* reason, size_t* lines) {
  const LoadOutcome outcome = LoadFile(path, table);
  if (reason != nullptr) *reason = ReasonLine(FullPath(path), outcome);
  if (lines != nullptr) *lines = outcome.lines;
  return outcome.kind == LoadOutcome::Loaded;
}

bool LoadCalibrationBytes(std::string_view bytes, CalMap& table, std::string* reason,
                          size_t pieceBytes) {
  LoadOutcome outcome;
  if (bytes.size() > static_cast<uint64_t>(kMaxCalibrationBytes)) {
    outcome.kind = LoadOutcome::TooLarge;
    outcome.size = static_cast<int64_t>(bytes.size());
  } else {
    MemoryBytes source(bytes, pieceBytes);
    outcome = LoadTable(source, table);
  }
  if (reason != nullptr) *reason = ReasonLine(kBytesShownAs, outcome);
  return outcome.kind == LoadOutcome::Loaded;
}

bool CalibrationTextEndsWithoutLineBreak(const std::string& path) {
  FileCheck check;
  const int fd = OpenRegularFile(path, O_RDONLY, -1, check);
  if (fd < 0) return false;
  std::string head;
  std::string last;
  size_t mark = 0;
  StreamDecoder::Form form = StreamDecoder::Form::Utf8;
  if (ReadAt(fd, 0, 4, head) == 0) {
    form = StreamDecoder::FormOf(head, mark);
    const auto unit = static_cast<int64_t>(StreamDecoder::UnitBytes(form));
    const int64_t textBytes = check.size - static_cast<int64_t>(mark);
    // Text of no whole code units does not decode: no text.
    if (textBytes > 0 && textBytes % unit == 0) {
      ReadAt(fd, check.size - unit, static_cast<size_t>(unit), last);
    }
  }
  ::close(fd);
  return !last.empty() &&
         ReadUnit(last, 0, last.size(), StreamDecoder::BigEndian(form)) != '\n';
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
