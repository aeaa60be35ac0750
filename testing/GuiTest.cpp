/*
 * Drives wxWidgets from the test's own thread, so a test can act and then look at the result.
 * PumpEvents is the single step that PumpUntil repeats, while MainLoopEnds gives control to the
 * application's real loop and relies on a timer to get it back. Failed toolkit assertions become
 * GoogleTest failures.
 */
#include "GuiTest.h"

#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/timer.h>
#include <wx/toplevel.h>
#include <wx/window.h>

#include <gtest/gtest.h>

void PumpEvents() {
  if (wxTheApp == nullptr) return;
  wxTheApp->ProcessPendingEvents();
  wxEventLoopBase* loop = wxEventLoopBase::GetActive();
  if (loop != nullptr) {
    while (loop->Pending()) loop->Dispatch();
  }
  wxTheApp->ProcessIdle();
  // Idle handlers may queue more events, which would otherwise wait for the next pump.
  wxTheApp->ProcessPendingEvents();
}

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // zero timeout.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    PumpEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool MainLoopEnds(const std::function<void()>& inLoop, std::chrono::milliseconds timeout) {
  bool timedOut = false;
  wxTimer guard;
  guard.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    timedOut = true;
    // A modal dialog left open runs a loop of its own: closing the windows
    // ends it as well.
    const std::vector<wxWindow*> windows(wxTopLevelWindows.begin(), wxTopLevelWindows.end());
    // Closing can change wxTopLevelWindows, hence the walk over a copy; true tells close handlers
    // that they cannot veto.
    for (wxWindow* window : windows) window->Close(true);
    wxTheApp->ExitMainLoop();
  });
  guard.StartOnce(static_cast<int>(timeout.count()));
  // Only queued here: it runs once the loop handles events, with the guard already counting.
  wxTheApp->CallAfter(inLoop);
  // OnRun, as the toolkit's entry does: from then on the application ends
  // when its last main window goes.
  wxTheApp->OnRun();
  return !timedOut;
}

bool ClickButton(wxWindow* parent, const char* name) {
  wxWindow* button = wxWindow::FindWindowByName(name, parent);
  if (button == nullptr) return false;
  wxCommandEvent click(wxEVT_BUTTON, button->GetId());
  click.SetEventObject(button);
  button->GetEventHandler()->ProcessEvent(click);
  return true;
}

wxTopLevelWindow* TopWindowTitled(const wxString& title) {
  for (wxWindow* window : wxTopLevelWindows) {
    auto* top = dynamic_cast<wxTopLevelWindow*>(window);
    if (top != nullptr && !top->IsBeingDeleted() && top->IsShown() && top->GetTitle() == title) {
      return top;
    }
  }
  return nullptr;
}

namespace {

void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg) {
  // Non-fatal: the test body carries on after the failure is recorded.
  ADD_FAILURE_AT(file.utf8_str(), line)
      << "wx assertion " << cond.utf8_str() << " failed in " << func.utf8_str() << ": "
      << msg.utf8_str();
}

}  // namespace

void FailTestsOnToolkitAsserts() { wxSetAssertHandler(FailOnAssert); }
