/*
 * Turns the lens in force into two strings, stores them as keyed lines, and later words how a
 * stored pair differs from a fresh one. The Describe functions make the strings, FormatLensRecord
 * and ParseLensRecord convert the pair to and from file text, and LensChangeLine compares by plain
 * string equality. The wording is therefore part of the stored format: altering it makes records
 * already on disk differ from an unchanged lens.
 */
#include "LensRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "FileAccess.h"

const char* const kLensRecordFile = "calibrationLens.txt";

namespace {

constexpr int64_t kMaxCameraYmlBytes = 1 << 20;  ///< what is checksummed at most
constexpr int64_t kMaxRecordBytes = 4096;

const char* const kCameraKey = "camera: ";
const char* const kCameraYmlKey = "camera.yml: ";

// 64-bit FNV-1a.
uint64_t Checksum(const std::string& bytes) {
  uint64_t hash = 1469598103934665603ULL;
  // Unsigned, so that a byte above 127 is not sign-extended into the hash's upper bits.
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

bool ReadWhole(const std::string& path, int64_t maxBytes, std::string& out, FileCheck& check) {
  const int fd = OpenRegularFile(path, O_RDONLY, maxBytes, check);
  if (fd < 0) return false;
  const int error = ReadCapped(fd, static_cast<size_t>(maxBytes), out);
  close(fd);
  return error == 0;
}

}  // namespace

std::string DescribeCameraLens(const std::optional<CameraIntrinsics>& intrinsics) {
  if (!intrinsics) return "none";
  std::string text;
  char number[64];
  // Seventeen significant digits tell any two doubles apart, so equal text means equal values.
  for (double v : {intrinsics->fx, intrinsics->fy, intrinsics->cx, intrinsics->cy, intrinsics->skew}) {
    std::snprintf(number, sizeof number, "%s%.17g", text.empty() ? "" : " ", v);
    text += number;
  }
  text += " distortion";
  for (double v : intrinsics->distortion) {
    std::snprintf(number, sizeof number, " %.17g", v);
    text += number;
  }
  return text;
}

std::string DescribeCameraYml(const std::string& path) {
  std::string bytes;
  FileCheck check;
  if (!ReadWhole(path, kMaxCameraYmlBytes, bytes, check)) return check.Absent() ? "absent" : "unreadable";
  char text[64];
  std::snprintf(text, sizeof text, "%zu bytes, checksum %016llx", bytes.size(),
                static_cast<unsigned long long>(Checksum(bytes)));
  return text;
}

std::string FormatLensRecord(const LensRecord& record) {
  return kCameraKey + record.camera + "\n" + kCameraYmlKey + record.cameraYml + "\n";
}

// Lines with neither key are skipped, and a repeated key's last line wins. On false, `record` may
// already hold one of the two fields.
bool ParseLensRecord(const std::string& text, LensRecord& record) {
  bool camera = false;
  bool yml = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // The two keys cannot be confused: "camera.yml: " has a dot where "camera: " has its colon.
    if (line.rfind(kCameraKey, 0) == 0) {
      record.camera = line.substr(std::string(kCameraKey).size());
      camera = true;
    } else if (line.rfind(kCameraYmlKey, 0) == 0) {
      record.cameraYml = line.substr(std::string(kCameraYmlKey).size());
      yml = true;
    }
    // For a last line without a newline, this steps past the end and stops the loop.
    start = end + 1;
  }
  return camera && yml;
}

bool ReadLensRecord(const std::string& path, LensRecord& record) {
  std::string text;
  FileCheck check;
  return ReadWhole(path, kMaxRecordBytes, text, check) && ParseLensRecord(text, record);
}

bool WriteLensRecord(const std::string& path, const LensRecord& record) {
  FileCheck check;
  const int fd = OpenRegularFile(path, O_WRONLY | O_CREAT | O_TRUNC, -1, check);
  if (fd < 0) return false;
  const std::string text = FormatLensRecord(record);
  const int error = WriteAll(fd, text.data(), text.size());
  // close comes first so that the descriptor is released even after a failed write; its own result
  // counts because a write error may surface only there.
  return close(fd) == 0 && error == 0;
}

std::string LensChangeLine(const LensRecord& made, const LensRecord& now) {
  std::string what;
  if (made.cameraYml != now.cameraYml) what = "camera.yml changed since";
  if (made.camera != now.camera) {
    what += what.empty() ? "" : ", and ";
    what += "the camera's lens model changed since";
  }
  if (what.empty()) return {};
  return "\nThe calibration table was made with another lens (" + what +
         "): its distances may be off; calibrate again (Calibration > New Table...).";
}
