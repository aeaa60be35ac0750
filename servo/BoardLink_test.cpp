// SetConfig and SetHorz against the real libusb 0.1 over a fake usbfs.

#include <usb.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeUsbfs.h"
#include "SetConfig.h"
#include "SetHorz.h"

namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

// The fields of a request on the wire, as the board sees them.
struct Wire {
  int requestType;
  int request;
  int value;
};

// Keeps one entry per request in the order logged, repeats included, so ElementsAre checks the
// number of requests as well as their targets.
std::vector<std::string> Devices(const std::vector<ControlRequest>& requests) {
  std::vector<std::string> devices;
  for (const auto& r : requests) {
    devices.push_back(r.device);
  }
  return devices;
}

// The iterator holds a descriptor on the directory while it counts, so the total includes that
// one. Compare two results with each other; don't read one as an absolute number.
int OpenFds() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// The first board in libusb's own bus list then device list order, as the
// library holds them after the last rescan.
std::string FirstBoardInListOrder() {
  // Walks the lists as they stand and doesn't rescan, so a call that scans the bus has to come
  // first.
  for (struct usb_bus* bus = usb_get_busses(); bus != nullptr; bus = bus->next) {
    for (struct usb_device* dev = bus->devices; dev != nullptr; dev = dev->next) {
      if (dev->descriptor.idVendor == 0x6666 && dev->descriptor.idProduct == 0x0003) {
        // Has to have the same form as ControlRequest::device, which the tests compare it with.
        return std::string(bus->dirname) + "/" + dev->filename;
      }
    }
  }
  return "";
}

// Counts by vendor and product together, so a device that shares just one of the two ids is left
// out. Like the lookup above, it reads the lists without rescanning.
int BoardsListed() {
  int count = 0;
  for (struct usb_bus* bus = usb_get_busses(); bus != nullptr; bus = bus->next) {
    for (struct usb_device* dev = bus->devices; dev != nullptr; dev = dev->next) {
      count += dev->descriptor.idVendor == 0x6666 && dev->descriptor.idProduct == 0x0003;
    }
  }
  return count;
}

// The fake is one shared object, so boards, answers and logged requests would carry over between
// tests without the Reset in SetUp.
class BoardLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { usbfs.Reset(); }

  // Runs `call` with standard output captured; returns its result.
  int Run(const std::function<int()>& call) {
    ::testing::internal::CaptureStdout();
    const int result = call();
    output = ::testing::internal::GetCapturedStdout();
    return result;
  }

  FakeUsbfs& usbfs = FakeUsbfs::Get();
  std::string output;
};

enum class Rig { kNone, kOtherDevices, kBoard, kBoardNotOpened };

// One row of the table: the rig to build, the call to make, and what must come back. The output is
// compared whole, so an empty string means that nothing may be printed. An empty wire means that
// no request may be logged.
struct Case {
  const char* name;
  std::function<int()> call;
  Rig rig;
  BoardAnswer answer;
  int result;
  std::string output;
  std::optional<Wire> wire;  // the one request expected, if any
  bool touchesUsb;
};

const Wire kSetConfiguration{0x00, 9, 1};
// The position travels unscaled: SetHorz(137) must show up as value 137.
Wire SetDuty(int horz) { return Wire{0x40, 4, horz}; }

const BoardAnswer kAccept = BoardAnswer::kAccept;
const BoardAnswer kStall = BoardAnswer::kStall;
const BoardAnswer kTimeOut = BoardAnswer::kTimeOut;

// These strings are copied into kCases during start-up, in order of definition, so they must stay
// above the table.
const std::string kNoBoardText = "No matching device found...\n";
const std::string kNotOpenedText = "Unable to open device...\n";

// The limits are tested from both sides: 20 and 220 are sent, 19 and 221 are refused. The -5 row
// has no board attached and still expects -3 rather than -1, which pins the range check ahead of
// the board lookup.
const Case kCases[] = {
    {"SetConfigNoBoard", SetConfig, Rig::kNone, kAccept, -1, kNoBoardText, {}, true},
    {"SetHorzNoBoard", [] { return SetHorz(100); }, Rig::kNone, kAccept, -1, kNoBoardText, {},
     true},
    // Same vendor, other product; other vendor, same product.
    {"SetConfigOtherDevicesOnly", SetConfig, Rig::kOtherDevices, kAccept, -1, kNoBoardText, {},
     true},
    {"SetConfigAccepted", SetConfig, Rig::kBoard, kAccept, 0, "", kSetConfiguration, true},
    {"SetHorzAccepted", [] { return SetHorz(137); }, Rig::kBoard, kAccept, 0, "", SetDuty(137),
     true},
    {"SetHorzLowestSent", [] { return SetHorz(20); }, Rig::kBoard, kAccept, 0, "", SetDuty(20),
     true},
    {"SetHorzHighestSent", [] { return SetHorz(220); }, Rig::kBoard, kAccept, 0, "",
     SetDuty(220), true},
    {"SetConfigStall", SetConfig, Rig::kBoard, kStall, -2,
     "Unable to send SET_CONFIGURATION standard request, ret = -32...\n", kSetConfiguration,
     true},
    {"SetHorzStall", [] { return SetHorz(90); }, Rig::kBoard, kStall, -2,
     "Unable to send SET_DUTY vendor request, ret = -32...\n", SetDuty(90), true},
    {"SetConfigTimeOut", SetConfig, Rig::kBoard, kTimeOut, -2,
     "Unable to send SET_CONFIGURATION standard request, ret = -110...\n", kSetConfiguration,
     true},
    {"SetHorzTimeOut", [] { return SetHorz(200); }, Rig::kBoard, kTimeOut, -2,
     "Unable to send SET_DUTY vendor request, ret = -110...\n", SetDuty(200), true},
    {"SetHorzBelowRange", [] { return SetHorz(19); }, Rig::kBoard, kAccept, -3,
     "Illegal offset (19) specified.\n", {}, false},
    {"SetHorzAboveRange", [] { return SetHorz(221); }, Rig::kBoard, kAccept, -3,
     "Illegal offset (221) specified.\n", {}, false},
    {"SetHorzFarBelowRange", [] { return SetHorz(-5); }, Rig::kNone, kAccept, -3,
     "Illegal offset (-5) specified.\n", {}, false},
    {"SetConfigNotOpened", SetConfig, Rig::kBoardNotOpened, kAccept, -4, kNotOpenedText, {},
     true},
    {"SetHorzNotOpened", [] { return SetHorz(100); }, Rig::kBoardNotOpened, kAccept, -4,
     kNotOpenedText, {}, true},
};

class BoardLinkCaseTest : public BoardLinkTest, public ::testing::WithParamInterface<Case> {};

TEST_P(BoardLinkCaseTest, ResultOutputAndWire) {
  const Case& c = GetParam();
  // Stays empty on rigs without a board; it is compared only in rows that expect a request.
  std::string board;
  switch (c.rig) {
    case Rig::kNone:
      break;
    case Rig::kOtherDevices:
      usbfs.AddDevice("001", 0x6666, 0x0004);
      usbfs.AddDevice("002", 0x6667, 0x0003);
      break;
    case Rig::kBoard:
      board = usbfs.AddBoard("002");
      break;
    case Rig::kBoardNotOpened:
      board = usbfs.AddBoard("001");
      usbfs.RefuseOpen(board);
      break;
  }
  usbfs.SetAnswer(c.answer);

  EXPECT_EQ(Run(c.call), c.result);
  EXPECT_EQ(output, c.output);

  const std::vector<ControlRequest> requests = usbfs.Requests();
  if (c.wire) {
    // Has to be an ASSERT, because requests[0] below would read past the end of an empty vector.
    ASSERT_THAT(requests, SizeIs(1));
    const ControlRequest& r = requests[0];
    EXPECT_EQ(r.device, board);
    EXPECT_EQ(r.requestType, c.wire->requestType);
    EXPECT_EQ(r.request, c.wire->request);
    EXPECT_EQ(r.value, c.wire->value);
    EXPECT_EQ(r.index, 0);
    EXPECT_EQ(r.length, 0);
    EXPECT_EQ(r.timeoutMs, 100u);
    EXPECT_FALSE(r.hasData);
  } else {
    EXPECT_THAT(requests, SizeIs(0));
  }
  // Separate from the request log: with no board attached nothing is sent, yet the scan itself
  // must still count as activity.
  if (c.touchesUsb) {
    EXPECT_GT(usbfs.Activity(), 0);
  } else {
    EXPECT_EQ(usbfs.Activity(), 0) << "no scan, open or request for a rejected position";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BoardLinkCaseTest, ::testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

// The expected board is read from libusb's own lists, so the test doesn't depend on the order in
// which boards were added or buses are listed.
TEST_F(BoardLinkTest, OnlyTheFirstBoardInListOrderGetsTheRequest) {
  usbfs.AddDevice("001", 0x6666, 0x0004);
  usbfs.AddBoard("001");
  usbfs.AddBoard("002");
  usbfs.AddBoard("001");

  EXPECT_EQ(Run([] { return SetHorz(150); }), 0);
  ASSERT_EQ(BoardsListed(), 3);
  const std::string first = FirstBoardInListOrder();
  EXPECT_THAT(Devices(usbfs.Requests()), ElementsAre(first));

  EXPECT_EQ(Run(SetConfig), 0);
  // The log still holds the SetHorz request, hence the same board twice.
  EXPECT_THAT(Devices(usbfs.Requests()), ElementsAre(first, first));
}

TEST_F(BoardLinkTest, EveryCallLooksTheBoardUpAgain) {
  EXPECT_EQ(Run(SetConfig), -1);
  const std::string board = usbfs.AddBoard("002");
  EXPECT_EQ(Run(SetConfig), 0) << "a board plugged in after the first call is found";
  // Clears the request log along with the devices, which is why the last check expects a single
  // entry.
  usbfs.Reset();
  EXPECT_EQ(Run(SetConfig), -1) << "an unplugged board is not remembered";
  const std::string replugged = usbfs.AddBoard("001");
  EXPECT_EQ(Run([] { return SetHorz(60); }), 0);
  EXPECT_THAT(Devices(usbfs.Requests()), ElementsAre(replugged));
}

TEST_F(BoardLinkTest, ManyCallsLeaveNoFileOpen) {
  usbfs.AddBoard("001");
  const BoardAnswer answers[] = {BoardAnswer::kAccept, BoardAnswer::kStall,
                                 BoardAnswer::kTimeOut};
  // Taken once the board is in place, so descriptors opened by the setup don't count as leaks.
  const int before = OpenFds();
  ::testing::internal::CaptureStdout();
  int failures = 0;
  int refusals = 0;
  for (int i = 0; i < 10000; ++i) {
    usbfs.SetAnswer(answers[i % 3]);
    // 20 + i % 201 stays within 20..220, so no call fails on range. The steps of 2 and 3 together
    // pair both functions with all three answers every six calls.
    const int result = i % 2 == 0 ? SetHorz(20 + i % 201) : SetConfig();
    failures += result != 0;
    refusals += answers[i % 3] != BoardAnswer::kAccept;
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(OpenFds(), before);
  EXPECT_THAT(usbfs.Requests(), SizeIs(10000));
  // Only i % 3 == 0 is accepted, 3334 of the 10000 calls, so both counts should be 6666.
  EXPECT_EQ(failures, refusals);
}

// Covers the path where the board is found but can't be opened, which ends before any request is
// sent.
TEST_F(BoardLinkTest, BoardNotOpenedLeavesNoFileOpen) {
  usbfs.RefuseOpen(usbfs.AddBoard("001"));
  const int before = OpenFds();
  int notOpened = 0;
  for (int i = 0; i < 1000; ++i) {
    // The lambda captures nothing, so it converts to the same function pointer type as SetConfig
    // and both can share the conditional.
    notOpened += Run(i % 2 == 0 ? SetConfig : [] { return SetHorz(120); }) == -4;
  }
  EXPECT_EQ(notOpened, 1000);
  EXPECT_EQ(OpenFds(), before);
}

}  // namespace
