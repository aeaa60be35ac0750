#ifndef RANVELT_TESTING_WINDOWMANAGERDISPLAY_H
#define RANVELT_TESTING_WINDOWMANAGERDISPLAY_H

// A display of the tests' own with a window manager on it (Xvfb on a free
// display number, openbox), for tests that act as a person does through
// the window manager: its close command, the keys it binds. The test main
// WindowManagerTestMain.cpp starts one before the toolkit.

#include <sys/types.h>

#include <string>
#include <vector>

// Runs the program `argv` (looked up on PATH) to its end, with standard
// output into `output` when given and standard error discarded; its exit
// status, or -1 when it could not be started or did not exit normally.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

class WindowManagerDisplay {
 public:
  // Starts Xvfb and then openbox, and points DISPLAY at them; Ok() tells
  // whether the window manager runs.
  WindowManagerDisplay();
  // Ends openbox and Xvfb.
  ~WindowManagerDisplay();
  WindowManagerDisplay(const WindowManagerDisplay&) = delete;
  WindowManagerDisplay& operator=(const WindowManagerDisplay&) = delete;

  bool Ok() const { return windowManager_ > 0; }
  // ":N".
  const std::string& Name() const { return name_; }

 private:
  pid_t server_ = -1;
  pid_t windowManager_ = -1;
  std::string name_;
};

#endif
