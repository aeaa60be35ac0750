#ifndef RANVELT_TESTING_CLOSEWHILESTUCK_H
#define RANVELT_TESTING_CLOSEWHILESTUCK_H

// For tests in which the main window is closed while something the worker
// waits for never returns (a grab, a read): a table that lets a scan run,
// and the close timed from the main loop as the program runs it.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <wx/window.h>

#include "GuiTest.h"

// calibration.dat with two distances at every step position.
inline void WriteTwoDistanceTable() {
  std::ofstream table("calibration.dat", std::ios::binary);
  table << "60>";
  for (int p = 219; p > 19; p -= 5) table << p << ",10|";
  table << "\n140>";
  for (int p = 219; p > 19; p -= 5) table << p << ",60|";
}

// Closes `frame` once the main loop runs; how long the loop took to end
// after it (printed and recorded with `what` still stuck), or nothing when
// it did not end within 20 s.
inline std::optional<std::chrono::steady_clock::duration> CloseAndTime(wxWindow* frame,
                                                                        const char* what) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point closedAt;
  if (!MainLoopEnds(
          [&] {
            closedAt = Clock::now();
            frame->Close();
          },
          std::chrono::seconds(20))) {
    return std::nullopt;
  }
  const auto took = Clock::now() - closedAt;
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::printf("program ended %lld ms after the close, %s\n", ms, what);
  ::testing::Test::RecordProperty("close_to_end_ms", std::to_string(ms));
  return took;
}

#endif
