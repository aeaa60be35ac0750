// Test main for tests that act through a window manager: starts a display
// of their own with openbox on it, then the toolkit there, and runs the
// tests on the main thread.

#include <gtest/gtest.h>

#include <cstdio>

#include "GuiTest.h"
#include "WindowManagerDisplay.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no display.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  WindowManagerDisplay display;
  if (!display.Ok()) {
    std::fprintf(stderr, "Cannot start Xvfb with openbox on a display of its own.\n");
    return 1;
  }
  return RunToolkitTests(argc, argv);
}
