#ifndef RANVELT_TESTING_DIALOGANSWERS_H
#define RANVELT_TESTING_DIALOGANSWERS_H

// Answers the modal dialogs that the code under test opens, in the order
// they open, and records what each showed. While an object exists, every
// ShowModal() (wxMessageBox included) goes to it.

#include <deque>
#include <functional>
#include <vector>

#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/string.h>

struct SeenDialog {
  wxString title;    // the caption
  wxString message;  // a message dialog's text; empty for other dialogs
  long style = 0;    // a message dialog's style (wxOK, wxCANCEL, ...)
  bool isMessageBox = false;
  long number = 0;   // a number entry dialog's value when it opened
  bool isNumberEntry = false;
  long min = 0;      // a number entry dialog's limits
  long max = 0;
  std::vector<wxString> texts;  // the labels of the dialog's static texts, in order
  wxWindow* parent = nullptr;
};

class DialogAnswers : public wxModalDialogHook {
 public:
  // Returns what ShowModal() returns (wxID_OK, wxID_CANCEL, ...), or
  // wxID_NONE to let the dialog run for real.
  using Answer = std::function<int(wxDialog*)>;

  DialogAnswers() { Register(); }
  ~DialogAnswers() override { Unregister(); }
  DialogAnswers(const DialogAnswers&) = delete;
  DialogAnswers& operator=(const DialogAnswers&) = delete;

  // Queues the answer to the next dialog. Without queued answers a dialog
  // is answered with `fallback` (wxID_OK unless changed).
  void Then(Answer answer) { answers_.push_back(std::move(answer)); }
  void ThenReturn(int id) {
    Then([id](wxDialog*) { return id; });
  }
  void SetFallback(int id) { fallback_ = id; }

  // An answer for a number entry dialog: shows it, types `value` and
  // presses OK once its modal loop runs. `whileOpen`, when given, is done
  // first, with the dialog open.
  static Answer EnterNumber(long value, std::function<void()> whileOpen = nullptr);
  // An answer for a file dialog: shows it, enters `path` and presses its
  // accept button (Save or Open) once its modal loop runs.
  static Answer ChooseFile(const wxString& path);
  // Shows the dialog and, once its modal loop runs, does `whileOpen` (which
  // must end the dialog, for instance by closing the window).
  static Answer WhileOpen(std::function<void()> whileOpen);

  const std::vector<SeenDialog>& Seen() const { return seen_; }

 protected:
  int Enter(wxDialog* dialog) override;
  void Exit(wxDialog* dialog) override {
    if (dialog == running_) running_ = nullptr;
  }

 private:
  std::deque<Answer> answers_;
  std::vector<SeenDialog> seen_;
  int fallback_ = wxID_OK;
  // The dialog let run for real: a file dialog's ShowModal enters the hook
  // twice, once of its own and once through wxDialog's.
  wxDialog* running_ = nullptr;
};

#endif
