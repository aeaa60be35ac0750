/*
 * Exercises the file helpers on real files, links and pipes. A table of cases puts one kind of
 * thing at the name "it", then checks that judging the path and opening it agree on what is there.
 * The later tests take descriptors through capped reads, reads at an offset, complete writes and
 * cutting back. Two of them write into pipes, which can fill up or make a writer wait, so that
 * partial writes really happen.
 */
#include "FileAccess.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "WorkDir.h"

namespace fs = std::filesystem;

namespace {

class FileAccessTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& bytes) const {
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // bytes are there when the test opens the name.
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }

  WorkDir work_{"ranvelt-files"};
  // Must stay declared after `work_`, since members are initialised in order of declaration.
  const std::string dir_ = work_.Path();
};

// One row of the table. `kind` must come out of both CheckPath and OpenRegularFile; `error` and
// `type` are compared with the result of CheckPath alone.
struct PathCase {
  const char* name;
  std::function<void(const std::string& dir)> make;  // makes `dir`/it
  FileCheck::Kind kind;
  int error;         // errno expected, 0 for none
  const char* type;  // FileKindText of a NotRegular target
};

// GoogleTest finds this by argument-dependent lookup and shows a row by its name instead of
// dumping its bytes.
void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }

class JudgedPath : public FileAccessTest, public ::testing::WithParamInterface<PathCase> {};

// Every kind of thing a path may name is told apart before it is opened,
// and opening what is judged never blocks (a FIFO without a writer would).
TEST_P(JudgedPath, IsToldApartAndNeverBlocks) {
  const PathCase& c = GetParam();
  c.make(dir_);
  const std::string path = Path("it");
  // The file sizes in the table are chosen around this cap: 10 bytes are still Regular, 11 are
  // TooLarge.
  const FileCheck check = CheckPath(path, 10);
  EXPECT_EQ(check.kind, c.kind);
  EXPECT_EQ(check.error, c.error) << ErrnoText(check.error);
  if (c.type != nullptr) {
    EXPECT_STREQ(FileKindText(check.mode), c.type);
  }

  FileCheck opened;
  const int fd = OpenRegularFile(path, O_RDONLY, 10, opened);
  EXPECT_EQ(opened.kind, c.kind);
  EXPECT_EQ(fd >= 0, c.kind == FileCheck::Regular);
  if (fd >= 0) {
    std::string bytes;
    // A file exactly as long as the cap is read without EFBIG. The Regular rows all hold ten
    // bytes, so one expected text serves them.
    EXPECT_EQ(ReadCapped(fd, 10, bytes), 0);
    EXPECT_EQ(bytes, "0123456789");
    close(fd);
  }
}

// Writes the first `bytes` of sixteen known characters: 10 gives "0123456789", 11 adds an "a". A
// larger count than 16 still gives 16.
void MakeFile(const std::string& path, size_t bytes) {
  std::ofstream(path, std::ios::binary) << std::string("0123456789abcdef").substr(0, bytes);
}

// The function at the end makes the row's name part of the test's name, so names must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Paths, JudgedPath,
    ::testing::Values(
        PathCase{"regular_at_the_cap", [](const std::string& d) { MakeFile(d + "/it", 10); },
                 FileCheck::Regular, 0, nullptr},
        PathCase{"link_to_a_regular_file",
                 [](const std::string& d) {
                   MakeFile(d + "/target", 10);
                   // A relative target is resolved from the link's own directory, not from the
                   // working directory of the test.
                   fs::create_symlink("target", d + "/it");
                 },
                 FileCheck::Regular, 0, nullptr},
        PathCase{"above_the_cap", [](const std::string& d) { MakeFile(d + "/it", 11); },
                 FileCheck::TooLarge, 0, nullptr},
        PathCase{"missing", [](const std::string&) {}, FileCheck::Missing, ENOENT, nullptr},
        PathCase{"below_a_file",
                 [](const std::string& d) {
                   MakeFile(d + "/file", 1);
                   // The target passes through a regular file as if it were a directory, hence
                   // ENOTDIR. The row expects Missing although "it" is itself a link; Dangling is
                   // for ENOENT.
                   fs::create_symlink("file/x", d + "/it");
                 },
                 FileCheck::Missing, ENOTDIR, nullptr},
        PathCase{"dangling_link",
                 [](const std::string& d) { fs::create_symlink("nowhere", d + "/it"); },
                 FileCheck::Dangling, ENOENT, nullptr},
        PathCase{"looping_links",
                 [](const std::string& d) {
                   fs::create_symlink("other", d + "/it");
                   fs::create_symlink("it", d + "/other");
                 },
                 FileCheck::Looping, ELOOP, nullptr},
        PathCase{"fifo", [](const std::string& d) { ASSERT_EQ(mkfifo((d + "/it").c_str(), 0600), 0); },
                 FileCheck::NotRegular, 0, "a FIFO"},
        PathCase{"directory", [](const std::string& d) { fs::create_directory(d + "/it"); },
                 FileCheck::NotRegular, 0, "a directory"},
        PathCase{"link_to_dev_zero",
                 [](const std::string& d) { fs::create_symlink("/dev/zero", d + "/it"); },
                 FileCheck::NotRegular, 0, "a character device"},
        PathCase{"socket",
                 [](const std::string& d) {
                   const int s = socket(AF_UNIX, SOCK_STREAM, 0);
                   sockaddr_un address{};
                   address.sun_family = AF_UNIX;
                   const std::string path = d + "/it";
                   // Strictly less leaves room for the final zero, which the zeroed `address`
                   // already holds; copy() adds none.
                   ASSERT_LT(path.size(), sizeof address.sun_path);
                   path.copy(address.sun_path, path.size());
                   ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                   // The name that bind made outlives the descriptor, so a socket is still there
                   // to be judged.
                   close(s);
                 },
                 FileCheck::NotRegular, 0, "a socket"}),
    [](const ::testing::TestParamInfo<PathCase>& p) { return std::string(p.param.name); });

// A file that may be made is opened for appending where nothing is yet.
TEST_F(FileAccessTest, OpensForAppendingWhereNothingIsYet) {
  FileCheck check;
  const int fd = OpenRegularFile(Path("new"), O_WRONLY | O_APPEND | O_CREAT, -1, check);
  ASSERT_GE(fd, 0) << ErrnoText(check.error);
  EXPECT_EQ(WriteAll(fd, "abc", 3), 0);
  close(fd);
  fs::create_directory(Path("dir"));
  // `check` is used again, so each call must replace what the one before left in it.
  EXPECT_EQ(OpenRegularFile(Path("dir"), O_WRONLY | O_APPEND | O_CREAT, -1, check), -1);
  EXPECT_EQ(check.kind, FileCheck::NotRegular);
  // Opening a FIFO for writing waits for a reader, and a non-blocking open without one fails with
  // ENXIO. NotRegular shows that the type settled it.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(OpenRegularFile(Path("fifo"), O_WRONLY | O_APPEND | O_CREAT, -1, check), -1);
  EXPECT_EQ(check.kind, FileCheck::NotRegular);
}

TEST_F(FileAccessTest, ReadsWithACapAndAtAnOffset) {
  Write("f", "0123456789");
  const int fd = open(Path("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string bytes;
  // This leaves the position at 10, which the checks below rely on: ReadAt from 7 finds three
  // bytes, and the position must still be 10 afterwards.
  EXPECT_EQ(ReadCapped(fd, 9, bytes), EFBIG);
  EXPECT_EQ(bytes, "0123456789") << "what came stays";
  std::string tail;
  EXPECT_EQ(ReadAt(fd, 7, 8, tail), 0);
  EXPECT_EQ(tail, "789") << "fewer at the end";
  std::string head;
  EXPECT_EQ(ReadAt(fd, 0, 2, head), 0);
  EXPECT_EQ(head, "01");
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 10) << "the position is left alone";
  bytes.clear();
  // A cap of 0 is not exceeded when nothing comes.
  EXPECT_EQ(ReadCapped(fd, 0, bytes), 0) << "at the end already";
  close(fd);

  // Large files in pieces, exactly at the cap.
  const std::string big(300000, 'x');
  Write("big", big);
  const int bigFd = open(Path("big").c_str(), O_RDONLY);
  bytes.clear();
  EXPECT_EQ(ReadCapped(bigFd, big.size(), bytes), 0);
  EXPECT_EQ(bytes.size(), big.size());
  close(bigFd);

  EXPECT_EQ(ReadCapped(-1, 10, bytes), EBADF);
}

// Writes broken off by a full pipe report what went out.
TEST_F(FileAccessTest, WriteReportsWhatWentOutBeforeAFailure) {
  int ends[2];
  // Non-blocking and never read from, so a full pipe gives EAGAIN instead of waiting for ever.
  ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);
  // 1 MiB is more than a pipe usually holds (64 KiB on Linux), so some bytes go out before the
  // failure.
  const std::string bytes(1 << 20, 'y');
  size_t written = 0;
  EXPECT_EQ(WriteAll(ends[1], bytes.data(), bytes.size(), &written), EAGAIN);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, bytes.size());
  close(ends[0]);
  close(ends[1]);
}

// Writes that signals cut short (EINTR, or fewer bytes than asked) go on
// until all is written, in order.
TEST_F(FileAccessTest, WritesUntilDoneThroughInterruptions) {
  struct sigaction action {};
  // The handler does nothing but must exist: by default SIGUSR1 ends the process.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked write returns early
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::string bytes(8 << 20, '\0');
  // `i * 7` alone repeats every 256 bytes. The added block number makes neighbouring 4096-byte
  // blocks differ (the first starts with 0, the second with 1), so a lost or repeated piece shows.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + (i >> 12));
  // Taken here, outside the lambda, so that the signals go to the thread that writes and not to
  // the reader.
  const pthread_t writer = pthread_self();
  std::atomic<bool> done{false};
  std::string received;
  std::thread reader([&] {
    char piece[4096];
    for (;;) {
      if (!done) pthread_kill(writer, SIGUSR1);
      const ssize_t n = read(ends[0], piece, sizeof piece);
      if (n <= 0) break;
      received.append(piece, static_cast<size_t>(n));
    }
  });
  size_t written = 0;
  const int result = WriteAll(ends[1], bytes.data(), bytes.size(), &written);
  // The order matters. Closing the write end is what gives the reader its end of file, so join
  // would never return before it. The old signal action comes back only after the join, when no
  // further signal can be sent.
  done = true;
  close(ends[1]);
  reader.join();
  close(ends[0]);
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(result, 0) << ErrnoText(result);
  EXPECT_EQ(written, bytes.size());
  // Compared as a bool so that a failure prints the length and not megabytes of text.
  EXPECT_TRUE(received == bytes) << received.size() << " bytes received";
}

TEST_F(FileAccessTest, CutsAnAppendBack) {
  Write("f", "kept");
  const int fd = open(Path("f").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(WriteAll(fd, "-taken back", 11), 0);
  // "kept" is 4 bytes and the append makes it 15; cutting at the old length leaves the first 4.
  EXPECT_EQ(CutBack(fd, 4), 0);
  close(fd);
  std::ifstream in(Path("f"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
  EXPECT_EQ(CutBack(-1, 0), EBADF);
}

TEST(ErrnoText, IsTheSystemsReason) {
  EXPECT_EQ(ErrnoText(ENOENT), "No such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "Permission denied");
  // A number without a reason of its own must still give some text; the wording is left open.
  EXPECT_FALSE(ErrnoText(123456).empty());
}

}  // namespace
