#ifndef RANVELT_ENGINE_CALIBRATIONTABLE_H
#define RANVELT_ENGINE_CALIBRATIONTABLE_H

// The calibration table: for every laser position, the stripe columns seen
// with the calibration object at known distances; and the lookup that turns
// a column into a distance.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct CalPoint {
  int x;  ///< image column of the stripe, px (0 is the left edge)
  int y;  ///< distance of the calibration object, cm
};

// One laser position's points, in file order; never sorted, never empty.
using ArrayOfPoints = std::vector<CalPoint>;
// Laser position (servo value) to its column of points.
using CalMap = std::unordered_map<int, std::unique_ptr<ArrayOfPoints>>;

// Reads a calibration file (see the format in CalibrationTable.cpp) into
// `table`. True when the table can serve: the file is a regular file of at
// most 64 MiB (judged before it is opened, so that opening never blocks),
// its bytes decode, every field parses, every distance is above 0 cm and
// every laser position within the servo's range (20 to 220), and it holds at
// least one point.
// Points added before a field that does not parse stay; bytes that do not
// decode add none, wherever the first field that does not parse is (or the
// first distance or position out of its range). On
// false, `reason` (when given) receives the log line that says why, naming
// the file by its full path; on true it is emptied. `lines` (when given)
// receives the number of lines read.
bool LoadCalibrationData(const std::string& path, CalMap& table, std::string* reason = nullptr,
                         size_t* lines = nullptr);
// The same loader on a file's bytes held in memory: the same decoding, the
// same parser and the same answers, the reason line naming "The calibration
// text". The bytes are decoded `pieceBytes` at a time (0: as the file is
// read, 256 KiB), which changes no answer.
bool LoadCalibrationBytes(std::string_view bytes, CalMap& table, std::string* reason = nullptr,
                          size_t pieceBytes = 0);
// Whether the text of the calibration file at `path`, decoded as the loader
// decodes it, ends in something other than an LF, so that a line appended
// to it needs an LF before it. False when there is no such regular file or
// it holds no text (a byte-order mark alone is none, nor are bytes that are
// not whole code units of its form). Reads only the file's byte-order mark
// and its last character; opening it never blocks.
bool CalibrationTextEndsWithoutLineBreak(const std::string& path);

// Distance in cm for column `xPos` at laser position `laserPos`: the
// distance of the first point (in column order) whose column is `xPos`;
// failing that, linear interpolation between the nearest calibrated columns
// strictly on each side; exactly -1.0 when there is no answer (no
// extrapolation beyond the outermost calibrated columns).
double PixelToDistance(const CalMap& table, int xPos, int laserPos);
// The same lookup within one laser position's column, already found in the
// table (null: no column, -1.0). Lets a caller look the position up once.
double PixelToDistance(const ArrayOfPoints* column, int xPos);

// The points of one column that a lookup at `xPos` rests on: the first
// point whose column is `xPos`, and the nearest point strictly left (column
// 0 or more) and strictly right (column 9999 or less), the first in column
// order on ties. Null where there is none.
struct CalNeighbours {
  const CalPoint* exact = nullptr;
  const CalPoint* lower = nullptr;
  const CalPoint* higher = nullptr;
};
CalNeighbours FindNeighbours(const ArrayOfPoints& column, int xPos);

#endif
