#include "CalibrationTable.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "BadCalibrationFiles.h"

namespace {

using namespace std::string_literals;

// "pos:x@cm x@cm;pos:..." in ascending laser position, points in table order.
std::string Dump(const CalMap& table) {
  std::map<int, const ArrayOfPoints*> sorted;
  for (const auto& [pos, column] : table) sorted[pos] = column.get();
  std::string out;
  for (const auto& [pos, column] : sorted) {
    if (!out.empty()) out += ';';
    out += std::to_string(pos) + ':';
    for (size_t i = 0; i < column->size(); ++i) {
      if (i > 0) out += ' ';
      out += std::to_string((*column)[i].x) + '@' + std::to_string((*column)[i].y);
    }
  }
  return out;
}

// `ascii` in UTF-16 or UTF-32 (`width` 2 or 4) after `mark`.
std::string Wide(const std::string& ascii, const std::string& mark, size_t width, bool bigEndian) {
  std::string out = mark;
  for (char c : ascii) {
    std::string unit(width, '\0');
    unit[bigEndian ? width - 1 : 0] = c;
    out += unit;
  }
  return out;
}

struct LoadCase {
  const char* name;
  std::string bytes;
  std::string reason;  // what follows "The calibration text"; "" when it loads
  std::string table;   // what is in the table afterwards
};

class LoadBytesTest : public ::testing::TestWithParam<LoadCase> {};

// The loader the program runs, on bytes: the same answer however the bytes
// are cut into the pieces that are decoded at a time.
TEST_P(LoadBytesTest, LoadsOrFailsAsTheFormatSays) {
  const LoadCase& c = GetParam();
  for (size_t piece : {size_t{0}, size_t{1}, size_t{3}}) {
    CalMap table;
    std::string reason = "stale";
    EXPECT_EQ(LoadCalibrationBytes(c.bytes, table, &reason, piece), c.reason.empty()) << piece;
    EXPECT_EQ(reason, c.reason.empty() ? "" : "\nThe calibration text" + c.reason) << piece;
    EXPECT_EQ(Dump(table), c.table) << piece;
  }
}

const char* const kNoPoints = " holds no calibration points.";
const char* const kNotDecoded = " cannot be decoded (it is not UTF-8, UTF-16 or UTF-32 text).";

// ", line N: the field "F" does not parse."
std::string BadField(int line, const std::string& shown) {
  return ", line " + std::to_string(line) + ": the field \"" + shown + "\" does not parse.";
}

std::string BadDistance(int line, const std::string& shown) {
  return ", line " + std::to_string(line) + ": the distance \"" + shown +
         "\" is not a distance (it must be above 0 cm).";
}
std::string BadPosition(int line, const std::string& shown) {
  return ", line " + std::to_string(line) + ": the laser position \"" + shown +
         "\" is outside the servo's range (20 to 220).";
}

INSTANTIATE_TEST_SUITE_P(
    Format, LoadBytesTest,
    ::testing::Values(
        LoadCase{"Empty", "", kNoPoints, ""},
        LoadCase{"TwoLinesAsWritten", "100>219,412|214,398|\n150>219,380|214,371|", "",
                 "214:398@100 371@150;219:412@100 380@150"},
        LoadCase{"OneFinalLfAccepted", "100>219,412|\n", "", "219:412@100"},
        LoadCase{"TwoFinalLfsFail", "100>219,412|\n\n", BadField(2, ""), "219:412@100"},
        LoadCase{"BlankLineFails", "100>219,412|\n\n150>219,380|", BadField(2, ""),
                 "219:412@100"},
        LoadCase{"CrLfAfterEntryFails", "100>219,412|\r\n150>219,380|", BadField(1, "\\x0D"),
                 "219:412@100"},
        LoadCase{"CrLfAfterEmptyLineFails", "100>\r\n150>219,380|", BadField(1, "\\x0D"), ""},
        LoadCase{"NoFinalBar", "100>219,412|214,398", "", "214:398@100;219:412@100"},
        LoadCase{"NumberAlone", "100", kNoPoints, ""},
        LoadCase{"DistanceAndMarkAlone", "100>", kNoPoints, ""},
        LoadCase{"LinesRunTogetherFail", "100>219,412|214,398|150>219,380|",
                 BadField(1, "150>219"), "214:398@100;219:412@100"},
        LoadCase{"EntryWithoutCommaFails", "100>219|", BadField(1, "219|"), ""},
        LoadCase{"EmptyXPosFails", "100>219,", BadField(1, ""), ""},
        LoadCase{"EmptyDistanceFails", ">219,412|", BadField(1, ""), ""},
        LoadCase{"TrailingBlankBeforeBarFails", "100>219,412 |", BadField(1, "412 "), ""},
        LoadCase{"TrailingBlankAfterDistanceFails", "100 >219,412|", BadField(1, "100 "), ""},
        LoadCase{"LeadingBlanksLoad", " 100> 219, \t412|", "", "219:412@100"},
        LoadCase{"SignsLoad", "+100>+219,-7|", "", "219:-7@100"},
        LoadCase{"SignAloneFails", "100>-,7|", BadField(1, "-"), ""},
        LoadCase{"DecimalPointFails", "100.0>219,412|", BadField(1, "100.0"), ""},
        LoadCase{"LeadingZerosLoad", "0100>0219,0|", "", "219:0@100"},
        LoadCase{"Int32RangeLoads", "2147483647>219,-2147483648|", "",
                 "219:-2147483648@2147483647"},
        LoadCase{"AboveInt32Fails", "100>2147483648,1|", BadField(1, "2147483648"), ""},
        LoadCase{"BelowInt32Fails", "-2147483649>1,1|", BadField(1, "-2147483649"), ""},
        LoadCase{"HugeNumberFails", "100>219,99999999999999999999999|",
                 BadField(1, "99999999999999999999999"), ""},
        LoadCase{"SameAngleOnOneLineAppends", "100>219,5|219,6|", "", "219:5@100 6@100"},
        LoadCase{"BadFieldKeepsEarlierPoints", "100>219,5|\n120>219,x|", BadField(2, "x"),
                 "219:5@100"},
        // Numbers that parse but make no table: a distance of 0 cm or less,
        // a laser position outside the servo's 20 to 220.
        LoadCase{"ZeroDistanceRefused", "100>219,5|\n0>219,9|", BadDistance(2, "0"), "219:5@100"},
        LoadCase{"NegativeDistanceRefused", "-140>219,9|", BadDistance(1, "-140"), ""},
        LoadCase{"NegativeDistanceWithoutEntriesRefused", "100>219,5|\n-140>", BadDistance(2, "-140"),
                 "219:5@100"},
        LoadCase{"PositionBelowTheServosRangeRefused", "100>219,5|10,9|", BadPosition(1, "10"),
                 "219:5@100"},
        LoadCase{"PositionAboveTheServosRangeRefused", "100>221,9|", BadPosition(1, "221"), ""},
        LoadCase{"PositionFarOutRefused", "100>1000000000,9|", BadPosition(1, "1000000000"), ""},
        LoadCase{"EndsOfTheServosRangeLoad", "1>20,9|220,3|", "", "20:9@1;220:3@1"},
        // How a field is shown: quoted, escaped, at most 40 characters, never
        // a character cut in two.
        LoadCase{"NulInFieldFails", "100>219,4\0"s "1|", BadField(1, "4\\x001"), ""},
        LoadCase{"QuoteAndBackslashEscaped", "100>219,4\"\\2|", BadField(1, "4\\\"\\\\2"), ""},
        LoadCase{"LongFieldCut", "100>219," + std::string(50, '7') + "x|",
                 BadField(1, std::string(40, '7') + "..."), ""},
        LoadCase{"CharacterNeverCut", "100>219," + std::string(39, '7') + "\xC3\xA9x|",
                 BadField(1, std::string(39, '7') + "\xC3\xA9..."), ""},
        // Decoding: marks honoured and skipped, anything else strict UTF-8.
        LoadCase{"Utf8Mark", "\xEF\xBB\xBF" "100>219,412|", "", "219:412@100"},
        LoadCase{"Utf16LeMark", Wide("100>219,412|\n150>219,380|", "\xFF\xFE", 2, false), "",
                 "219:412@100 380@150"},
        LoadCase{"Utf16BeMark", Wide("100>219,412|", "\xFE\xFF", 2, true), "", "219:412@100"},
        LoadCase{"Utf32LeMark", Wide("100>219,412|", "\xFF\xFE\0\0"s, 4, false), "",
                 "219:412@100"},
        LoadCase{"Utf32BeMark", Wide("100>219,412|", "\0\0\xFE\xFF"s, 4, true), "",
                 "219:412@100"},
        LoadCase{"SurrogatePairDecodes", "\xFE\xFF\xD8\x3D\xDE\x00"s,
                 BadField(1, "\xF0\x9F\x98\x80"), ""},
        LoadCase{"MarkAloneIsNoText", "\xEF\xBB\xBF", kNoPoints, ""},
        LoadCase{"Latin1Byte", "100>219,412|\n120>219,\xE9|", kNotDecoded, ""},
        LoadCase{"OverlongAfterUtf8Mark", "\xEF\xBB\xBF\xC0\xAF", kNotDecoded, ""},
        LoadCase{"Utf8Surrogate", "\xED\xA0\x80", kNotDecoded, ""},
        LoadCase{"Utf16OddLength", "\xFF\xFE" "1\0" "0"s, kNotDecoded, ""},
        // Undecodable however early a field fails: the text is decoded whole
        // before it counts, and no point is taken from it.
        LoadCase{"Utf16OddLengthAfterABadField",
                 Wide("1x>219,412|\n100>219,5|", "\xFF\xFE", 2, false) + "5", kNotDecoded, ""},
        LoadCase{"Utf8BadByteAfterABadField", "100>219,5|\n1x>2,3|\n100>219,\xE9|", kNotDecoded,
                 ""},
        LoadCase{"LoneLowSurrogate", "\xFF\xFE\x00\xDC"s, kNotDecoded, ""},
        LoadCase{"HighSurrogateWithoutItsLowHalf", "\xFE\xFF\xD8\x00\x00\x31"s, kNotDecoded,
                 ""},
        LoadCase{"BeyondU10FFFF", "\0\0\xFE\xFF\0\x11\0\0"s, kNotDecoded, ""},
        LoadCase{"Utf32Surrogate", "\xFF\xFE\0\0\x00\xD8\0\0"s, kNotDecoded, ""}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(LoadCalibrationBytes, MoreThanTheFileCapIsRefused) {
  const std::string bytes((size_t{64} << 20) + 1, ' ');
  CalMap table;
  std::string reason;
  EXPECT_FALSE(LoadCalibrationBytes(bytes, table, &reason));
  EXPECT_EQ(reason, "\nThe calibration text is larger than 64 MiB (67108865 bytes).");
}

// A directory of its own for the file cases, removed afterwards.
class LoadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ranvelt_cal_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const auto& f : files_) std::remove(f.c_str());
    rmdir(dir_.c_str());
  }
  std::string Write(const std::string& bytes) {
    std::string path = dir_ + "/calibration" + std::to_string(files_.size()) + ".dat";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    files_.push_back(path);
    return path;
  }
  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(LoadFileTest, MissingFileFails) {
  CalMap table;
  EXPECT_FALSE(LoadCalibrationData(dir_ + "/calibration.dat", table));
  EXPECT_TRUE(table.empty());
}

class UnusableFileTest : public ::testing::TestWithParam<BadCalibrationFile> {};

INSTANTIATE_TEST_SUITE_P(Kinds, UnusableFileTest, ::testing::ValuesIn(BadCalibrationFiles()),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST_P(UnusableFileTest, FailsWithItsReasonAtOnce) {
  char pattern[] = "/tmp/ranvelt_cal_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string path = std::string(pattern) + "/calibration.dat";
  GetParam().make(path);
  CalMap table;
  std::string reason = "stale";
  EXPECT_FALSE(LoadCalibrationData(path, table, &reason));
  EXPECT_EQ(reason, "\n" + path + GetParam().reason);
  std::filesystem::remove_all(pattern);
}

TEST_F(LoadFileTest, ReasonNamesTheFullPathOfARelativeName) {
  const std::string path = Write("");
  const std::string previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  CalMap table;
  std::string reason;
  EXPECT_FALSE(LoadCalibrationData(path.substr(dir_.size() + 1), table, &reason));
  std::filesystem::current_path(previous);
  EXPECT_EQ(reason, "\n" + path + " holds no calibration points.");
}

TEST_F(LoadFileTest, LoadedTableGivesNoReason) {
  CalMap table;
  std::string reason = "stale";
  EXPECT_TRUE(LoadCalibrationData(Write("100>219,412|"), table, &reason));
  EXPECT_EQ(reason, "");
  EXPECT_EQ(Dump(table), "219:412@100");
}

// Larger than one read, in every encoding, with a character that the reads
// cut in two: the same table (or the same failing field) as the text read
// whole.
TEST_F(LoadFileTest, LargeFilesLoadAsTheirWholeText) {
  std::string text;
  std::map<int, std::string> columns;  // the table it holds, as Dump writes it
  for (int line = 0; text.size() < (3u << 20); ++line) {
    const int cm = 50 + line % 100;
    text += (line == 0 ? "" : "\n") + std::to_string(cm) + ">";
    for (int p = 219; p > 19; p -= 5) {
      text += std::to_string(p) + "," + std::to_string(line % 640) + "|";
      std::string& column = columns[p];
      column += (column.empty() ? "" : " ") + std::to_string(line % 640) + "@" + std::to_string(cm);
    }
  }
  std::string want;
  for (const auto& [p, column] : columns) {
    want += (want.empty() ? "" : ";") + std::to_string(p) + ":" + column;
  }
  const struct {
    const char* name;
    std::string mark;
    size_t width;
    bool big;
  } forms[] = {{"utf8", "", 1, false},          {"utf8 marked", "\xEF\xBB\xBF", 1, false},
               {"utf16le", "\xFF\xFE", 2, false}, {"utf16be", "\xFE\xFF", 2, true},
               {"utf32le", "\xFF\xFE\0\0"s, 4, false}, {"utf32be", "\0\0\xFE\xFF"s, 4, true}};
  for (const auto& f : forms) {
    CalMap table;
    std::string reason;
    EXPECT_TRUE(LoadCalibrationData(Write(Wide(text, f.mark, f.width, f.big)), table, &reason))
        << f.name << reason;
    EXPECT_EQ(Dump(table), want) << f.name;
  }
  // A 4-byte UTF-8 character (a surrogate pair in UTF-16) in the last field,
  // placed across the first read's end, 1 MiB into the file.
  const std::string tail = "\n100>219,";
  const size_t cut = size_t{1} << 20;
  // The text up to `length`, its last line ending in a "|" (filled with a
  // leading blank in its first field to keep the length).
  auto head = [&](size_t length) {
    std::string h = text.substr(0, length);
    const size_t bar = h.rfind('|');
    const size_t lineStart = h.rfind('\n', bar) + 1;
    h = h.substr(0, bar + 1);
    h.insert(lineStart, length - h.size(), ' ');
    return h;
  };
  const std::string utf8Head = head(cut - 1 - tail.size());
  CalMap table;
  std::string reason;
  const std::string utf8Path = Write(utf8Head + tail + "\xF0\x9F\x98\x80|");
  EXPECT_FALSE(LoadCalibrationData(utf8Path, table, &reason));
  const int lines = static_cast<int>(std::count(utf8Head.begin(), utf8Head.end(), '\n')) + 2;
  EXPECT_EQ(reason, "\n" + utf8Path + ", line " + std::to_string(lines) +
                        ": the field \"\xF0\x9F\x98\x80\" does not parse.");
  // UTF-16 LE: the read ends between the pair's two halves.
  const std::string utf16Head = head((cut - 2 - 2) / 2 - tail.size());
  const std::string utf16Path =
      Write(Wide(utf16Head + tail, "\xFF\xFE", 2, false) + "\x3D\xD8\x00\xDE"s + Wide("|", "", 2, false));
  table.clear();
  EXPECT_FALSE(LoadCalibrationData(utf16Path, table, &reason));
  const int lines16 = static_cast<int>(std::count(utf16Head.begin(), utf16Head.end(), '\n')) + 2;
  EXPECT_EQ(reason, "\n" + utf16Path + ", line " + std::to_string(lines16) +
                        ": the field \"\xF0\x9F\x98\x80\" does not parse.");
}

// What the window asks before it appends a calibration line: whether the
// decoded text ends without an LF.
TEST_F(LoadFileTest, EndsWithoutLineBreakAsTheTextDecodes) {
  const struct {
    const char* name;
    std::string bytes;
    bool without;
  } cases[] = {
      {"empty", "", false},
      {"line", "100>219,412|", true},
      {"line and LF", "100>219,412|\n", false},
      {"UTF-8 mark alone", "\xEF\xBB\xBF", false},
      {"UTF-8 mark and a line", "\xEF\xBB\xBF" "1", true},
      {"UTF-16 LE", Wide("100>219,412|", "\xFF\xFE", 2, false), true},
      {"UTF-16 LE and LF", Wide("100>\n", "\xFF\xFE", 2, false), false},
      {"UTF-16 BE and LF", Wide("100>\n", "\xFE\xFF", 2, true), false},
      {"UTF-16 mark alone", "\xFF\xFE", false},
      {"UTF-16 of an odd length", Wide("100>", "\xFF\xFE", 2, false) + "\n", false},
      {"UTF-32 LE and LF", Wide("100>\n", "\xFF\xFE\0\0"s, 4, false), false},
      {"UTF-32 BE", Wide("100>", "\0\0\xFE\xFF"s, 4, true), true},
      {"a character whose last byte is 0x0A", "\xFF\xFE" "\x0A\x01"s, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CalibrationTextEndsWithoutLineBreak(Write(c.bytes)), c.without) << c.name;
  }
  EXPECT_FALSE(CalibrationTextEndsWithoutLineBreak(dir_ + "/absent.dat"));
  EXPECT_FALSE(CalibrationTextEndsWithoutLineBreak(dir_));  // a directory
}

// A UTF-16 file of an odd length whose first line does not parse: it cannot
// be decoded, and nothing is taken from it.
TEST_F(LoadFileTest, UndecodableFileAddsNothing) {
  CalMap table;
  std::string reason;
  const std::string path = Write(Wide("1x>219,412|\n100>219,5|", "\xFF\xFE", 2, false) + "5");
  EXPECT_FALSE(LoadCalibrationData(path, table, &reason));
  EXPECT_EQ(reason, "\n" + path + kNotDecoded);
  EXPECT_TRUE(table.empty());
}

TEST_F(LoadFileTest, PointsBeforeABadFieldStay) {
  CalMap table;
  EXPECT_FALSE(LoadCalibrationData(Write("100>219,412|\n120>219,x|"), table));
  EXPECT_EQ(Dump(table), "219:412@100");
}

struct LookupCase {
  const char* name;
  const char* table;  // calibration text
  int xPos;
  int laserPos;
  double distance;
};

class LookupTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(LookupTest, GivesTheWorkedDistance) {
  CalMap table;
  ASSERT_TRUE(LoadCalibrationBytes(GetParam().table, table));
  EXPECT_EQ(PixelToDistance(table, GetParam().xPos, GetParam().laserPos), GetParam().distance);
}

// Laser position 219: (x 100, 50 cm), (200, 60), (300, 80).
const char* const kWorked = "50>219,100|\n60>219,200|\n80>219,300|";

INSTANTIATE_TEST_SUITE_P(
    Cases, LookupTest,
    ::testing::Values(
        LookupCase{"Between100And200", kWorked, 150, 219, 55.0},
        LookupCase{"Between200And300", kWorked, 250, 219, 70.0},
        LookupCase{"OnACalibratedColumnItsOwnDistance", kWorked, 200, 219, 60.0},
        LookupCase{"LeftmostColumnItsOwnDistance", kWorked, 100, 219, 50.0},
        LookupCase{"RightmostColumnItsOwnDistance", kWorked, 300, 219, 80.0},
        LookupCase{"JustLeftOfAll", kWorked, 99, 219, -1.0},
        LookupCase{"JustRightOfAll", kWorked, 301, 219, -1.0},
        LookupCase{"LeftOfAll", kWorked, 0, 219, -1.0},
        LookupCase{"RightOfAll", kWorked, 5000, 219, -1.0},
        LookupCase{"SinglePrecisionResult", kWorked, 101, 219, 50.099998474121094},
        LookupCase{"UnknownPosition", kWorked, 150, 214, -1.0},
        LookupCase{"MostNegativeColumn", kWorked, -2147483647 - 1, 219, -1.0},
        LookupCase{"LargestColumn", kWorked, 2147483647, 219, -1.0},
        // Neighbours (100, 50 cm) and (300, 50 cm): the later duplicates lose.
        LookupCase{"FirstPointWinsTies", "50>27,100|27,300|\n70>27,100|27,300|", 200, 27, 50.0},
        LookupCase{"FirstPointWinsAtAnExactColumn", "50>27,100|\n70>27,200|27,100|\n90>27,200|",
                   100, 27, 50.0},
        LookupCase{"FirstPointWinsAtAnotherExactColumn",
                   "50>27,100|\n70>27,200|27,100|\n90>27,200|", 200, 27, 70.0},
        LookupCase{"SinglePointAtItsColumn", "120>27,321|", 321, 27, 120.0},
        LookupCase{"SinglePointLeftOfIt", "120>27,321|", 320, 27, -1.0},
        LookupCase{"SinglePointRightOfIt", "120>27,321|", 322, 27, -1.0},
        LookupCase{"PointsSpreadOverLines", "80>27,300|29,1|\n50>29,2|27,100|\n60>27,200|", 150, 27,
                   55.0},
        LookupCase{"PointsSpreadOverLinesRight", "80>27,300|29,1|\n50>29,2|27,100|\n60>27,200|", 250,
                   27, 70.0},
        // x of 10000 can never be the right neighbour, and a negative x never
        // the left one.
        LookupCase{"NoRightNeighbourAt10000", "50>27,-5|27,10000|\n60>27,9999|", 9998, 27, -1.0},
        LookupCase{"NoNegativeLeftNeighbour", "50>27,-5|27,10000|\n60>27,9999|", 0, 27, -1.0},
        // 1073741887 + 3 * float(2 / 6) is 1073741888.0000000298: just above
        // the midpoint between the floats 1073741824 and 1073741952. Rounding
        // the sum to double first lands on the midpoint, which rounds to
        // even (down).
        LookupCase{"RoundedOnceToSinglePrecision", "1073741887>27,0|\n1073741889>27,6|", 3, 27,
                   1073741952.0},
        // Sums a double holds exactly are unchanged: 10000 + 1 * float(1 /
        // 9999) = 10000.0001000100..., whose nearest float is 10000.
        LookupCase{"ExactSumsUnchanged", "10000>27,0|\n10001>27,9999|", 1, 27, 10000.0}),
    [](const auto& tc) { return std::string(tc.param.name); });

// A table the loader refuses (distances below 1 cm) made by hand: the
// lookup's arithmetic holds on it too.
CalMap ColumnOf(std::vector<CalPoint> points) {
  CalMap table;
  table[7] = std::make_unique<ArrayOfPoints>(std::move(points));
  return table;
}

TEST(PixelToDistance, RoundedOnceBelowZero) {
  // The mirror of RoundedOnceToSinglePrecision: away from zero too.
  const CalMap table = ColumnOf({{0, -1073741887}, {6, -1073741889}});
  EXPECT_EQ(PixelToDistance(table, 3, 7), -1073741952.0);
}

TEST(PixelToDistance, ExtremeValuesDoNotOverflow) {
  const CalMap table = ColumnOf({{0, -2147483647 - 1}, {9999, 2147483647}});
  // -2147483648 + 5000 * 4294967295 / 9999, within the slope's rounding.
  EXPECT_NEAR(PixelToDistance(table, 5000, 7), 214764.3, 200.0);
}

}  // namespace
