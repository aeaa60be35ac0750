#ifndef RANVELT_TESTING_FAKEUSBFS_H
#define RANVELT_TESTING_FAKEUSBFS_H

#include <chrono>
#include <string>
#include <vector>

// A fake usbfs under the real libusb 0.1, for tests. USB_DEVFS_PATH points at
// a temporary directory with the bus directories "001" and "002"; a device is
// a file in a bus directory holding its 18-byte device descriptor. The test
// executable interposes ioctl, open, opendir and closedir: control transfers
// on a device file are recorded and answered here, and every call that
// touches the tree is counted.
//
// libusb takes USB_DEVFS_PATH at usb_init only when that directory has an
// entry, and keeps every bus directory and device file name it has seen
// (with the descriptor read then), so the tree is made once per process,
// its bus directories stay, and every device gets a file name of its own.

enum class BoardAnswer { kAccept, kStall, kTimeOut };

// One control transfer as the kernel would have received it.
struct ControlRequest {
  std::string device;  // "bus/file", e.g. "001/004"
  int requestType;     // bmRequestType
  int request;         // bRequest
  int value;           // wValue
  int index;           // wIndex
  int length;          // wLength
  unsigned timeoutMs;
  bool hasData;        // a data buffer was passed
};

class FakeUsbfs {
 public:
  // The process's one tree; made and USB_DEVFS_PATH set at the first call.
  static FakeUsbfs& Get();

  // Empties the bus directories, forgets the records and the counters, and
  // goes back to accepting every request at once.
  void Reset();

  // Adds a device to bus "001" or "002"; returns its "bus/file" name.
  std::string AddDevice(const std::string& bus, unsigned vendor, unsigned product);
  std::string AddBoard(const std::string& bus) { return AddDevice(bus, 0x6666, 0x0003); }

  // The device file can be read while libusb scans its bus directory, but
  // opening it at any other time fails, as for a board that usb_open cannot open.
  void RefuseOpen(const std::string& device);

  void SetAnswer(BoardAnswer answer);
  // How long each control transfer takes before it is answered.
  void SetTransferTime(std::chrono::milliseconds time);

  std::vector<ControlRequest> Requests() const;
  // Calls of opendir, open and ioctl on the tree since the last Reset.
  int Activity() const;
  // Times a control transfer or a bus rescan began while another control
  // transfer was still in progress.
  int Overlaps() const;

 private:
  FakeUsbfs();
  ~FakeUsbfs();
  FakeUsbfs(const FakeUsbfs&) = delete;
  FakeUsbfs& operator=(const FakeUsbfs&) = delete;
};

#endif
