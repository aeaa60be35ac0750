#ifndef RANVELT_SIM_VIRTUALBOARD_H
#define RANVELT_SIM_VIRTUALBOARD_H

// The virtual servo board (USB 0x6666:0x0003). The servo code reaches it
// through the rig's libusb 0.1 stand-in (UsbStandIn.cpp), which answers the
// library calls from this object; see that file for why it is a stand-in
// for the library calls rather than a fake usbfs under the real library.
//
// Like the real firmware it accepts exactly two control requests:
//   SET_CONFIGURATION  bmRequestType 0x00, bRequest 9, wValue 1, wIndex 0, wLength 0
//   SET_DUTY           bmRequestType 0x40, bRequest 4, wValue = position, wIndex 0, wLength 0
// and stalls anything else. A SET_DUTY it accepts sends the servo, and so
// the laser, to that position (at once, or at the servo's speed: Servo()).
// Every request is recorded with the time it arrived.
//
// All members are thread-safe: the scan worker and the window thread both
// reach the board, and a test or the rig window reads and changes it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "RigTiming.h"

// One control request that reached a board.
struct UsbRequest {
  std::chrono::steady_clock::time_point time;  ///< when it arrived
  int board;        ///< 0: the first board in bus order, 1: the second
  int requestType;  ///< bmRequestType
  int request;      ///< bRequest
  int value;        ///< wValue
  int index;        ///< wIndex
  int length;       ///< wLength, bytes
  int timeoutMs;    ///< the caller's time-out, ms
  int result;       ///< what usb_control_msg returned (0; -32 stall; -110 time-out; -19 unplugged)
};

// How the board answers requests it would accept.
enum class BoardResponse {
  Accept,   ///< 0
  Stall,    ///< -32 (EPIPE), at once
  Timeout,  ///< -110 (ETIMEDOUT), after the caller's time-out
};

class VirtualBoard {
 public:
  static constexpr int kVendor = 0x6666;
  static constexpr int kProduct = 0x0003;
  static constexpr int kSetConfigurationType = 0x00;
  static constexpr int kSetConfigurationRequest = 9;
  static constexpr int kSetDutyType = 0x40;
  static constexpr int kSetDutyRequest = 4;
  // The record keeps the latest requests only (a long interactive run
  // would otherwise grow it without end).
  static constexpr std::size_t kMaxRecorded = 1 << 16;

  // Attached, accepting, opens, not configured, laser at 220 (an instant
  // servo at rest there), no records.
  void Reset();

  // Plugs the board in or out; seen by the next bus rescan.
  void SetAttached(bool attached);
  bool Attached() const;
  // A second matching board, after the first in bus order. It answers like
  // the first but does not move the rig's laser.
  void SetSecondBoardAttached(bool attached);
  bool SecondBoardAttached() const;
  // The library finds the board but cannot open its device file: as in
  // libusb 0.1.12, usb_open still gives a handle, and every request on it
  // fails with -9 (EBADF) without reaching the board.
  void SetOpenFails(bool fails);
  bool OpenFails() const;
  void SetResponse(BoardResponse response);
  BoardResponse Response() const;

  // The laser position of the last accepted SET_DUTY (220 after Reset).
  int Position() const;
  // The servo that the board turns: where it stands at any time.
  RigServo& Servo() { return servo_; }
  const RigServo& Servo() const { return servo_; }
  // Whether a SET_CONFIGURATION was accepted since Reset.
  bool Configured() const;
  // Handles opened and not yet closed.
  int OpenHandles() const;
  std::uint64_t TotalOpens() const;

  std::vector<UsbRequest> Requests() const;
  void ClearRequests();

  // Called by the library stand-in. Handles one control request to `board`
  // and returns usb_control_msg's result; may sleep for a time-out.
  int ControlRequest(int board, int requestType, int request, int value, int index, int length,
                     int timeoutMs);
  void NoteOpened();
  void NoteClosed();

 private:
  mutable std::mutex mutex_;
  bool attached_ = true;
  bool secondAttached_ = false;
  bool openFails_ = false;
  BoardResponse response_ = BoardResponse::Accept;
  int position_ = 220;
  bool configured_ = false;
  int openHandles_ = 0;
  std::uint64_t totalOpens_ = 0;
  std::deque<UsbRequest> requests_;
  RigServo servo_;
};

#endif
