/*
 * Runs helper programs as child processes and builds a private X display from two of them. The
 * constructor goes step by step: Xvfb reports its number through a pipe, DISPLAY is set from it,
 * openbox starts there, and wmctrl is run until it succeeds. An early return leaves windowManager_
 * at -1, while server_ keeps its pid for the destructor to end.
 */
#include "WindowManagerDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Starts `argv` with `actions` applied; its pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  // posix_spawnp finds the end of the arguments by this null pointer.
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], actions, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

int WaitForExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void End(pid_t pid) {
  // kill would take 0 or -1 as a whole group of processes, and -1 is what a failed start leaves.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  WaitForExit(pid);
}

}  // namespace

int RunProgram(const std::vector<std::string>& argv, std::string* output) {
  int out[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (output != nullptr) {
    // Close-on-exec keeps both ends out of the child; the copy made on its standard output stays
    // open.
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  }
  const pid_t pid = Spawn(argv, &actions);
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) {
    // While the parent holds a write end, the read below would never see end of file.
    close(out[1]);
    output->clear();
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) != 0) {
      if (n > 0) output->append(buffer, static_cast<size_t>(n));
      if (n < 0 && errno != EINTR) break;
    }
    close(out[0]);
  }
  // Waiting comes after draining the pipe, since a child blocked on a full pipe would never exit.
  return pid < 0 ? -1 : WaitForExit(pid);
}

WindowManagerDisplay::WindowManagerDisplay() {
  // Xvfb picks a free display number and writes it to the pipe.
  int number[2];
  if (pipe(number) != 0) return;
  // Only the read end is closed on exec: Xvfb must inherit the write end under the number passed
  // to it.
  fcntl(number[0], F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The screen's size: RANVELT_TEST_SCREEN ("1920x1080"), or 1280 x 1024.
  const char* size = getenv("RANVELT_TEST_SCREEN");
  const std::string screen =
      std::string(size != nullptr && *size != '\0' ? size : "1280x1024") + "x24";
  server_ = Spawn({"Xvfb", "-displayfd", std::to_string(number[1]), "-nolisten", "tcp",
                   "-screen", "0", screen},
                  &actions);
  close(number[1]);
  std::string digits;
  pollfd readable{number[0], POLLIN, 0};
  char c;
  // Waits up to 30 seconds for each byte; if Xvfb exits first, read returns 0 and ends the loop.
  while (server_ > 0 && poll(&readable, 1, 30000) == 1 && read(number[0], &c, 1) == 1 &&
         c != '\n') {
    digits += c;
  }
  close(number[0]);
  if (digits.empty()) {
    posix_spawn_file_actions_destroy(&actions);
    return;
  }
  name_ = ":" + digits;
  // Must precede the next spawns, which get the display from the inherited environment.
  setenv("DISPLAY", name_.c_str(), 1);

  const pid_t windowManager = Spawn({"openbox", "--sm-disable"}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  if (windowManager < 0) return;
  // It runs once it has announced itself on the root window.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  std::string info;
  while (RunProgram({"wmctrl", "-m"}, &info) != 0) {
    if (Clock::now() > deadline) {
      // Ended here because windowManager_ is not set yet, so the destructor would not reach it.
      End(windowManager);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  windowManager_ = windowManager;
}

WindowManagerDisplay::~WindowManagerDisplay() {
  // The window manager goes first, while its display still exists.
  End(windowManager_);
  End(server_);
}
