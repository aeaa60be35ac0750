#ifndef RANVELT_CAMERA_VIDEODEVICEHINT_H
#define RANVELT_CAMERA_VIDEODEVICEHINT_H

// What to check when the camera cannot be opened: the video devices present,
// whether this user may open each, and which other process holds one open.
// Plain C++; everything is read under a root directory so that a test can
// lay out its own /dev and /proc.

#include <string>
#include <sys/types.h>
#include <vector>

struct UserIds {
  uid_t uid = 0;
  std::vector<gid_t> groups;  ///< the primary group and the supplementary ones
};

// This process's effective user and groups.
UserIds CurrentUser();

// One line (no newline) about ROOT/dev/video*, and ROOT/proc/*/fd for the
// processes holding them. The process OWNPID is not named as holding one.
std::string VideoDeviceHint(const std::string& root, const UserIds& user, pid_t ownPid);

#endif
