#include "FileSet.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "FileAccess.h"

namespace {

constexpr char kOurs[] = ".ranvelt-";   ///< what our temporaries' names begin with
constexpr char kJournalEnd[] = ".journal";
constexpr char kJournalHead[] = "ranvelt file set 1";
constexpr size_t kMaxJournalBytes = 64 * 1024;
constexpr size_t kMaxSetFiles = 64;
constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxRecordBytes = 4096;

// One replacement or recovery at a time in this process: a save must not run
// beside a recovery of the same directory.
std::mutex& SetsMutex() {
  static std::mutex* mutex = new std::mutex;  // never destroyed: safe at exit
  return *mutex;
}

std::string FileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Directory(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string InDirectory(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

uint64_t Checksum(const char* data, size_t size, uint64_t hash = 14695981039346656037ull) {
  for (size_t i = 0; i < size; ++i) {  // FNV-1a
    hash = (hash ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
  }
  return hash;
}

std::string Hex(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// The 16 hex digits that stand for a set (its first name).
std::string SetHash(const std::string& firstName) {
  return Hex(Checksum(firstName.data(), firstName.size()));
}

std::string HexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool FromHex(const std::string& text, std::string& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexDigit(text[i]);
    const int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

bool Digits(const std::string& text, size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A whole decimal number from 0 to INT64_MAX.
bool ParseCount(const std::string& text, int64_t& value) {
  if (!Digits(text, 19)) return false;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0 || v > static_cast<unsigned long long>(INT64_MAX)) return false;
  value = static_cast<int64_t>(v);
  return true;
}

bool ParseHex64(const std::string& text, uint64_t& value) {
  if (text.size() != 16) return false;
  value = 0;
  for (const char c : text) {
    const int d = HexDigit(c);
    if (d < 0) return false;
    value = value * 16 + static_cast<uint64_t>(d);
  }
  return true;
}

// A name a set may give a file: one entry of its directory, not ours.
bool FinalNameOk(const std::string& name) {
  return !name.empty() && name.size() <= kMaxNameBytes && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
         name.compare(0, sizeof kOurs - 1, kOurs) != 0;
}

// The parts of one of our temporaries' names:
// ".ranvelt-" HASH(16 hex) "-" PID "-" N SUFFIX.
struct OurName {
  std::string base;    ///< ".ranvelt-HASH-PID-"
  std::string hash;
  long pid = 0;
  std::string number;  ///< N
  std::string suffix;  ///< "t", "b", "j" or ".journal"
};

bool ParseOurName(const std::string& name, OurName& out) {
  const size_t start = sizeof kOurs - 1;
  if (name.size() > kMaxNameBytes || name.compare(0, start, kOurs) != 0) return false;
  if (name.size() < start + 17 || name[start + 16] != '-') return false;
  out.hash = name.substr(start, 16);
  for (const char c : out.hash) {
    if (HexDigit(c) < 0) return false;
  }
  const size_t pidAt = start + 17;
  const size_t dash = name.find('-', pidAt);
  if (dash == std::string::npos || !Digits(name.substr(pidAt, dash - pidAt), 9)) return false;
  out.pid = std::strtol(name.c_str() + pidAt, nullptr, 10);
  if (out.pid <= 0) return false;
  size_t end = dash + 1;
  while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
  out.number = name.substr(dash + 1, end - dash - 1);
  if (!Digits(out.number, 18)) return false;
  out.suffix = name.substr(end);
  out.base = name.substr(0, dash + 1);
  return out.suffix == "t" || out.suffix == "b" || out.suffix == "j" || out.suffix == kJournalEnd;
}

bool ProcessGone(long pid) {
  return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// The calls that change the directory or the disk, each first shown to the
// hook; all relative to the directory's descriptor, none following a link.
class Calls {
 public:
  Calls(int dir, const FileCallHook& hook) : dir_(dir), hook_(hook) {}

  int Directory() const { return dir_; }

  int Create(const std::string& name, int& fd) {
    fd = -1;
    if (!Allowed("create " + name)) return EIO;
    fd = ::openat(dir_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    return fd < 0 ? errno : 0;
  }
  int Write(int fd, const std::string& name, const std::string& bytes) {
    if (!Allowed("write " + name + " (" + std::to_string(bytes.size()) + " bytes)")) return EIO;
    return WriteAll(fd, bytes.data(), bytes.size());
  }
  int Sync(int fd, const std::string& name) {
    if (!Allowed("fsync " + name)) return EIO;
    return ::fsync(fd) == 0 ? 0 : errno;
  }
  int Link(const std::string& from, const std::string& to) {
    if (!Allowed("link " + from + " " + to)) return EIO;
    return ::linkat(dir_, from.c_str(), dir_, to.c_str(), 0) == 0 ? 0 : errno;
  }
  int Rename(const std::string& from, const std::string& to) {
    if (!Allowed("rename " + from + " " + to)) return EIO;
    return ::renameat(dir_, from.c_str(), dir_, to.c_str()) == 0 ? 0 : errno;
  }
  int Unlink(const std::string& name) {
    if (!Allowed("unlink " + name)) return EIO;
    return ::unlinkat(dir_, name.c_str(), 0) == 0 ? 0 : errno;
  }
  int SyncDirectory() {
    if (!Allowed("fsync the directory")) return EIO;
    return ::fsync(dir_) == 0 ? 0 : errno;
  }

 private:
  bool Allowed(const std::string& what) { return !hook_ || hook_(count_++, what); }

  int dir_;
  const FileCallHook& hook_;
  int count_ = 0;
};

bool Look(int dir, const std::string& name, struct stat& st) {
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool Exists(int dir, const std::string& name) {
  struct stat st;
  return Look(dir, name, st);
}

// What an earlier file was, to tell it again: its kind, inode, size and
// modification time (a hard link aside is the same file).
struct Earlier {
  char kind = '-';  ///< 'f' a file, 'l' a symbolic link, '-' none
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
};

Earlier EarlierOf(const struct stat& st) {
  Earlier e;
  e.kind = S_ISLNK(st.st_mode) ? 'l' : 'f';
  e.inode = static_cast<uint64_t>(st.st_ino);
  e.size = static_cast<int64_t>(st.st_size);
  e.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return e;
}

bool Holds(int dir, const std::string& name, const Earlier& earlier) {
  struct stat st;
  if (earlier.kind == '-' || !Look(dir, name, st)) return false;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return false;
  const Earlier now = EarlierOf(st);
  return now.kind == earlier.kind && now.inode == earlier.inode && now.size == earlier.size &&
         now.mtimeNs == earlier.mtimeNs;
}

// One file of a set, as its journal names it.
struct Member {
  std::string name;       ///< the final name, in the directory
  std::string temp;       ///< the new file's temporary name
  int64_t newSize = 0;
  uint64_t newSum = 0;
  std::string aside;      ///< the earlier file's second name, or empty
  Earlier earlier;
};

// Whether `name` is a regular file of exactly the new file's size and checksum.
bool HoldsNew(int dir, const std::string& name, const Member& m) {
  struct stat st;
  if (!Look(dir, name, st) || !S_ISREG(st.st_mode) || st.st_size != m.newSize) return false;
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  std::string bytes;
  const bool whole = CheckOpenFile(fd, m.newSize).Ok() &&
                     ReadCapped(fd, static_cast<size_t>(m.newSize), bytes) == 0;
  ::close(fd);
  return whole && bytes.size() == static_cast<size_t>(m.newSize) &&
         Checksum(bytes.data(), bytes.size()) == m.newSum;
}

std::string JournalText(const std::vector<Member>& members) {
  std::string text = std::string(kJournalHead) + "\n";
  for (const Member& m : members) {
    text += "file " + HexOf(m.name) + " " + m.temp + " " + std::to_string(m.newSize) + " " +
            Hex(m.newSum) + " " + (m.aside.empty() ? "-" : m.aside) + " " + m.earlier.kind + " " +
            std::to_string(m.earlier.inode) + " " + std::to_string(m.earlier.size) + " " +
            std::to_string(m.earlier.mtimeNs) + "\n";
  }
  text += "end " + std::to_string(members.size()) + " ";
  text += Hex(Checksum(text.data(), text.size())) + "\n";
  return text;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    const size_t next = text.find(separator, at);
    parts.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) return parts;
    at = next + 1;
  }
}

// Reads a journal strictly: every line as written, its checksum right, every
// name one of its own directory, temporaries of the journal's own replacement.
bool ParseJournal(const std::string& text, const OurName& journal, std::vector<Member>& members) {
  members.clear();
  if (text.empty() || text.back() != '\n') return false;
  const size_t endAt = text.rfind("\nend ", text.size() - 1);
  if (endAt == std::string::npos) return false;
  const std::vector<std::string> end = Split(text.substr(endAt + 1, text.size() - endAt - 2), ' ');
  int64_t count = 0;
  uint64_t sum = 0;
  if (end.size() != 3 || !ParseCount(end[1], count) || !ParseHex64(end[2], sum)) return false;
  const size_t summed = endAt + 1 + 4 + end[1].size() + 1;
  if (Checksum(text.data(), summed) != sum) return false;
  const std::vector<std::string> lines = Split(text.substr(0, endAt), '\n');
  if (lines.empty() || lines[0] != kJournalHead) return false;
  if (count < 2 || static_cast<size_t>(count) > kMaxSetFiles ||
      lines.size() != static_cast<size_t>(count) + 1) {
    return false;
  }
  std::set<std::string> seen;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> f = Split(lines[i], ' ');
    Member m;
    int64_t inode = 0;
    OurName temp;
    OurName aside;
    if (f.size() != 10 || f[0] != "file" || !FromHex(f[1], m.name) || !FinalNameOk(m.name)) return false;
    m.temp = f[2];
    if (!ParseOurName(m.temp, temp) || temp.base != journal.base || temp.suffix != "t") return false;
    if (!ParseCount(f[3], m.newSize) || !ParseHex64(f[4], m.newSum)) return false;
    if (f[5] != "-") {
      m.aside = f[5];
      if (!ParseOurName(m.aside, aside) || aside.base != journal.base || aside.suffix != "b") {
        return false;
      }
    }
    if (f[6].size() != 1 || (f[6] != "-" && f[6] != "f" && f[6] != "l")) return false;
    m.earlier.kind = f[6][0];
    if ((m.earlier.kind == '-') != m.aside.empty()) return false;
    if (!ParseCount(f[7], inode) || !ParseCount(f[8], m.earlier.size) ||
        !ParseCount(f[9], m.earlier.mtimeNs)) {
      return false;
    }
    m.earlier.inode = static_cast<uint64_t>(inode);
    // No name twice, nor a temporary standing for two files.
    if (!seen.insert("n" + m.name).second || !seen.insert("t" + m.temp).second ||
        (!m.aside.empty() && !seen.insert("t" + m.aside).second)) {
      return false;
    }
    members.push_back(std::move(m));
  }
  return SetHash(members[0].name) == journal.hash;
}

enum class Outcome { Completed, PutBack, Unresolved, Failed };

// Completes the set (when `forward` allows and every new file is there whole)
// or puts the earlier set back; then removes the temporaries. Unresolved,
// touching nothing, when neither can be done (a file the journal names has
// gone); Failed with `reason` when a call fails (what is done stays done,
// and the journal still says what to do).
Outcome Resolve(Calls& calls, const std::vector<Member>& members, bool forward, int& reason) {
  const int dir = calls.Directory();
  reason = 0;
  std::vector<bool> newInPlace(members.size());
  bool complete = forward;
  for (size_t i = 0; i < members.size(); ++i) {
    newInPlace[i] = HoldsNew(dir, members[i].name, members[i]);
    if (!newInPlace[i] && !HoldsNew(dir, members[i].temp, members[i])) complete = false;
  }
  const auto removeLeftovers = [&]() {
    for (const Member& m : members) {
      for (const std::string* name : {&m.temp, &m.aside}) {
        if (name->empty() || !Exists(dir, *name)) continue;
        const int r = calls.Unlink(*name);
        if (r != 0 && r != ENOENT && reason == 0) reason = r;
      }
    }
    return reason == 0;
  };
  if (complete) {
    for (size_t i = 0; i < members.size(); ++i) {
      if (newInPlace[i]) continue;
      if ((reason = calls.Rename(members[i].temp, members[i].name)) != 0) return Outcome::Failed;
    }
    if ((reason = calls.SyncDirectory()) != 0) return Outcome::Failed;
    return removeLeftovers() ? Outcome::Completed : Outcome::Failed;
  }
  std::vector<bool> earlierInPlace(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    if (m.earlier.kind == '-') continue;
    earlierInPlace[i] = Holds(dir, m.name, m.earlier);
    if (!earlierInPlace[i] && !Holds(dir, m.aside, m.earlier)) return Outcome::Unresolved;
  }
  for (size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    if (m.earlier.kind == '-') {
      // A name that had nothing loses only the new file the set gave it.
      if (newInPlace[i] && (reason = calls.Unlink(m.name)) != 0) return Outcome::Failed;
    } else if (!earlierInPlace[i] && (reason = calls.Rename(m.aside, m.name)) != 0) {
      return Outcome::Failed;
    }
  }
  if ((reason = calls.SyncDirectory()) != 0) return Outcome::Failed;
  return removeLeftovers() ? Outcome::PutBack : Outcome::Failed;
}

std::string SetText(const std::vector<Member>& members, const std::string& dirPath) {
  std::string text = members[0].name;
  if (members.size() > 1) {
    text += " and " + std::to_string(members.size() - 1) + (members.size() == 2 ? " more file" : " more files");
  }
  return text + " in " + dirPath;
}

struct Recovery {
  std::vector<std::string> notes;
  std::set<std::string> keep;  ///< bases whose temporaries a journal may still need
  std::set<std::string> unresolvedNames;  ///< final names of sets left as they are
};

// Reads the journal `name` (when its writer has gone: its lock is free) and
// completes or undoes its set.
void RecoverJournal(Calls& calls, const std::string& dirPath, const std::string& name,
                    const OurName& parsed, Recovery& out) {
  const int dir = calls.Directory();
  const std::string notAJournal = "A file " + InDirectory(dirPath, name) +
                                  " is not a journal of a save that can be read: it and the files "
                                  "it may name are left as they are.";
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    out.keep.insert(parsed.base);
    if (errno != ENOENT) out.notes.push_back(notAJournal);  // a link, or one we may not read
    return;
  }
  struct stat opened;
  struct stat named;
  // A journal whose lock is held belongs to a replacement under way; one
  // that is no longer under its name was taken care of meanwhile.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &opened) != 0 || !Look(dir, name, named) ||
      opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
    out.keep.insert(parsed.base);
    ::close(fd);
    return;
  }
  std::string text;
  std::vector<Member> members;
  const bool read = S_ISREG(opened.st_mode) && opened.st_size <= static_cast<off_t>(kMaxJournalBytes) &&
                    ReadCapped(fd, kMaxJournalBytes, text) == 0 && ParseJournal(text, parsed, members);
  if (!read) {
    out.keep.insert(parsed.base);
    out.notes.push_back(notAJournal);
    ::close(fd);
    return;
  }
  int reason = 0;
  const Outcome outcome = Resolve(calls, members, /*forward=*/true, reason);
  const std::string set = "An earlier save of " + SetText(members, dirPath) + " was cut short: ";
  switch (outcome) {
    case Outcome::Completed:
    case Outcome::PutBack:
      reason = calls.Unlink(name);
      if (reason == 0) {
        out.notes.push_back(set + (outcome == Outcome::Completed ? "it was completed."
                                                                 : "the earlier files were put back."));
        break;
      }
      [[fallthrough]];
    case Outcome::Failed:
      out.keep.insert(parsed.base);
      for (const Member& m : members) out.unresolvedNames.insert(m.name);
      out.notes.push_back(set + "it could not be finished (" + ErrnoText(reason) + "); " + name +
                          " says what is left to do.");
      break;
    case Outcome::Unresolved:
      out.keep.insert(parsed.base);
      for (const Member& m : members) out.unresolvedNames.insert(m.name);
      out.notes.push_back(set + "neither the new nor the earlier set is there whole, so its files "
                                "are left as they are (" + name + ").");
      break;
  }
  ::close(fd);
}

Recovery RecoverIn(Calls& calls, const std::string& dirPath) {
  Recovery out;
  const int listed = ::openat(calls.Directory(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (listing == nullptr) {
    if (listed >= 0) ::close(listed);
    return out;
  }
  std::vector<std::pair<std::string, OurName>> journals;
  std::vector<std::pair<std::string, OurName>> temporaries;
  while (const dirent* entry = ::readdir(listing)) {
    OurName parsed;
    if (!ParseOurName(entry->d_name, parsed)) continue;
    (parsed.suffix == kJournalEnd ? journals : temporaries).emplace_back(entry->d_name, parsed);
  }
  ::closedir(listing);
  for (const auto& [name, parsed] : journals) RecoverJournal(calls, dirPath, name, parsed, out);
  // What a replacement left before its journal was in place, or after it
  // was removed: of no use once its process has gone (this process runs
  // none beside this one).
  const long self = static_cast<long>(::getpid());
  for (const auto& [name, parsed] : temporaries) {
    if (out.keep.count(parsed.base) == 0 && (parsed.pid == self || ProcessGone(parsed.pid))) {
      calls.Unlink(name);
    }
  }
  return out;
}

// Removes the ".NAME.tmp-PID-N" that the writer before this one left when
// killed, for the names of this set.
void RemoveOlderTemporaries(Calls& calls, const std::vector<std::string>& names) {
  DIR* listing = nullptr;
  const int listed = ::openat(calls.Directory(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed >= 0 && (listing = ::fdopendir(listed)) == nullptr) ::close(listed);
  if (listing == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    for (const std::string& final : names) {
      const std::string prefix = "." + final + ".tmp-";
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      if (ProcessGone(std::strtol(name.c_str() + prefix.size(), nullptr, 10))) stale.push_back(name);
    }
  }
  ::closedir(listing);
  for (const std::string& name : stale) calls.Unlink(name);
}

// A copy of the regular file `from` at the new name `to`, synced, for a file
// system without hard links: 0 or the errno.
int CopyAside(Calls& calls, const std::string& from, const std::string& to) {
  const int in = ::openat(calls.Directory(), from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return errno;
  std::string bytes;
  int error = CheckOpenFile(in, -1).Ok() ? ReadCapped(in, SIZE_MAX - 1, bytes) : EINVAL;
  ::close(in);
  int out = -1;
  if (error == 0) error = calls.Create(to, out);
  if (error == 0) error = calls.Write(out, to, bytes);
  if (error == 0) error = calls.Sync(out, to);
  if (out >= 0 && ::close(out) != 0 && error == 0) error = errno;
  return error;
}

// Why a name cannot take a new file, or empty (also when nothing is there:
// a link to nothing is replaced).
std::string InTheWay(int dir, const std::string& name) {
  struct stat st;
  FileCheck check;
  if (::fstatat(dir, name.c_str(), &st, 0) == 0) {
    if (S_ISREG(st.st_mode)) return "";
    check.kind = FileCheck::NotRegular;
    check.mode = st.st_mode;
    return FileCheckText(check);
  }
  if (errno == ENOENT) return "";
  check.error = errno;
  check.kind = errno == ELOOP ? FileCheck::Looping : FileCheck::Missing;
  return FileCheckText(check);
}

std::atomic<unsigned long> counter{0};

}  // namespace

bool ReplaceFiles(const std::vector<std::string>& paths, const std::vector<std::string>& contents,
                  std::string& error, const FileCallHook& hook) {
  error.clear();
  if (paths.empty()) return true;
  const auto failWith = [&](size_t i, const std::string& why) {
    error = "Could not write " + paths[i] + ": " + why;
    return false;
  };
  if (paths.size() != contents.size() || paths.size() > kMaxSetFiles) return failWith(0, ErrnoText(EINVAL));
  const std::string dirPath = Directory(paths[0]);
  std::vector<std::string> names;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string name = FileName(paths[i]);
    if (name.size() > kMaxNameBytes) return failWith(i, ErrnoText(ENAMETOOLONG));
    bool twice = false;
    for (const std::string& n : names) twice |= n == name;
    if (Directory(paths[i]) != dirPath || !FinalNameOk(name) || twice) return failWith(i, ErrnoText(EINVAL));
    names.push_back(name);
  }

  const std::lock_guard<std::mutex> lock(SetsMutex());
  const int dir = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return failWith(0, ErrnoText(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeDir{dir};
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string why = InTheWay(dir, names[i]);
    if (!why.empty()) return failWith(i, why);
  }

  Calls calls(dir, hook);
  // What an earlier replacement here left is finished first; a set of these
  // names left unfinished stops this one (its journal would undo this).
  const Recovery recovered = RecoverIn(calls, dirPath);
  for (size_t i = 0; i < names.size(); ++i) {
    if (recovered.unresolvedNames.count(names[i]) != 0) {
      return failWith(i, "an earlier save of it was cut short and could not be finished");
    }
  }
  RemoveOlderTemporaries(calls, names);

  const std::string base = kOurs + SetHash(names[0]) + "-" + std::to_string(::getpid()) + "-";
  const auto newName = [&](const char* suffix) { return base + std::to_string(counter++) + suffix; };
  std::vector<Member> members(names.size());
  std::vector<std::string> made;  // our names so far, removed on a failure before the journal
  const auto undo = [&](size_t i, int reason) {
    for (auto it = made.rbegin(); it != made.rend(); ++it) calls.Unlink(*it);
    return failWith(i, ErrnoText(reason != 0 ? reason : EIO));
  };

  // 1. The new files, complete and on disk before any name changes.
  for (size_t i = 0; i < names.size(); ++i) {
    Member& m = members[i];
    m.name = names[i];
    m.temp = newName("t");
    m.newSize = static_cast<int64_t>(contents[i].size());
    m.newSum = Checksum(contents[i].data(), contents[i].size());
    int fd = -1;
    int reason = calls.Create(m.temp, fd);
    if (fd >= 0) made.push_back(m.temp);
    if (reason == 0) reason = calls.Write(fd, m.temp, contents[i]);
    if (reason == 0) reason = calls.Sync(fd, m.temp);
    if (fd >= 0 && ::close(fd) != 0 && reason == 0) reason = errno;
    if (reason != 0) return undo(i, reason);
  }
  if (members.size() == 1) {  // one rename is the whole change
    int reason = calls.Rename(members[0].temp, members[0].name);
    if (reason != 0) return undo(0, reason);
    made.clear();
    if ((reason = calls.SyncDirectory()) != 0) return failWith(0, ErrnoText(reason));
    return true;
  }

  // 2. Each earlier file aside, under a second name.
  for (size_t i = 0; i < names.size(); ++i) {
    Member& m = members[i];
    struct stat st;
    if (!Look(dir, m.name, st)) continue;
    m.aside = newName("b");
    int reason = calls.Link(m.name, m.aside);
    if (reason == EPERM || reason == EMLINK || reason == EXDEV || reason == ENOTSUP ||
        reason == ENOSYS) {
      reason = S_ISREG(st.st_mode) ? CopyAside(calls, m.name, m.aside) : reason;
    }
    if (reason == 0 || Exists(dir, m.aside)) made.push_back(m.aside);
    if (reason == 0 && !Look(dir, m.aside, st)) reason = errno;
    if (reason != 0) return undo(i, reason);
    m.earlier = EarlierOf(st);
  }

  // 3. The journal: from its rename on, the set is replaced.
  const std::string number = std::to_string(counter++);
  const std::string journalTemp = base + number + "j";
  const std::string journal = base + number + kJournalEnd;
  int journalFd = -1;
  int reason = calls.Create(journalTemp, journalFd);
  if (journalFd >= 0) made.push_back(journalTemp);
  struct JournalCloser {
    int& fd;
    ~JournalCloser() {
      if (fd >= 0) ::close(fd);  // lets the lock go
    }
  } closeJournal{journalFd};
  // The lock tells a recovery that this replacement is under way; a file
  // system without locks leaves the process id in the names to tell it.
  if (reason == 0) (void)::flock(journalFd, LOCK_EX | LOCK_NB);
  if (reason == 0) reason = calls.Write(journalFd, journalTemp, JournalText(members));
  if (reason == 0) reason = calls.Sync(journalFd, journalTemp);
  if (reason == 0) reason = calls.Rename(journalTemp, journal);
  if (reason != 0) return undo(0, reason);
  made.clear();
  if ((reason = calls.SyncDirectory()) != 0) {
    int ignored = 0;
    Resolve(calls, members, /*forward=*/false, ignored);
    calls.Unlink(journal);
    return failWith(0, ErrnoText(reason));
  }

  // 4. Each name its new file.
  for (size_t i = 0; i < members.size() && reason == 0; ++i) {
    reason = calls.Rename(members[i].temp, members[i].name);
    if (reason != 0) {
      int ignored = 0;
      if (Resolve(calls, members, /*forward=*/false, ignored) == Outcome::PutBack) calls.Unlink(journal);
      return failWith(i, ErrnoText(reason));
    }
  }
  if ((reason = calls.SyncDirectory()) != 0) {
    int ignored = 0;
    if (Resolve(calls, members, /*forward=*/false, ignored) == Outcome::PutBack) calls.Unlink(journal);
    return failWith(0, ErrnoText(reason));
  }

  // 5. The earlier files let go, then the journal (a recovery finds nothing
  // left to do when it finds the journal still there).
  for (const Member& m : members) {
    if (!m.aside.empty()) calls.Unlink(m.aside);
  }
  calls.Unlink(journal);
  return true;
}

std::vector<std::string> RecoverFileSets(const std::string& directory, const FileCallHook& hook) {
  const std::lock_guard<std::mutex> lock(SetsMutex());
  const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return {};
  Calls calls(dir, hook);
  std::vector<std::string> notes = RecoverIn(calls, directory).notes;
  ::close(dir);
  return notes;
}

std::string SaveRecordPath() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/ranvelt/last-save";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/ranvelt/last-save";
  return "";
}

bool RememberSaveDirectory(const std::string& directory) {
  const std::string record = SaveRecordPath();
  if (record.empty() || directory.empty() || directory.find('\n') != std::string::npos ||
      directory.find('\0') != std::string::npos) {
    return false;
  }
  char* real = ::realpath(directory.c_str(), nullptr);
  if (real == nullptr) return false;
  const std::string absolute = real;
  std::free(real);
  // The record's directory and those above it, private as a state
  // directory is.
  for (size_t slash = record.find('/', 1); slash != std::string::npos; slash = record.find('/', slash + 1)) {
    ::mkdir(record.substr(0, slash).c_str(), 0700);
  }
  std::string error;
  return ReplaceFiles({record}, {absolute + "\n"}, error);
}

std::string RememberedSaveDirectory() {
  const std::string record = SaveRecordPath();
  if (record.empty()) return "";
  FileCheck check;
  const int fd = OpenRegularFile(record, O_RDONLY, kMaxRecordBytes, check);
  if (fd < 0) return "";
  std::string text;
  const int error = ReadCapped(fd, kMaxRecordBytes, text);
  ::close(fd);
  if (error != 0 || text.size() < 2 || text.back() != '\n' || text[0] != '/') return "";
  text.pop_back();
  if (text.find('\n') != std::string::npos || text.find('\0') != std::string::npos) return "";
  return text;
}
