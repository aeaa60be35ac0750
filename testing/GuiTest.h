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

// Runs the application's main loop as the program does, doing `inLoop` once
// it runs; true when the loop ended by itself (the last main window gone)
// within `timeout`. After `timeout` every top-level window is closed, which
// also ends a modal dialog left open.
bool MainLoopEnds(const std::function<void()>& inLoop,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

class wxWindow;
// Clicks the button named `name` among `parent`'s children, as the user
// does; false when there is no such window.
bool ClickButton(wxWindow* parent, const char* name);

class wxString;
class wxTopLevelWindow;
// The shown top-level window titled `title` (not one being deleted), or
// null.
wxTopLevelWindow* TopWindowTitled(const wxString& title);

// Makes a failed toolkit assertion fail the running test instead of opening
// the toolkit's assertion dialog (which would wait for a user).
void FailTestsOnToolkitAsserts();

// Starts the toolkit on the display that DISPLAY names, runs the tests
// (InitGoogleTest has been called) and shuts the toolkit down; the tests'
// result.
int RunToolkitTests(int argc, char** argv);

#endif
