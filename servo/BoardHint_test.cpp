// The board-not-found hint over sysfs and device-node trees of the test's own.

#include "BoardHint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "WorkDir.h"

namespace {

// Creates the parent directories first, because ofstream doesn't create them and the write would
// fail silently.
void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A USB device as the kernel lists it under /sys/bus/usb/devices.
void AddDevice(const std::string& name, const char* vendor, const char* product, int bus,
               int number) {
  // The path is relative, so the tree lies under the current directory, where the test passes
  // "sys" to the hint.
  const std::filesystem::path dir = std::filesystem::path("sys") / name;
  WriteFile(dir / "idVendor", std::string(vendor) + "\n");
  WriteFile(dir / "idProduct", std::string(product) + "\n");
  WriteFile(dir / "busnum", std::to_string(bus) + "\n");
  WriteFile(dir / "devnum", std::to_string(number) + "\n");
}

// `nodePresent` false leaves the node file out, so the access check fails even for root, whom file
// permissions would not stop.
struct HintCase {
  const char* name;
  bool boardPresent;
  bool nodePresent;
  const char* says;
};

class BoardHintTest : public testing::TestWithParam<HintCase> {};

TEST_P(BoardHintTest, SaysWhatToCheck) {
  WorkDir dir("board-hint");
  std::filesystem::create_directories("sys");
  AddDevice("1-1", "1d6b", "0002", 1, 1);  // a hub
  AddDevice("1-1.2", "6666", "0004", 1, 3);  // the right vendor, another product
  // Bus 1 and device 7 must agree with the node dev/001/007 created below and named in the
  // expected texts.
  if (GetParam().boardPresent) AddDevice("1-1.4", "6666", "0003", 1, 7);
  // An ordinary empty file will do, since the hint checks access rights without opening the node.
  if (GetParam().nodePresent) WriteFile("dev/001/007", "");
  const std::string hint = MissingBoardHint("sys", "dev");
  // Searching backwards from position 0 can match only at the start of the text.
  EXPECT_EQ(hint.rfind("\nLooked for USB vendor 0x6666, product 0x0003: ", 0), 0u) << hint;
  EXPECT_NE(hint.find(GetParam().says), std::string::npos) << hint;
  // Starts at 1 to skip the line break that opens the hint.
  EXPECT_EQ(hint.find('\n', 1), std::string::npos) << "one line: " << hint;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BoardHintTest,
    testing::Values(
        HintCase{"absent", false, false, "no such USB device is plugged in. Plug the board in"},
        HintCase{"node_not_accessible", true, false,
                 "its node dev/001/007 cannot be opened by this user. Install the udev rule "
                 "70-ranvelt-servo.rules (cmake --install, see README), run \"sudo udevadm "
                 "control --reload\", then re-plug"},
        HintCase{"node_accessible", true, true, "is plugged in (dev/001/007) but did not answer"}),
    [](const testing::TestParamInfo<HintCase>& c) { return std::string(c.param.name); });

// A directory that can't be opened gives the same answer as one without the board.
TEST(BoardHint, NoSysfsMeansNoDevice) {
  const std::string hint = MissingBoardHint("/nonexistent/sys", "/nonexistent/dev");
  EXPECT_NE(hint.find("no such USB device is plugged in"), std::string::npos) << hint;
}

}  // namespace
