#include "BoardLink.h"

#include <usb.h>

#include <cerrno>
#include <cstdio>

namespace servolink {
namespace {

constexpr unsigned kBoardVendor = 0x6666;
constexpr unsigned kBoardProduct = 0x0003;
constexpr int kTimeoutMs = 100;

// The first board in bus list then device list order, or null.
struct usb_device* FindBoard() {
  for (struct usb_bus* bus = usb_get_busses(); bus != nullptr; bus = bus->next) {
    for (struct usb_device* dev = bus->devices; dev != nullptr; dev = dev->next) {
      if (dev->descriptor.idVendor == kBoardVendor &&
          dev->descriptor.idProduct == kBoardProduct) {
        return dev;
      }
    }
  }
  return nullptr;
}

void Say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

}  // namespace

std::mutex& LinkMutex() {
  static std::mutex mutex;
  return mutex;
}

int SendToBoard(const BoardRequest& req, int* libraryResult) {
  // Every call rescans, so a board plugged in or replugged since the last
  // call is found; nothing from an earlier call is kept.
  usb_init();
  usb_find_busses();
  usb_find_devices();

  struct usb_device* board = FindBoard();
  if (board == nullptr) {
    Say("No matching device found...\n");
    return kNoBoard;
  }
  // libusb 0.1.12 gives a handle even when it could not open the device
  // file: the handle has no file, and every request on it fails with EBADF
  // before anything reaches the bus. Other builds of the 0.1 interface give
  // no handle. Both mean the board was not opened.
  usb_dev_handle* handle = usb_open(board);
  int ret = -EBADF;
  if (handle != nullptr) {
    ret = usb_control_msg(handle, req.requestType, req.request, req.value,
                          /*index=*/0, /*bytes=*/nullptr, /*size=*/0, kTimeoutMs);
    usb_close(handle);
  }
  if (ret == -EBADF) {
    Say("Unable to open device...\n");
    return kNotOpened;
  }
  if (ret < 0) {
    *libraryResult = ret;
    return kRequestFailed;
  }
  return kAccepted;
}

}  // namespace servolink
