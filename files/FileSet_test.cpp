#include "FileSet.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "WorkDir.h"

namespace fs = std::filesystem;

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Enough of a file's bytes to tell it in a message, and all of them in a hash.
std::string Digest(const std::string& bytes) {
  return bytes.substr(0, 16) + " | " + std::to_string(bytes.size()) + " bytes | " +
         std::to_string(std::hash<std::string>()(bytes));
}

// What a directory holds: each name and its bytes' digest.
using Listing = std::map<std::string, std::string>;

Listing ListOf(const std::string& dir) {
  Listing out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const fs::file_type type = e.symlink_status().type();
    out[e.path().filename().string()] =
        Digest(type == fs::file_type::regular ? Read(e.path().string())
                                              : type == fs::file_type::symlink ? "(a link)" : "(not a file)");
  }
  return out;
}

// The calls a replacement makes, as its hook sees them.
std::vector<std::string> CallsOf(const std::function<void(const FileCallHook&)>& run) {
  std::vector<std::string> calls;
  run([&](int, const std::string& what) {
    calls.push_back(what);
    return true;
  });
  return calls;
}

// Runs `run` in a child process that kills itself at call `at` (before it
// is made; at the number of calls, after the last). Returns how the child
// ended: true when it was killed.
bool KilledAt(int at, const std::function<void(const FileCallHook&)>& run) {
  const pid_t child = fork();
  if (child == 0) {
    run([at](int call, const std::string&) {
      if (call == at) kill(getpid(), SIGKILL);
      return true;
    });
    if (at >= 0) kill(getpid(), SIGKILL);  // after the last call
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The calls with the temporaries' names made short: ".ranvelt-HASH-PID-3t" -> "~3t".
std::string Short(const std::string& what) {
  static const std::regex ours("\\.ranvelt-[0-9a-f]{16}-[0-9]+-");
  return std::regex_replace(what, ours, "~");
}

// A journal's text with its last line made right again for what stands
// before it, as a hostile writer who knows the format would.
std::string Sealed(const std::string& text) {
  const size_t end = text.rfind("\nend ", text.size() - 2);
  std::string body = text.substr(0, end + 1);
  const size_t count = static_cast<size_t>(std::count(body.begin(), body.end(), '\n')) - 1;
  body += "end " + std::to_string(count) + " ";
  uint64_t hash = 14695981039346656037ull;
  for (const char c : body) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return body + hex + "\n";
}

bool PrintTables() { return std::getenv("RANVELT_PRINT_KILL_TABLE") != nullptr; }

class FileSetTest : public ::testing::Test {
 protected:
  std::vector<std::string> Paths(const std::string& base) const {
    return {dir_ + "/" + base + ".ply", dir_ + "/" + base + "-depth.png",
            dir_ + "/" + base + ".png", dir_ + "/" + base + ".yml"};
  }
  static std::vector<std::string> Contents(const std::string& tag) {
    // Of different sizes, so that a part of one is told from the whole.
    return {tag + " cloud " + std::string(100000, 'c'), tag + " depth", tag + " grey " +
            std::string(3000, 'g'), tag + " description"};
  }
  // The whole set as `contents` gives it ("" for a name with no file).
  Listing SetOf(const std::vector<std::string>& paths, const std::vector<std::string>& contents) const {
    Listing out;
    for (const auto& [name, bytes] : unrelated_) out[name] = Digest(bytes);
    for (size_t i = 0; i < paths.size(); ++i) {
      if (!contents[i].empty()) out[fs::path(paths[i]).filename().string()] = Digest(contents[i]);
    }
    return out;
  }
  void Reset(const std::vector<std::string>& paths, const std::vector<std::string>& earlier) {
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    for (const auto& [name, bytes] : unrelated_) Write(dir_ + "/" + name, bytes);
    for (size_t i = 0; i < paths.size(); ++i) {
      if (!earlier[i].empty()) Write(paths[i], earlier[i]);
    }
  }

  WorkDir work_{"ranvelt-fileset"};
  const std::string dir_ = work_.Path();
  // A file beside the set that no replacement may touch.
  const std::map<std::string, std::string> unrelated_ = {{"notes.txt", "the user's own"}};
};

// Earlier sets of the table: a whole one (less its description, as an
// older save without it), and none (the names new).
struct Earlier {
  const char* label;
  bool there;
};
const Earlier kEarlier[] = {{"replacing a set", true}, {"new names", false}};

std::vector<std::string> EarlierContents(bool there) {
  std::vector<std::string> old = {"old cloud", "old depth " + std::string(500, 'd'), "old grey", ""};
  if (!there) old.assign(4, "");
  return old;
}

TEST_F(FileSetTest, ReplacesTheSetAndLeavesNothingElse) {
  const std::vector<std::string> paths = Paths("scan");
  Reset(paths, EarlierContents(true));
  std::string error;
  ASSERT_TRUE(ReplaceFiles(paths, Contents("new"), error)) << error;
  EXPECT_EQ(ListOf(dir_), SetOf(paths, Contents("new")));
}

// A kill at every call of a save (before it, and after the last), for a set
// that replaces an earlier one and for new names: once the program's
// recovery has run, or the next save into the directory, the directory
// holds the whole earlier set or the whole new one, and nothing else.
TEST_F(FileSetTest, AKillAtAnyCallLeavesTheWholeEarlierOrTheWholeNewSet) {
  const std::vector<std::string> paths = Paths("scan");
  const std::vector<std::string> now = Contents("new");
  for (const Earlier& earlier : kEarlier) {
    const std::vector<std::string> old = EarlierContents(earlier.there);
    const Listing before = SetOf(paths, old);
    const Listing after = SetOf(paths, now);
    const auto save = [&](const FileCallHook& hook) {
      std::string error;
      ReplaceFiles(paths, now, error, hook);
    };
    Reset(paths, old);
    const std::vector<std::string> calls = CallsOf(save);
    ASSERT_GT(calls.size(), 20u) << earlier.label;
    if (PrintTables()) std::printf("Kill table, %s (%zu calls):\n", earlier.label, calls.size());
    for (int at = 0; at <= static_cast<int>(calls.size()); ++at) {
      const std::string what = at < static_cast<int>(calls.size()) ? Short(calls[at]) : "(after the last)";
      std::string results;
      // Recovered once by the program's start, once by the next save.
      for (const bool bySave : {false, true}) {
        Reset(paths, old);
        ASSERT_TRUE(KilledAt(at, save)) << earlier.label << ", call " << at;
        if (bySave) {
          std::string error;
          ASSERT_TRUE(ReplaceFiles(paths, Contents("newer"), error)) << error;
          EXPECT_EQ(ListOf(dir_), SetOf(paths, Contents("newer")))
              << earlier.label << ", killed before call " << at << ": " << what;
          continue;
        }
        const std::vector<std::string> notes = RecoverFileSets(dir_);
        const Listing found = ListOf(dir_);
        const bool isOld = found == before;
        const bool isNew = found == after;
        EXPECT_TRUE(isOld || isNew) << earlier.label << ", killed before call " << at << ": " << what;
        results = isOld ? "earlier set" : isNew ? "new set" : "MIXED";
        if (!notes.empty()) results += " (" + notes[0].substr(notes[0].find(": ") + 2) + ")";
      }
      if (PrintTables()) std::printf("| %d | %s | %s |\n", at, what.c_str(), results.c_str());
    }
  }
}

// A recovery killed at any of its own calls is taken up by the next one.
TEST_F(FileSetTest, ARecoveryKilledAtAnyCallIsFinishedByTheNext) {
  const std::vector<std::string> paths = Paths("scan");
  const std::vector<std::string> old = EarlierContents(true);
  const auto save = [&](const FileCallHook& hook) {
    std::string error;
    ReplaceFiles(paths, Contents("new"), error, hook);
  };
  const auto recover = [&](const FileCallHook& hook) { RecoverFileSets(dir_, hook); };
  Reset(paths, old);
  const std::vector<std::string> calls = CallsOf(save);
  // Killed after the journal is in place and two names have their new file.
  int cut = -1;
  int renamed = 0;
  for (size_t i = 0; i < calls.size() && cut < 0; ++i) {
    if (calls[i].rfind("rename .ranvelt-", 0) == 0 && calls[i].find(".journal") == std::string::npos &&
        calls[i].find("j ") == std::string::npos && ++renamed == 3) {
      cut = static_cast<int>(i);
    }
  }
  ASSERT_GT(cut, 0);
  Reset(paths, old);
  ASSERT_TRUE(KilledAt(cut, save));
  const std::vector<std::string> recoveryCalls = CallsOf(recover);
  ASSERT_FALSE(recoveryCalls.empty());
  for (int at = 0; at <= static_cast<int>(recoveryCalls.size()); ++at) {
    Reset(paths, old);
    ASSERT_TRUE(KilledAt(cut, save));
    ASSERT_TRUE(KilledAt(at, recover)) << at;
    RecoverFileSets(dir_);
    EXPECT_EQ(ListOf(dir_), SetOf(paths, Contents("new"))) << "recovery killed before call " << at;
  }
}

// Kills at random times of saves that follow each other: after recovery,
// the directory holds one of the two sets whole.
TEST_F(FileSetTest, KillsAtRandomTimesLeaveOneWholeSet) {
  const std::vector<std::string> paths = Paths("scan");
  const std::vector<std::string> a = Contents("first");
  const std::vector<std::string> b = Contents("second");
  std::mt19937 random(25);
  std::uniform_int_distribution<int> delayUs(0, 4000);
  int sawA = 0;
  int sawB = 0;
  for (int row = 0; row < 60; ++row) {
    Reset(paths, {"", "", "", ""});
    std::string error;
    ASSERT_TRUE(ReplaceFiles(paths, a, error)) << error;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      (void)!write(ready[1], "r", 1);
      for (int i = 1;; ++i) ReplaceFiles(paths, i % 2 ? b : a, error);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    usleep(static_cast<useconds_t>(delayUs(random)));  // the kill's moment, not a wait
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    RecoverFileSets(dir_);
    const Listing found = ListOf(dir_);
    sawA += found == SetOf(paths, a);
    sawB += found == SetOf(paths, b);
    EXPECT_TRUE(found == SetOf(paths, a) || found == SetOf(paths, b)) << "row " << row;
  }
  if (PrintTables()) std::printf("Random kills: %d first set, %d second set\n", sawA, sawB);
}

// A failure at any call puts the earlier set back, or (at the calls after
// the set is in place) leaves the new set; after the next recovery, nothing
// else is there.
TEST_F(FileSetTest, AFailureAtAnyCallLeavesTheEarlierSetOrTheNew) {
  const std::vector<std::string> paths = Paths("scan");
  const std::vector<std::string> now = Contents("new");
  for (const Earlier& earlier : kEarlier) {
    const std::vector<std::string> old = EarlierContents(earlier.there);
    Reset(paths, old);
    const size_t count = CallsOf([&](const FileCallHook& hook) {
                           std::string error;
                           ReplaceFiles(paths, now, error, hook);
                         }).size();
    for (size_t at = 0; at < count; ++at) {
      Reset(paths, old);
      std::string error;
      const bool saved = ReplaceFiles(paths, now, error, [at](int call, const std::string&) {
        return call != static_cast<int>(at);
      });
      EXPECT_TRUE(saved || error.find("Could not write " + dir_ + "/scan") == 0) << error;
      RecoverFileSets(dir_);
      EXPECT_EQ(ListOf(dir_), saved ? SetOf(paths, now) : SetOf(paths, old))
          << earlier.label << ", failed call " << at << ": " << error;
    }
  }
}

// What stands in a name must be a file that a rename can replace; the
// reason says what it is.
TEST_F(FileSetTest, ANameTakenByWhatIsNotAFileFailsBeforeAnythingChanges) {
  const std::vector<std::string> paths = Paths("X");
  struct Case {
    const char* label;
    std::function<void(const std::string&)> make;
    std::string reason;
  };
  const Case cases[] = {
      {"directory", [](const std::string& p) { fs::create_directory(p); }, "it is a directory, not a file"},
      {"FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0600); }, "it is a FIFO, not a file"},
      {"link loop", [](const std::string& p) { fs::create_symlink(fs::path(p).filename(), p); },
       "it is a symbolic link through too many links (a loop, or a chain longer than the system follows)"},
  };
  for (const Case& c : cases) {
    Reset(paths, Contents("old"));
    fs::remove(paths[1]);
    c.make(paths[1]);
    const Listing before = ListOf(dir_);
    std::string error;
    EXPECT_FALSE(ReplaceFiles(paths, Contents("new"), error)) << c.label;
    EXPECT_EQ(error, "Could not write " + paths[1] + ": " + c.reason) << c.label;
    EXPECT_EQ(ListOf(dir_), before) << c.label;
  }
}

// The temporaries' names are short: every legal final name can be saved.
TEST_F(FileSetTest, EveryLegalNameCanBeSaved) {
  const std::string longest(255 - std::string("-depth.png").size(), 'n');
  Reset(Paths(longest), {"", "", "", ""});
  std::string error;
  ASSERT_TRUE(ReplaceFiles(Paths(longest), Contents("new"), error)) << error;
  EXPECT_EQ(ListOf(dir_), SetOf(Paths(longest), Contents("new")));
  Reset(Paths(longest), {"", "", "", ""});

  const std::string tooLong = longest + "n";
  EXPECT_FALSE(ReplaceFiles(Paths(tooLong), Contents("new"), error));
  EXPECT_EQ(error, "Could not write " + Paths(tooLong)[1] + ": File name too long");
  EXPECT_EQ(ListOf(dir_), SetOf({}, {}));
}

// What the writer before this one left when killed (".NAME.tmp-PID-N"), and
// our own temporaries of dead processes, are removed; not what a live
// process is writing.
TEST_F(FileSetTest, RemovesEarlierTemporariesOfDeadProcessesOnly) {
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  const std::vector<std::string> paths = Paths("scan");
  Reset(paths, {"", "", "", ""});
  const std::string stale = dir_ + "/.scan.ply.tmp-" + std::to_string(gone) + "-0";
  const std::string staleOurs = dir_ + "/.ranvelt-0123456789abcdef-" + std::to_string(gone) + "-4t";
  const std::string live = dir_ + "/.scan.png.tmp-" + std::to_string(getppid()) + "-0";
  const std::string liveOurs = dir_ + "/.ranvelt-0123456789abcdef-" + std::to_string(getppid()) + "-4t";
  for (const std::string& p : {stale, staleOurs, live, liveOurs}) Write(p, "half");
  std::string error;
  ASSERT_TRUE(ReplaceFiles(paths, Contents("new"), error)) << error;
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(staleOurs));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(liveOurs));
}

// Journals are outside input: one that is broken, too large, not a plain
// file, or names files outside its directory or not its own, changes
// nothing and stops nothing; the save beside it goes on.
TEST_F(FileSetTest, AJournalIsJudgedBeforeItIsFollowed) {
  const std::vector<std::string> paths = Paths("scan");
  const std::vector<std::string> old = EarlierContents(true);
  // A real journal, as a save killed after its journal leaves it.
  Reset(paths, old);
  const auto save = [&](const FileCallHook& hook) {
    std::string error;
    ReplaceFiles(paths, Contents("new"), error, hook);
  };
  const std::vector<std::string> calls = CallsOf(save);
  int committed = -1;
  for (size_t i = 0; i < calls.size() && committed < 0; ++i) {
    if (calls[i].find(".journal") != std::string::npos) committed = static_cast<int>(i) + 1;
  }
  ASSERT_GT(committed, 0);
  Reset(paths, old);
  ASSERT_TRUE(KilledAt(committed, save));
  std::string journalName;
  for (const auto& e : fs::directory_iterator(dir_)) {
    const std::string n = e.path().filename().string();
    if (n.size() > 8 && n.compare(n.size() - 8, 8, ".journal") == 0) journalName = n;
  }
  ASSERT_FALSE(journalName.empty());
  const std::string journal = Read(dir_ + "/" + journalName);
  const fs::path outside = fs::path(dir_).parent_path() / (fs::path(dir_).filename().string() + "-outside");
  fs::create_directories(outside);
  Write((outside / "victim").string(), "outside");

  const auto hex = [](const std::string& s) {
    std::string out;
    char b[3];
    for (const unsigned char c : s) {
      std::snprintf(b, sizeof b, "%02x", c);
      out += b;
    }
    return out;
  };
  ASSERT_EQ(Sealed(journal), journal);
  const std::string firstHex = hex("scan.ply");
  struct Case {
    const char* label;
    std::function<void(const std::string&)> make;  // given the journal's path
  };
  const Case cases[] = {
      {"a name outside", [&](const std::string& p) {
         std::string j = journal;
         const std::string second = hex("scan-depth.png");
         j.replace(j.find(second), second.size(), hex("../" + outside.filename().string() + "/victim"));
         Write(p, Sealed(j));
       }},
      {"a temporary not its own", [&](const std::string& p) {
         std::string j = journal;
         const size_t at = j.find(".ranvelt-", j.find("\nfile "));
         j.replace(at, 9, "../ranvelt");
         Write(p, Sealed(j));
       }},
      {"a name twice", [&](const std::string& p) {
         std::string j = journal;
         const std::string second = hex("scan-depth.png");
         j.replace(j.find(second), second.size(), firstHex);
         Write(p, Sealed(j));
       }},
      {"a wrong checksum", [&](const std::string& p) {
         std::string j = journal;
         j[j.size() - 2] = j[j.size() - 2] == '0' ? '1' : '0';
         Write(p, j);
       }},
      {"cut short", [&](const std::string& p) { Write(p, journal.substr(0, journal.size() / 2)); }},
      {"too large", [&](const std::string& p) { Write(p, journal + std::string(70000, '#')); }},
      {"a link outside", [&](const std::string& p) {
         fs::remove(p);
         fs::create_symlink(outside / "victim", p);
       }},
      {"a FIFO", [&](const std::string& p) {
         fs::remove(p);
         mkfifo(p.c_str(), 0600);
       }},
  };
  for (const Case& c : cases) {
    Reset(paths, old);
    ASSERT_TRUE(KilledAt(committed, save));
    // The killed save's own journal, made hostile.
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string n = e.path().filename().string();
      if (n.size() > 8 && n.compare(n.size() - 8, 8, ".journal") == 0) c.make(e.path().string());
    }
    const Listing before = ListOf(dir_);
    const std::vector<std::string> notes = RecoverFileSets(dir_);
    EXPECT_EQ(ListOf(dir_), before) << c.label;
    EXPECT_EQ(Read((outside / "victim").string()), "outside") << c.label;
    ASSERT_EQ(notes.size(), 1u) << c.label;
    EXPECT_NE(notes[0].find("is not a journal of a save that can be read"), std::string::npos) << notes[0];
    // Another set saves beside it.
    std::string error;
    EXPECT_TRUE(ReplaceFiles(Paths("other"), Contents("other"), error)) << c.label << ": " << error;
  }
  fs::remove_all(outside);
}

TEST_F(FileSetTest, TheLastSaveDirectoryIsRememberedAndJudgedWhenRead) {
  const std::string record = SaveRecordPath();
  ASSERT_EQ(record.compare(0, dir_.size(), dir_), 0) << "tests keep their state in their WorkDir";
  EXPECT_EQ(RememberedSaveDirectory(), "");
  fs::create_directory(dir_ + "/scans");
  ASSERT_TRUE(RememberSaveDirectory(dir_ + "/scans"));
  EXPECT_EQ(RememberedSaveDirectory(), fs::canonical(dir_ + "/scans").string());
  EXPECT_EQ(fs::status(fs::path(record).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string bad[] = {"scans\n", "/a\n/b\n", std::string("/a\0b\n", 5), "/" + std::string(5000, 'a') + "\n", "/no line end"};
  for (const std::string& text : bad) {
    Write(record, text);
    EXPECT_EQ(RememberedSaveDirectory(), "") << text.substr(0, 20);
  }
  fs::remove(record);
  mkfifo(record.c_str(), 0600);
  EXPECT_EQ(RememberedSaveDirectory(), "");  // and does not wait for a writer
}

}  // namespace
