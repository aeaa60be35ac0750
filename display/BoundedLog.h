#ifndef RANVELT_DISPLAY_BOUNDEDLOG_H
#define RANVELT_DISPLAY_BOUNDEDLOG_H

// The main window's log, which the window and the camera controller both
// append to: it keeps at most about kBoundedLogLimit characters, dropping
// whole lines from the start down to about kBoundedLogKeep.

#include <wx/string.h>
#include <wx/textctrl.h>

constexpr long kBoundedLogLimit = 64 * 1024;  ///< characters
constexpr long kBoundedLogKeep = 48 * 1024;   ///< characters

// Window thread. Appends `text` to `log` and drops its oldest lines when it
// has grown beyond the limit.
void AppendToBoundedLog(wxTextCtrl* log, const wxString& text);

#endif
