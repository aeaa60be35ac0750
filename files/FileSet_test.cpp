#include "FileSet.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "WorkDir.h"

namespace fs = std::filesystem;

namespace {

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
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }
  static std::set<std::string> Names(const std::vector<std::string>& paths) {
    std::set<std::string> names;
    for (const std::string& p : paths) names.insert(fs::path(p).filename().string());
    return names;
  }
  // The earlier set: all but the description.
  void WriteEarlierSet(const std::vector<std::string>& paths) const {
    const std::vector<std::string> old = Contents("old");
    for (size_t i = 0; i < 3; ++i) std::ofstream(paths[i], std::ios::binary) << old[i];
  }
  // Each name holds its complete earlier file (or nothing, as before) or its
  // complete new one.
  void ExpectOldOrNew(const std::vector<std::string>& paths, bool allOld, int step) const {
    const std::vector<std::string> old = Contents("old");
    const std::vector<std::string> now = Contents("new");
    for (size_t i = 0; i < paths.size(); ++i) {
      const bool hadOld = i < 3;
      if (!fs::exists(paths[i])) {
        EXPECT_FALSE(hadOld) << "step " << step << ": " << paths[i] << " lost";
        continue;
      }
      const std::string bytes = Read(paths[i]);
      if (allOld) {
        EXPECT_TRUE(hadOld && bytes == old[i]) << "step " << step << ": " << paths[i];
      } else {
        EXPECT_TRUE((hadOld && bytes == old[i]) || bytes == now[i]) << "step " << step << ": "
                                                                   << paths[i];
      }
    }
  }

  WorkDir work_{"ranvelt-fileset"};
  const std::string dir_ = work_.Path();
};

TEST_F(FileSetTest, ReplacesTheSetAndLeavesNothingElse) {
  const std::vector<std::string> paths = Paths("scan");
  WriteEarlierSet(paths);
  std::string error;
  ASSERT_TRUE(ReplaceFiles(paths, Contents("new"), error)) << error;
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(Read(paths[i]), Contents("new")[i]);
  EXPECT_EQ(Entries(), Names(paths));
}

// A failure at any step puts the earlier set back, and leaves nothing of
// the replacement behind.
TEST_F(FileSetTest, AFailureAtAnyStepRestoresTheEarlierSet) {
  const std::vector<std::string> paths = Paths("scan");
  WriteEarlierSet(paths);
  const auto before = Entries();
  for (int at = 0; at < ReplaceSteps(paths.size()); ++at) {
    std::string error;
    EXPECT_FALSE(ReplaceFiles(paths, Contents("new"), error, [at](int step) { return step != at; }));
    EXPECT_NE(error.find("Could not write " + dir_ + "/scan"), std::string::npos) << error;
    ExpectOldOrNew(paths, /*allOld=*/true, at);
    EXPECT_EQ(Entries(), before) << "step " << at;
  }
}

// A name taken by a directory fails the save before anything changes.
TEST_F(FileSetTest, ADirectoryInTheWayFailsAndTheEarlierFilesStay) {
  const std::vector<std::string> paths = Paths("X");
  std::string error;
  ASSERT_TRUE(ReplaceFiles(paths, Contents("old"), error)) << error;
  fs::remove(paths[1]);
  fs::create_directory(paths[1]);
  EXPECT_FALSE(ReplaceFiles(paths, Contents("new"), error));
  EXPECT_EQ(error, "Could not write " + paths[1] + ": Is a directory");
  for (size_t i : {0, 2, 3}) EXPECT_EQ(Read(paths[i]), Contents("old")[i]) << paths[i];
  EXPECT_EQ(Entries(), Names(paths));
}

// A replacement killed at any step leaves every name with its earlier or
// its new file; the next replacement of the set removes what it left.
TEST_F(FileSetTest, AKillAtAnyStepLosesNoFileAndTheNextSaveCleansUp) {
  const std::vector<std::string> paths = Paths("scan");
  for (int at = 0; at < ReplaceSteps(paths.size()); ++at) {
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    WriteEarlierSet(paths);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      std::string error;
      ReplaceFiles(paths, Contents("new"), error, [&](int step) {
        if (step == at) {
          const char c = 'k';
          (void)!write(ready[1], &c, 1);
          for (;;) pause();  // until killed
        }
        return true;
      });
      _exit(3);
    }
    close(ready[1]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1) << "the child reached step " << at;
    close(ready[0]);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status)) << "step " << at;
    ExpectOldOrNew(paths, /*allOld=*/false, at);

    std::string error;
    ASSERT_TRUE(ReplaceFiles(paths, Contents("newer"), error)) << error;
    EXPECT_EQ(Entries(), Names(paths)) << "step " << at;
  }
}

// The temporaries' names are short: every legal final name can be saved.
TEST_F(FileSetTest, EveryLegalNameCanBeSaved) {
  const std::string longest(255 - std::string("-depth.png").size(), 'n');
  std::string error;
  ASSERT_TRUE(ReplaceFiles(Paths(longest), Contents("new"), error)) << error;
  EXPECT_EQ(Entries(), Names(Paths(longest)));
  for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());

  const std::string tooLong = longest + "n";
  EXPECT_FALSE(ReplaceFiles(Paths(tooLong), Contents("new"), error));
  EXPECT_EQ(error, "Could not write " + Paths(tooLong)[1] + ": File name too long");
  EXPECT_TRUE(Entries().empty());
}

// What the writer before this one left when killed (".NAME.tmp-PID-N") is
// removed too, but not what a live process is writing.
TEST_F(FileSetTest, RemovesEarlierTemporariesOfDeadProcessesOnly) {
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  const std::vector<std::string> paths = Paths("scan");
  const std::string stale = dir_ + "/.scan.ply.tmp-" + std::to_string(gone) + "-0";
  const std::string live = dir_ + "/.scan.png.tmp-" + std::to_string(getppid()) + "-0";
  std::ofstream(stale) << "half";
  std::ofstream(live) << "being written";
  std::string error;
  ASSERT_TRUE(ReplaceFiles(paths, Contents("new"), error)) << error;
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
}

}  // namespace
