// The virtual rig's libusb 0.1: the library calls that the servo code makes,
// answered by the rig's virtual board (VirtualRig::Instance().Board()).
//
// Why a stand-in for the library calls and not the real library over a fake
// usbfs: the real libusb 0.1 does enumerate a fake device directory, but its
// control transfers are ioctls on a plain file, which fail unless the test
// executable also replaces ioctl() process-wide. A stand-in keeps every
// program and test that links it free of that, needs no files or
// environment, and still runs the servo code unchanged: the same calls, the
// same structures (usb.h), the same walk of the bus and device lists. What it
// does not exercise is libusb itself, which is not this system's code.
//
// The lists, as the real library builds them on a rescan:
//   bus "001": device "001" a root hub (0x1d6b:0x0002), then device "002"
//              the servo board while it is attached;
//   bus "002": device "003" a second servo board while one is attached.
// usb_find_busses() and usb_find_devices() rebuild them from the board's
// state, so a board plugged in or out is seen by the next rescan. Like the
// real library's lists they are process-wide and not locked: callers
// serialise their use (the servo code holds its lock for a whole call).

#include <usb.h>

#include <cstring>
#include <string>

#include "VirtualRig.h"

struct usb_bus* usb_busses = nullptr;

struct usb_dev_handle {
  struct usb_device* device;
  int board;    ///< 0 or 1, -1 for the hub
  bool noFile;  ///< the device file could not be opened
};

namespace {

struct usb_bus gBusses[2];
struct usb_device gHub;
struct usb_device gBoards[2];
std::string gLastError;
int gListState = -1;  // bit 0: first board listed, bit 1: second board listed

void InitDevice(struct usb_device& dev, struct usb_bus* bus, const char* file, int vendor,
                int product, unsigned devnum) {
  std::memset(&dev, 0, sizeof dev);
  std::strncpy(dev.filename, file, sizeof dev.filename - 1);
  dev.bus = bus;
  dev.descriptor.bLength = USB_DT_DEVICE_SIZE;
  dev.descriptor.bDescriptorType = USB_DT_DEVICE;
  dev.descriptor.bcdUSB = 0x0110;
  dev.descriptor.bDeviceClass = vendor == VirtualBoard::kVendor ? 0xff : USB_CLASS_HUB;
  dev.descriptor.bMaxPacketSize0 = 8;
  dev.descriptor.idVendor = static_cast<uint16_t>(vendor);
  dev.descriptor.idProduct = static_cast<uint16_t>(product);
  dev.descriptor.bcdDevice = 0x0100;
  dev.descriptor.bNumConfigurations = 1;
  dev.devnum = static_cast<uint8_t>(devnum);
}

// Rebuilds the lists from the board's state; returns how many entries
// changed since the last rescan.
int Rescan() {
  const VirtualBoard& board = VirtualRig::Instance().Board();
  const int state = (board.Attached() ? 1 : 0) | (board.SecondBoardAttached() ? 2 : 0);
  const int changes = gListState < 0 ? 2 + __builtin_popcount(state)
                                     : __builtin_popcount(static_cast<unsigned>(state ^ gListState));
  gListState = state;

  std::memset(gBusses, 0, sizeof gBusses);
  std::strcpy(gBusses[0].dirname, "001");
  gBusses[0].location = 1;
  std::strcpy(gBusses[1].dirname, "002");
  gBusses[1].location = 2;
  gBusses[0].next = &gBusses[1];
  gBusses[1].prev = &gBusses[0];

  InitDevice(gHub, &gBusses[0], "001", 0x1d6b, 0x0002, 1);
  InitDevice(gBoards[0], &gBusses[0], "002", VirtualBoard::kVendor, VirtualBoard::kProduct, 2);
  InitDevice(gBoards[1], &gBusses[1], "003", VirtualBoard::kVendor, VirtualBoard::kProduct, 3);
  gBusses[0].devices = &gHub;
  gBusses[0].root_dev = &gHub;
  if (state & 1) {
    gHub.next = &gBoards[0];
    gBoards[0].prev = &gHub;
  }
  if (state & 2) {
    gBusses[1].devices = &gBoards[1];
  }
  usb_busses = &gBusses[0];
  return changes;
}

int BoardOf(const struct usb_device* dev) {
  if (dev == &gBoards[0]) return 0;
  if (dev == &gBoards[1]) return 1;
  return -1;
}

}  // namespace

extern "C" {

void usb_init(void) {
  if (usb_busses == nullptr) {
    Rescan();
  }
}

void usb_set_debug(int /*level*/) {}

int usb_find_busses(void) { return Rescan(); }

int usb_find_devices(void) { return Rescan(); }

struct usb_bus* usb_get_busses(void) { return usb_busses; }

usb_dev_handle* usb_open(struct usb_device* dev) {
  if (dev == nullptr) {
    return nullptr;
  }
  // libusb 0.1.12 gives a handle even when it cannot open the device file;
  // every request on that handle then fails with -EBADF.
  VirtualBoard& board = VirtualRig::Instance().Board();
  const int which = BoardOf(dev);
  board.NoteOpened();
  return new usb_dev_handle{dev, which, which >= 0 && board.OpenFails()};
}

int usb_close(usb_dev_handle* dev) {
  if (dev == nullptr) {
    return -22;  // -EINVAL
  }
  VirtualRig::Instance().Board().NoteClosed();
  delete dev;
  return 0;
}

struct usb_device* usb_device(usb_dev_handle* dev) { return dev == nullptr ? nullptr : dev->device; }

int usb_control_msg(usb_dev_handle* dev, int requesttype, int request, int value, int index,
                    char* /*bytes*/, int size, int timeout) {
  if (dev == nullptr) {
    return -22;
  }
  if (dev->noFile) {
    gLastError = "error sending control message: Bad file descriptor";
    return -9;  // -EBADF
  }
  if (dev->board < 0) {
    gLastError = "error sending control message: Broken pipe";
    return -32;  // the hub stalls vendor requests
  }
  const int result = VirtualRig::Instance().Board().ControlRequest(dev->board, requesttype, request,
                                                                   value, index, size, timeout);
  if (result == -32) {
    gLastError = "error sending control message: Broken pipe";
  } else if (result == -110) {
    gLastError = "error sending control message: Connection timed out";
  } else if (result == -19) {
    gLastError = "error sending control message: No such device";
  }
  return result;
}

int usb_set_configuration(usb_dev_handle* dev, int configuration) {
  return usb_control_msg(dev, USB_ENDPOINT_OUT | USB_TYPE_STANDARD | USB_RECIP_DEVICE,
                         USB_REQ_SET_CONFIGURATION, configuration, 0, nullptr, 0, 1000);
}

char* usb_strerror(void) { return gLastError.data(); }

}  // extern "C"
