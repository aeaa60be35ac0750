#ifndef RANVELT_SERVO_BOARDLINK_H
#define RANVELT_SERVO_BOARDLINK_H

#include <mutex>

// The part of the servo link that SetConfig and SetHorz share: the board
// lookup, the open, one control request and the close.
namespace servolink {

// Result codes of SetConfig and SetHorz.
constexpr int kAccepted = 0;
constexpr int kNoBoard = -1;
constexpr int kRequestFailed = -2;
constexpr int kOutOfRange = -3;
constexpr int kNotOpened = -4;

// One host-to-device request on the board's default control pipe, with no
// data stage (wIndex and wLength are 0).
struct BoardRequest {
  int requestType;  // bmRequestType
  int request;      // bRequest
  int value;        // wValue
};

// Held for the whole of every SetConfig and SetHorz call, from the rescan to
// the close: libusb's bus and device lists are process-wide and each call
// rebuilds them, and the window thread and the scan worker both call in.
std::mutex& LinkMutex();

// Rescans the USB busses and devices, opens the first board (0x6666:0x0003)
// in bus list then device list order, sends `req` with a 100 ms time-out and
// closes the board again. Prints the message for a missing or unopenable
// board itself. On kRequestFailed, *libraryResult is libusb's negative
// return value, for the caller's own message. The caller holds LinkMutex().
int SendToBoard(const BoardRequest& req, int* libraryResult);

}  // namespace servolink

#endif
