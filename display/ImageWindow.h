#ifndef RANVELT_DISPLAY_IMAGEWINDOW_H
#define RANVELT_DISPLAY_IMAGEWINDOW_H

// Named image windows: small top-level frames, each showing its own copy of
// an image and sized to it. Main (window) thread only.

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <wx/gdicmn.h>
#include <wx/string.h>

class wxTopLevelWindow;

// Opens the window `name` if it is not open yet (empty until shown, or
// saying `note` until then). A window that the user closed opens again
// where it was, with what it showed.
void NamedImageWindow(const std::string& name, const wxString& note = wxString());
// What the window `name` says while it has shown no image (empty when
// nothing, or once it shows an image), for tests.
wxString ImageWindowNote(const std::string& name);
// Shows a copy of `image` (8-bit, one or three channels, BGR) in `name`,
// opening the window if needed (without taking the keyboard focus).
void ShowImage(const std::string& name, const cv::Mat& image);
// The same for an image no one writes into any more (an event's own copy):
// the window keeps it without copying its pixels.
void ShowImage(const std::string& name, cv::Mat&& image);
// Closes the window `name`, if open.
void DestroyImageWindow(const std::string& name);
// Whether the window `name` is open (and not closed by the user).
bool IsImageWindowOpen(const std::string& name);
// The image `name` shows (empty when none), for tests.
cv::Mat ShownImage(const std::string& name);

// Shows a program's window that opens by itself, and raises one, leaving
// the keyboard focus with the window that has it.
void ShowWithoutFocus(wxTopLevelWindow* window);
void RaiseWithoutFocus(wxTopLevelWindow* window);

// Whether the program goes on once `closing` has gone: another top-level
// window that keeps the program running is open and not being destroyed.
// Windows that only hide when the user closes them close for real when not.
bool ProgramGoesOnWithout(const wxTopLevelWindow* closing);

// Placement. The image windows (and any other small window kept beside the
// main window) open beside `anchor`, inside the client area of its display,
// covering it and one another as little as the room allows; an image
// window shows its image smaller, and a resizable window opens smaller,
// where the room is short. Those that the
// user has not moved are placed again when one of them changes size or the
// anchor moves (the window manager places the main window only once it is
// shown).
void SetImageWindowAnchor(wxTopLevelWindow* anchor);
// Keeps `window` (not an image window) beside the anchor like the image
// windows, after those opened before it. A window `withControls` (one a
// person works in, as the rig) is placed first, and the others keep clear
// of it as of the anchor. A hidden window takes no room.
void KeepBesideAnchor(wxTopLevelWindow* window, bool withControls = false);
// Puts `window` (one the person opens, as Camera Intrinsics) inside the
// client area, no larger than it, clear of the controls of the windows kept
// beside the anchor that have them (the rig) where the room allows, and
// covering the other windows as little as it can. How many of those
// controls it covers.
int PlaceClearOfControls(wxTopLevelWindow* window);
// Whether every window kept beside the anchor that the user has not moved
// stands where it was put, at the size it was given (the window manager has
// done the moves), for tests.
bool CompanionsInPlace();
// Where a window of outer size `size` goes: inside `area` (when it fits),
// clear of `anchor` wherever it can be, overlapping `others` and above all
// their title bars as little as possible, and among equal choices the
// nearest to the anchor's top right corner (places left of or above it
// count double). `keepClear` counts as the anchor does.
wxPoint PlaceBeside(const wxRect& area, const wxRect& anchor, const std::vector<wxRect>& others,
                    const wxSize& size, const std::vector<wxRect>& keepClear = {});

#endif
