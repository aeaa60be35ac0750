#ifndef RANVELT_SERVO_BOARDHINT_H
#define RANVELT_SERVO_BOARDHINT_H

// What a person can check when the servo board is not found: the IDs looked
// for, whether the kernel sees such a USB device at all, and, when it does,
// whether its device node can be opened (the udev rule). Plain C++/POSIX.

#include <string>

// The board's USB IDs.
constexpr unsigned kServoBoardVendor = 0x6666;
constexpr unsigned kServoBoardProduct = 0x0003;

// One log line (starting with a line break) for a board that was not found.
// `sysfsDevices` is the kernel's list of USB devices (/sys/bus/usb/devices),
// `deviceNodes` where their nodes live (/dev/bus/usb).
std::string MissingBoardHint(const std::string& sysfsDevices = "/sys/bus/usb/devices",
                             const std::string& deviceNodes = "/dev/bus/usb");

#endif
