#ifndef RANVELT_TESTING_GUITEST_H
#define RANVELT_TESTING_GUITEST_H

// Helpers for tests that run the toolkit (under Xvfb). The test main
// (GuiTestMain.cpp) initialises the toolkit before any test runs.

#include <chrono>
#include <functional>

// Handles pending and queued events once, without blocking.
void PumpEvents();
// Handles events until `done` returns true or `timeout` passes; returns
// whether `done` became true.
bool PumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Makes a failed toolkit assertion fail the running test instead of opening
// the toolkit's assertion dialog (which would wait for a user).
void FailTestsOnToolkitAsserts();

#endif
