// Test main for tests that need the toolkit: starts wxWidgets on the
// process's display, runs the tests on the main thread, and shuts down.

#include <gtest/gtest.h>

#include "GuiTest.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RunToolkitTests(argc, argv);
}
