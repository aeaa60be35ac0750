// The saved scan read back by independent readers: Open3D's PLY reader and
// OpenCV's PNG reader, both through Debian's Python 3 (python3-open3d,
// python3-opencv); and saves that fail.

#include "ScanMesh.h"
#include "ScanWriter.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

namespace {

// A sorted set, so a comparison with the expected names ignores directory order and also fails on
// a leftover temporary file.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// A small scan with points of every colour channel and depths from near to
// far, a depth map with no-data pixels and a grey image.
SweepResult Example() {
  SweepResult r;
  r.sweepNumber = 7;
  // Read back below as 04:26:40 UTC on 2026-12-23: 20810 whole days after the epoch and 16000 s.
  r.time = std::chrono::system_clock::from_time_t(1798000000);
  r.calibrationPath = "/home/user/scans/calibration.dat";
  r.intrinsics.fx = r.intrinsics.fy = 600;
  r.intrinsics.cx = 320;
  r.intrinsics.cy = 240;
  r.intrinsics.source = "camera.yml";
  for (int i = 0; i < 50; ++i) {
    RowPoint p;
    p.u = 100.25f + i;
    p.v = i;
    // Falls from 219 to 24 over the first 40 points, then starts again at 219, so points 0 and 40
    // share a laser position.
    p.laserPos = 219 - 5 * (i % 40);
    p.distance = 60.5f + 1.7f * i;
    // No cast wraps for i up to 49, and no point has two equal channels, so swapping any two of
    // them on the way to the file shows up.
    p.colour = cv::Vec3b(static_cast<uchar>(i * 5), static_cast<uchar>(255 - i), static_cast<uchar>(i * 3 + 1));
    p.xyz = cv::Point3f(-0.25f + 0.01f * i, 0.125f - 0.003f * i, p.distance / 100);
    r.points.push_back(p);
  }
  // Must come before the painting: PaintDepth drops a run that does not fit inside `size` without
  // reporting it.
  r.size = cv::Size(64, 48);
  // 60.04 cm is 600.4 mm and must read back as 600, while 99.96 cm below is 999.6 mm and must read
  // back as 1000, so the conversion has to round, not truncate.
  const float first[] = {60.04f, 50.0f, -1.0f};
  const float later[] = {-1.0f, 99.96f};  // (10, 20) keeps 50 cm, (10, 21) takes 99.96
  // Exactly 65535 mm, the largest value a 16-bit pixel holds; it goes into the last row and column
  // to cover the map's far edge.
  const float corner = 6553.5f;
  const float far = 7000.0f;  // beyond 16 bits of mm: saturates
  r.PaintDepth(0, 0, first, 1);
  r.PaintDepth(10, 20, first + 1, 2);
  r.PaintDepth(10, 20, later, 2);
  r.PaintDepth(47, 63, &corner, 1);
  r.PaintDepth(5, 5, &far, 1);
  r.grey = cv::Mat(48, 64, CV_8UC1, cv::Scalar(0));
  r.grey.at<uchar>(10, 20) = 72;
  return r;
}

class ScanWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place with the name it created.
    char pattern[] = "/tmp/ranvelt-scan-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

// Runs `script` with Debian's Python and returns what it printed.
std::string RunPython(const std::string& script, const std::string& argument) {
  // The shell sees both strings in single quotes, so neither may contain one; the quotes keep a
  // base with a space as one argument. Stderr is merged in so that a Python traceback reaches the
  // test's failure message.
  const std::string command = "/usr/bin/python3 -c '" + script + "' '" + argument + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // pclose gives a wait status, not the bare exit code: a script that exits with 1 is reported
  // here as 256.
  const int status = ::pclose(pipe);
  if (status != 0) out += "\nexit status " + std::to_string(status);
  return out;
}

// The test extracts this output word by word, so the order of the prints and their fields must
// match its reads. IMREAD_UNCHANGED keeps the depth at 16 bits, and nine significant digits carry
// a float through text without loss. Use only double quotes inside, since RunPython wraps the
// script in single ones.
const char* kReadBack = R"PY(
import sys
import numpy as np
import open3d as o3d
import cv2
base = sys.argv[1]
cloud = o3d.io.read_point_cloud(base + ".ply", format="ply")
points = np.asarray(cloud.points)
colours = np.rint(np.asarray(cloud.colors) * 255).astype(int)
print("points", len(points), int(cloud.has_colors()))
for p, c in zip(points, colours):
    print("%.9g %.9g %.9g %d %d %d" % (p[0], p[1], p[2], c[0], c[1], c[2]))
depth = cv2.imread(base + "-depth.png", cv2.IMREAD_UNCHANGED)
print("depth", depth.dtype, depth.shape[0], depth.shape[1], int(np.count_nonzero(depth)))
for y, x in ((0, 0), (10, 20), (10, 21), (47, 63), (5, 5)):
    print("mm", int(depth[y, x]))
grey = cv2.imread(base + ".png", cv2.IMREAD_UNCHANGED)
print("grey", grey.dtype, grey.shape[0], grey.shape[1], int(grey[10, 20]))
o3d.utility.set_verbosity_level(o3d.utility.VerbosityLevel.Error)
mesh = o3d.io.read_triangle_mesh(base + "-mesh.ply")
print("mesh", len(mesh.vertices), len(mesh.triangles), int(mesh.has_vertex_normals()))
)PY";

TEST_F(ScanWriterTest, IndependentReadersLoadWhatWasSaved) {
  const SweepResult scan = Example();
  const std::string base = dir_ + "/box scan";
  std::string error;
  ASSERT_TRUE(SaveScan(scan, base, error)) << error;
  EXPECT_EQ(Entries(dir_), (std::set<std::string>{"box scan.ply", "box scan-depth.png",
                                                   "box scan.png", "box scan.yml",
                                                   "box scan-mesh.ply"}));

  std::istringstream out(RunPython(kReadBack, base));
  std::string word;
  size_t count = 0;
  int hasColours = 0;
  out >> word >> count >> hasColours;
  // If Python or one of its modules fails to start, the first word differs and the whole output is
  // shown.
  ASSERT_EQ(word, "points") << out.str();
  // Fatal because the loop below reads one line per saved point; with another count all later
  // reads would be out of step.
  ASSERT_EQ(count, scan.points.size());
  EXPECT_EQ(hasColours, 1);
  for (const RowPoint& p : scan.points) {
    double x, y, z;
    int r, g, b;
    out >> x >> y >> z >> r >> g >> b;
    EXPECT_EQ(static_cast<float>(x), p.xyz.x);  // 9 digits give a float back exactly
    EXPECT_EQ(static_cast<float>(y), p.xyz.y);
    EXPECT_EQ(static_cast<float>(z), p.xyz.z);
    // The point's colour is stored blue, green, red, while the reader returns red first.
    EXPECT_EQ(r, p.colour[2]);
    EXPECT_EQ(g, p.colour[1]);
    EXPECT_EQ(b, p.colour[0]);
  }
  std::string type;
  int rows = 0, cols = 0, nonZero = 0;
  out >> word >> type >> rows >> cols >> nonZero;
  EXPECT_EQ(word, "depth");
  EXPECT_EQ(type, "uint16");
  EXPECT_EQ(rows, 48);
  EXPECT_EQ(cols, 64);
  // The five painted pixels: (0, 0), (10, 20), (10, 21), (47, 63) and (5, 5). A distance of -1
  // adds none.
  EXPECT_EQ(nonZero, 5);
  // In the order of the script's pixel list. The 500 shows that painting -1 over 50 cm kept it;
  // the last two are the exact 16-bit maximum and 70000 mm clamped to it.
  for (int expected : {600, 500, 1000, 65535, 65535}) {
    int mm = 0;
    out >> word >> mm;
    EXPECT_EQ(mm, expected);
  }
  int grey = 0;
  out >> word >> type >> rows >> cols >> grey;
  EXPECT_EQ(word, "grey");
  EXPECT_EQ(type, "uint8");
  EXPECT_EQ(rows, 48);
  EXPECT_EQ(grey, 72);
  // The mesh: a vertex per point, its triangles, its normals.
  size_t vertices = 0, triangles = 0;
  int normals = 0;
  out >> word >> vertices >> triangles >> normals;
  EXPECT_EQ(word, "mesh");
  EXPECT_EQ(vertices, scan.points.size());
  // The expected count comes from the same meshing function, so this checks the writing and
  // reading of the triangles, not the meshing.
  EXPECT_EQ(triangles, MeshOfPoints(scan.points).triangles.size());
  EXPECT_EQ(normals, 1);

  // The description, read as OpenCV reads its own files.
  cv::FileStorage fs(base + ".yml", cv::FileStorage::READ);
  ASSERT_TRUE(fs.isOpened());
  cv::Mat matrix;
  fs["camera_matrix"] >> matrix;
  // A largest difference of 0 means the matrix entries survive the YAML text exactly.
  EXPECT_EQ(cv::norm(matrix, cv::Mat(scan.intrinsics.CameraMatrix()), cv::NORM_INF), 0);
  EXPECT_EQ(static_cast<std::string>(fs["intrinsics_source"]), "camera.yml");
  EXPECT_EQ(static_cast<std::string>(fs["calibration_file"]), scan.calibrationPath);
  EXPECT_EQ(static_cast<int>(fs["sweep_number"]), 7);
  EXPECT_EQ(static_cast<std::string>(fs["sweep_time"]), "2026-12-23T04:26:40Z");
  EXPECT_EQ(static_cast<int>(fs["point_count"]), 50);
  // The description names its companion files without their directory, although the base passed to
  // SaveScan includes it.
  EXPECT_EQ(static_cast<std::string>(fs["point_cloud"]), "box scan.ply");
  EXPECT_EQ(static_cast<std::string>(fs["depth_image"]), "box scan-depth.png");
  EXPECT_EQ(static_cast<std::string>(fs["depth_unit"]), "mm");
}

TEST_F(ScanWriterTest, SavingAgainReplacesTheFiles) {
  SweepResult scan = Example();
  std::string error;
  ASSERT_TRUE(SaveScan(scan, dir_ + "/scan", error)) << error;
  // Fewer points than the first save, so the count read at the end tells the new description from
  // the old one.
  scan.points.resize(3);
  ASSERT_TRUE(SaveScan(scan, dir_ + "/scan", error)) << error;
  EXPECT_EQ(Entries(dir_).size(), 5u);
  cv::FileStorage fs(dir_ + "/scan.yml", cv::FileStorage::READ);
  EXPECT_EQ(static_cast<int>(fs["point_count"]), 3);
}

TEST_F(ScanWriterTest, NameInADirectoryThatDoesNotExist) {
  std::string error;
  EXPECT_FALSE(SaveScan(Example(), dir_ + "/gone/scan", error));
  // The message gives the final name of the set's first file, followed by the system's reason.
  EXPECT_EQ(error, "Could not write " + dir_ + "/gone/scan.ply: No such file or directory");
  EXPECT_TRUE(Entries(dir_).empty());
}

// A directory the user may not write to. As root every directory is
// writable, so the save runs in a child process as the user nobody.
TEST_F(ScanWriterTest, DirectoryWithoutWritePermission) {
  const std::string target = dir_ + "/locked";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  // mkdtemp makes the directory accessible to its owner only; the child running as nobody must be
  // able to pass through it to reach the target.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  std::ofstream(target + "/scan.ply") << "an earlier scan";
  // An ordinary user owns the target, so its write permission has to be taken away. Under root,
  // mode 0755 already denies writing to nobody.
  if (::getuid() != 0) {
    ASSERT_EQ(::chmod(target.c_str(), 0555), 0);
  }

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    const uid_t nobody = 65534;
    // The group goes first, because after setuid the process no longer has the right to change it.
    if (::getuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(3);
    std::string error;
    // The child reports through its exit code: 0 when the save failed as expected, 1 when it
    // succeeded, 3 when the user could not be changed, 4 when the pipe write failed. It leaves by
    // _exit so that it neither returns into the test runner nor flushes output buffers copied from
    // the parent.
    const bool saved = SaveScan(Example(), target + "/scan", error);
    if (::write(pipeFds[1], error.data(), error.size()) < 0) ::_exit(4);
    ::_exit(saved ? 1 : 0);
  }
  ::close(pipeFds[1]);
  std::string error;
  char buffer[512];
  // The read loop ends only once no write end is open, which is why the parent closes its own copy
  // first.
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) error.append(buffer, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  // Waited for after the pipe is drained, so the child cannot be stuck on a full pipe while the
  // parent waits for it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the save did not fail: " << error;
  EXPECT_EQ(error, "Could not write " + target + "/scan.ply: Permission denied");
  // The failed save may leave neither a new member of the set nor a temporary file beside the
  // earlier scan.
  EXPECT_EQ(Entries(target), std::set<std::string>{"scan.ply"});
  std::ifstream earlier(target + "/scan.ply");
  std::string text;
  std::getline(earlier, text);
  EXPECT_EQ(text, "an earlier scan") << "left as it was";
}

TEST(ScanBaseName, DropsAFinalPlyExtension) {
  EXPECT_EQ(ScanBaseName("/d/box.ply"), "/d/box");
  EXPECT_EQ(ScanBaseName("/d/box"), "/d/box");
  // Only an ending counts, so an extension in the middle of the name stays.
  EXPECT_EQ(ScanBaseName("/d/box.PLY.txt"), "/d/box.PLY.txt");
  // Stripping this one would leave a directory with no file name, so the path is kept whole.
  EXPECT_EQ(ScanBaseName("/d/.ply"), "/d/.ply");
  EXPECT_EQ(ScanFileNames("/d/box"),
            (std::vector<std::string>{"/d/box.ply", "/d/box-depth.png", "/d/box.png", "/d/box.yml",
                                      "/d/box-mesh.ply"}));
}

}  // namespace
