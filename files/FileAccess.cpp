/*
 * Decides whether a path or descriptor is a plain file within a size limit, opens it, and moves
 * bytes through raw POSIX calls that are retried when a signal interrupts them. OpenRegularFile
 * judges the path, opens it, then judges the descriptor. A FileCheck carries the outcome, which
 * FileCheckText puts into words. ReadCapped, ReadAt, WriteAll and CutBack return 0 or an errno
 * value, while ReadSome leaves its error in errno.
 */
#include "FileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// A negative maxBytes means no limit, and a file of exactly maxBytes passes.
FileCheck Judge(const struct stat& st, int64_t maxBytes) {
  FileCheck check;
  check.mode = st.st_mode;
  check.size = st.st_size;
  if (!S_ISREG(st.st_mode)) {
    check.kind = FileCheck::NotRegular;
  } else if (maxBytes >= 0 && st.st_size > maxBytes) {
    check.kind = FileCheck::TooLarge;
  }
  return check;
}

// strerror_r comes in two forms; both leave the text in one of these.
[[maybe_unused]] const char* ErrorText(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}
// The GNU form returns the text itself, which need not lie in the buffer. Overload resolution on
// strerror_r's return type picks the matching helper.
[[maybe_unused]] const char* ErrorText(const char* result, const char*) { return result; }

}  // namespace

FileCheck CheckPath(const std::string& path, int64_t maxBytes) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return Judge(st, maxBytes);
  FileCheck check;
  check.error = errno;
  switch (check.error) {
    case ENOENT: {
      struct stat link;
      // stat follows links, so ENOENT also comes from a link whose target is gone; lstat looks at
      // the link itself. The errno was saved first because this call may overwrite it.
      check.kind = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) ? FileCheck::Dangling
                                                                              : FileCheck::Missing;
      break;
    }
    case ENOTDIR:
      check.kind = FileCheck::Missing;
      break;
    case ELOOP:
      check.kind = FileCheck::Looping;
      break;
    default:
      check.kind = FileCheck::NotOpened;
      break;
  }
  return check;
}

FileCheck CheckOpenFile(int fd, int64_t maxBytes) {
  struct stat st;
  if (::fstat(fd, &st) == 0) return Judge(st, maxBytes);
  FileCheck check;
  check.kind = FileCheck::NotRead;
  check.error = errno;
  return check;
}

int OpenRegularFile(const std::string& path, int flags, int64_t maxBytes, FileCheck& check) {
  check = CheckPath(path, maxBytes);
  // A file that is not there yet may be made (a link to nothing makes its target).
  const bool made = (flags & O_CREAT) != 0 && check.Absent();
  if (!check.Ok() && !made) return -1;
  // Should the path have become a FIFO since the check, O_NONBLOCK keeps a read-only open from
  // waiting for a writer. The umask narrows 0666, which matters only when a file is created.
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    check = FileCheck();
    check.kind = FileCheck::NotOpened;
    check.error = errno;
    return -1;
  }
  // What was opened may not be what was judged: it is judged again.
  check = CheckOpenFile(fd, maxBytes);
  // The caller owns a descriptor only when the return value is not -1.
  if (!check.Ok()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

ssize_t ReadSome(int fd, void* buffer, size_t count) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, count);
    if (n >= 0 || errno != EINTR) return n;
  }
}

int ReadCapped(int fd, size_t maxBytes, std::string& out) {
  constexpr size_t kPiece = size_t{64} << 10;
  size_t got = 0;
  for (;;) {
    // One byte more than the cap allows tells a file that is too long.
    const size_t room = maxBytes - got;
    // With a cap of 100, the first read asks for 101 bytes: getting 101 gives EFBIG, while a file
    // of 100 leaves room 0 and a one-byte read that finds the end. Adding 1 only when room is
    // below kPiece also keeps the sum from overflowing.
    const size_t want = room < kPiece ? room + 1 : kPiece;
    const size_t at = out.size();
    out.resize(at + want);
    const ssize_t n = ReadSome(fd, &out[at], want);
    const int error = errno;
    out.resize(at + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0) return error;
    if (n == 0) return 0;
    got += static_cast<size_t>(n);
    // The text read so far stays in out, at most one byte over the cap.
    if (got > maxBytes) return EFBIG;
  }
}

// Appends to out without moving the descriptor's file position. Reaching the end early is no
// error: 100 bytes asked at offset 950 of a 1000-byte file append 50 and return 0.
int ReadAt(int fd, int64_t offset, size_t count, std::string& out) {
  size_t done = 0;
  const size_t at = out.size();
  out.resize(at + count);
  int error = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, &out[at + done], count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(at + done);
  return error;
}

int WriteAll(int fd, const void* data, size_t size, size_t* written) {
  const auto* bytes = static_cast<const char*>(data);
  size_t done = 0;
  int failure = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 with bytes left must end the loop too, or it could spin forever.
      failure = n < 0 ? errno : ENOSPC;  // a full disk, a file size limit, an I/O error
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Set on failure as well, so the caller can tell how much of the data went out.
  if (written != nullptr) *written = done;
  return failure;
}

int CutBack(int fd, int64_t size) {
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

std::string ErrnoText(int error) {
  char buffer[256] = "";
  const char* text = ErrorText(::strerror_r(error, buffer, sizeof buffer), buffer);
  return text != nullptr ? text : "Unknown error " + std::to_string(error);
}

const char* FileKindText(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

// An empty string means there is nothing to report. Pass the maxBytes used for the check, since
// the message quotes it.
std::string FileCheckText(const FileCheck& check, int64_t maxBytes) {
  switch (check.kind) {
    case FileCheck::Regular:
      return "";
    case FileCheck::Missing:
      return ErrnoText(check.error);
    case FileCheck::Dangling:
      return "it is a symbolic link to nothing";
    case FileCheck::Looping:
      return "it is a symbolic link through too many links (a loop, or a chain longer than the "
             "system follows)";
    case FileCheck::NotRegular:
      return std::string("it is ") + FileKindText(check.mode) + ", not a file";
    case FileCheck::TooLarge:
      return "it is larger than " + (maxBytes >= 0 ? std::to_string(maxBytes) + " bytes" : "allowed") +
             " (" + std::to_string(check.size) + " bytes)";
    case FileCheck::NotOpened:
      return "it cannot be opened: " + ErrnoText(check.error);
    case FileCheck::NotRead:
      return "it cannot be read: " + ErrnoText(check.error);
  }
  return "";
}
