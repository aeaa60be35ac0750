/*
 * Builds the calibration window and drives it from a 50 ms timer, which borrows the camera once it
 * is free, then polls CornerPreview and keeps its newest Shot in shown. Capture adds the corners
 * of shown to views, Compute turns views into result, and Save writes result to the camera file.
 * Keeping, dropping or clearing views, or changing the board settings, discards result, so the
 * figures shown belong to the views listed. ReleaseCamera ends the loan on closing or destruction.
 */
#include "IntrinsicsWindow.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/statbox.h>

namespace {

constexpr int kPollMs = 50;
const wxSize kPictureSize(640, 480);
const wxSize kCoverageSize(240, 180);

// A text on lines no wider than `width`, that reads back as it was set
// (the lines it is broken into are the window's business).
class WrappedText : public wxStaticText {
 public:
  WrappedText(wxWindow* parent, const wxString& name, int width)
      : wxStaticText(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, name),
        width_(width) {}

  // Wrap() calls SetLabel again with the line breaks inserted. wrapping_ sends that inner call
  // straight to the base class; without it the broken text would overwrite text_ and the wrapping
  // would recurse.
  void SetLabel(const wxString& text) override {
    if (wrapping_) {
      wxStaticText::SetLabel(text);
      return;
    }
    text_ = text;
    wrapping_ = true;
    wxStaticText::SetLabel(text);
    Wrap(width_);
    wrapping_ = false;
    // More or fewer lines than before: the window makes room for them.
    if (GetParent() != nullptr && GetParent()->GetSizer() != nullptr) GetParent()->Layout();
  }
  // TakeCameraIfFree and ShowShot compare this with the text they want to show. With the wrapped
  // text returned, a long message would look changed on each tick and be laid out anew.
  wxString GetLabel() const override { return text_; }

  // Wraps again from the unbroken text_, so breaks made for the former width do not linger.
  void SetWrapWidth(int width) {
    width_ = width;
    SetLabel(text_);
  }

 private:
  wxString text_;
  int width_;
  bool wrapping_ = false;
};

// `bgr` scaled to fit `box` (never enlarged), as a bitmap.
wxBitmap ToBitmap(const cv::Mat& bgr, wxSize box) {
  // No frame yet: a dark grey picture that fills the whole box, so the control keeps its size.
  if (bgr.empty()) {
    wxImage blank(box.x, box.y);
    blank.SetRGB(wxRect(0, 0, box.x, box.y), 40, 40, 40);
    return wxBitmap(blank);
  }
  cv::Mat rgb;
  // The tighter side decides, and 1.0 caps it: 1280 x 720 in a 640 x 480 box gives min(1, 0.5,
  // 0.667) = 0.5, so 640 x 360; a 320 x 240 frame would give 2 and stays as it is.
  const double scale = std::min({1.0, static_cast<double>(box.x) / bgr.cols, static_cast<double>(box.y) / bgr.rows});
  cv::Mat sized = bgr;
  if (scale < 1.0) cv::resize(bgr, sized, cv::Size(), scale, scale, cv::INTER_AREA);
  if (sized.channels() == 1) {
    cv::cvtColor(sized, rgb, cv::COLOR_GRAY2RGB);
  } else {
    cv::cvtColor(sized, rgb, cv::COLOR_BGR2RGB);
  }
  // false leaves the pixels uncleared, as the loop below fills each row. wxImage wants packed RGB,
  // 3 bytes a pixel, hence the conversion from BGR and the offset of 3 * y * cols.
  wxImage image(rgb.cols, rgb.rows, false);
  for (int y = 0; y < rgb.rows; ++y) {
    std::copy_n(rgb.ptr<unsigned char>(y), 3 * rgb.cols, image.GetData() + 3 * y * rgb.cols);
  }
  return wxBitmap(image);
}

}  // namespace

IntrinsicsWindow::IntrinsicsWindow(wxWindow* parent, CameraLender cameraLender)
    : wxFrame(parent, wxID_ANY, _("Camera Intrinsics"), wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE, wxT("CameraIntrinsics")),
      lender(std::move(cameraLender)),
      timer(this) {
  // On a screen too small for the whole window, it scrolls.
  auto* panel = new wxScrolledWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                     wxHSCROLL | wxVSCROLL, wxT("IntrinsicsPanel"));
  // A wxScrolledWindow does not scroll until it has a scroll rate.
  panel->SetScrollRate(10, 10);
  auto* row = new wxBoxSizer(wxHORIZONTAL);

  auto* left = new wxBoxSizer(wxVERTICAL);
  picture = new wxStaticBitmap(panel, wxID_ANY, ToBitmap(cv::Mat(), kPictureSize), wxDefaultPosition,
                               kPictureSize, 0, wxT("picture"));
  pictureText = new WrappedText(panel, wxT("pictureText"), kPictureSize.x);
  left->Add(picture, 0, wxALL, 8);
  left->Add(pictureText, 0, wxLEFT | wxRIGHT | wxBOTTOM | wxEXPAND, 8);
  message = new WrappedText(panel, wxT("message"), kPictureSize.x);
  left->Add(message, 0, wxLEFT | wxRIGHT | wxBOTTOM | wxEXPAND, 8);

  auto* right = new wxBoxSizer(wxVERTICAL);
  auto* boardBox = new wxStaticBoxSizer(wxVERTICAL, panel, _("Printed board"));
  // Controls laid out by a wxStaticBoxSizer are made children of its box, not of the panel.
  wxWindow* boardParent = boardBox->GetStaticBox();
  auto* boardGrid = new wxFlexGridSizer(2, wxSize(6, 4));
  const BoardSettings defaults;
  boardGrid->Add(new wxStaticText(boardParent, wxID_ANY, _("Inner corners across")), 0, wxALIGN_CENTER_VERTICAL);
  across = new wxSpinCtrl(boardParent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                          wxSP_ARROW_KEYS, 2, 50, defaults.across, wxT("across"));
  boardGrid->Add(across);
  boardGrid->Add(new wxStaticText(boardParent, wxID_ANY, _("Inner corners down")), 0, wxALIGN_CENTER_VERTICAL);
  down = new wxSpinCtrl(boardParent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                        wxSP_ARROW_KEYS, 2, 50, defaults.down, wxT("down"));
  boardGrid->Add(down);
  boardGrid->Add(new wxStaticText(boardParent, wxID_ANY, _("Square size (mm)")), 0, wxALIGN_CENTER_VERTICAL);
  square = new wxSpinCtrlDouble(boardParent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                wxSP_ARROW_KEYS, 0, 1000, defaults.squareMm, 0.5, wxT("square"));
  square->SetDigits(1);
  boardGrid->Add(square);
  boardBox->Add(boardGrid, 0, wxALL, 4);
  right->Add(boardBox, 0, wxALL | wxEXPAND, 8);

  auto* captureRow = new wxBoxSizer(wxHORIZONTAL);
  captureButton = new wxButton(panel, wxID_ANY, _("Capture"), wxDefaultPosition, wxDefaultSize, 0,
                               wxDefaultValidator, wxT("capture"));
  clearButton = new wxButton(panel, wxID_ANY, _("Clear Views"), wxDefaultPosition, wxDefaultSize, 0,
                             wxDefaultValidator, wxT("clear"));
  captureRow->Add(captureButton, 1, wxRIGHT, 4);
  captureRow->Add(clearButton, 1);
  right->Add(captureRow, 0, wxLEFT | wxRIGHT | wxEXPAND, 8);
  countText = new wxStaticText(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                               wxT("count"));
  right->Add(countText, 0, wxALL, 8);
  coverage = new wxStaticBitmap(panel, wxID_ANY, ToBitmap(cv::Mat(), kCoverageSize), wxDefaultPosition,
                                kCoverageSize, 0, wxT("coverage"));
  right->Add(coverage, 0, wxLEFT | wxRIGHT, 8);

  auto* computeRow = new wxBoxSizer(wxHORIZONTAL);
  computeButton = new wxButton(panel, wxID_ANY, _("Compute"), wxDefaultPosition, wxDefaultSize, 0,
                               wxDefaultValidator, wxT("compute"));
  saveButton = new wxButton(panel, wxID_ANY, _("Save"), wxDefaultPosition, wxDefaultSize, 0,
                            wxDefaultValidator, wxT("save"));
  computeRow->Add(computeButton, 1, wxRIGHT, 4);
  computeRow->Add(saveButton, 1);
  right->Add(computeRow, 0, wxALL | wxEXPAND, 8);
  viewList = new wxListBox(panel, wxID_ANY, wxDefaultPosition, wxSize(-1, 110), 0, nullptr, wxLB_SINGLE,
                           wxDefaultValidator, wxT("views"));
  right->Add(viewList, 0, wxLEFT | wxRIGHT | wxEXPAND, 8);
  dropButton = new wxButton(panel, wxID_ANY, _("Drop View"), wxDefaultPosition, wxDefaultSize, 0,
                            wxDefaultValidator, wxT("drop"));
  right->Add(dropButton, 0, wxALL, 8);
  resultText = new wxTextCtrl(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(300, 120),
                              wxTE_MULTILINE | wxTE_READONLY | wxTE_DONTWRAP, wxDefaultValidator, wxT("result"));
  {
    // Wide and high enough for the result's lines at their longest.
    const wxSize line = resultText->GetTextExtent(wxT("Tangential distortion: p1 -0.00000, p2 -0.00000"));
    // Six lines, as many as ShowResult writes, plus a margin. With a sample text of 290 x 18 px
    // this gives max(300, 330) = 330 wide and max(120, 132) = 132 high.
    resultText->SetMinSize(wxSize(std::max(300, line.x + 40), std::max(120, 6 * line.y + 24)));
  }
  right->Add(resultText, 1, wxLEFT | wxRIGHT | wxBOTTOM | wxEXPAND, 8);

  row->Add(left, 0);
  row->Add(right, 1, wxEXPAND);
  ShowViews();  // the texts at their size before the layout
  panel->SetSizer(row);
  // Sizes the window to its contents and makes that its minimum, which the next call lowers again.
  row->SetSizeHints(this);
  // It may be made smaller than all it holds (which then scrolls).
  SetMinClientSize(wxSize(320, 240));
  pictureBox = kPictureSize;

  across->Bind(wxEVT_SPINCTRL, &IntrinsicsWindow::OnBoardSettings, this);
  down->Bind(wxEVT_SPINCTRL, &IntrinsicsWindow::OnBoardSettings, this);
  square->Bind(wxEVT_SPINCTRLDOUBLE, &IntrinsicsWindow::OnBoardSettings, this);
  captureButton->Bind(wxEVT_BUTTON, &IntrinsicsWindow::OnCapture, this);
  clearButton->Bind(wxEVT_BUTTON, &IntrinsicsWindow::OnClear, this);
  computeButton->Bind(wxEVT_BUTTON, &IntrinsicsWindow::OnCompute, this);
  dropButton->Bind(wxEVT_BUTTON, &IntrinsicsWindow::OnDrop, this);
  saveButton->Bind(wxEVT_BUTTON, &IntrinsicsWindow::OnSave, this);
  Bind(wxEVT_TIMER, &IntrinsicsWindow::OnTimer, this);
  Bind(wxEVT_CLOSE_WINDOW, &IntrinsicsWindow::OnClose, this);

  // Comes after all controls exist, since it enables or disables them and sets pictureText. If the
  // camera is taken now, the timer tries again at each tick.
  TakeCameraIfFree();
  timer.Start(kPollMs);
}

// Resizes the picture and the two texts under it, then refits the window: a scale of 0.5 gives a
// box of 320 x 240. pictureBox is kept because ShowShot scales later frames to it. The frame is
// redrawn here without corner marks, which come back with the next shot.
void IntrinsicsWindow::ShowPictureAt(double scale) {
  pictureBox = wxSize(static_cast<int>(kPictureSize.x * scale), static_cast<int>(kPictureSize.y * scale));
  picture->SetMinSize(pictureBox);
  picture->SetSize(pictureBox);
  picture->SetBitmap(ToBitmap(shown.frame, pictureBox));
  for (wxStaticText* text : {pictureText, message}) {
    if (auto* wrapped = dynamic_cast<WrappedText*>(text)) wrapped->SetWrapWidth(pictureBox.x);
  }
  wxWindow* panel = picture->GetParent();
  panel->GetSizer()->SetSizeHints(this);
  SetMinClientSize(wxSize(320, 240));
  panel->Layout();
}

// After OnClose both calls have nothing left to do; they matter when the window is destroyed
// without a close event.
IntrinsicsWindow::~IntrinsicsWindow() {
  timer.Stop();
  ReleaseCamera();
}

// The preview goes first, because its thread grabs from the camera; only then is this window's
// reference dropped and the lender told. As camera is null afterwards, a second call does not give
// back twice.
void IntrinsicsWindow::ReleaseCamera() {
  if (preview) {
    preview->Stop();
    preview.reset();
  }
  if (camera) {
    camera.reset();
    if (lender.giveBack) lender.giveBack();
  }
}

// Destroy() deletes a frame later, not at once, so the timer is stopped and the camera returned
// here rather than left to the destructor.
void IntrinsicsWindow::OnClose(wxCloseEvent&) {
  timer.Stop();
  ReleaseCamera();
  Destroy();
}

BoardSettings IntrinsicsWindow::Board() const {
  BoardSettings board;
  board.across = across->GetValue();
  board.down = down->GetValue();
  board.squareMm = square->GetValue();
  return board;
}

// Runs at each timer tick, so it returns at once when the camera is already held. Otherwise it
// asks the lender, shows the reason for a refusal and leaves the controls disabled. A lender
// without a borrow function counts as having no camera.
void IntrinsicsWindow::TakeCameraIfFree() {
  if (camera) return;
  wxString whyNot;
  camera = lender.borrow ? lender.borrow(whyNot) : nullptr;
  if (!camera) {
    EnableControls(false);
    if (whyNot.empty()) whyNot = _("There is no camera.");
    if (pictureText->GetLabel() != whyNot) pictureText->SetLabel(whyNot);
    return;
  }
  // The preview starts its thread on construction, so it is given the board as the controls show
  // it now.
  preview = std::make_unique<CornerPreview>(camera, Board());
  pictureText->SetLabel(_("Waiting for the camera..."));
  EnableControls(true);
}

void IntrinsicsWindow::EnableControls(bool withCamera) {
  for (wxWindow* control : std::initializer_list<wxWindow*>{across, down, square, captureButton, clearButton,
                                                            computeButton, viewList, dropButton, saveButton}) {
    // Without a camera this is reached about 20 times a second, so only controls whose state
    // differs are touched.
    if (control->IsEnabled() != withCamera) control->Enable(withCamera);
  }
}

// Only the newest shot is taken: if the preview went from number 7 to 9 between two ticks, 8 is
// never shown. Number 0 means that nothing was grabbed yet, and an unchanged number that there is
// nothing to redraw.
void IntrinsicsWindow::OnTimer(wxTimerEvent&) {
  TakeCameraIfFree();
  if (!preview) return;
  CornerPreview::Shot shot = preview->Latest();
  if (shot.number != 0 && shot.number != shown.number) ShowShot(shot);
}

// Keeps the shot as shown, which is what OnCapture works from, so the view kept is the one on
// screen. When the camera gives no frame, the last picture stays and only the text changes.
void IntrinsicsWindow::ShowShot(const CornerPreview::Shot& shot) {
  shown = shot;
  wxString text;
  if (shot.noFrame) {
    text = _("The camera gives no frame.");
  } else {
    // Copying a cv::Mat shares its pixels, so drawing on shot.frame would also mark shown.frame
    // and the preview's own copy.
    cv::Mat drawn = shot.frame.clone();
    DrawBoardCorners(drawn, shot.board, shot.corners, shot.found);
    picture->SetBitmap(ToBitmap(drawn, pictureBox));
    const std::string problem = BoardProblem(shot.board);
    if (!problem.empty()) {
      text = wxString::FromUTF8(problem.c_str());
    } else if (shot.found) {
      text = wxString::Format(_("Board found: %d x %d inner corners. Capture keeps this view."), shot.board.across,
                              shot.board.down);
    } else {
      text = wxString::Format(_("No board of %d x %d inner corners in view."), shot.board.across,
                              shot.board.down);
      if (!lender.showBoardHint.empty()) {
        // Swaps the closing full stop for the hint: "... in view." becomes "... in view: hint."
        text.RemoveLast();
        text << wxT(": ") << lender.showBoardHint << wxT(".");
      }
    }
  }
  if (pictureText->GetLabel() != text) pictureText->SetLabel(text);
}

// Answers to the buttons go to message, not to pictureText, which the next shot may overwrite.
void IntrinsicsWindow::Say(const wxString& text) { message->SetLabel(text); }

// Serves both kinds of spin control, whose events derive from wxCommandEvent. The views stay, but
// the result was computed with the former settings and is dropped.
void IntrinsicsWindow::OnBoardSettings(wxCommandEvent&) {
  if (preview) preview->SetBoard(Board());
  ForgetResult();
}

void IntrinsicsWindow::OnCapture(wxCommandEvent&) {
  const BoardSettings board = Board();
  const std::string problem = BoardProblem(board);
  if (!problem.empty()) {
    Say(wxString::FromUTF8(problem.c_str()));
    return;
  }
  // The shot may be older than the controls: after a change from 9 to 8 corners across, shown can
  // still hold a 9-corner find until the preview catches up. Comparing the pattern sizes keeps it
  // from being added as the new board.
  if (shown.number == 0 || shown.noFrame || !shown.found || shown.board.PatternSize() != board.PatternSize()) {
    Say(wxString::Format(_("No board of %d x %d inner corners in view: nothing kept."), board.across, board.down));
    return;
  }
  const cv::Size size(shown.frame.cols, shown.frame.rows);
  // The first view settles the image size for the set. With none kept, a 1280 x 720 camera simply
  // resets a set made for 640 x 480; with views kept, the same frame is turned down below, as one
  // calibration needs one image size.
  if (views.Count() == 0 && views.ImageSize() != size) views.Reset(size);
  if (views.ImageSize() != size) {
    Say(_("The camera's frames changed size: clear the views first."));
    return;
  }
  std::string why;
  if (!views.Add(shown.corners, board.PatternSize(), why)) {
    Say(wxString::FromUTF8(why.c_str()));
    return;
  }
  ForgetResult();
  Say(wxString::Format(_("View %d kept."), views.Count()));
}

void IntrinsicsWindow::OnClear(wxCommandEvent&) {
  views.Clear();
  ForgetResult();
  Say(_("Views cleared."));
}

// Computes on the window's own thread, hence the busy cursor. Both displays are refreshed before
// the check, so a failed run also clears the former figures.
void IntrinsicsWindow::OnCompute(wxCommandEvent&) {
  wxBusyCursor busy;
  result = ComputeIntrinsics(views, Board());
  ShowViews();
  ShowResult();
  if (!result.ok) {
    Say(wxString::FromUTF8(result.problem.c_str()));
    return;
  }
  const std::vector<int> worse = result.FarWorseViews();
  if (!worse.empty()) {
    Say(wxString::Format(_("View %d is far worse than the others: select it, Drop View, and Compute again."),
                         worse.front() + 1));
  } else {
    Say(wxString::Format(_("Computed from %d views: Save writes camera.yml."), result.viewCount));
  }
}

void IntrinsicsWindow::OnDrop(wxCommandEvent&) {
  const int selected = viewList->GetSelection();
  // List rows stand in the order of views, so the row number is the view's index. The test for
  // wxNOT_FOUND comes first, so that value never reaches Remove().
  if (selected == wxNOT_FOUND || !views.Remove(selected)) {
    Say(_("Select the view to drop first."));
    return;
  }
  ForgetResult();
  Say(wxString::Format(_("View %d dropped: press Compute again."), selected + 1));
}

void IntrinsicsWindow::OnSave(wxCommandEvent&) {
  std::string why;
  if (!SaveCameraFile(kCameraFile, result, why)) {
    Say(wxString::FromUTF8(why.c_str()));
    return;
  }
  wxFileName file(wxString::FromUTF8(kCameraFile));
  // A relative name is completed with the working directory, so the message tells where the file
  // really is.
  file.MakeAbsolute();
  Say(wxString::Format(_("Saved %s: scans use it from the next Start Scan on."), file.GetFullPath()));
}

// Called after each change to the views or the board, as a result fits only what it was computed
// from. The reset precedes both Show calls because they read result.
void IntrinsicsWindow::ForgetResult() {
  result = IntrinsicsResult();
  ShowViews();
  ShowResult();
}

// Rebuilds the list, the count and the coverage picture from views. Errors in pixels are added
// only while result is ok, so a list without them means Compute is still to be run.
void IntrinsicsWindow::ShowViews() {
  const std::vector<int> worse = result.ok ? result.FarWorseViews() : std::vector<int>();
  wxArrayString items;
  for (int i = 0; i < views.Count(); ++i) {
    wxString item = wxString::Format(_("View %d"), i + 1);
    if (result.ok && i < static_cast<int>(result.viewErrors.size())) {
      item << wxString::Format(wxT(": %.3f px"), result.viewErrors[static_cast<size_t>(i)]);
      if (std::find(worse.begin(), worse.end(), i) != worse.end()) item << wxT(" ") << _("(far worse)");
    }
    items.Add(item);
  }
  // Set() loses the selection, so it is read before and restored after by row. If the last of 5
  // rows was selected and dropped, row 4 is no longer below the 4 items left, and nothing is
  // selected.
  const int selected = viewList->GetSelection();
  viewList->Set(items);
  if (selected != wxNOT_FOUND && selected < static_cast<int>(items.size())) viewList->SetSelection(selected);
  countText->SetLabel(wxString::Format(_("Views kept: %d (15 or more are best)\nCovering %.0f %% of the picture"),
                                       views.Count(), 100 * views.Coverage()));
  // The constructor calls this before the panel has its sizer, when there is nothing to lay out
  // yet.
  if (countText->GetParent()->GetSizer() != nullptr) countText->GetParent()->Layout();
  coverage->SetBitmap(ToBitmap(views.CoveragePicture(cv::Size(kCoverageSize.x, kCoverageSize.y)), kCoverageSize));
}

void IntrinsicsWindow::ShowResult() {
  if (!result.ok) {
    resultText->ChangeValue(wxEmptyString);
    return;
  }
  // Coefficients are in OpenCV's order k1, k2, p1, p2, k3, which is why d[4] is printed ahead of
  // d[2] and d[3]. An ok result must therefore hold at least five of them.
  const std::vector<double>& d = result.distortion;
  resultText->ChangeValue(wxString::Format(
      _("RMS reprojection error: %.3f px (%d views)\nfx %.2f px, fy %.2f px\ncx %.2f px, cy %.2f px\n"
        "Radial distortion: k1 %.4f, k2 %.4f, k3 %g\nTangential distortion: p1 %.5f, p2 %.5f\n"
        "Field of view: %.1f x %.1f degrees"),
      result.rms, result.viewCount, result.Fx(), result.Fy(), result.Cx(), result.Cy(), d[0], d[1], d[4], d[2],
      d[3], result.fovX, result.fovY));
}
