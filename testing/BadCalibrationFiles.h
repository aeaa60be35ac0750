#ifndef RANVELT_TESTING_BADCALIBRATIONFILES_H
#define RANVELT_TESTING_BADCALIBRATIONFILES_H

// Every kind of calibration.dat that cannot serve a scan, made at a given
// path, with the end of the log line that says why (what follows the file's
// full path).

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

struct BadCalibrationFile {
  const char* name;
  void (*make)(const std::string& path);  ///< creates it (nothing for the missing one)
  const char* reason;                     ///< the reason line after the full path
};

namespace bad_calibration_files {

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// A Unix socket bound at `path`; the descriptor is closed, the socket file
// stays.
inline void MakeSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("bind");
  }
  ::close(fd);
}

}  // namespace bad_calibration_files

inline const std::vector<BadCalibrationFile>& BadCalibrationFiles() {
  using namespace bad_calibration_files;
  static const std::vector<BadCalibrationFile> files = {
      {"Missing", [](const std::string&) {}, " cannot be opened: No such file or directory."},
      // Reading /proc/self/mem at offset 0 fails with EIO, for root too.
      {"Unreadable", [](const std::string& p) { (void)::symlink("/proc/self/mem", p.c_str()); },
       " cannot be read: Input/output error."},
      {"Undecodable", [](const std::string& p) { WriteBytes(p, "100>219,\xE9|"); },
       " cannot be decoded (it is not UTF-8, UTF-16 or UTF-32 text)."},
      {"Empty", [](const std::string& p) { WriteBytes(p, ""); },
       " holds no calibration points."},
      {"DistanceAlone", [](const std::string& p) { WriteBytes(p, "100>"); },
       " holds no calibration points."},
      {"BadFieldOnLine3",
       [](const std::string& p) { WriteBytes(p, "60>219,400|\n80>219,300|\n100>219,2x0|"); },
       ", line 3: the field \"2x0\" does not parse."},
      {"Fifo", [](const std::string& p) { (void)::mkfifo(p.c_str(), 0644); },
       " is not a regular file (a FIFO)."},
      {"Directory", [](const std::string& p) { (void)::mkdir(p.c_str(), 0755); },
       " is not a regular file (a directory)."},
      {"LinkToDevZero", [](const std::string& p) { (void)::symlink("/dev/zero", p.c_str()); },
       " is not a regular file (a character device)."},
      {"Socket", &MakeSocket, " is not a regular file (a socket)."},
      // Sparse: 64 MiB and one byte, taking no room on the disk.
      {"Oversized",
       [](const std::string& p) {
         WriteBytes(p, "");
         (void)::truncate(p.c_str(), (off_t{64} << 20) + 1);
       },
       " is larger than 64 MiB (67108865 bytes)."},
  };
  return files;
}

#endif
