#include "DialogAnswers.h"

#include <wx/msgdlg.h>

int DialogAnswers::Enter(wxDialog* dialog) {
  SeenDialog seen;
  seen.title = dialog->GetTitle();
  if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
    seen.isMessageBox = true;
    seen.title = box->GetCaption();
    seen.message = box->GetMessage();
    seen.style = box->GetMessageDialogStyle();
  }
  seen_.push_back(seen);
  if (answers_.empty()) return fallback_;
  Answer answer = std::move(answers_.front());
  answers_.pop_front();
  return answer(dialog);
}
