#ifndef RANVELT_FILES_FILEACCESS_H
#define RANVELT_FILES_FILEACCESS_H

// Small helpers for the files the program reads and writes: judging a path
// before it is opened (so that opening never blocks), reading with a cap,
// writing until done, cutting an append back, and the system's reasons in
// words. Plain POSIX; every result is a value, nothing throws.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// What a path names, judged by its target (a symbolic link is followed).
struct FileCheck {
  enum Kind {
    Regular,     ///< a regular file within the cap; `size` holds its length
    Missing,     ///< nothing there; `error` is the system's reason (ENOENT, ENOTDIR)
    Dangling,    ///< a symbolic link whose target does not exist (`error` ENOENT)
    Looping,     ///< too many symbolic links: a loop, or a chain too long (`error` ELOOP)
    NotRegular,  ///< a FIFO, a directory, a device or a socket; `mode` says which
    TooLarge,    ///< a regular file longer than the cap; `size` holds its length
    NotOpened,   ///< looking at it or opening it failed otherwise; `error` says why
    NotRead,     ///< opened, but it cannot be looked at or read; `error` says why
  };
  Kind kind = Regular;
  int error = 0;     ///< errno, for the kinds that have one
  mode_t mode = 0;   ///< the target's type and permissions, once known
  int64_t size = 0;  ///< bytes, once known

  bool Ok() const { return kind == Regular; }
  // Nothing is there, or only a link to nothing.
  bool Absent() const { return kind == Missing || kind == Dangling; }
};

// Judges `path` without opening it: Regular when it is a regular file of at
// most `maxBytes` (no cap when negative).
FileCheck CheckPath(const std::string& path, int64_t maxBytes);
// Judges an open file in the same way (its fstat).
FileCheck CheckOpenFile(int fd, int64_t maxBytes);

// Opens `path` with `flags` (O_RDONLY, or O_WRONLY with O_APPEND and
// O_CREAT, ...) so that opening never blocks and no terminal becomes the
// controlling one: judged before opening (when it exists) and again once
// open. Returns the descriptor (close-on-exec, non-blocking), or -1 with
// `check` saying why. New files get 0666 less the umask.
int OpenRegularFile(const std::string& path, int flags, int64_t maxBytes, FileCheck& check);

// Reads from where the file stands to its end, appending to `out`: 0, or
// the errno of a failed read, or EFBIG once more than `maxBytes` came (what
// came stays in `out`). Interrupted reads are taken again.
int ReadCapped(int fd, size_t maxBytes, std::string& out);
// Reads up to `count` bytes at `offset` (fewer at the end of the file) into
// `out`, leaving the file position alone: 0 or the errno.
int ReadAt(int fd, int64_t offset, size_t count, std::string& out);
// One read of at most `count` bytes, taken again when interrupted: the
// bytes read (0 at the end), or -1 with errno set.
ssize_t ReadSome(int fd, void* buffer, size_t count);

// Writes all of `size` bytes: 0, or the errno of the write that failed
// (ENOSPC for one that wrote nothing). `written` (when given) receives the
// bytes that were written.
int WriteAll(int fd, const void* data, size_t size, size_t* written = nullptr);
// Cuts the file back to `size` bytes (an append taken back): 0 or the errno.
int CutBack(int fd, int64_t size);

// The system's reason in words ("No such file or directory").
std::string ErrnoText(int error);
// The type of a file that is not a regular one, in words ("a FIFO").
const char* FileKindText(mode_t mode);
// Why a judged path is not a file to read, as a clause: "it is a FIFO, not a
// file", "it is a symbolic link through too many links (...)", "it is larger
// than 65536 bytes (70000 bytes)", "No such file or directory"; empty for
// a regular file.
std::string FileCheckText(const FileCheck& check, int64_t maxBytes = -1);

#endif
