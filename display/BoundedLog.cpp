#include "BoundedLog.h"

#include <algorithm>

void AppendToBoundedLog(wxTextCtrl* log, const wxString& text) {
  log->AppendText(text);
  const long length = log->GetLastPosition();
  if (length <= kBoundedLogLimit) return;
  // Drop whole lines from the start, keeping about kBoundedLogKeep characters.
  long cut = length - kBoundedLogKeep;
  const wxString head = log->GetRange(cut, std::min(length, cut + 4096));
  const int lineEnd = head.Find(wxT('\n'));
  if (lineEnd != wxNOT_FOUND) cut += lineEnd;
  log->Remove(0, cut);
  log->SetInsertionPointEnd();
}
