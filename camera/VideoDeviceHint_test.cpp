/*
 * Runs VideoDeviceHint against a small /dev and /proc laid out in a temporary directory and
 * compares the line it returns. Plain files can stand in for devices because the hint looks only
 * at name, owner, group and mode, and symbolic links stand in for open descriptors. Each test
 * starts with an empty tree and a user who owns no file in it, then changes the tree or user_ and
 * asks again.
 */
#include "VideoDeviceHint.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// A fake root with dev/ and proc/, removed afterwards.
class VideoDeviceHintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/videohint-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "dev");
    fs::create_directories(root_ / "proc");
    user_.uid = getuid() + 1;  // owns none of the files
    user_.groups = {getgid()};
  }
  void TearDown() override { fs::remove_all(root_); }

  void Device(const std::string& name, fs::perms mode) {
    const fs::path path = root_ / "dev" / name;
    std::ofstream(path).put('x');
    // Set after creation, since the umask would otherwise take bits away from the mode.
    fs::permissions(path, mode);
  }
  // Process PID named COMM ("" for no comm file) holding LINK as fd 3.
  void Process(const std::string& pid, const std::string& comm, const std::string& link) {
    const fs::path dir = root_ / "proc" / pid;
    fs::create_directories(dir / "fd");
    if (!comm.empty()) std::ofstream(dir / "comm") << comm;
    // The target need not exist: only the text of the link is read.
    fs::create_symlink(link, dir / "fd" / "3");
  }
  // The default of 1 matches no process laid out in these tests.
  std::string Hint(pid_t ownPid = 1) { return VideoDeviceHint(root_.string(), user_, ownPid); }

  fs::path root_;
  UserIds user_;
};

constexpr fs::perms kGroupRw = fs::perms::owner_read | fs::perms::owner_write |
                               fs::perms::group_read | fs::perms::group_write;

TEST_F(VideoDeviceHintTest, NoDeviceSaysSo) {
  // Neither name counts: "vbi0" has another prefix and "video" has no number.
  Device("vbi0", kGroupRw);
  Device("video", kGroupRw);
  EXPECT_EQ(Hint(),
            "No video device is present (/dev/video*): check that the camera is plugged in "
            "and that its driver is loaded.");
  // A missing /dev gives the same answer as one without video devices.
  fs::remove_all(root_ / "dev");
  EXPECT_EQ(Hint().rfind("No video device", 0), 0u);
}

TEST_F(VideoDeviceHintTest, AccessAgainstTheUsersGroups) {
  Device("video10", kGroupRw);
  Device("video2", kGroupRw);
  EXPECT_EQ(Hint(), "Video devices: /dev/video2 is free and you may open it; "
                    "/dev/video10 is free and you may open it.");

  // The user is now outside the files' group, and mode 0660 gives others nothing. The group's name
  // depends on the machine, so only the text around it is checked.
  user_.groups = {getgid() + 1};
  const std::string hint = Hint();
  EXPECT_NE(hint.find("/dev/video2 belongs to group "), std::string::npos) << hint;
  EXPECT_NE(hint.find(", which you are not in: sudo usermod -aG "), std::string::npos) << hint;
  EXPECT_NE(hint.find(" $USER, then log in again"), std::string::npos) << hint;

  // With 0600 membership would not help, so the mode is reported instead of the group.
  fs::permissions(root_ / "dev" / "video2", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(Hint().find("/dev/video2 has mode 0600, which does not let you read and write it"),
            std::string::npos);
  // Uid 0 passes whatever the mode, even the 0600 just set.
  user_.uid = 0;
  EXPECT_EQ(Hint(), "Video devices: /dev/video2 is free and you may open it; "
                    "/dev/video10 is free and you may open it.");
}

TEST_F(VideoDeviceHintTest, BusyDeviceNamesItsHolders) {
  Device("video0", kGroupRw);
  Device("video1", kGroupRw);
  Process("812", "cheese\n", "/dev/video0");
  Process("900", "", "/dev/video0");
  Process("77", "self", "/dev/video1");      // our own process
  // The escape character must come out as "?", while the printable rest of the sequence stays.
  Process("5", "evil\x1b[2Jname\n", "/dev/video0");
  Process("6", "tty", "/dev/null");
  Process("stat", "x", "/dev/video1");       // not a process
  std::string hint = Hint(77);
  // The order of /proc is the directory's; either holder may come first.
  EXPECT_EQ(hint.rfind("Video devices: /dev/video0 is open in ", 0), 0u) << hint;
  EXPECT_NE(hint.find("cheese (pid 812)"), std::string::npos) << hint;
  EXPECT_NE(hint.find("process 900"), std::string::npos) << hint;  // no name to read
  EXPECT_NE(hint.find("evil?[2Jname (pid 5)"), std::string::npos) << hint;
  EXPECT_EQ(hint.find("tty"), std::string::npos) << hint;
  // video1 counts as free although two links point to it: one belongs to the pid passed as our
  // own, the other to an entry that is not a number.
  EXPECT_NE(hint.find(": close that program and try again; /dev/video1 is free and you may open it."),
            std::string::npos) << hint;

  // Without the group, video0 has both an access problem and holders, and one part must carry
  // both.
  user_.groups = {getgid() + 1};
  hint = Hint(77);
  EXPECT_NE(hint.find("then log in again; it is open in "), std::string::npos) << hint;
}

TEST_F(VideoDeviceHintTest, ManyDevicesAreCut) {
  // Numbers 0 to 19 make 20 devices; 16 are named, up to video15, and 4 are only counted.
  for (int i = 0; i < 20; ++i) Device("video" + std::to_string(i), kGroupRw);
  const std::string hint = Hint();
  EXPECT_NE(hint.find("/dev/video15 is free"), std::string::npos);
  EXPECT_EQ(hint.find("/dev/video16"), std::string::npos);
  EXPECT_NE(hint.find("; and 4 more."), std::string::npos) << hint;
}

}  // namespace
