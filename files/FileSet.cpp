#include "FileSet.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "FileAccess.h"

namespace {

std::string FileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Directory(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// ".ranvelt-" and 16 hex digits that stand for the set (its first name).
std::string SetPrefix(const std::string& firstPath) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const char c : FileName(firstPath)) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  char text[40];
  std::snprintf(text, sizeof text, ".ranvelt-%016llx-", static_cast<unsigned long long>(hash));
  return text;
}

bool ProcessGone(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// The process id that follows `prefix` in `name`, or 0.
long PidAfter(const std::string& name, const std::string& prefix) {
  if (name.compare(0, prefix.size(), prefix) != 0) return 0;
  return std::strtol(name.c_str() + prefix.size(), nullptr, 10);
}

// Removes the temporaries of replacements of this set whose process has
// died: ours, and the ".NAME.tmp-PID-N" of the writer before them.
void RemoveStale(const std::vector<std::string>& paths, const std::string& prefix) {
  const std::string dir = Directory(paths[0]);
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    long pid = PidAfter(name, prefix);
    for (size_t i = 0; i < paths.size() && pid == 0; ++i) {
      pid = PidAfter(name, "." + FileName(paths[i]) + ".tmp-");
    }
    if (ProcessGone(pid)) stale.push_back(dir + "/" + name);
  }
  ::closedir(listing);
  for (const std::string& path : stale) ::unlink(path.c_str());
}

// A copy of the regular file `from` at the new name `to`, for a file system
// without hard links: 0 or the errno.
int CopyFile(const std::string& from, const std::string& to) {
  FileCheck check;
  const int in = OpenRegularFile(from, O_RDONLY, -1, check);
  if (in < 0) return check.error != 0 ? check.error : EINVAL;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  int error = out < 0 ? errno : 0;
  std::string piece(size_t{64} << 10, '\0');
  while (error == 0) {
    const ssize_t n = ReadSome(in, &piece[0], piece.size());
    if (n < 0) error = errno;
    if (n <= 0) break;
    error = WriteAll(out, piece.data(), static_cast<size_t>(n));
  }
  ::close(in);
  if (out >= 0 && ::close(out) != 0 && error == 0) error = errno;
  if (error != 0 && out >= 0) ::unlink(to.c_str());
  return error;
}

struct Entry {
  std::string path;
  int fd = -1;          ///< the new file, unnamed, or -1
  std::string temp;     ///< the new file's temporary name, once it has one
  std::string backup;   ///< the old file's name aside, when there was one
  bool replaced = false;
};

}  // namespace

bool ReplaceFiles(const std::vector<std::string>& paths, const std::vector<std::string>& contents,
                  std::string& error, const ReplaceHook& hook) {
  error.clear();
  if (paths.empty() || paths.size() != contents.size()) return true;
  static std::atomic<unsigned> counter{0};
  const std::string dir = Directory(paths[0]);
  const std::string prefix = SetPrefix(paths[0]);
  const std::string ours = prefix + std::to_string(::getpid()) + "-";
  std::vector<Entry> entries(paths.size());
  const auto fail = [&](size_t i, int reason) {
    error = "Could not write " + paths[i] + ": " + ErrnoText(reason);
    // The earlier files back in place, last first; nothing of ours left.
    for (size_t j = entries.size(); j-- > 0;) {
      Entry& e = entries[j];
      if (e.replaced) {
        if (!e.backup.empty()) {
          ::rename(e.backup.c_str(), e.path.c_str());
        } else {
          ::unlink(e.path.c_str());
        }
      } else if (!e.backup.empty()) {
        ::unlink(e.backup.c_str());
      }
      if (!e.temp.empty() && !e.replaced) ::unlink(e.temp.c_str());
      if (e.fd >= 0) ::close(e.fd);
    }
    return false;
  };
  const auto step = [&](int at) { return !hook || hook(at) ? 0 : EINTR; };

  // What stands in a name must be a file that a rename can replace.
  for (size_t i = 0; i < paths.size(); ++i) {
    entries[i].path = paths[i];
    const FileCheck check = CheckPath(paths[i], -1);
    if (check.kind == FileCheck::NotRegular) {
      return fail(i, S_ISDIR(check.mode) ? EISDIR : EEXIST);
    }
  }
  RemoveStale(paths, prefix);

  // The new files, complete and on disk before any name changes.
  for (size_t i = 0; i < paths.size(); ++i) {
    Entry& e = entries[i];
    e.fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (e.fd < 0) {  // no unnamed files here: a named one
      e.temp = dir + "/" + ours + std::to_string(counter++) + "t";
      e.fd = ::open(e.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (e.fd < 0) {
        const int reason = errno;
        e.temp.clear();
        return fail(i, reason);
      }
    }
    int reason = WriteAll(e.fd, contents[i].data(), contents[i].size());
    if (reason == 0 && ::fsync(e.fd) != 0) reason = errno;
    if (reason != 0) return fail(i, reason);
  }
  if (const int reason = step(0)) return fail(0, reason);

  for (size_t i = 0; i < paths.size(); ++i) {
    Entry& e = entries[i];
    if (CheckPath(e.path, -1).Ok()) {
      e.backup = dir + "/" + ours + std::to_string(counter++) + "b";
      if (::link(e.path.c_str(), e.backup.c_str()) != 0) {
        const int reason = CopyFile(e.path, e.backup);
        if (reason != 0) {
          e.backup.clear();
          return fail(i, reason);
        }
      }
    }
    if (const int reason = step(1 + 3 * static_cast<int>(i))) return fail(i, reason);
    if (e.temp.empty()) {
      e.temp = dir + "/" + ours + std::to_string(counter++) + "t";
      const std::string fdPath = "/proc/self/fd/" + std::to_string(e.fd);
      if (::linkat(AT_FDCWD, fdPath.c_str(), AT_FDCWD, e.temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        const int reason = errno;
        e.temp.clear();
        return fail(i, reason);
      }
    }
    const int closed = ::close(e.fd) == 0 ? 0 : errno;
    e.fd = -1;
    if (closed != 0) return fail(i, closed);
    if (const int reason = step(2 + 3 * static_cast<int>(i))) return fail(i, reason);
    if (::rename(e.temp.c_str(), e.path.c_str()) != 0) return fail(i, errno);
    e.replaced = true;
    if (const int reason = step(3 + 3 * static_cast<int>(i))) return fail(i, reason);
  }
  if (const int reason = step(1 + 3 * static_cast<int>(paths.size()))) return fail(0, reason);

  for (const Entry& e : entries) {
    if (!e.backup.empty()) ::unlink(e.backup.c_str());
  }
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);  // the new names on disk too
    ::close(dirFd);
  }
  return true;
}
