// Runs inside the test guest against the emulated servo board: the servo
// link's own SetConfig and SetHorz, over the real libusb 0.1 and the guest
// kernel's usbfs. Prints one PASS or FAIL line per check and, last,
// "board-test: N passed, M failed". Exit status 0 only when nothing failed.
#include <usb.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "SetConfig.h"
#include "SetHorz.h"
#include "board_protocol.h"

namespace {

int passed = 0;
int failed = 0;

void Check(const std::string& name, bool ok, const std::string& detail) {
  if (ok) {
    ++passed;
    std::printf("PASS %s\n", name.c_str());
  } else {
    ++failed;
    std::printf("FAIL %s: %s\n", name.c_str(), detail.c_str());
  }
  std::fflush(stdout);
}

struct Outcome {
  int result;
  std::string output;  // what the call printed on standard output
  long elapsedMs;
};

// Calls `call` with standard output sent to a scratch file and returns what
// it printed.
Outcome Run(const std::function<int()>& call) {
  std::fflush(stdout);
  Outcome outcome{0, "", 0};
  std::FILE* scratch = std::tmpfile();
  const int saved = dup(STDOUT_FILENO);
  if (scratch == nullptr || saved < 0) {
    outcome.result = 1000;
    outcome.output = "(cannot capture standard output)";
    return outcome;
  }
  dup2(fileno(scratch), STDOUT_FILENO);
  const auto start = std::chrono::steady_clock::now();
  outcome.result = call();
  const auto end = std::chrono::steady_clock::now();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  outcome.elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  std::rewind(scratch);
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, scratch)) > 0) outcome.output.append(buffer, n);
  std::fclose(scratch);
  return outcome;
}

std::string Describe(const Outcome& o) {
  std::string printed;
  for (char c : o.output) printed += c == '\n' ? std::string("\\n") : std::string(1, c);
  return "result " + std::to_string(o.result) + ", printed \"" + printed + "\", " +
         std::to_string(o.elapsedMs) + " ms";
}

// A control request outside the servo link (the firmware's test-only ones).
// Returns libusb's result, or -1000 when the board is not found.
int Raw(int requestType, int request, int value, char* data, int length) {
  usb_init();
  usb_find_busses();
  usb_find_devices();
  for (usb_bus* bus = usb_get_busses(); bus != nullptr; bus = bus->next) {
    for (struct usb_device* dev = bus->devices; dev != nullptr; dev = dev->next) {
      if (dev->descriptor.idVendor != BOARD_VENDOR_ID ||
          dev->descriptor.idProduct != BOARD_PRODUCT_ID)
        continue;
      usb_dev_handle* handle = usb_open(dev);
      if (handle == nullptr) return -1001;
      // Generous: the firmware may still be sitting on a late answer.
      const int ret = usb_control_msg(handle, requestType, request, value, 0, data, length,
                                      5000);
      usb_close(handle);
      return ret;
    }
  }
  return -1000;
}

bool SetMode(int mode) {
  const int ret = Raw(0x40, BOARD_REQ_SET_MODE, mode, nullptr, 0);
  Check("firmware mode " + std::to_string(mode) + " set", ret == 0,
        "SET_MODE returned " + std::to_string(ret));
  return ret == 0;
}

// The board's usbfs node, e.g. /dev/bus/usb/001/002, or "" when not found.
std::string BoardNode() {
  usb_init();
  usb_find_busses();
  usb_find_devices();
  for (usb_bus* bus = usb_get_busses(); bus != nullptr; bus = bus->next)
    for (struct usb_device* dev = bus->devices; dev != nullptr; dev = dev->next)
      if (dev->descriptor.idVendor == BOARD_VENDOR_ID &&
          dev->descriptor.idProduct == BOARD_PRODUCT_ID)
        return std::string("/dev/bus/usb/") + bus->dirname + "/" + dev->filename;
  return "";
}

const std::string kDutyFailed = "Unable to send SET_DUTY vendor request, ret = ";

}  // namespace

int main() {
  {
    const Outcome o = Run([] { return SetConfig(); });
    Check("configuration accepted", o.result == 0 && o.output.empty(), Describe(o));
  }

  for (int position : {20, 220}) {
    const Outcome o = Run([position] { return SetHorz(position); });
    Check("position " + std::to_string(position) + " accepted",
          o.result == 0 && o.output.empty(), Describe(o));
  }

  if (SetMode(BOARD_MODE_STALL)) {
    const Outcome o = Run([] { return SetHorz(100); });
    Check("stall gives -2 with -32", o.result == -2 && o.output == kDutyFailed + "-32...\n",
          Describe(o));
  }

  if (SetMode(BOARD_MODE_LATE)) {
    const Outcome o = Run([] { return SetHorz(150); });
    std::printf("late answer: result %d after %ld ms\n", o.result, o.elapsedMs);
    Check("late answer gives -2 with -110", o.result == -2 && o.output == kDutyFailed + "-110...\n",
          Describe(o));
    // The host gives up after its 100 ms (-110 above: it did not wait for
    // the firmware's answer, BOARD_LATE_MS later; how soon is no check of a
    // test, a loaded machine may take longer).
    Check("late answer given up after its 100 ms", o.elapsedMs >= 95, Describe(o));
  }

  if (SetMode(BOARD_MODE_ACCEPT)) {
    const Outcome o = Run([] { return SetHorz(120); });
    Check("board accepts again after the late answer", o.result == 0 && o.output.empty(),
          Describe(o));
    const Outcome c = Run([] { return SetConfig(); });
    Check("configuration accepted again", c.result == 0 && c.output.empty(), Describe(c));
  }

  {
    char data[2 * BOARD_RECORD_MAX] = {};
    const int n = Raw(0xC0, BOARD_REQ_GET_RECORD, 0, data, sizeof data);
    std::vector<int> record;
    for (int i = 0; i + 1 < n; i += 2)
      record.push_back(static_cast<unsigned char>(data[i]) |
                       (static_cast<unsigned char>(data[i + 1]) << 8));
    std::string got;
    for (int v : record) got += (got.empty() ? "" : " ") + std::to_string(v);
    Check("record holds exactly the accepted positions in order",
          record == std::vector<int>{20, 220, 120},
          "GET_RECORD returned " + std::to_string(n) + ", record [" + got + "]");
  }

  // The board's node as a desktop user finds it without the udev rule. The
  // calls run as another effective user; root is taken back after each.
  // libusb 0.1 falls back to opening a node read-only, and usbfs then
  // refuses every request on it (EPERM), so a readable node is found and
  // opened and its request fails; an unreadable one is not seen at all.
  struct NodeCase {
    const char* name;
    mode_t mode;
    int result;
    std::string output;
  };
  const NodeCase nodeCases[] = {
      {"board readable but not writable gives -2 with -1", 0644, -2, kDutyFailed + "-1...\n"},
      {"board not readable is not found", 0600, -1, "No matching device found...\n"},
  };
  const std::string node = BoardNode();
  for (const NodeCase& c : nodeCases) {
    if (node.empty() || chmod(node.c_str(), c.mode) != 0 || seteuid(65534) != 0) {
      Check(c.name, false, "cannot set up with node \"" + node + "\"");
      continue;
    }
    const Outcome o = Run([] { return SetHorz(60); });
    const bool back = seteuid(0) == 0;
    Check(c.name, back && o.result == c.result && o.output == c.output, Describe(o));
  }

  std::printf("board-test: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
