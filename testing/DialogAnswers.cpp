/*
 * Enter runs as each modal dialog is about to open: it copies what the dialog shows into a record,
 * then takes the next queued answer. An answer that returns wxID_NONE lets the dialog open, so the
 * answers built here first queue their work with CallAfter. That work waits in the application's
 * pending events until the dialog's own modal loop handles it.
 */
#include "DialogAnswers.h"

#include <gtk/gtk.h>

#include <wx/app.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/numdlg.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/weakref.h>

namespace {

// Depth first: a child's whole subtree is searched before its next sibling, and null means no spin
// control at any depth.
wxSpinCtrl* FindSpin(wxWindow* window) {
  for (wxWindow* child : window->GetChildren()) {
    if (auto* spin = dynamic_cast<wxSpinCtrl*>(child)) return spin;
    if (wxSpinCtrl* inner = FindSpin(child)) return inner;
  }
  return nullptr;
}

void CollectTexts(wxWindow* window, std::vector<wxString>& texts) {
  for (wxWindow* child : window->GetChildren()) {
    if (auto* text = dynamic_cast<wxStaticText*>(child)) texts.push_back(text->GetLabel());
    CollectTexts(child, texts);
  }
}

}  // namespace

int DialogAnswers::Enter(wxDialog* dialog) {
  // The second entry for a dialog already running must neither record it again nor use up the
  // answer meant for the next one.
  if (dialog == running_) return wxID_NONE;
  SeenDialog seen;
  seen.title = dialog->GetTitle();
  seen.parent = dialog->GetParent();
  CollectTexts(dialog, seen.texts);
  if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
    seen.isMessageBox = true;
    seen.title = box->GetCaption();
    seen.message = box->GetMessage();
    seen.style = box->GetMessageDialogStyle();
  }
  if (auto* files = dynamic_cast<wxFileDialogBase*>(dialog)) {
    seen.title = files->GetMessage();  // a file dialog's caption
  }
  if (auto* number = dynamic_cast<wxNumberEntryDialog*>(dialog)) {
    seen.isNumberEntry = true;
    seen.number = number->GetValue();
    // Without a spin control the recorded limits stay 0 and 0.
    if (wxSpinCtrl* spin = FindSpin(number)) {
      seen.min = spin->GetMin();
      seen.max = spin->GetMax();
    }
  }
  // Recorded before the answer runs, so an answer can already find its own dialog last in Seen().
  seen_.push_back(seen);
  if (answers_.empty()) return fallback_;
  Answer answer = std::move(answers_.front());
  // Removed before the call, so a dialog opened from inside the answer gets the following one.
  answers_.pop_front();
  const int result = answer(dialog);
  if (result == wxID_NONE) running_ = dialog;
  return result;
}

DialogAnswers::Answer DialogAnswers::EnterNumber(long value, std::function<void()> whileOpen) {
  return [value, whileOpen](wxDialog* dialog) {
    // The queued call runs later, when the dialog may have been destroyed; the weak reference is
    // then null.
    wxWeakRef<wxDialog> open(dialog);
    wxTheApp->CallAfter([open, value, whileOpen] {
      if (whileOpen) whileOpen();
      // Checked after whileOpen, which may itself have ended the dialog.
      if (!open || !open->IsModal()) return;
      if (wxSpinCtrl* spin = FindSpin(open)) spin->SetValue(static_cast<int>(value));
      wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
      ok.SetEventObject(open->FindWindow(wxID_OK));
      open->GetEventHandler()->ProcessEvent(ok);
    });
    return static_cast<int>(wxID_NONE);
  };
}

DialogAnswers::Answer DialogAnswers::ChooseFile(const wxString& path) {
  return [path](wxDialog* dialog) {
    wxWeakRef<wxDialog> open(dialog);
    wxTheApp->CallAfter([open, path] {
      // The cast gives null both for a destroyed dialog and for one of another kind.
      auto* files = dynamic_cast<wxFileDialog*>(open.get());
      if (files == nullptr || !files->IsModal()) return;
      files->SetPath(path);
      // The native dialog's accept button.
      gtk_dialog_response(GTK_DIALOG(files->GetHandle()), GTK_RESPONSE_ACCEPT);
    });
    return static_cast<int>(wxID_NONE);
  };
}

DialogAnswers::Answer DialogAnswers::WhileOpen(std::function<void()> whileOpen) {
  return [whileOpen](wxDialog*) {
    wxTheApp->CallAfter(whileOpen);
    return static_cast<int>(wxID_NONE);
  };
}
