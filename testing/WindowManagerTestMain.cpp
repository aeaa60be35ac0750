// Test main for tests that act through a window manager: starts a display
// of their own with openbox on it, then the toolkit there, and runs the
// tests on the main thread.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "GuiTest.h"
#include "WindowManagerDisplay.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no display.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  // On a heavily loaded machine a start can miss its deadline: a failed
  // attempt ends what it started, and the next one begins afresh.
  std::unique_ptr<WindowManagerDisplay> display;
  for (int attempt = 0; attempt < 3 && !(display && display->Ok()); ++attempt) {
    display.reset();
    display = std::make_unique<WindowManagerDisplay>();
  }
  if (!display->Ok()) {
    std::fprintf(stderr, "Cannot start Xvfb with openbox on a display of its own.\n");
    return 1;
  }
  return RunToolkitTests(argc, argv);
}
