#ifndef RANVELT_SCAN_LENSRECORD_H
#define RANVELT_SCAN_LENSRECORD_H

// What the lens was when a calibration table was made, kept beside the
// table in calibrationLens.txt: the camera's own model (where the source
// knows one) and camera.yml (absent, or a checksum of its bytes). A scan
// compares the lens in force with it and says when they differ.

#include <optional>
#include <string>

#include "CameraIntrinsics.h"

extern const char* const kLensRecordFile;  ///< "calibrationLens.txt"

struct LensRecord {
  std::string camera;     ///< the camera's own model in words, "none" without one
  std::string cameraYml;  ///< "absent", or the size and checksum of its bytes
  bool operator==(const LensRecord& other) const {
    return camera == other.camera && cameraYml == other.cameraYml;
  }
};

// The camera's model in words; "none" without one.
std::string DescribeCameraLens(const std::optional<CameraIntrinsics>& intrinsics);
// camera.yml at `path` in words: "absent", "unreadable", or its size and checksum.
std::string DescribeCameraYml(const std::string& path);

// The record's text, and back (false for a text that is not one).
std::string FormatLensRecord(const LensRecord& record);
bool ParseLensRecord(const std::string& text, LensRecord& record);
// Reads the record at `path`: false when there is none that reads.
bool ReadLensRecord(const std::string& path, LensRecord& record);
// Writes it (replacing what was there): false when it cannot.
bool WriteLensRecord(const std::string& path, const LensRecord& record);

// The log line for a table made with `made` and a scan with `now`; empty
// when they agree.
std::string LensChangeLine(const LensRecord& made, const LensRecord& now);

#endif
