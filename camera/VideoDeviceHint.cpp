// The devices and processes read here are not ours: every read is bounded,
// and names are cleaned before they reach the log.

#include "VideoDeviceHint.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t kMaxDevEntries = 4096;   // entries of /dev looked at
constexpr std::size_t kMaxDevices = 16;        // video devices named
constexpr std::size_t kMaxProcesses = 4096;    // entries of /proc looked at
constexpr std::size_t kMaxFdsPerProcess = 1024;
constexpr std::size_t kMaxComm = 64;           // the kernel's name is at most 16

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// The names in DIR, at most LIMIT of them, without "." and "..".
std::vector<std::string> ListDir(const std::string& path, std::size_t limit) {
  std::vector<std::string> names;
  Dir dir(opendir(path.c_str()));
  // A directory that cannot be opened reads as an empty one, so callers need no error path.
  if (!dir) return names;
  std::size_t seen = 0;
  while (seen < limit) {
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) break;
    // Counts "." and ".." too: the limit bounds the entries read, and the result may be shorter by
    // those two.
    ++seen;
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

// True when at least one character follows position FROM and all from there on are digits: with 5,
// "video0" passes and "video" does not.
bool AllDigits(const std::string& text, std::size_t from) {
  if (text.size() <= from) return false;
  // The character is taken as unsigned because isdigit is undefined for negative values.
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

// video0 < video2 < video10.
bool DeviceOrder(const std::string& a, const std::string& b) {
  // Plain string order would put "video10" before "video2". For names that differ only in a number
  // without leading zeros, the shorter one is the smaller number.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// The process's name from PROC/PID/comm, printable characters only; empty
// when unreadable.
std::string ProcessName(const std::string& proc, const std::string& pid) {
  // O_NONBLOCK keeps the open from waiting for a writer should the path be a FIFO.
  const int fd = open((proc + "/" + pid + "/comm").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  char buffer[kMaxComm];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  close(fd);
  std::string name;
  // read() adds no terminator, so the loop goes by the count. A failed read gives -1, the loop
  // does not run and the name stays empty.
  for (ssize_t i = 0; i < got; ++i) {
    const auto c = static_cast<unsigned char>(buffer[i]);
    if (c == '\n') break;
    name += (std::isprint(c) != 0) ? static_cast<char>(c) : '?';
  }
  return name;
}

// For each "/dev/NAME" in DEVICES, the processes holding it open.
std::map<std::string, std::vector<std::string>> Holders(const std::string& proc,
                                                       const std::vector<std::string>& devices,
                                                       pid_t ownPid) {
  std::map<std::string, std::vector<std::string>> holders;
  const std::string own = std::to_string(ownPid);
  for (const std::string& pid : ListDir(proc, kMaxProcesses)) {
    // Entries of /proc that are not numbers, such as "stat", are not processes.
    if (!AllDigits(pid, 0) || pid == own) continue;
    const std::string fdDir = proc + "/" + pid + "/fd";
    std::vector<std::string> held;
    for (const std::string& fd : ListDir(fdDir, kMaxFdsPerProcess)) {
      char target[256];
      const ssize_t length = readlink((fdDir + "/" + fd).c_str(), target, sizeof target);
      // readlink neither terminates the text nor reports a cut. A result that fills the buffer may
      // be cut, so it is dropped along with errors.
      if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) continue;
      const std::string link(target, static_cast<std::size_t>(length));
      for (const std::string& device : devices) {
        // The link text is compared with the plain "/dev/" path, without the root, so a test's
        // links must name "/dev/..." as well. The find keeps a process with several descriptors on
        // one device from being listed twice.
        if (link == "/dev/" + device &&
            std::find(held.begin(), held.end(), device) == held.end()) {
          held.push_back(device);
        }
      }
    }
    if (held.empty()) continue;
    // The name is read only for processes that hold a device, which spares a file read for the
    // rest.
    const std::string name = ProcessName(proc, pid);
    const std::string who = name.empty() ? "process " + pid : name + " (pid " + pid + ")";
    for (const std::string& device : held) holders[device].push_back(who);
  }
  return holders;
}

std::string GroupName(gid_t gid) {
  // getgrgid_r puts the strings of the entry in this buffer, so gr_name is valid only while it
  // lives; the return copies the name into a string first. With no entry, or one too large for the
  // buffer, the number is shown instead.
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return "gid " + std::to_string(gid);
}

// The permission bits as octal text, three bits a digit from the top: shifts 6, 3 and 0 turn
// rw-rw---- into "0660".
std::string Octal(mode_t mode) {
  const unsigned bits = static_cast<unsigned>(mode) & 0777U;
  std::string text = "0";
  for (int shift = 6; shift >= 0; shift -= 3) text += static_cast<char>('0' + ((bits >> shift) & 7U));
  return text;
}

// Empty when USER may read and write the device; else why not and the fix.
std::string AccessProblem(const std::string& path, const struct stat& info, const UserIds& user) {
  const mode_t mode = info.st_mode;
  const auto readWrite = [mode](mode_t read, mode_t write) {
    return (mode & read) != 0 && (mode & write) != 0;
  };
  if (user.uid == 0) return {};
  // One class decides, as in the kernel's mode check: the owner's bits for the owner, else the
  // group's for a member, else the others'. An owner with mode 0060 is refused even as a member of
  // the group.
  if (info.st_uid == user.uid) {
    if (readWrite(S_IRUSR, S_IWUSR)) return {};
  } else if (std::find(user.groups.begin(), user.groups.end(), info.st_gid) != user.groups.end()) {
    if (readWrite(S_IRGRP, S_IWGRP)) return {};
  } else {
    if (readWrite(S_IROTH, S_IWOTH)) return {};
    // Joining the group is suggested only where it would help: 0660 gets that advice, 0600 falls
    // through to the message about the mode.
    if (readWrite(S_IRGRP, S_IWGRP)) {
      const std::string group = GroupName(info.st_gid);
      return path + " belongs to group " + group + ", which you are not in: sudo usermod -aG " +
             group + " $USER, then log in again";
    }
  }
  return path + " has mode " + Octal(mode) + ", which does not let you read and write it: " +
         "check the udev rule that sets its group and mode";
}

}  // namespace

UserIds CurrentUser() {
  UserIds user;
  user.uid = geteuid();
  // The effective group is added by hand because getgroups may leave it out. A duplicate does no
  // harm, as the list is only searched.
  user.groups.push_back(getegid());
  // A size of 0 asks only for the number of groups; the second call fills the list. If that call
  // fails, the effective group alone remains.
  const int count = getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = getgroups(count, groups.data());
    if (got > 0) user.groups.insert(user.groups.end(), groups.begin(), groups.begin() + got);
  }
  return user;
}

// Lists the devices, sorts and cuts them, then looks up holders for those kept, and builds one
// part per device from access and holders. The root is used for reading only; the text names plain
// /dev paths.
std::string VideoDeviceHint(const std::string& root, const UserIds& user, pid_t ownPid) {
  const std::string dev = root + "/dev";
  std::vector<std::string> devices;
  for (const std::string& name : ListDir(dev, kMaxDevEntries)) {
    // 5 is the length of "video", so the digits are checked from just after the prefix.
    if (name.rfind("video", 0) == 0 && AllDigits(name, 5)) devices.push_back(name);
  }
  if (devices.empty()) {
    return "No video device is present (/dev/video*): check that the camera is plugged in "
           "and that its driver is loaded.";
  }
  std::sort(devices.begin(), devices.end(), DeviceOrder);
  // The cut comes after the sort, so the lowest numbers stay: of 20 devices 16 are named and more
  // is 4.
  const std::size_t more = devices.size() > kMaxDevices ? devices.size() - kMaxDevices : 0;
  devices.resize(devices.size() - more);

  const auto holders = Holders(root + "/proc", devices, ownPid);
  std::string line;
  for (const std::string& name : devices) {
    const std::string path = "/dev/" + name;
    struct stat info {};
    std::string part;
    // The entry was listed earlier and may be gone by now; the holders are still added to this
    // part.
    if (stat((dev + "/" + name).c_str(), &info) != 0) {
      part = path + " cannot be looked at";
    } else {
      part = AccessProblem(path, info, user);
    }
    const auto held = holders.find(name);
    if (held != holders.end()) {
      std::string who;
      for (const std::string& process : held->second) who += (who.empty() ? "" : ", ") + process;
      // An access problem and a holder can both apply; the second wording then continues the first
      // sentence instead of repeating the path.
      part += (part.empty() ? path + " is open in " : "; it is open in ") + who +
              ": close that program and try again";
    }
    if (part.empty()) part = path + " is free and you may open it";
    line += (line.empty() ? "" : "; ") + part;
  }
  if (more > 0) line += "; and " + std::to_string(more) + " more";
  return "Video devices: " + line + ".";
}
