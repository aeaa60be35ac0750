/*
 * Explains in one log line why the servo board was not reached. MissingBoardHint looks through the
 * sysfs entries for the first with the board's IDs, builds its node path from the bus and device
 * numbers, and tests the access rights to choose among three texts. The attribute readers turn
 * missing or malformed values into -1, so such entries don't match.
 */
#include "BoardHint.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The first line of a small sysfs attribute file, without its line break;
// empty when it cannot be read.
std::string ReadAttribute(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting if the path is a FIFO.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::string();
  char buffer[64];
  ssize_t n;
  do {
    // One read of at most 63 bytes; it is repeated only when a signal interrupts it.
    n = read(fd, buffer, sizeof buffer - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return std::string();
  std::string text(buffer, static_cast<size_t>(n));
  const size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  return text;
}

// A hexadecimal ID attribute ("6666"), or -1.
long HexAttribute(const std::string& path) {
  const std::string text = ReadAttribute(path);
  // Four digits at most keep the value within 0xFFFF.
  if (text.empty() || text.size() > 4) return -1;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 16);
  // The whole text must be a number: "66g6" stops at the g and gives -1.
  return (end != nullptr && *end == '\0') ? value : -1;
}

// A decimal number attribute (busnum, devnum), or -1.
long DecimalAttribute(const std::string& path) {
  const std::string text = ReadAttribute(path);
  if (text.empty() || text.size() > 4) return -1;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // The sign check refuses text such as "-12", which strtol accepts.
  return (end != nullptr && *end == '\0' && value >= 0) ? value : -1;
}

}  // namespace

std::string MissingBoardHint(const std::string& sysfsDevices, const std::string& deviceNodes) {
  char ids[64];
  std::snprintf(ids, sizeof ids, "USB vendor 0x%04x, product 0x%04x", kServoBoardVendor,
                kServoBoardProduct);
  std::string node;
  bool present = false;
  if (DIR* dir = opendir(sysfsDevices.c_str())) {
    // Bounded: a USB tree holds a few hundred entries at most.
    int entries = 0;
    while (const dirent* entry = readdir(dir)) {
      if (++entries > 4096) break;
      if (entry->d_name[0] == '.') continue;
      const std::string device = sysfsDevices + "/" + entry->d_name;
      // The IDs are cast to long so that -1 is compared as a negative number, not converted to
      // unsigned.
      if (HexAttribute(device + "/idVendor") != static_cast<long>(kServoBoardVendor) ||
          HexAttribute(device + "/idProduct") != static_cast<long>(kServoBoardProduct)) {
        continue;
      }
      // Set before the numbers are read: if they are unreadable, `node` stays empty and the last
      // message names `deviceNodes` instead.
      present = true;
      const long bus = DecimalAttribute(device + "/busnum");
      const long number = DecimalAttribute(device + "/devnum");
      if (bus >= 0 && number >= 0) {
        char path[64];
        // Bus 1, device 7 gives "/001/007"; the remainders keep each part to three digits.
        std::snprintf(path, sizeof path, "/%03ld/%03ld", bus % 1000, number % 1000);
        node = deviceNodes + path;
      }
      break;
    }
    closedir(dir);
  }
  if (!present) {
    return std::string("\nLooked for ") + ids +
           ": no such USB device is plugged in. Plug the board in (or re-plug it) and press "
           "\"Configure Laser\" again.";
  }
  // Both reading and writing must be allowed; a missing node fails here as well.
  const bool accessible = !node.empty() && access(node.c_str(), R_OK | W_OK) == 0;
  if (accessible) {
    return std::string("\nLooked for ") + ids + ": the device is plugged in (" + node +
           ") but did not answer. Re-plug it and press \"Configure Laser\" again.";
  }
  return std::string("\nLooked for ") + ids + ": the device is plugged in, but its node " +
         (node.empty() ? deviceNodes : node) +
         " cannot be opened by this user. Install the udev rule 70-ranvelt-servo.rules "
         "(cmake --install, see README), run \"sudo udevadm control --reload\", then re-plug "
         "the board.";
}
