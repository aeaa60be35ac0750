// The interposed functions below replace the C library's for the whole test
// executable, libusb included; calls outside the fake tree go on to the
// C library's own functions.
#undef _FORTIFY_SOURCE

#include "FakeUsbfs.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Shared by the interposed functions and FakeUsbfs. The mutex guards everything but the two
// atomics. It isn't recursive, so code holding it must not reach an interposed function that would
// lock it again.
struct HookState {
  std::mutex mutex;
  std::string root;  // empty until the tree exists
  std::vector<ControlRequest> requests;
  std::set<std::string> refused;  // full paths
  std::set<DIR*> openDirs;        // directories of the tree open right now
  BoardAnswer answer = BoardAnswer::kAccept;
  std::chrono::milliseconds transferTime{0};
  int activity = 0;
  int nextFile = 1;
  std::atomic<int> transfersInFlight{0};
  std::atomic<int> overlaps{0};
};

// Built on first use, because an interposed function can be called before main. FakeUsbfs's
// constructor calls this, so the state is complete before the tree is and outlives it; the tree's
// destructor still needs it.
HookState& State() {
  static HookState state;
  return state;
}

// RTLD_NEXT looks up the next definition after this executable's own. A plain call by name would
// come back to the interposed function and recurse.
template <typename F>
F Real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Under the tree? Caller holds the mutex.
bool InTree(const HookState& s, const std::string& path) {
  // The separator check keeps siblings out: with the root /tmp/a, both /tmp/a and /tmp/a/001
  // match, but /tmp/ab doesn't.
  return !s.root.empty() && path.compare(0, s.root.size(), s.root) == 0 &&
         (path.size() == s.root.size() || path[s.root.size()] == '/');
}

// ioctl gets only a descriptor, so its path is read back from /proc. readlink adds no terminator,
// hence the explicit length. A failure gives an empty string, which InTree takes as outside the
// tree.
std::string FdPath(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Answers a control transfer on a device file of the tree.
int Transfer(HookState& s, const std::string& path, const usbdevfs_ctrltransfer& ctrl) {
  // fetch_add returns the count before this transfer, so the first one in sees 0 and each one
  // joining it adds an overlap: three at once make two.
  if (s.transfersInFlight.fetch_add(1) > 0) {
    s.overlaps.fetch_add(1);
  }
  BoardAnswer answer;
  std::chrono::milliseconds transferTime;
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    ++s.activity;
    s.requests.push_back({path.substr(s.root.size() + 1), ctrl.bRequestType, ctrl.bRequest,
                          ctrl.wValue, ctrl.wIndex, ctrl.wLength, ctrl.timeout,
                          ctrl.data != nullptr});
    // Copied under the lock so that the sleep can run without it. A SetAnswer or SetTransferTime
    // during the sleep affects later transfers only.
    answer = s.answer;
    transferTime = s.transferTime;
  }
  if (transferTime.count() > 0) {
    std::this_thread::sleep_for(transferTime);
  }
  // Lowered only after the sleep, so the whole transfer time counts as in progress for other
  // transfers and for opendir.
  s.transfersInFlight.fetch_sub(1);
  switch (answer) {
    case BoardAnswer::kAccept:
      return 0;
    case BoardAnswer::kStall:
      errno = EPIPE;
      return -1;
    case BoardAnswer::kTimeOut:
      errno = ETIMEDOUT;
      return -1;
  }
  return 0;
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);

  HookState& s = State();
  const std::string path = FdPath(fd);
  bool inTree;
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    inTree = InTree(s, path);
    // Control transfers are left out here because Transfer counts them itself; otherwise each
    // would add two to the activity.
    if (inTree && request != USBDEVFS_CONTROL) {
      ++s.activity;
    }
  }
  if (inTree && request == USBDEVFS_CONTROL) {
    // Called with the mutex released, since Transfer locks it again and may sleep.
    return Transfer(s, path, *static_cast<const usbdevfs_ctrltransfer*>(arg));
  }
  static const auto real = Real<int (*)(int, unsigned long, ...)>("ioctl");
  return real(fd, request, arg);
}

extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  // The mode argument exists only with these flags. O_TMPFILE shares a bit with O_DIRECTORY, so
  // the whole mask is compared; a plain non-zero test would read a missing argument when a
  // directory is opened.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  HookState& s = State();
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    if (InTree(s, path)) {
      ++s.activity;
      // An open directory of the tree stands for a scan in progress, and then even a refused
      // device opens. A refused attempt still counts as activity.
      if (s.refused.count(path) != 0 && s.openDirs.empty()) {
        errno = EACCES;
        return -1;
      }
    }
  }
  static const auto real = Real<int (*)(const char*, int, ...)>("open");
  return real(path, flags, mode);
}

extern "C" DIR* opendir(const char* path) {
  static const auto real = Real<DIR* (*)(const char*)>("opendir");
  HookState& s = State();
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    if (!InTree(s, path)) {
      return real(path);
    }
    ++s.activity;
  }
  // A bus rescan while a control transfer is still going on.
  if (s.transfersInFlight.load() > 0) {
    s.overlaps.fetch_add(1);
  }
  DIR* dir = real(path);
  std::lock_guard<std::mutex> hold(s.mutex);
  // Remembered until closedir, which is how open recognises a scan. A failed opendir leaves no
  // entry that nothing would erase.
  if (dir != nullptr) {
    s.openDirs.insert(dir);
  }
  return dir;
}

extern "C" int closedir(DIR* dir) {
  static const auto real = Real<int (*)(DIR*)>("closedir");
  {
    HookState& s = State();
    std::lock_guard<std::mutex> hold(s.mutex);
    // Erased before the real close: once freed, the same address may be handed to an opendir on
    // another thread, and a late erase would drop that new entry.
    s.openDirs.erase(dir);
  }
  return real(dir);
}

FakeUsbfs& FakeUsbfs::Get() {
  static FakeUsbfs tree;
  return tree;
}

FakeUsbfs::FakeUsbfs() {
  std::string pattern = (fs::temp_directory_path() / "ranvelt-usbfs-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  // FdPath yields resolved paths, so a temporary directory reached through a symbolic link would
  // never match an unresolved root.
  const std::string root = fs::canonical(pattern).string();
  fs::create_directory(root + "/001");
  fs::create_directory(root + "/002");
  setenv("USB_DEVFS_PATH", root.c_str(), 1);
  std::lock_guard<std::mutex> hold(State().mutex);
  // Set last: while the root is empty InTree matches nothing, so the setup above isn't counted.
  State().root = root;
}

FakeUsbfs::~FakeUsbfs() {
  std::string root;
  {
    std::lock_guard<std::mutex> hold(State().mutex);
    // Emptying the root first makes the removal below pass through as ordinary calls outside the
    // tree.
    root.swap(State().root);
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

void FakeUsbfs::Reset() {
  HookState& s = State();
  std::string root;
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    root = s.root;
  }
  // Outside the lock: listing a bus directory goes through opendir above.
  for (const char* bus : {"001", "002"}) {
    for (const auto& entry : fs::directory_iterator(root + "/" + bus)) {
      fs::remove(entry.path());
    }
  }
  // Cleared after the listing, which itself adds to the activity. The file numbering carries on,
  // so no name is reused, and transfersInFlight is left alone because a running transfer still has
  // to lower it.
  std::lock_guard<std::mutex> hold(s.mutex);
  s.requests.clear();
  s.refused.clear();
  s.answer = BoardAnswer::kAccept;
  s.transferTime = std::chrono::milliseconds(0);
  s.activity = 0;
  s.overlaps = 0;
}

std::string FakeUsbfs::AddDevice(const std::string& bus, unsigned vendor, unsigned product) {
  HookState& s = State();
  std::lock_guard<std::mutex> hold(s.mutex);
  char file[16];
  // Padded to three digits: 7 becomes "007".
  std::snprintf(file, sizeof file, "%03d", s.nextFile++);
  const std::string device = bus + "/" + file;
  // USB 1.10, vendor-specific class, 8-byte endpoint 0, no configurations.
  const unsigned char descriptor[18] = {
      0x12, 0x01, 0x10, 0x01, 0xff, 0x00, 0x00, 0x08,
      static_cast<unsigned char>(vendor & 0xff), static_cast<unsigned char>(vendor >> 8),
      static_cast<unsigned char>(product & 0xff), static_cast<unsigned char>(product >> 8),
      0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  std::ofstream out(s.root + "/" + device, std::ios::binary);
  out.write(reinterpret_cast<const char*>(descriptor), sizeof descriptor);
  return device;
}

// Takes the "bus/file" name that AddDevice returned. open compares the full path as text, so it
// must be spelled just as the caller of open spells it.
void FakeUsbfs::RefuseOpen(const std::string& device) {
  std::lock_guard<std::mutex> hold(State().mutex);
  State().refused.insert(State().root + "/" + device);
}

void FakeUsbfs::SetAnswer(BoardAnswer answer) {
  std::lock_guard<std::mutex> hold(State().mutex);
  State().answer = answer;
}

void FakeUsbfs::SetTransferTime(std::chrono::milliseconds time) {
  std::lock_guard<std::mutex> hold(State().mutex);
  State().transferTime = time;
}

// Returns a copy, so transfers recorded later don't change what the test holds.
std::vector<ControlRequest> FakeUsbfs::Requests() const {
  std::lock_guard<std::mutex> hold(State().mutex);
  return State().requests;
}

int FakeUsbfs::Activity() const {
  std::lock_guard<std::mutex> hold(State().mutex);
  return State().activity;
}

int FakeUsbfs::Overlaps() const { return State().overlaps.load(); }
